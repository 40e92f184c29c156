// fleetdesk-cli web mode | backup | restore | defaults | upgrade: the HTTP
// session of a Linux-based unit driven from the command line, for people
// debugging a unit. Each command runs the steps a console job runs for that
// operation: wait for the unit, log in, switch to safe or normal mode as the
// operation needs, then the operation itself.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>

#include "common/pacing.h"
#include "fleetdesk/cli/cli_common.h"
#include "fleetdesk/vocabulary/device_types.h"
#include "fleetdesk/device/http_session.h"

namespace fleetdesk::cli {
namespace {

constexpr const char* kUsage =
    "usage: fleetdesk-cli web mode IP [--json]\n"
    "       fleetdesk-cli web backup IP FILE [--password-file F] [--json]\n"
    "       fleetdesk-cli web restore IP FILE [--password-file F] [--json]\n"
    "       fleetdesk-cli web defaults IP [--password-file F] [--json]\n"
    "       fleetdesk-cli web upgrade IP FILE [--password-file F] [--json]\n"
    "\n"
    "Talks to a Linux-based unit (TiriBox, KelmaBox or a unit without model)\n"
    "through its web server.\n"
    "\n"
    "mode      shows whether the unit runs normally or in safe mode.\n"
    "backup    saves the unit's configuration into FILE.\n"
    "restore   sends a configuration backup FILE to the unit.\n"
    "defaults  restores the unit's default configuration (network settings kept).\n"
    "upgrade   switches the unit to safe mode, uploads the firmware image FILE and\n"
    "          installs it. Ctrl-C asks for a cancel, which is possible until the\n"
    "          image has been uploaded; a second Ctrl-C quits at once.\n"
    "\n"
    "A unit in the wrong mode is switched first (this takes minutes: the unit\n"
    "restarts). The device password comes from a prompt, --password-file (first\n"
    "line) or FLEETDESK_DEVICE_PASSWORD.\n";

enum class Op { Backup = 0, Restore = 1, Upgrade = 2, Defaults = 3 };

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

// Set by SIGINT during an upgrade; a watcher thread turns it into a cancel
// request (a signal handler may not take the session's lock).
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void OnInterrupt(int) {
    g_interrupted.store(true);
    // A second Ctrl-C ends the program the ordinary way.
    signal(SIGINT, SIG_DFL);
}

// The steps of a console job for one operation on a Linux unit, reporting
// (value, step) like the job does: 0..100 percent or a negative result.
class LinuxOperation {
  public:
    LinuxOperation(Op op, std::string host, std::string password, std::string file,
                   std::function<void(int, int)> report)
        : op_(op),
          host_(std::move(host)),
          password_(std::move(password)),
          file_(std::move(file)),
          report_(std::move(report)),
          session_([this](int p, int s) { Report(p, s); },
                   [this](const std::string& text) { log_ = text; }, pacing_) {}

    // The final progress value: 100, or a negative device error code.
    int Run() {
        step_ = 1;
        int rc = WaitForUnit(3, std::chrono::seconds(1));
        if (rc < 0) {
            return rc;
        }
        if (session_.GetMode() == http_mode::kNormal && (rc = LogIn()) < 0) {
            return rc;
        }
        if (op_ == Op::Upgrade && session_.GetMode() == http_mode::kNormal) {
            Report(0, static_cast<int>(UpgradeStep::GoToUpgradeMode));
            if (!Retried([&] { return session_.EnterSafeMode(host_) > 0; })) {
                return err::kCouldNotConnect;
            }
            pacing_.Sleep(std::chrono::seconds(60));
            if ((rc = WaitForUnit(30, std::chrono::seconds(10))) < 0) {
                return rc;
            }
            if (session_.GetMode() != http_mode::kSafe) {
                return err::kCannotSwitchSafeMode;
            }
        } else if (op_ != Op::Upgrade && session_.GetMode() == http_mode::kSafe) {
            if (!Retried([&] { return session_.RebootToNormal(host_) > 0; })) {
                return err::kCouldNotConnect;
            }
            pacing_.Sleep(std::chrono::seconds(180));
            if ((rc = WaitForUnit(30, std::chrono::seconds(10))) < 0) {
                return rc;
            }
            if (session_.GetMode() != http_mode::kNormal) {
                return err::kCannotSwitchNormalMode;
            }
            if ((rc = LogIn()) < 0) {
                return rc;
            }
        }
        if (cancel_.load()) {
            session_.RebootToNormal(host_);
            return err::kCancelledByUser;
        }
        switch (op_) {
            case Op::Backup:
                Report(0, 1);
                return session_.GetBackup(host_, file_) > 0 ? 100 : err::kBackupFailed;
            case Op::Restore:
                Report(0, 1);
                return session_.RestoreBackup(host_, file_) > 0 ? 100 : err::kRestoreFailed;
            case Op::Defaults:
                Report(0, 1);
                // A unit that drops the connection while it resets counts as done.
                session_.RestoreDefaults(host_);
                return 100;
            case Op::Upgrade:
                break;
        }
        rc = session_.UpgradeFirmware(host_, file_);
        if (rc > 0) {
            return 100;
        }
        if (rc == err::kUpgradingAlready) {
            log_ = "Error: already upgrading\n";
        } else if (rc == err::kFirmwareUploadFailed) {
            log_ = "Error: upload firmware failed\n";
        } else if (rc == err::kChecksumFailed) {
            log_ = "Error: check sum firmware failed\n";
        }
        return rc;
    }

    // From another thread: 1 accepted, -1 refused (the job's rule).
    int Cancel() {
        if (op_ != Op::Upgrade) {
            return -1;
        }
        if (step_.load() == static_cast<int>(UpgradeStep::GoToUpgradeMode)) {
            cancel_ = true;
            Report(0, static_cast<int>(UpgradeStep::Cancelling));
            return 1;
        }
        if (session_.RequestCancel() < 0) {
            return -1;
        }
        cancel_ = true;
        Report(0, static_cast<int>(UpgradeStep::Cancelling));
        return 1;
    }

    std::string Log() const { return log_; }
    int Mode() const { return session_.GetMode(); }

  private:
    void Report(int value, int step) {
        step_ = cancel_.load() ? static_cast<int>(UpgradeStep::Cancelling) : step;
        if (report_) {
            report_(value, step_.load());
        }
    }

    // Up to three tries one second apart.
    bool Retried(const std::function<bool()>& attempt) {
        for (int i = 0; i < 3; ++i) {
            if (attempt()) {
                return true;
            }
            if (i < 2) {
                pacing_.Sleep(std::chrono::seconds(1));
            }
        }
        return false;
    }

    int WaitForUnit(int attempts, std::chrono::milliseconds gap) {
        for (int i = 0; i < attempts; ++i) {
            if (session_.DetectMode(host_) > 0) {
                return session_.GetMode() == http_mode::kUnknown ? err::kNoWorkingDevice : 1;
            }
            if (i + 1 < attempts) {
                pacing_.Sleep(gap);
            }
        }
        return err::kCouldNotConnect;
    }

    int LogIn() {
        if (!Retried([&] { return session_.Login(host_, password_) > 0; })) {
            return err::kCouldNotConnect;
        }
        return session_.GetPhase() == http_phase::kLoggedIn ? 1 : err::kLoginFailed;
    }

    Op op_;
    std::string host_;
    std::string password_;
    std::string file_;
    std::function<void(int, int)> report_;
    const Pacing& pacing_ = Pacing::Production();
    std::atomic<bool> cancel_{false};
    std::atomic<int> step_{1};
    std::string log_;
    CHttpSession session_;
};

void PrintResult(bool json, const std::string& host, const char* op, int value,
                 const std::string& log) {
    const bool ok = value >= 100;
    const std::string message = ok ? "done" : DeviceErrorText(value);
    if (json) {
        std::cout << "{\"host\":" << JsonString(host) << ",\"operation\":" << JsonString(op)
                  << ",\"result\":" << (ok ? 1 : value) << ",\"message\":" << JsonString(message)
                  << ",\"log\":" << JsonString(log) << "}\n";
        return;
    }
    if (ok) {
        std::cout << host << ": " << op << " done\n";
    } else {
        std::cout << host << ": " << op << " failed: " << message << " (" << value << ")\n";
        if (!log.empty()) {
            std::cout << log << (log.back() == '\n' ? "" : "\n");
        }
    }
}

int Mode(const Options& opts) {
    if (opts.Positionals().size() != 2) {
        PrintError("web mode needs IP");
        return kExitUsage;
    }
    const std::string host = opts.Positionals()[1];
    CHttpSession session;
    const int rc = session.DetectMode(host);
    const int mode = session.GetMode();
    const int result = rc <= 0                       ? err::kCouldNotConnect
                       : mode == http_mode::kUnknown ? err::kNoWorkingDevice
                                                     : 1;
    if (opts.Has("json")) {
        std::cout << "{\"host\":" << JsonString(host) << ",\"result\":" << result
                  << ",\"mode\":" << mode << ",\"mode_text\":" << JsonString(ModeText(mode))
                  << "}\n";
    } else if (result > 0) {
        std::cout << host << ": " << (mode == http_mode::kNormal ? "normal mode" : "safe mode")
                  << "\n";
    } else {
        std::cout << host << ": " << DeviceErrorText(result) << "\n";
    }
    return result > 0 ? kExitOk : kExitFailure;
}

int RunOperation(Op op, const Options& opts) {
    const bool with_file = op != Op::Defaults;
    const std::size_t wanted = with_file ? 3 : 2;
    if (opts.Positionals().size() != wanted) {
        PrintError(std::string("web ") + OpName(op) + " needs IP" + (with_file ? " FILE" : ""));
        return kExitUsage;
    }
    const std::string host = opts.Positionals()[1];
    const std::string file = with_file ? opts.Positionals()[2] : std::string();
    if ((op == Op::Restore || op == Op::Upgrade)) {
        if (FILE* probe = std::fopen(file.c_str(), "rb")) {
            std::fclose(probe);
        } else {
            PrintError("cannot read " + file);
            return kExitFailure;
        }
    }
    auto password = ReadSecret(SecretKind::Device, opts.Get("password-file"), "Device password: ");
    if (!password) {
        return kExitFailure;
    }

    ProgressBar bar(std::string(OpName(op)) + " " + host);
    std::mutex bar_lock;  // the watcher's cancel report races the worker's
    LinuxOperation operation(op, host, *password, file, [&](int value, int step) {
        std::lock_guard guard(bar_lock);
        if (value >= 0 && value <= 100) {
            bar.Update(value, op == Op::Upgrade ? UpgradeStepName(step) : "");
        }
    });

    std::atomic<bool> finished{false};
    std::thread watcher;
    struct sigaction old_action {};
    if (op == Op::Upgrade) {
        g_interrupted = false;
        struct sigaction action {};
        action.sa_handler = OnInterrupt;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &old_action);
        watcher = std::thread([&] {
            while (!finished.load()) {
                if (g_interrupted.exchange(false)) {
                    if (operation.Cancel() > 0) {
                        PrintError("cancel requested; the unit is returned to normal mode");
                    } else {
                        PrintError(
                            "the firmware has been uploaded: the upgrade can no longer be "
                            "cancelled (Ctrl-C again quits without waiting)");
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    const int value = operation.Run();
    finished = true;
    if (watcher.joinable()) {
        watcher.join();
        sigaction(SIGINT, &old_action, nullptr);
    }
    bar.Finish();
    PrintResult(opts.Has("json"), host, OpName(op), value, operation.Log());
    return value >= 100 ? kExitOk : kExitFailure;
}

int RunWeb(const std::vector<std::string>& args) {
    auto opts = Options::Parse(args, {"password-file"}, {"json"});
    if (!opts) {
        return kExitUsage;
    }
    if (opts->Positionals().empty()) {
        std::cerr << kUsage;
        return kExitUsage;
    }
    const std::string& sub = opts->Positionals()[0];
    if (sub == "mode") {
        return Mode(*opts);
    }
    for (Op op : {Op::Backup, Op::Restore, Op::Defaults, Op::Upgrade}) {
        if (sub == OpName(op)) {
            return RunOperation(op, *opts);
        }
    }
    PrintError("unknown web command '" + sub + "' (see fleetdesk-cli web --help)");
    return kExitUsage;
}

[[maybe_unused]] const bool kRegistered = RegisterCommand(
    {"web", "talk to a Linux unit's web server (mode, backup, restore, defaults, upgrade)", kUsage,
     RunWeb});

}  // namespace
}  // namespace fleetdesk::cli
