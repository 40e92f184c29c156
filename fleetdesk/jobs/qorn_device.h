// CQornDevice: one host of the workspace. It knows the host's address,
// password and kind, holds the three texts the status refresher last read,
// runs at most one job (CHttpThread) at a time on a worker thread of its own,
// keeps the latest progress of that job, writes the history record when the
// job ends, and keeps the log text of the last run of each operation.
//
// Threads: the user-interface thread calls StartOperation, Poll, Cancel,
// LogText, RequestUnitLog, ClearError and the getters; none of them waits for
// the network, a history commit or a running job. The job's worker thread
// calls OnProgress and AppendLog; the status refresher calls SetTexts; the
// device's log thread fetches a unit's own upgrade log. Shared fields are
// guarded:
//   - operation lock: starting an operation, the log texts and the log fetch;
//   - progress lock: result, step and the state change at the end of an
//     operation, the job and its thread;
//   - texts lock: password, description, system name, firmware version and
//     the file.
// State and result are also readable without a lock (atomics).
//
// The end of an operation, in this order (all on the job's thread):
//   1. the history record is committed, with no device lock held; until it
//      is, the state stays busy and the result keeps the last percentage, so
//      nothing shows the operation as over yet;
//   2. under the progress lock: result := the final value, state := 1 (100
//      or more) or 5 (negative); from here Poll, GetState and the refresher
//      see the operation as over. When the record could not be stored (full
//      disk, read-only file, a lock held beyond the retry limit), the result
//      is the store's error instead (-30 "Database insert failed", -39) and
//      the state 5: an operation whose record is lost never shows as done.
//      OperationResult() keeps the job's own final value, RecordResult() the
//      record's id or error;
//   3. the registry's history callback (when the record was stored);
//   4. the notify callback;
//   5. the job counts as finished, then ended, and its thread returns: Poll
//      (or the next StartOperation) joins it without waiting, and HasJob
//      turns false. A new operation may start from step 2 on; a thread
//      still in steps 3 to 5 is then joined later.
// Exactly one record is written per operation: the first final report claims
// the end; later reports of that job are ignored.
//
// Callbacks (notify, and the history writer's own callback) are invoked on
// the reporting thread without any device lock held, so a receiver may call
// the device's getters; it must not block on the user-interface thread.
//
// An interrupted job (RequestStop: the registry closes or the host is
// removed) still makes its one final report, -29 "Cancelled by user" unless
// it had just finished, and so writes its history record (action of the
// operation, status -29, the file's base name or "-") before its thread
// ends. See http_thread.h for what the unit is left with.
//
// Lifetime: created and destroyed by the registry. Destruction stops a
// running job and a log fetch and waits for both to end.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "fleetdesk/jobs/http_thread.h"
#include "fleetdesk/vocabulary/device_types.h"

namespace fleetdesk {

// Where a device writes its history records (the registry). Called on the
// job's worker thread with no device lock held; must be thread-safe.
class HistoryWriter {
  public:
    virtual ~HistoryWriter() = default;
    // Stores one record. The new log id, or a negative code.
    virtual int AddHistory(int host_id, const std::string& host_name, HistoryAction action,
                           int status, std::int32_t date, const std::string& message) = 0;
    // Tells the listeners that a record of the host was added; called after
    // a stored record once the device made the end of the operation visible.
    virtual void HistoryAdded(int host_id) = 0;
    // A backup of the host was published as `file` at `date`: records it as
    // a version in the configuration history and returns what its record's
    // message says after the file name (backup_version.h). Never fails the
    // backup. A writer without a configuration history: "".
    virtual std::string RecordBackupVersion(int /*host_id*/, const std::string& /*host_name*/,
                                            const std::string& /*file*/, std::int32_t /*date*/) {
        return {};
    }
};

// The part of a path after its last '/' or '\\'.
std::string BaseFileName(const std::string& path);

class CQornDevice {
  public:
    using NotifyCallback = std::function<void(int host_id)>;
    using Clock = std::chrono::steady_clock;

    // `registry` and `settings.pacing` must outlive the device. A kind
    // number outside the known ones is kept as it is (it takes the HTTP
    // paths).
    CQornDevice(HistoryWriter* registry, int id, std::string name, std::string password,
                DeviceKind kind, NotifyCallback notify = {}, const JobSettings& settings = {});
    // Stops a running job and log fetch and waits for both to end.
    ~CQornDevice();
    CQornDevice(const CQornDevice&) = delete;
    CQornDevice& operator=(const CQornDevice&) = delete;

    // Starts op with `file` (none for restore to defaults) on a worker
    // thread. 1 started; -27 an operation runs (state not 1 or 5); -28 an op
    // value outside the four.
    int StartOperation(DeviceOp op, const std::optional<std::string>& file);

    // The device end of the job's progress chain (worker thread; for a cancel
    // during the safe-mode switch, the cancelling thread). A final value
    // writes the history record and ends the operation (see the top of this
    // file). A report that arrives while no operation runs (state 1 or 5) is
    // ignored: it cannot belong to a running job, and recording it would
    // write a second history record for one operation.
    void OnProgress(int value, int step);

    // The current result; reaps a job whose thread has ended (never waits
    // for a running one).
    int Poll();

    // 1 a cancel request was accepted; -1 not (no job, state not 2, the job
    // is ending, or the job refused).
    int Cancel();

    // append 0 replaces the text of op, 1 appends to it.
    void AppendLog(DeviceOp op, const std::string& text, int append);

    // The stored text of op, or "n/a". Never asks the unit.
    std::string LogText(DeviceOp op) const;

    // A TiriBox or KelmaBox keeps the log of its last installation itself.
    // Starts fetching it on the device's log thread when no firmware log is
    // stored, no operation runs and no fetch runs yet. 1 a fetch runs (just
    // started or already running); 0 nothing to fetch (another kind, a text
    // is stored, an operation runs, or the device is stopping). Returns at
    // once. A fetched text becomes the firmware log (unless an operation
    // started meanwhile) and the notify callback announces it; a failed
    // fetch leaves "n/a" and announces nothing.
    int RequestUnitLog();
    // Waits until no log fetch runs or `deadline` passes; true when none
    // runs. For callers that may block (not the user-interface thread).
    bool WaitForUnitLog(Clock::time_point deadline);

    // State 5 becomes 1.
    void ClearError();

    // Refresher: replaces the three texts (nullopt clears one).
    void SetTexts(std::optional<std::string> description, std::optional<std::string> system_name,
                  std::optional<std::string> firmware_version);

    void SetPassword(const std::string& password);

    // The restart watch of a unit expected to restart after its job (a
    // TiriBox or KelmaBox that took a change). While it is on, the status
    // refresher notes two signs of a restart: a pass that found the unit
    // silent, and a pass that found it answering with an uptime shorter
    // than the time since the job's final report. The second sign catches a
    // restart that fell between two passes. Starting an operation ends the
    // watch.
    struct RestartSigns {
        bool gone = false;      // a pass found the unit silent
        bool rebooted = false;  // its uptime began after the job ended
    };
    void WatchRestart(bool on);
    // The time the job's final report came in, while the watch is on.
    std::optional<Clock::time_point> RestartWatchSince() const;
    // Refresher: adds to the signs (called after SetTexts of the same pass).
    void NoteRestartSigns(RestartSigns signs);
    RestartSigns restart_signs() const;

    // The verdict of the last write test of the status refresher on the
    // host's password (nullopt: never tested, or the password was changed
    // since). The refresher tests only an answering unit without a job.
    void SetPasswordVerdict(std::optional<bool> accepted);
    std::optional<bool> password_verdict() const;

    // Asks a running job and a log fetch to end early; returns at once. The
    // job then makes its final report (-29) and writes its history record.
    // No log fetch starts afterwards.
    void RequestStop();
    // Waits until no worker thread and no log thread runs (reaps them). Any
    // thread but those; it may block for as long as the job runs.
    void WaitForJob();

    int id() const { return id_; }
    DeviceKind kind() const { return kind_; }
    const std::string& name() const { return name_; }
    std::string password() const;
    DeviceState state() const { return state_.load(); }
    int result() const { return result_.load(); }
    // The step while sending firmware, else 1.
    int UpgradeStep() const;
    // The last operation's own final value (0 while it runs), and the id of
    // its history record or the store's negative error (0 while it runs).
    int OperationResult() const;
    int RecordResult() const;
    // Get configuration that ended with 100: the objects its backup lacks
    // because the unit refused them (0: the backup is whole).
    int MissingObjects() const;
    std::optional<std::string> description() const;
    std::optional<std::string> system_name() const;
    std::optional<std::string> firmware_version() const;
    // The operation's file: for a get configuration the name its backup
    // was published under once it has ended well, else the name it was given.
    std::optional<std::string> file() const;
    // True while a worker thread exists that has not been reaped.
    bool HasJob() const;

  private:
    struct Worker {
        std::shared_ptr<CHttpThread> job;
        std::thread thread;
    };

    // Takes the workers whose thread has ended (all of them with `all`) out
    // under the progress lock, so that they are joined without a lock held.
    std::vector<Worker> TakeWorkers(bool all);
    static void Join(std::vector<Worker>& workers);
    bool UnitKeepsFirmwareLog() const;
    // Body of the log thread.
    void FetchUnitLog(unsigned run, std::stop_token stop);

    HistoryWriter* const registry_;
    const int id_;
    const std::string name_;
    const DeviceKind kind_;
    const JobSettings settings_;
    const NotifyCallback notify_;

    mutable std::mutex operation_lock_;
    std::array<std::optional<std::string>, kDeviceOpCount> logs_;  // operation lock
    // Counts the starts of each op: a fetch begun before the latest start
    // must not store its text over that run's log.
    std::array<unsigned, kDeviceOpCount> log_runs_{};  // operation lock
    bool fetching_ = false;                            // operation lock
    bool stopping_ = false;                            // operation lock
    std::stop_source fetch_stop_;                      // operation lock
    std::thread fetch_thread_;                         // operation lock
    std::condition_variable fetch_done_;

    mutable std::mutex progress_lock_;
    Worker current_;                // progress lock
    std::vector<Worker> retired_;   // progress lock: ended operations whose thread still returns
    int step_ = 1;                  // progress lock
    bool ending_ = false;           // progress lock: a final report is being recorded
    int operation_result_ = 0;      // progress lock
    int record_result_ = 0;         // progress lock
    int missing_objects_ = 0;       // progress lock
    Clock::time_point ended_at_{};  // progress lock: the last final report
    std::atomic<int> result_{0};
    std::atomic<DeviceState> state_{DeviceState::Ready};

    mutable std::mutex texts_lock_;
    std::string password_;  // texts lock
    std::optional<std::string> description_, system_name_, firmware_version_, file_;
    std::optional<Clock::time_point> restart_watch_;  // texts lock
    RestartSigns restart_signs_;                      // texts lock
    std::optional<bool> password_verdict_;            // texts lock
};

}  // namespace fleetdesk
