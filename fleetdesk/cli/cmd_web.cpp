// fleetdesk-cli web mode | backup | restore | defaults | upgrade: the HTTP
// session of a Linux-based unit driven from the command line, for people
// debugging a unit. Each command runs the console's job for that operation
// (the core's one-host job): wait for the unit, log in, switch to safe or
// normal mode as the operation needs, then the operation itself.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include "fleetdesk/cli/cli_common.h"
#include "fleetdesk/core/host_job.h"
#include "fleetdesk/core/operation_checks.h"
#include "fleetdesk/core/unit_probe.h"
#include "fleetdesk/device/http_session.h"
#include "fleetdesk/vocabulary/device_types.h"

namespace fleetdesk::cli {
namespace {

constexpr const char* kUsage =
    "usage: fleetdesk-cli web mode IP [--json]\n"
    "       fleetdesk-cli web backup IP FILE [--device-password-file F] [--json]\n"
    "       fleetdesk-cli web restore IP FILE [--device-password-file F] [--json]\n"
    "       fleetdesk-cli web defaults IP [--device-password-file F] [--json]\n"
    "       fleetdesk-cli web upgrade IP FILE [--device-password-file F] [--json]\n"
    "\n"
    "Talks to a Linux-based unit (TiriBox, KelmaBox or a unit without model)\n"
    "through its web server.\n"
    "\n"
    "mode      shows whether the unit runs normally or in safe mode.\n"
    "backup    saves the unit's configuration into FILE (written whole or not at all;\n"
    "          when FILE exists, as FILE(2).cnf, ... and the name is printed).\n"
    "restore   sends a configuration backup FILE to the unit (checked first, as\n"
    "          the bulk restore checks it: a file that does not fit is refused\n"
    "          before the unit is touched).\n"
    "defaults  restores the unit's default configuration (network settings kept).\n"
    "upgrade   checks the firmware image FILE as the bulk upgrade checks it (for the\n"
    "          kind the unit reports over SNMP, else for any Linux kind) and refuses\n"
    "          it before the unit is touched; then switches the unit to safe mode,\n"
    "          uploads the image and installs it. Ctrl-C asks for a cancel, which is\n"
    "          possible until the image has been uploaded; a second Ctrl-C quits at\n"
    "          once.\n"
    "\n"
    "A unit in the wrong mode is switched first (this takes minutes: the unit\n"
    "restarts).\n";

// A new operation needs a case in OpName and in JobOp and a row in the table in Declare. Both
// switches go without a default label, so a compiler can warn about a forgotten value.
enum class Op { Backup = 0, Restore = 1, Upgrade = 2, Defaults = 3 };

// These names are also the subcommand names in Declare and the "operation" value in the JSON
// output, so changing one changes the command line and what scripts read. The final return is
// reached only by a value outside the enum.
const char* OpName(Op op) {
    switch (op) {
        case Op::Backup:
            return "backup";
        case Op::Restore:
            return "restore";
        case Op::Upgrade:
            return "upgrade";
        case Op::Defaults:
            return "defaults";
    }
    return "";
}

const char* ModeText(int mode) {
    return mode == http_mode::kNormal ? "normal" : mode == http_mode::kSafe ? "safe" : "unknown";
}

// Set by SIGINT during an upgrade; the polling loop turns it into a cancel
// request (a signal handler may not take the job's locks).
std::atomic<bool> g_interrupted{false};
// A signal handler may touch an atomic only if it is lock-free: with a hidden lock, the handler
// could wait for a lock held by the very thread it interrupted.
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void OnInterrupt(int) {
    g_interrupted.store(true);
    // A second Ctrl-C ends the program the ordinary way.
    signal(SIGINT, SIG_DFL);
}

// Defaults leaves the switch and takes the return at the end, which also gives the function a
// value on every path.
DeviceOp JobOp(Op op) {
    switch (op) {
        case Op::Backup:
            return DeviceOp::GetConfiguration;
        case Op::Restore:
            return DeviceOp::SendConfiguration;
        case Op::Upgrade:
            return DeviceOp::SendFirmware;
        case Op::Defaults:
            break;
    }
    return DeviceOp::RestoreDefaults;
}

void PrintResult(bool json, const std::string& host, const char* op, int value,
                 const std::string& log) {
    // A finished job reports 100 or more; anything lower is treated as an error code. The JSON
    // "result" turns success into 1, so a value of 100 is written as 1 and "done", while an error
    // code is written unchanged.
    const bool ok = value >= 100;
    const std::string message = ok ? "done" : DeviceErrorText(value);
    if (json) {
        // "host" and "message" are the older names of "address" and "text".
        PrintJson({{"address", host},
                   {"host", host},
                   {"operation", op},
                   {"result", ok ? 1 : value},
                   {"message", message},
                   {"text", message},
                   {"log", log}});
        return;
    }
    if (ok) {
        std::cout << Printable(host) << ": " << op << " done\n";
    } else {
        std::cout << Printable(host) << ": " << op << " failed: " << message << " (" << value
                  << ")\n";
        // The emptiness test also protects log.back(), which is undefined on an empty string. In
        // text form the log is shown for failures only; the JSON document carries it either way.
        if (!log.empty()) {
            std::cout << Printable(log, LineBreaks::Keep) << (log.back() == '\n' ? "" : "\n");
        }
    }
}

int Mode(const Options& opts) {
    if (opts.Positionals().size() != 1) {
        PrintError("web mode needs IP");
        return kExitUsage;
    }
    const std::string host = opts.Positionals()[0];
    if (!CheckUnitAddress(host)) {
        return kExitUsage;
    }
    CHttpSession session;
    // GetMode is read after DetectMode has done its work. A return of 0 or less counts as no
    // connection, even if a mode is set; a connection with an unknown mode becomes
    // kNoWorkingDevice, and only a known mode gives 1. No password is needed for this.
    const int rc = session.DetectMode(host);
    const int mode = session.GetMode();
    const int result = rc <= 0                       ? err::kCouldNotConnect
                       : mode == http_mode::kUnknown ? err::kNoWorkingDevice
                                                     : 1;
    if (opts.Has("json")) {
        PrintJson({{"address", host},
                   {"host", host},
                   {"result", result},
                   {"mode", mode},
                   {"mode_text", ModeText(mode)},
                   {"text", result > 0 ? std::string(ModeText(mode)) : DeviceErrorText(result)}});
    } else if (result > 0) {
        // A positive result rules out kUnknown, so whatever is not normal here is shown as safe
        // mode.
        std::cout << Printable(host) << ": "
                  << (mode == http_mode::kNormal ? "normal mode" : "safe mode") << "\n";
    } else {
        std::cout << Printable(host) << ": " << DeviceErrorText(result) << "\n";
    }
    return result > 0 ? kExitOk : kExitFailure;
}

// The web upgrade's file check (CheckWebUnitFirmware); false after its
// text on stderr.
bool CheckedFirmware(const std::string& file, std::optional<DeviceKind> reported) {
    // An empty kind asks for a fit with any Linux kind, a given one for exactly that kind.
    // RunOperation uses both forms in turn.
    const core::CheckResult check = core::CheckWebUnitFirmware(file, reported);
    if (check.passed()) {
        return true;
    }
    PrintError(!check.message.empty()
                   ? check.message
                   : std::string(core::kFirmwareInvalidPrefix) + DeviceErrorText(check.code));
    return false;
}

// The checks run from cheap to costly: arguments, local file, password, the unit's kind over SNMP,
// and only then the job. Keep that order, since the usage text promises that a bad file is refused
// before the unit is touched.
int RunOperation(Op op, const Options& opts) {
    const bool with_file = op != Op::Defaults;
    const std::size_t wanted = with_file ? 2 : 1;
    if (opts.Positionals().size() != wanted) {
        PrintError(std::string("web ") + OpName(op) + " needs IP" + (with_file ? " FILE" : ""));
        return kExitUsage;
    }
    const std::string host = opts.Positionals()[0];
    const std::string file = with_file ? opts.Positionals()[1] : std::string();
    if (!CheckUnitAddress(host)) {
        return kExitUsage;
    }
    // Only files that are read must exist already; for a backup FILE is the name to be written.
    if ((op == Op::Restore || op == Op::Upgrade) && !CheckRegularFile(file)) {
        return kExitFailure;
    }
    if (op == Op::Restore) {
        // The bulk restore's check, for every kind a web unit may be: a file
        // that does not fit is refused before the unit is touched.
        const core::CheckResult check = core::CheckConfigurationFile(file, core::kWebUnitKinds);
        if (!check.passed()) {
            PrintError(check.message);
            return kExitFailure;
        }
    }
    if (op == Op::Upgrade && !CheckedFirmware(file, std::nullopt)) {
        return kExitFailure;
    }
    const auto password_file = PasswordFile(opts, SecretKind::Device, SecretKind::Device);
    if (!password_file) {
        return kExitUsage;
    }
    auto password = ReadSecret(SecretKind::Device, *password_file, "Device password: ");
    if (!password) {
        return kExitFailure;
    }
    if (op == Op::Upgrade) {
        // A file that fits some Linux kind may still be for the other one:
        // when the unit tells its kind, check for exactly that kind.
        if (const auto kind = core::ReportedKind(host, *password);
            kind && !CheckedFirmware(file, kind)) {
            return kExitFailure;
        }
    }

    ProgressBar bar(std::string(OpName(op)) + " " + host);
    struct sigaction old_action {};
    if (op == Op::Upgrade) {
        // The flag is cleared before the handler is installed; the other way round, a Ctrl-C
        // arriving in between would be lost. Only an upgrade gets the handler, so during the other
        // operations Ctrl-C keeps its usual effect.
        g_interrupted = false;
        struct sigaction action {};
        action.sa_handler = OnInterrupt;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &old_action);
    }
    // Any web kind takes the same steps; the job needs one of them.
    core::HostJobRequest request;
    request.op = JobOp(op);
    request.address = host;
    request.password = *password;
    request.kind = DeviceKind::LinuxUnit;
    if (with_file) {
        request.file = file;
    }
    // The request is moved from and must not be used afterwards; the code below relies on the
    // local host and file instead.
    const auto job = core::HostJob::Start(std::move(request));
    core::HostJobProgress progress;
    for (;;) {
        progress = job->Progress();
        // The end is tested before the bar is updated, because the last value may be an error
        // code. The loop leaves that last snapshot in progress, and PrintResult and the exit
        // status use it.
        if (progress.ended) {
            break;
        }
        // Only 0 to 100 is a percentage; other values are kept off the bar. Step names are shown
        // for an upgrade alone.
        if (progress.value >= 0 && progress.value <= 100) {
            bar.Update(progress.value,
                       op == Op::Upgrade ? UpgradeStepName(static_cast<int>(progress.step)) : "");
        }
        // Reading and clearing in one step gives one cancel request per Ctrl-C. Whether or not
        // Cancel accepts it, the loop goes on until the job has ended, so the unit is not left
        // halfway by this program.
        if (g_interrupted.exchange(false)) {
            if (job->Cancel() > 0) {
                PrintError("cancel requested; the unit is returned to normal mode");
            } else {
                PrintError(
                    "the firmware has been uploaded: the upgrade can no longer be "
                    "cancelled (Ctrl-C again quits without waiting)");
            }
        }
        // The pause keeps the polling cheap and also sets how long a Ctrl-C may wait before it is
        // noticed, about a tenth of a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // old_action was filled only for an upgrade, so only then may it be put back. This also undoes
    // the default action that OnInterrupt sets after a first Ctrl-C.
    if (op == Op::Upgrade) {
        sigaction(SIGINT, &old_action, nullptr);
    }
    bar.Finish();
    PrintResult(opts.Has("json"), host, OpName(op), progress.value, job->LogText());
    // The line is left out with --json so that standard output stays a single document. The limit
    // of 100 is the same one PrintResult uses for success.
    if (op == Op::Backup && progress.value >= 100 && !opts.Has("json") &&
        job->PublishedFile() != file) {
        // FILE existed: the backup got the next counted name instead.
        std::cout << "saved as " << Printable(job->PublishedFile()) << "\n";
    }
    return progress.value >= 100 ? kExitOk : kExitFailure;
}

void Declare(CommandNode& web) {
    web.PasswordFiles(false, true, true).Flag("json", "one JSON document on standard output");
    web.Sub("mode", "whether a Linux unit runs normally or in safe mode").Run(Mode);
    const struct {
        Op op;
        const char* summary;
    } operations[] = {
        {Op::Backup, "save a Linux unit's configuration into a file"},
        {Op::Restore, "send a configuration backup to a Linux unit"},
        {Op::Defaults, "restore a Linux unit's default configuration"},
        {Op::Upgrade, "install a firmware image on a Linux unit"},
    };
    for (const auto& [op, summary] : operations) {
        // The init-capture makes a copy of op: C++17 does not let a lambda capture a structured
        // binding directly, and the handler outlives the local table.
        web.Sub(OpName(op), summary).Run([op = op](const Options& opts) {
            return RunOperation(op, opts);
        });
    }
}

// As with other self-registering commands, only the side effect of the initialiser matters;
// Declare receives the node and adds the subcommands to it.
[[maybe_unused]] const bool kRegistered = RegisterCommand(
    {"web", "talk to a Linux unit's web server (mode, backup, restore, defaults, upgrade)",
     std::string(kUsage) + PasswordHelp(SecretKind::Device, true), Declare});

}  // namespace
}  // namespace fleetdesk::cli
