// fleetdesk-cli backup | restore | defaults | upgrade: the console's bulk
// device operations over the hosts of a workspace, each host a job of the
// device library run by the core's BulkOperation, with one live progress
// line per host, Ctrl-C cancelling the upgrades that can still be cancelled,
// and a result per host.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <iterator>
#include <set>

#include "fleetdesk/cli/cli_common.h"
#include "fleetdesk/cli/host_selection.h"
#include "fleetdesk/cli/workspace_session.h"
#include "fleetdesk/core/bulk_operation.h"
#include "fleetdesk/core/status_wait.h"
#include "fleetdesk/jobs/device_library.h"
#include "fleetdesk/vocabulary/device_types.h"

namespace fleetdesk::cli {
namespace {

// A unit's own upgrade log is fetched for --show-log; the CLI may wait for it.
constexpr std::chrono::seconds kLogWait{60};
// An upgrade of a unit that restarts waits for the first status pass (its
// version before the upgrade), at most this long (nominal, scaled).
constexpr std::chrono::seconds kFirstPassWait{60};

constexpr const char* kUsage =
    "usage: fleetdesk-cli backup  (--host PATTERN... | --all) [--dir DIR]   --workspace FILE\n"
    "       fleetdesk-cli restore FILE (--host PATTERN... | --all) [--check] --workspace FILE\n"
    "       fleetdesk-cli defaults (--host PATTERN... | --all)             --workspace FILE\n"
    "       fleetdesk-cli upgrade FILE (--host PATTERN... | --all) [--md5 HEX] [--check]\n"
    "                             --workspace FILE\n"
    "       common options: [--kind KIND] [--state STATE] [--jobs N] [--timeout SECONDS]\n"
    "                       [--json] [--quiet] [--show-log] [--master-password-file F]\n"
    "       short options:  -w FILE (--workspace), -H PATTERN (--host), -j N (--jobs),\n"
    "                       -q (--quiet)\n"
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
    "--check (restore, upgrade) runs every check that comes before the first request\n"
    "to a unit and changes nothing: the file checks for the hosts' kinds, and for\n"
    "every selected host at once whether it answers, whether its stored password\n"
    "passes the write test and whether the kind it reports is the kind the\n"
    "workspace holds. It prints what would be sent to whom (\"would send FILE\") or\n"
    "why not, and ends with 0 when every host passed, else 1.\n"
    "\n"
    "--kind KIND is a unit kind: a number 1 to 5 or a name (VardaBox2, VardaBox8,\n"
    "TiriBox, KelmaBox, \"Unknown device\"), so that one kind of a mixed fleet can be\n"
    "upgraded.\n"
    "--jobs N (-j N) runs at most N hosts at once (default: every host at once); the\n"
    "others wait and start, in order, as hosts finish.\n"
    "Each host's result line is printed (and flushed) as soon as the host is done,\n"
    "also when the output goes to a file or a pipe. On a terminal the hosts still\n"
    "running show live on standard error, never more lines than the terminal has\n"
    "(the rest fold into \"... N more running\"); TERM=dumb and NO_COLOR give plain\n"
    "lines without escape codes. --quiet (-q) prints only the hosts that failed and\n"
    "the summary line.\n"
    "--timeout SECONDS bounds the run, counted from the start of the work on the\n"
    "units: at the bound the upgrades that can still be cancelled are cancelled (as\n"
    "by Ctrl-C) and hosts still waiting for --jobs are not started; the program\n"
    "waits for every started host's result and history record. When that cut off\n"
    "work that was still running it says so and exits with status 3; when every\n"
    "host's work ran to its end all the same, the status is that of the results.\n"
    "Each host's operation log is saved as DATA_ROOT/log/ADDRESS_OP.log, where\n"
    "`host log` and `mail-log` find it later.\n"
    "\n"
    "Ctrl-C, SIGTERM and SIGHUP cancel the upgrades that\n"
    "can still be cancelled (a Linux unit until its firmware is uploaded; VardaBox\n"
    "upgrades, backups, restores and defaults cannot be cancelled), start no\n"
    "further host, and wait for\n"
    "the rest. A further Ctrl-C lists the hosts still running; the program always\n"
    "waits until every host has its final result and history record, so no record\n"
    "is ever lost by interrupting it (only kill -9 ends it earlier, and a backup\n"
    "cut short that way leaves no file under a final name).\n"
    "Each operation is recorded in the workspace's history; a host whose record\n"
    "cannot be stored (full disk, read-only or locked workspace) fails with the\n"
    "database's error. Exit status 0 only when every host succeeded.\n";

// Ctrl-C, and a terminal that goes away or a service manager that stops
// the program, all mean "stop what can be stopped": nothing ends the program
// before every host's final result and record. From the moment the workspace
// is open the three signals are blocked in the main thread, so every job
// thread it starts inherits the mask and no network call of a job is
// interrupted; the main loop takes them with sigtimedwait. Threads that
// already ran (the status refresher) may still receive one: the handler
// only counts it.
std::atomic<int> g_stray_signals{0};

void Wake(int fd) {
    if (fd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
    }
}

void CountSignal(int) {
    g_stray_signals.fetch_add(1);
}

// An eventfd that the library's callbacks write when a job reports or a
// status pass ends, so that the main loop looks at the run at once instead
// of at its next turn. Shared with the callbacks: the descriptor stays open
// for as long as the library may still call one.
class RunWake {
  public:
    RunWake() : fd_(std::make_shared<Fd>()) {}
    RunWake(const RunWake&) = delete;
    RunWake& operator=(const RunWake&) = delete;

    int fd() const { return fd_->fd; }
    // A callback that wakes the loop; it keeps the descriptor alive.
    std::function<void()> Waker() const {
        return [fd = fd_] { Wake(fd->fd); };
    }

  private:
    struct Fd {
        int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        Fd() = default;
        Fd(const Fd&) = delete;
        Fd& operator=(const Fd&) = delete;
        ~Fd() {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    };
    std::shared_ptr<Fd> fd_;
};

class InterruptSignals {
  public:
    InterruptSignals() {
        sigemptyset(&set_);
        struct sigaction action {};
        action.sa_handler = CountSignal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(kSignals); ++i) {
            sigaddset(&set_, kSignals[i]);
            sigaction(kSignals[i], &action, &old_actions_[i]);
        }
        pthread_sigmask(SIG_BLOCK, &set_, &old_mask_);
        signal_fd_ = ::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
    }
    ~InterruptSignals() {
        // Signals that came after the last wait were answered by waiting for
        // the hosts already; they must not end the program now.
        while (Wait(std::chrono::milliseconds(0)) > 0) {
        }
        if (signal_fd_ >= 0) {
            ::close(signal_fd_);
        }
        pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
        for (std::size_t i = 0; i < std::size(kSignals); ++i) {
            sigaction(kSignals[i], &old_actions_[i], nullptr);
        }
    }
    InterruptSignals(const InterruptSignals&) = delete;
    InterruptSignals& operator=(const InterruptSignals&) = delete;

    // Waits up to `limit` for one of the signals, or until `wake` (an
    // eventfd, -1: none) is written; the number of signals that came.
    int Wait(std::chrono::milliseconds limit, int wake = -1) {
        int count = 0;
        if (signal_fd_ < 0) {
            timespec timeout{};
            timeout.tv_sec = static_cast<time_t>(limit.count() / 1000);
            timeout.tv_nsec = static_cast<long>((limit.count() % 1000) * 1000000);
            count = sigtimedwait(&set_, nullptr, &timeout) > 0 ? 1 : 0;
        } else {
            pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake, POLLIN, 0}};
            ::poll(fds, wake >= 0 ? 2 : 1, static_cast<int>(limit.count()));
            signalfd_siginfo info{};
            while (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                ++count;
            }
            std::uint64_t wakes = 0;
            if (wake >= 0) {
                [[maybe_unused]] const ssize_t read = ::read(wake, &wakes, sizeof wakes);
            }
        }
        return count + g_stray_signals.exchange(0);
    }

  private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
    sigset_t set_;
    sigset_t old_mask_;
    int signal_fd_ = -1;
    struct sigaction old_actions_[std::size(kSignals)] = {};
};

// The reboot wait's part of --help: what the program shows and how long it
// waits.
std::string RestartHelp() {
    const long long limit = core::BulkRequest::kDefaultRebootLimit.count();
    return "A TiriBox or KelmaBox restarts after restore, defaults and upgrade: its host is\n"
           "done only once the unit was seen gone and back on the workspace's status\n"
           "passes (its line says \"restarting\" meanwhile), at most " +
           std::to_string(limit) +
           " s (times\nFLEETDESK_TIME_SCALE); a unit that does not come back within that fails\n"
           "with \"did not come back within N s\". After an upgrade the version it came\n"
           "back with is read: the old one fails with \"came back with the old firmware\n"
           "VERSION\". Both failures are also recorded in the history. At --timeout the\n"
           "restarts still awaited are not awaited further (the host does not count as\n"
           "succeeded).\n"
           "A backup of a unit that refuses some of its objects is written without them:\n"
           "it succeeds, its line, JSON (\"missing_objects\") and history record say \"N\n"
           "objects missing\", and its log lists them.\n";
}

std::string OutcomeText(int code) {
    return code >= 100 ? "Success" : DeviceErrorText(code);
}

// The final text of a started host that is done.
std::string FinalText(const core::HostRun& h) {
    if (h.RecordLost()) {
        return DeviceErrorText(h.result) + ": the history record was not stored (the operation " +
               "itself: " + OutcomeText(h.operation) + ")";
    }
    if (!h.failure.empty()) {
        return h.failure;
    }
    if (h.missing_objects > 0 && h.result >= 100) {
        return "Success, " + core::MissingObjectsText(h.missing_objects);
    }
    return OutcomeText(h.result);
}

// The text of a host whose restart is awaited.
std::string RestartText(const core::HostRun& h) {
    return std::string("restarting: ") + (h.gone ? "the unit is away, waiting for it to come back"
                                                 : "waiting for the unit to go away and come back");
}

const char* PhaseName(core::HostPhase phase) {
    switch (phase) {
        case core::HostPhase::Pending:
            return "pending";
        case core::HostPhase::Running:
            return "running";
        case core::HostPhase::RebootWait:
            return "restarting";
        case core::HostPhase::Done:
            break;
    }
    return "done";
}

std::string ProgressLine(const core::HostRun& h) {
    std::string line = std::to_string(h.id) + " " + Printable(h.address) + ": ";
    if (h.phase == core::HostPhase::Pending) {
        return line + "waiting for a free place (--jobs)";
    }
    if (!h.Started()) {
        return line + "not started: " + DeviceErrorText(h.start);
    }
    if (h.done) {
        return line + Printable(FinalText(h));
    }
    if (h.phase == core::HostPhase::RebootWait) {
        return line + RestartText(h);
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

// The line of a host that is done, as printed when it is done.
std::string ResultLine(const core::HostRun& h, bool live) {
    // Only a backup that was written names its file.
    const bool written = !h.file.empty() && h.operation >= 100;
    if (!live) {
        return ProgressLine(h) + (written ? " -> " + Printable(h.file) : "");
    }
    return written ? std::to_string(h.id) + " " + Printable(h.address) + ": " + Printable(h.file)
                   : std::string();
}

// How a run ended as far as --timeout is concerned.
struct Bound {
    bool reached = false;  // the bound came while hosts still ran
    bool cut_off = false;  // and cut off work: see CutOff
};

void PrintResults(const core::BulkOperation& run, bool json, bool show_log, bool quiet, Bound bound,
                  int exit_status) {
    const auto& hosts = run.hosts();
    const core::BulkSummary summary = run.Summary();
    if (json) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const core::HostRun& h : hosts) {
            const int code = h.FinalCode();
            const int kind = static_cast<int>(h.kind);
            nlohmann::ordered_json host = {
                {"id", h.id},     {"address", h.address},
                {"kind", kind},   {"kind_name", DeviceKindName(kind)},
                {"result", code}, {"text", h.Started() ? FinalText(h) : DeviceErrorText(code)}};
            if (h.Started() && h.done) {
                host["operation"] = h.operation;
                host["record"] = h.record;
            } else if (h.phase == core::HostPhase::RebootWait) {
                host["text"] = RestartText(h) + " (not awaited)";
            }
            host["phase"] = PhaseName(h.phase);
            host["restarted"] = h.restarted;
            host["failure"] = h.failure.empty() ? nlohmann::ordered_json(nullptr)
                                                : nlohmann::ordered_json(h.failure);
            if (h.failure_record != 0) {
                host["failure_record"] = h.failure_record;
            }
            if (run.request().op == DeviceOp::SendFirmware) {
                host["version_before"] = h.version_before;
                host["version_after"] = h.version_after;
            }
            if (run.request().op == DeviceOp::GetConfiguration) {
                host["missing_objects"] = h.missing_objects;
            }
            if (!h.file.empty() && h.operation >= 100) {
                host["file"] = h.file;
            }
            if (show_log) {
                host["log"] = run.LogText(h, kLogWait);
            }
            list.push_back(std::move(host));
        }
        PrintJson({{"hosts", list},
                   {"succeeded", summary.succeeded},
                   {"failed", summary.failed},
                   {"timed_out", bound.cut_off},
                   {"bound_reached", bound.reached},
                   {"exit_status", exit_status}});
        return;
    }
    if (show_log) {
        for (const core::HostRun& h : hosts) {
            if (quiet && h.Succeeded()) {
                continue;
            }
            std::cout << "--- log of host " << h.id << " " << Printable(h.address) << "\n"
                      << Printable(run.LogText(h, kLogWait), LineBreaks::Keep) << "\n";
        }
    }
    std::cout << summary.succeeded << " of " << summary.total() << " hosts succeeded\n"
              << std::flush;
}

// Keeps each host's log in the workspace's log folder for `host log` and
// `mail-log` of a later process. The firmware log of a TiriBox or KelmaBox
// stays on the unit (read from there), so it is not fetched here. A saved
// log always describes the host's latest run of the operation: a run that
// kept no log removes the one an earlier run saved.
void SaveLogs(CDeviceLibrary& lib, const core::BulkOperation& run, DeviceOp op) {
    for (const core::HostRun& h : run.hosts()) {
        const bool on_unit = op == DeviceOp::SendFirmware &&
                             (h.kind == DeviceKind::TiriBox || h.kind == DeviceKind::KelmaBox);
        if (!h.Started() || !h.done || on_unit) {
            continue;
        }
        const std::string text = run.LogText(h, kLogWait);
        if (text == "n/a") {
            const std::string earlier = HostLogPath(lib, h.address, static_cast<int>(op));
            if (!earlier.empty() && ::unlink(earlier.c_str()) != 0 && errno != ENOENT) {
                PrintError("could not remove the earlier log of host " + std::to_string(h.id) +
                           " at " + earlier);
            }
            continue;
        }
        if (!SaveHostLog(lib, h.address, static_cast<int>(op), text)) {
            PrintError("could not save the log of host " + std::to_string(h.id) + " in " +
                       HostLogPath(lib, h.address, static_cast<int>(op)));
        }
    }
}

// Whether a run that reached its --timeout had work cut off: a host that
// was not started or whose upgrade was cancelled (-29), or a restart that was
// no longer awaited. A bound that only saw uncancellable work run to its end
// cut nothing.
bool CutOff(const core::BulkOperation& run) {
    return std::any_of(run.hosts().begin(), run.hosts().end(), [](const core::HostRun& h) {
        return !h.done || h.FinalCode() == err::kCancelledByUser;
    });
}

// The live area of a terminal: the hosts still running, redrawn in place
// on standard error below the lines of the hosts that are done. It never
// has more lines than the terminal has rows (less one, for the cursor), and
// no line is longer than the terminal is wide, so that moving the cursor
// back up always reaches the area's first line: nothing scrolls out of
// reach and no stale copy stays behind.
class LiveArea {
  public:
    // Writes `finished` (lines that stay) and then the area for `running`.
    void Draw(const std::vector<std::string>& finished, const std::vector<std::string>& running) {
        std::string out;
        if (drawn_ > 0) {
            out += "\r\x1b[" + std::to_string(drawn_) + "F";
        }
        out += "\x1b[J";
        for (const std::string& line : finished) {
            out += line + "\n";
        }
        const TerminalSize size = StandardErrorSize().value_or(TerminalSize{24, 80});
        const std::size_t rows = static_cast<std::size_t>(std::max(2, size.rows - 1));
        const std::size_t width = static_cast<std::size_t>(std::max(10, size.columns - 1));
        std::size_t shown = running.size();
        if (shown > rows) {
            shown = rows - 1;  // the last row says how many more
        }
        for (std::size_t i = 0; i < shown; ++i) {
            out += Fit(running[i], width) + "\n";
        }
        if (shown < running.size()) {
            out += Fit("... " + std::to_string(running.size() - shown) + " more running", width) +
                   "\n";
            ++shown;
        }
        drawn_ = shown;
        std::cerr << out << std::flush;
    }

  private:
    // The line cut to `width` characters (UTF-8 aware: a character is cut
    // whole).
    static std::string Fit(const std::string& line, std::size_t width) {
        std::size_t chars = 0;
        for (std::size_t i = 0; i < line.size(); ++i) {
            if ((static_cast<unsigned char>(line[i]) & 0xC0u) == 0x80u) {
                continue;
            }
            if (chars == width) {
                return line.substr(0, i);
            }
            ++chars;
        }
        return line;
    }

    std::size_t drawn_ = 0;
};

// What --check prints: each host's checks, and what would be sent to it.
int ReportUnitChecks(const core::BulkOperation& run, const std::string& file, bool json,
                     bool quiet) {
    const std::vector<core::UnitCheck> checks = run.CheckUnits();
    const char* what =
        run.request().op == DeviceOp::SendFirmware ? "the firmware" : "the configuration";
    int passed = 0;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const core::UnitCheck& c : checks) {
        passed += c.passed() ? 1 : 0;
        const int kind = static_cast<int>(c.kind);
        const std::string text =
            c.passed() ? "would send " + std::string(what) + " " + file : c.message;
        if (json) {
            list.push_back({{"id", c.id},
                            {"address", c.address},
                            {"kind", kind},
                            {"kind_name", DeviceKindName(kind)},
                            {"result", c.code},
                            {"text", text},
                            {"reported_kind",
                             c.reported ? nlohmann::ordered_json(static_cast<int>(*c.reported))
                                        : nlohmann::ordered_json(nullptr)},
                            {"would_send", c.passed() ? nlohmann::ordered_json(file)
                                                      : nlohmann::ordered_json(nullptr)}});
        } else if (!quiet || !c.passed()) {
            std::cout << c.id << " " << Printable(c.address) << " (" << DeviceKindName(kind)
                      << "): " << Printable(text, LineBreaks::Keep) << "\n";
        }
    }
    const int total = static_cast<int>(checks.size());
    const int status = passed == total ? kExitOk : kExitFailure;
    if (json) {
        PrintJson({{"check", true},
                   {"file", file},
                   {"hosts", list},
                   {"passed", passed},
                   {"failed", total - passed},
                   {"exit_status", status}});
    } else {
        std::cout << passed << " of " << total
                  << " hosts passed the checks; nothing was sent (--check)\n"
                  << std::flush;
    }
    return status;
}

int Run(DeviceOp op, const Options& opts) {
    const bool needs_file = op == DeviceOp::SendConfiguration || op == DeviceOp::SendFirmware;
    if (opts.Positionals().size() != (needs_file ? 1u : 0u)) {
        PrintError(needs_file ? "exactly one FILE is required" : "no positional argument expected");
        return kExitUsage;
    }
    const auto selection = ReadHostSelection(opts);
    if (!selection) {
        return kExitUsage;
    }
    if (selection->empty()) {
        PrintError("give --host PATTERN (repeatable) or --all");
        return kExitUsage;
    }
    std::optional<std::chrono::seconds> bound;
    if (opts.Has("timeout")) {
        const auto seconds = ParseInt(opts.Get("timeout"));
        if (!seconds || *seconds < 1 || *seconds > 7 * 24 * 3600) {
            PrintError("--timeout takes a number of seconds from 1 to 604800, not '" +
                       opts.Get("timeout") + "'");
            return kExitUsage;
        }
        bound = std::chrono::seconds(*seconds);
    }
    std::size_t jobs = 0;
    if (opts.Has("jobs")) {
        const auto n = ParseInt(opts.Get("jobs"));
        if (!n || *n < 1 || *n > 100000) {
            PrintError("--jobs takes a number of hosts from 1 to 100000, not '" +
                       Shown(opts.Get("jobs")) + "'");
            return kExitUsage;
        }
        jobs = static_cast<std::size_t>(*n);
    }
    const bool check_only = opts.Has("check");
    const std::string file = needs_file ? opts.Positionals().front() : std::string();
    if (needs_file && !CheckRegularFile(file)) {
        return kExitFailure;
    }
    int exit_code = 0;
    auto lib = OpenWorkspaceOf(opts, exit_code);
    if (!lib) {
        return exit_code;
    }
    std::vector<int> ids;
    if (const int rc = SelectHosts(*lib, *selection, ids); rc != kExitOk) {
        return rc;
    }
    const bool json = opts.Has("json");
    const bool quiet = opts.Has("quiet");
    core::BulkRequest request;
    request.op = op;
    request.file = file;
    request.backup_dir = opts.Get("dir");
    request.md5 = opts.Get("md5");
    request.max_running = jobs;
    if (check_only) {
        core::BulkOperation run(*lib, std::move(request));
        if (const core::PrepareResult prepared = run.Prepare(ids); !prepared.ready()) {
            PrintError(prepared.message);
            return prepared.outcome == core::PrepareOutcome::UnknownHost ? kExitNoSuchHost
                                                                         : kExitFailure;
        }
        if (const int rc = ReportCheck(run.Check()); rc != kExitOk) {
            return rc;
        }
        return ReportUnitChecks(run, file, json, quiet);
    }
    InterruptSignals signals;  // before the first job thread starts
    // Each job's reports and each status pass (the reboot wait) wake the
    // loop below; its turn of 100 ms is only the longest wait.
    const RunWake wake;
    lib->SetDeviceCallback([waker = wake.Waker()](int) { waker(); });
    lib->SetStatusCallback(wake.Waker());
    core::BulkOperation run(*lib, std::move(request));
    const core::PrepareResult prepared = run.Prepare(ids);
    if (!prepared.ready()) {
        PrintError(prepared.message);
        return prepared.outcome == core::PrepareOutcome::UnknownHost ? kExitNoSuchHost
                                                                     : kExitFailure;
    }
    if (const int rc = ReportCheck(run.Check()); rc != kExitOk) {
        return rc;
    }
    // The bound counts from here: opening the workspace and the checks are
    // not work on the units.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (bound) {
        deadline = std::chrono::steady_clock::now() + *bound;
    }
    // The units that restart after their job are the only ones the status
    // passes ask: the reboot wait watches them, and the version a unit has
    // before its upgrade is what a pass read.
    std::set<int> restarting;
    for (const core::HostRun& h : run.hosts()) {
        if (core::RestartsAfter(h.kind, op, 100)) {
            restarting.insert(h.id);
        }
    }
    if (!restarting.empty()) {
        const auto passes = lib->StatusPasses();
        lib->SetStatusHosts(restarting);
        if (op == DeviceOp::SendFirmware) {
            core::WaitForStatusPasses(
                *lib, passes + 1,
                std::chrono::steady_clock::now() +
                    lib->pacing().Scaled(std::chrono::milliseconds(kFirstPassWait)));
        }
    }
    run.Start();

    int interrupts = 0;
    int handled_interrupts = 0;
    bool timed_out = false;

    const bool live = TerminalEscapesAllowed() && !json && !quiet;
    LiveArea area;
    std::vector<bool> reported(run.hosts().size(), false);
    bool woken = false;
    // The program's notes during the run: on a terminal they go above the
    // live area (written straight to it they would shift the area and leave
    // a stale line behind), else to standard error at once.
    std::vector<std::string> notes;
    auto note = [&](std::string line) {
        if (live) {
            notes.push_back(std::move(line));
        } else {
            std::cerr << line << "\n" << std::flush;
        }
    };
    // Stops what can be stopped: pending hosts are not started, upgrades
    // that can be cancelled are asked to.
    auto stop = [&](const char* why) {
        const int withheld = run.Withhold();
        const core::CancelReport cancel = run.Cancel();
        std::string line = std::string("fleetdesk-cli: ") + why + ": " +
                           std::to_string(cancel.requested) + " upgrade(s) asked to cancel";
        if (withheld > 0) {
            line += ", " + std::to_string(withheld) + " host(s) not started";
        }
        note(line + "; waiting for every host's result and history record");
    };
    for (;;) {
        const bool running = run.Poll();
        if (deadline && !timed_out && running && std::chrono::steady_clock::now() >= *deadline) {
            timed_out = true;
            stop("the time given by --timeout ran out");
            handled_interrupts = interrupts = std::max(interrupts, 1);
        }
        if (interrupts > handled_interrupts) {
            const bool first = handled_interrupts == 0;
            handled_interrupts = interrupts;
            if (first) {
                stop("interrupted");
            } else {
                note(
                    "fleetdesk-cli: still running (the program ends once each has its result "
                    "and history record):");
                for (const core::HostRun& h : run.hosts()) {
                    if (!h.done) {
                        note("  " + ProgressLine(h));
                    }
                }
                run.Cancel();  // steps that became cancellable meanwhile
            }
        }
        // Each host's line as soon as it is done, flushed: a cron job's log
        // or a pipe shows the hosts one by one, not all at the end. On a
        // terminal the line stays above the live area.
        std::vector<std::string> finished = std::move(notes);
        notes.clear();
        std::vector<std::string> still;
        for (std::size_t i = 0; i < run.hosts().size(); ++i) {
            const core::HostRun& h = run.hosts()[i];
            if (!h.done) {
                still.push_back(ProgressLine(h));
                continue;
            }
            if (reported[i]) {
                continue;
            }
            reported[i] = true;
            if (live) {
                finished.push_back(ProgressLine(h));
            } else if (!json && (!quiet || !h.Succeeded())) {
                std::cout << ResultLine(h, false) << "\n" << std::flush;
            }
        }
        if (live) {
            area.Draw(finished, running ? still : std::vector<std::string>());
        }
        if (!running) {
            break;
        }
        if (timed_out && std::none_of(run.hosts().begin(), run.hosts().end(), [](auto& h) {
                return h.phase == core::HostPhase::Running;
            })) {
            // Every job has its result and record; restarts are not awaited
            // past the bound.
            break;
        }
        // A report comes just before its job's thread ends, which the next
        // Poll needs to see: after a wake the next look is soon.
        const std::chrono::milliseconds turn =
            woken ? std::chrono::milliseconds(5) : std::chrono::milliseconds(100);
        const auto before = std::chrono::steady_clock::now();
        interrupts += signals.Wait(turn, wake.fd());
        woken = std::chrono::steady_clock::now() - before < turn;
    }
    lib->SetDeviceCallback({});
    lib->SetStatusCallback({});

    if (live) {
        // Hosts whose restart --timeout did not let the program await.
        std::vector<std::string> rest;
        for (std::size_t i = 0; i < run.hosts().size(); ++i) {
            if (!reported[i]) {
                rest.push_back(ProgressLine(run.hosts()[i]) + " (not awaited)");
            }
        }
        area.Draw(rest, {});
        for (const core::HostRun& h : run.hosts()) {
            if (const std::string line = ResultLine(h, true); !line.empty()) {
                std::cout << line << "\n";
            }
        }
    } else if (!json) {
        for (std::size_t i = 0; i < run.hosts().size(); ++i) {
            if (!reported[i]) {
                std::cout << ProgressLine(run.hosts()[i]) << " (not awaited)\n" << std::flush;
            }
        }
    }
    SaveLogs(*lib, run, op);
    const core::BulkSummary summary = run.Summary();
    const Bound end{timed_out, timed_out && CutOff(run)};
    const int status = end.cut_off                            ? kExitTimedOut
                       : summary.succeeded == summary.total() ? kExitOk
                                                              : kExitFailure;
    PrintResults(run, json, opts.Has("show-log"), quiet, end, status);
    if (end.cut_off) {
        PrintError("the run did not end within --timeout " + opts.Get("timeout") + " seconds");
    } else if (end.reached) {
        std::cerr << "fleetdesk-cli: every host's work ran to its end after the --timeout "
                     "bound; nothing was cut off\n";
    }
    return status;
}

// The options every bulk command takes; `extra` adds the command's own.
Command BulkCommand(const char* name, const char* summary, DeviceOp op,
                    std::function<void(CommandNode&)> extra = {}) {
    return {name, summary,
            std::string(kUsage) + "\n" + HostSelectionHelp() + RestartHelp() + WorkspaceHelp(),
            [op, extra](CommandNode& command) {
                command.Value("workspace", "FILE", "the workspace (.fdw)")
                    .PasswordFiles(true, false, true)
                    .Value("jobs", "N", "at most N hosts at once")
                    .Value("timeout", "SECONDS", "the bound of the run")
                    .Flag("json", "one JSON document on standard output")
                    .Flag("quiet", "print only failures and the summary")
                    .Flag("show-log", "print each host's operation log");
                DeclareHostSelection(command, true);
                if (extra) {
                    extra(command);
                }
                command.Run([op](const Options& opts) { return Run(op, opts); });
            }};
}

[[maybe_unused]] const bool kBackup = RegisterCommand(BulkCommand(
    "backup", "back up the configuration of workspace hosts", DeviceOp::GetConfiguration,
    [](CommandNode& c) { c.Value("dir", "DIR", "where the backups go"); }));
[[maybe_unused]] const bool kRestore = RegisterCommand(BulkCommand(
    "restore", "send a configuration file to workspace hosts", DeviceOp::SendConfiguration,
    [](CommandNode& c) { c.Flag("check", "run the checks only; send nothing"); }));
[[maybe_unused]] const bool kDefaults = RegisterCommand(BulkCommand(
    "defaults", "restore the default configuration of workspace hosts", DeviceOp::RestoreDefaults));
[[maybe_unused]] const bool kUpgrade = RegisterCommand(BulkCommand(
    "upgrade", "send firmware to workspace hosts", DeviceOp::SendFirmware, [](CommandNode& c) {
        c.Value("md5", "HEX", "the MD5 of a package without checksum list")
            .Flag("check", "run the checks only; send nothing");
    }));

}  // namespace
}  // namespace fleetdesk::cli
