// fleetdesk-cli backup | restore | defaults | upgrade: the console's bulk
// device operations over the hosts of a workspace, each host a job of the
// device library run by the core's BulkOperation, with one live progress
// line per host, Ctrl-C cancelling the upgrades that can still be cancelled,
// and a result per host.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include "fleetdesk/cli/cli_common.h"
#include "fleetdesk/cli/workspace_session.h"
#include "fleetdesk/core/bulk_operation.h"
#include "fleetdesk/vocabulary/device_types.h"

namespace fleetdesk::cli {
namespace {

// A unit's own upgrade log is fetched for --show-log; the CLI may wait for it.
constexpr std::chrono::seconds kLogWait{60};

constexpr const char* kUsage =
    "usage: fleetdesk-cli backup  (--host ID... | --all) [--dir DIR]   --workspace FILE\n"
    "       fleetdesk-cli restore FILE (--host ID... | --all)           --workspace FILE\n"
    "       fleetdesk-cli defaults (--host ID... | --all)               --workspace FILE\n"
    "       fleetdesk-cli upgrade FILE (--host ID... | --all) [--md5 HEX] --workspace FILE\n"
    "       common options: [--json] [--show-log]\n"
    "\n"
    "backup    saves each host's configuration as DIR/ADDRESS_YYMMDD.cnf (a counter\n"
    "          \"(2)\", \"(3)\"... before .cnf when the name is taken); DIR defaults to\n"
    "          the workspace's configuration folder.\n"
    "restore   sends the configuration FILE to each host (checked for every host's\n"
    "          kind first; nothing starts when it does not fit one of them).\n"
    "defaults  restores each host's default configuration.\n"
    "upgrade   sends the firmware FILE to each host (hosts of one kind). A VardaBox\n"
    "          package without a checksum list needs --md5 with the MD5 of the file.\n"
    "\n"
    "Every host runs at once. Ctrl-C cancels the upgrades that can still be\n"
    "cancelled (a Linux unit until its firmware is uploaded; VardaBox upgrades\n"
    "cannot be cancelled) and waits for the rest. Each operation is recorded in the\n"
    "workspace's history. Exit status 0 only when every host succeeded.\n";

std::atomic<int> g_interrupts{0};

void OnInterrupt(int) {
    g_interrupts.fetch_add(1);
}

std::string ProgressLine(const core::HostRun& h) {
    std::string line = std::to_string(h.id) + " " + Printable(h.address) + ": ";
    if (!h.Started()) {
        return line + "not started: " + DeviceErrorText(h.start);
    }
    if (h.done) {
        return line + (h.result >= 100 ? "Success" : DeviceErrorText(h.result));
    }
    line += std::to_string(h.result) + "%";
    if (h.step != UpgradeStep::Unknown) {
        line += std::string(" ") + UpgradeStepName(static_cast<int>(h.step));
    }
    return line;
}

// The check's outcome as this program reports it: the console's texts,
// except that a package without checksum asks for --md5 (the console opens
// its checksum dialog instead).
int ReportCheck(const core::CheckResult& check) {
    switch (check.outcome) {
        case core::FileCheck::Passed:
            return kExitOk;
        case core::FileCheck::ChecksumMissing:
            PrintError("the package carries no checksum: give --md5 with the MD5 of the file");
            return kExitFailure;
        case core::FileCheck::MixedKinds:
            PrintError(check.message);
            return kExitUsage;
        default:
            PrintError(check.message);
            return kExitFailure;
    }
}

void PrintResults(const core::BulkOperation& run, bool json, bool live, bool show_log) {
    const auto& hosts = run.hosts();
    const core::BulkSummary summary = run.Summary();
    if (json) {
        std::cout << "{\"hosts\":[";
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            const core::HostRun& h = hosts[i];
            const int code = h.FinalCode();
            std::cout << (i ? "," : "") << "{\"id\":" << h.id
                      << ",\"address\":" << JsonString(h.address) << ",\"result\":" << code
                      << ",\"text\":"
                      << JsonString(code >= 100 ? "Success" : DeviceErrorText(code));
            if (!h.file.empty()) {
                std::cout << ",\"file\":" << JsonString(h.file);
            }
            if (show_log) {
                std::cout << ",\"log\":" << JsonString(run.LogText(h, kLogWait));
            }
            std::cout << "}";
        }
        std::cout << "],\"succeeded\":" << summary.succeeded << ",\"failed\":" << summary.failed
                  << "}\n";
        return;
    }
    for (const core::HostRun& h : hosts) {
        if (!live) {
            std::cout << ProgressLine(h) << (h.file.empty() ? "" : " -> " + Printable(h.file))
                      << "\n";
        } else if (!h.file.empty()) {
            std::cout << h.id << " " << Printable(h.address) << ": " << Printable(h.file) << "\n";
        }
    }
    if (show_log) {
        for (const core::HostRun& h : hosts) {
            std::cout << "--- log of host " << h.id << " " << Printable(h.address) << "\n"
                      << Printable(run.LogText(h, kLogWait), LineBreaks::Keep) << "\n";
        }
    }
    std::cout << summary.succeeded << " of " << summary.total() << " hosts succeeded\n";
}

int Run(DeviceOp op, const std::vector<std::string>& args) {
    auto opts = Options::Parse(args, {"workspace", "password-file", "host", "dir", "md5"},
                               {"all", "json", "show-log"});
    if (!opts) {
        return kExitUsage;
    }
    if (opts->Help()) {
        std::cout << kUsage << kWorkspaceHelp;
        return kExitOk;
    }
    const bool needs_file = op == DeviceOp::SendConfiguration || op == DeviceOp::SendFirmware;
    if (opts->Positionals().size() != (needs_file ? 1u : 0u)) {
        PrintError(needs_file ? "exactly one FILE is required" : "no positional argument expected");
        return kExitUsage;
    }
    if (opts->Has("all") == opts->Has("host")) {
        PrintError("give --host ID (repeatable) or --all");
        return kExitUsage;
    }
    std::vector<int> ids;
    for (const std::string& text : opts->GetAll("host")) {
        auto id = ParseInt(text);
        if (!id || *id <= 0 || *id > 0x7fffffff) {
            PrintError("'" + text + "' is not a host id");
            return kExitUsage;
        }
        ids.push_back(static_cast<int>(*id));
    }

    auto lib = OpenWorkspace(opts->Get("workspace"), opts->Get("password-file"));
    if (!lib) {
        return kExitFailure;
    }
    core::BulkRequest request;
    request.op = op;
    request.file = needs_file ? opts->Positionals().front() : std::string();
    request.backup_dir = opts->Get("dir");
    request.md5 = opts->Get("md5");
    core::BulkOperation run(*lib, std::move(request));
    const core::PrepareResult prepared = opts->Has("all") ? run.PrepareAll() : run.Prepare(ids);
    if (!prepared.ready()) {
        PrintError(prepared.message);
        return kExitFailure;
    }
    if (const int rc = ReportCheck(run.Check()); rc != kExitOk) {
        return rc;
    }
    run.Start();

    struct sigaction action {
    }, old_action{};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &old_action);
    g_interrupts.store(0);
    int handled_interrupts = 0;

    const bool live = ProgressBar::Enabled() && !opts->Has("json");
    std::size_t drawn = 0;
    for (;;) {
        const bool running = run.Poll();
        if (g_interrupts.load() > handled_interrupts) {
            handled_interrupts = g_interrupts.load();
            std::cerr << "fleetdesk-cli: cancelling what can be cancelled; waiting for the rest\n";
            run.Cancel();
        }
        if (live) {
            if (drawn > 0) {
                std::cerr << "\x1b[" << drawn << "F";  // back to the first line
            }
            for (const core::HostRun& h : run.hosts()) {
                std::cerr << "\x1b[2K" << ProgressLine(h) << "\n";
            }
            drawn = run.hosts().size();
        }
        if (!running) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    sigaction(SIGINT, &old_action, nullptr);

    PrintResults(run, opts->Has("json"), live, opts->Has("show-log"));
    const core::BulkSummary summary = run.Summary();
    return summary.succeeded == summary.total() ? kExitOk : kExitFailure;
}

[[maybe_unused]] const bool kBackup = RegisterCommand(
    {"backup", "back up the configuration of workspace hosts", kUsage,
     [](const std::vector<std::string>& a) { return Run(DeviceOp::GetConfiguration, a); }});
[[maybe_unused]] const bool kRestore = RegisterCommand(
    {"restore", "send a configuration file to workspace hosts", kUsage,
     [](const std::vector<std::string>& a) { return Run(DeviceOp::SendConfiguration, a); }});
[[maybe_unused]] const bool kDefaults = RegisterCommand(
    {"defaults", "restore the default configuration of workspace hosts", kUsage,
     [](const std::vector<std::string>& a) { return Run(DeviceOp::RestoreDefaults, a); }});
[[maybe_unused]] const bool kUpgrade = RegisterCommand(
    {"upgrade", "send firmware to workspace hosts", kUsage,
     [](const std::vector<std::string>& a) { return Run(DeviceOp::SendFirmware, a); }});

}  // namespace
}  // namespace fleetdesk::cli
