// CQornDevice: one host of the workspace. It knows the host's address,
// password and kind, holds the three texts the status refresher last read,
// runs at most one job (CHttpThread) at a time on a worker thread of its own,
// keeps the latest progress of that job, writes the history record when the
// job ends, and keeps the log text of the last run of each operation.
//
// Threads: the user-interface thread calls StartOperation, Poll, Cancel,
// GetLogText, ClearError and the getters; the job's worker thread calls
// OnProgress and AppendLog; the status refresher calls SetTexts. Every field
// shared between them is guarded:
//   - operation lock: starting an operation and the log texts;
//   - progress lock: result, step, the job and its thread, and the state
//     change at the end of an operation;
//   - texts lock: description, system name, firmware version and the file.
// State and result are also readable without a lock (atomics).
//
// Callbacks (notify, and the history writer's own callback) are invoked on
// the reporting thread without any device lock held, so a receiver may call
// the device's getters; it must not block on the user-interface thread.
//
// Lifetime: created and destroyed by the registry. Destruction waits for the
// worker thread to end, so a running job always finishes (and writes its
// history record) before its device goes away.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "fleetdesk/jobs/http_thread.h"

namespace fleetdesk {

// Where a device writes its history records (the registry). Called on the
// job's worker thread; must be thread-safe.
class HistoryWriter {
  public:
    virtual ~HistoryWriter() = default;
    // Stores one record. The new log id, or a negative code.
    virtual int AddHistory(int host_id, const std::string& host_name, int action, int status,
                           std::int32_t date, const std::string& message) = 0;
    // Tells the listeners that a record of the host was added; called after
    // AddHistory once the device released its locks.
    virtual void HistoryAdded(int host_id) = 0;
};

// History action of an operation's history record (by op number).
int HistoryActionForOp(int op);
// Device state while an operation runs (by op number); 0 for an unknown op.
int StateForOp(int op);
// The part of a path after its last '/' or '\\'.
std::string BaseFileName(const std::string& path);

class CQornDevice {
  public:
    using NotifyCallback = std::function<void(int host_id)>;

    // `registry` and `settings.pacing` must outlive the device.
    CQornDevice(HistoryWriter* registry, int id, std::string name, std::string password, int kind,
                NotifyCallback notify = {}, const JobSettings& settings = {});
    // Waits for a running job to end.
    ~CQornDevice();
    CQornDevice(const CQornDevice&) = delete;
    CQornDevice& operator=(const CQornDevice&) = delete;

    // Starts op (0..3) with `file` (none for restore to defaults) on a worker
    // thread. 1 started; -27 an operation runs (state not 1 or 5); -28 op
    // outside 0..3.
    int StartOperation(int op, const std::optional<std::string>& file);

    // The device end of the job's progress chain (worker thread; for a cancel
    // during the safe-mode switch, the cancelling thread). A final value
    // writes the history record and ends the operation: negative -> state 5,
    // 100 or more -> state 1. A report that arrives while no operation runs
    // (state 1 or 5) is ignored: it cannot belong to a running job, and
    // recording it would write a second history record for one operation.
    void OnProgress(int value, int step);

    // The current result; reaps a finished job (joins its thread).
    int Poll();

    // 1 a cancel request was accepted; -1 not (no job, state not 2, or the
    // job refused).
    int Cancel();

    // op outside 0..3 is ignored; append 0 replaces the text, 1 appends.
    void AppendLog(int op, const std::string& text, int append);

    // 1 and the text of op (or "n/a") in buffer (at most capacity - 1
    // characters, always terminated); -1 for op outside 0..3. Without a
    // stored firmware log, a TiriBox or KelmaBox is asked for its own
    // upgrade log.
    int GetLogText(int op, char* buffer, std::size_t capacity);
    // The same as a string; nullopt for op outside 0..3.
    std::optional<std::string> LogText(int op);

    // State 5 becomes 1.
    void ClearError();

    // Refresher: replaces the three texts (nullopt clears one).
    void SetTexts(std::optional<std::string> description, std::optional<std::string> system_name,
                  std::optional<std::string> firmware_version);

    void SetPassword(const std::string& password);
    // Drops the notify callback (registry destruction): later reports notify
    // nobody.
    void ClearNotify();

    int id() const { return id_; }
    int kind() const { return kind_; }
    const std::string& name() const { return name_; }
    std::string password() const;
    int state() const { return state_.load(); }
    int result() const { return result_.load(); }
    // The step while sending firmware, else 1.
    int UpgradeStep() const;
    std::optional<std::string> description() const;
    std::optional<std::string> system_name() const;
    std::optional<std::string> firmware_version() const;
    std::optional<std::string> file() const;
    // True while a worker thread exists that has not been reaped.
    bool HasJob() const;
    // Waits until no worker thread runs (reaps it). Any thread but the worker.
    void WaitForJob();

  private:
    void WriteHistoryAndEnd(int value, int next_state);
    // Takes the worker thread out under the progress lock (when the job is
    // finished or `always`) so that it can be joined without holding a lock.
    std::thread TakeThread(bool always);

    HistoryWriter* const registry_;
    const int id_;
    const std::string name_;
    const int kind_;
    const JobSettings settings_;

    mutable std::mutex operation_lock_;
    std::array<std::optional<std::string>, device_op::kCount> logs_;  // operation lock

    mutable std::mutex progress_lock_;
    std::shared_ptr<CHttpThread> job_;  // progress lock
    std::thread thread_;                // progress lock
    int step_ = 1;                      // progress lock
    NotifyCallback notify_;             // progress lock
    std::atomic<int> result_{0};
    std::atomic<int> state_{1};

    mutable std::mutex texts_lock_;
    std::string password_;  // texts lock
    std::optional<std::string> description_, system_name_, firmware_version_, file_;
};

}  // namespace fleetdesk
