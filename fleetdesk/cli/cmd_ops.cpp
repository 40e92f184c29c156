// fleetdesk-cli backup | restore | defaults | upgrade: the console's bulk
// device operations over the hosts of a workspace, each host a job of the
// device library, with one live progress line per host, Ctrl-C cancelling
// the upgrades that can still be cancelled, and a result per host.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <thread>

#include "fleetdesk/cli/cli_common.h"
#include "fleetdesk/cli/workspace_session.h"
#include "fleetdesk/vocabulary/device_types.h"
#include "fleetdesk/jobs/http_thread.h"

namespace fleetdesk::cli {
namespace {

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

// The backup file of one host: DIR/IP_YYMMDD.cnf, or with "(n)" from 2 up
// when the name is taken.
std::string BackupFileName(const std::string& dir, const std::string& ip) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char date[16];
    std::strftime(date, sizeof date, "%y%m%d", &local);
    namespace fs = std::filesystem;
    const fs::path stem = fs::path(dir) / (ip + "_" + date);
    std::string name = stem.string() + ".cnf";
    for (int n = 2; fs::exists(name); ++n) {
        name = stem.string() + "(" + std::to_string(n) + ").cnf";
    }
    return name;
}

struct HostRun {
    int id = 0;
    std::string address;
    int kind = 0;
    int start = 0;   // StartOperation result
    int result = 0;  // last progress value
    int step = 1;
    std::string file;
    bool done = false;
};

std::string ProgressLine(const HostRun& h) {
    std::string line = std::to_string(h.id) + " " + h.address + ": ";
    if (h.start != 1) {
        return line + "not started: " + DeviceErrorText(h.start);
    }
    if (h.done) {
        return line + (h.result >= 100 ? "Success" : DeviceErrorText(h.result));
    }
    line += std::to_string(h.result) + "%";
    if (h.step != 1) {
        line += std::string(" ") + UpgradeStepName(h.step);
    }
    return line;
}

int Run(int op, const std::vector<std::string>& args) {
    auto opts = Options::Parse(args, {"workspace", "password-file", "host", "dir", "md5"},
                               {"all", "json", "show-log"});
    if (!opts) {
        return kExitUsage;
    }
    if (opts->Help()) {
        std::cout << kUsage << kWorkspaceHelp;
        return kExitOk;
    }
    const bool needs_file = op == static_cast<int>(DeviceOp::SendConfiguration) ||
                            op == static_cast<int>(DeviceOp::SendFirmware);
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
    const std::string file = needs_file ? opts->Positionals().front() : std::string();

    auto lib = OpenWorkspace(opts->Get("workspace"), opts->Get("password-file"));
    if (!lib) {
        return kExitFailure;
    }
    if (opts->Has("all")) {
        for (int id = lib->FirstHost(); id > 0; id = lib->NextHost()) {
            ids.push_back(id);
        }
    }
    std::vector<HostRun> hosts;
    for (int id : ids) {
        HostRun h;
        h.id = id;
        h.kind = lib->GetModel(id);
        if (h.kind < 0) {
            PrintError("host " + std::to_string(id) + ": " + DeviceErrorText(h.kind));
            return kExitFailure;
        }
        h.address = lib->HostName(id).value_or("");
        hosts.push_back(h);
    }
    if (hosts.empty()) {
        PrintError("the workspace has no hosts");
        return kExitFailure;
    }

    // Checks made once for the whole list, as the console's flows do.
    if (op == static_cast<int>(DeviceOp::SendConfiguration)) {
        for (const HostRun& h : hosts) {
            if (CDeviceLibrary::CheckConfigurationFile(file, h.kind) < 0) {
                PrintError(
                    "Configuration file validation failed.\nMaybe you have selected hosts that "
                    "are not compatible with the configuration file.");
                return kExitFailure;
            }
        }
    } else if (op == static_cast<int>(DeviceOp::SendFirmware)) {
        for (const HostRun& h : hosts) {
            if (h.kind != hosts.front().kind) {
                PrintError("firmware goes to hosts of one kind at a time");
                return kExitUsage;
            }
        }
        const int rc =
            CDeviceLibrary::CheckFirmwareFile(file, hosts.front().kind, opts->Get("md5"));
        if (rc < 0) {
            switch (rc) {
                case err::kMd5ChecksumMissing:
                    PrintError(
                        "the package carries no checksum: give --md5 with the MD5 of the file");
                    break;
                case err::kInvalidMd5:
                    PrintError("MD5 checksum failure.");
                    break;
                case err::kInvalidArchitecture:
                    PrintError(
                        "Selected firmware file is not compatible with hardware of selected "
                        "host(s)");
                    break;
                default:
                    PrintError("Firmware file validation failed.\nError message: " +
                               DeviceErrorText(rc));
            }
            return kExitFailure;
        }
    }
    std::string dir = opts->Get("dir");
    if (op == static_cast<int>(DeviceOp::GetConfiguration) && dir.empty()) {
        lib->GetOption(option::kConfigurationDirectory, dir);
        if (dir.empty()) {
            dir = ".";
        }
    }

    for (HostRun& h : hosts) {
        switch (op) {
            case static_cast<int>(DeviceOp::GetConfiguration):
                h.file = BackupFileName(dir, h.address);
                h.start = lib->StartGetConfiguration(h.id, h.file);
                break;
            case static_cast<int>(DeviceOp::SendConfiguration):
                h.start = lib->StartSendConfiguration(h.id, file);
                break;
            case static_cast<int>(DeviceOp::SendFirmware):
                h.start = lib->StartSendFirmware(h.id, file);
                break;
            case static_cast<int>(DeviceOp::RestoreDefaults):
                h.start = lib->StartRestoreDefaults(h.id);
                break;
        }
        h.done = h.start != 1;
    }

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
        bool running = false;
        for (HostRun& h : hosts) {
            if (h.done) {
                continue;
            }
            h.result = lib->PollProgress(h.id);
            h.step = lib->GetUpgradeStep(h.id);
            const int state = lib->GetState(h.id);
            h.done = CanStartOperation(state) && !lib->HasRunningJob(h.id);
            running = running || !h.done;
        }
        if (g_interrupts.load() > handled_interrupts) {
            handled_interrupts = g_interrupts.load();
            std::cerr << "fleetdesk-cli: cancelling what can be cancelled; waiting for the rest\n";
            for (HostRun& h : hosts) {
                if (!h.done && op == static_cast<int>(DeviceOp::SendFirmware)) {
                    lib->CancelUpgrade(h.id);
                }
            }
        }
        if (live) {
            if (drawn > 0) {
                std::cerr << "\x1b[" << drawn << "F";  // back to the first line
            }
            for (const HostRun& h : hosts) {
                std::cerr << "\x1b[2K" << ProgressLine(h) << "\n";
            }
            drawn = hosts.size();
        }
        if (!running) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    sigaction(SIGINT, &old_action, nullptr);

    int succeeded = 0;
    for (const HostRun& h : hosts) {
        succeeded += h.start == 1 && h.result >= 100 ? 1 : 0;
    }
    if (opts->Has("json")) {
        std::cout << "{\"hosts\":[";
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            const HostRun& h = hosts[i];
            const int code = h.start == 1 ? h.result : h.start;
            std::cout << (i ? "," : "") << "{\"id\":" << h.id
                      << ",\"address\":" << JsonString(h.address) << ",\"result\":" << code
                      << ",\"text\":"
                      << JsonString(code >= 100 ? "Success" : DeviceErrorText(code));
            if (!h.file.empty()) {
                std::cout << ",\"file\":" << JsonString(h.file);
            }
            if (opts->Has("show-log")) {
                std::cout << ",\"log\":" << JsonString(lib->LogText(h.id, op).value_or("n/a"));
            }
            std::cout << "}";
        }
        std::cout << "],\"succeeded\":" << succeeded << ",\"failed\":" << hosts.size() - succeeded
                  << "}\n";
    } else {
        if (!live) {
            for (const HostRun& h : hosts) {
                std::cout << ProgressLine(h) << (h.file.empty() ? "" : " -> " + h.file) << "\n";
            }
        } else {
            for (const HostRun& h : hosts) {
                if (!h.file.empty()) {
                    std::cout << h.id << " " << h.address << ": " << h.file << "\n";
                }
            }
        }
        if (opts->Has("show-log")) {
            for (const HostRun& h : hosts) {
                std::cout << "--- log of host " << h.id << " " << h.address << "\n"
                          << lib->LogText(h.id, op).value_or("n/a") << "\n";
            }
        }
        std::cout << succeeded << " of " << hosts.size() << " hosts succeeded\n";
    }
    return succeeded == static_cast<int>(hosts.size()) ? kExitOk : kExitFailure;
}

[[maybe_unused]] const bool kBackup =
    RegisterCommand({"backup", "back up the configuration of workspace hosts", kUsage,
                     [](const std::vector<std::string>& a) {
                         return Run(static_cast<int>(DeviceOp::GetConfiguration), a);
                     }});
[[maybe_unused]] const bool kRestore =
    RegisterCommand({"restore", "send a configuration file to workspace hosts", kUsage,
                     [](const std::vector<std::string>& a) {
                         return Run(static_cast<int>(DeviceOp::SendConfiguration), a);
                     }});
[[maybe_unused]] const bool kDefaults =
    RegisterCommand({"defaults", "restore the default configuration of workspace hosts", kUsage,
                     [](const std::vector<std::string>& a) {
                         return Run(static_cast<int>(DeviceOp::RestoreDefaults), a);
                     }});
[[maybe_unused]] const bool kUpgrade = RegisterCommand(
    {"upgrade", "send firmware to workspace hosts", kUsage, [](const std::vector<std::string>& a) {
         return Run(static_cast<int>(DeviceOp::SendFirmware), a);
     }});

}  // namespace
}  // namespace fleetdesk::cli
