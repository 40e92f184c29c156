// CHttpThread: one device job, the body of one worker thread that runs one
// long operation on one host: get configuration, send configuration, send
// firmware or restore to defaults. VardaBox kinds use SNMP configuration
// tables and Code Update; every other kind the unit's web server.
//
// Every outcome ends in exactly one final report through the progress
// callback: 100 (done) or a negative DeviceError code. Reports in between
// carry a percentage 0..99 and the upgrade step.
//
// Stopping: RequestStop (any thread) ends the job early without waiting for
// it. Every fixed wait of the job (1 s retry gaps, 60 s and 180 s reboot
// waits, 10 s restart and installation polls, 18 s and 20 s flash waits)
// wakes at once, no new request goes out, a transfer under way is abandoned
// where its protocol allows (an HTTP transfer at libcurl's next progress
// call; an SNMP request or a Code Update receive period ends with its
// answer or its time-out), and the job makes its final report: -29
// "Cancelled by user", unless it had already finished. The job sends nothing
// more to the unit: a unit left in safe mode stays there (the next
// configuration operation brings it back to normal mode), an installation
// already running goes on by itself, and an unfinished backup file is
// removed.
//
// Get configuration writes its file under a temporary name in the folder of
// the file it was given, and publishes it only once complete (see
// common/staged_file.h): under the given name, or, when that is taken at
// that moment, under the next free counted name ("(2)", "(3)", ... before
// ".cnf"). Nothing is ever overwritten, and a failed, stopped or killed
// backup leaves nothing under a final name. PublishedFile() tells the name
// before the final report of 100 is made; a name that cannot be published
// (too long for the file system, an unwritable folder) ends the job with
// -22 "File error".
//
// VardaBox configuration operations (backup, restore, restore defaults)
// hold the unit's lock (unit_lock.h) while they talk to the unit; a job that
// cannot get it within JobSettings::unit_lock_wait ends with -27 "Device is
// busy" before anything is sent (a stop ends the wait at once: -29).
//
// Threads: Run executes on the job's worker thread; Cancel and RequestStop
// are called by other threads while Run works. Callbacks run on the thread
// that reports (the worker, or the caller of Cancel during the safe-mode
// switch). The job owns its worker objects; it is created and destroyed by
// its CQornDevice, which joins the worker thread first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "common/pacing.h"
#include "fleetdesk/vocabulary/device_types.h"

namespace fleetdesk {

class CHttpSession;
class CSnmpConfig;
class CCodeUpdate;
class CVardaBoxUpgrade;

// What a job needs from its surroundings beside the host's data.
struct JobSettings {
    // Scales every fixed wait of the job (1 s retries, 60 s and 180 s reboot
    // waits, 10 s polls, flash pauses). Must outlive the job.
    const Pacing* pacing = &Pacing::Production();
    // Receive periods of Code Update transfers; null: `pacing`. (A test may
    // shorten the fixed waits far more than a loopback answer time allows.)
    const Pacing* receive_pacing = nullptr;
    // The Code Update port of VardaBox units.
    std::uint16_t code_update_port = 69;
    // How long a VardaBox configuration operation waits (nominal, scaled by
    // `pacing`) for the same unit's operation of another job or process to
    // end before it fails with -27 "Device is busy" (see unit_lock.h).
    Millis unit_lock_wait{600000};
};

class CHttpThread {
  public:
    using ProgressCallback = std::function<void(int value, int step)>;
    // append 0 replaces the operation's log text, 1 appends to it.
    using LogCallback = std::function<void(const std::string& text, int append)>;

    // `file` is the operation's file (none for restore to defaults). A kind
    // number outside the known ones takes the HTTP paths.
    CHttpThread(DeviceOp op, std::string host, std::string password,
                std::optional<std::string> file, DeviceKind kind, ProgressCallback progress,
                const JobSettings& settings = {});
    ~CHttpThread();
    CHttpThread(const CHttpThread&) = delete;
    CHttpThread& operator=(const CHttpThread&) = delete;

    // Call before Run starts.
    void SetLogCallback(LogCallback log) { log_ = std::move(log); }

    // The job's body (worker thread). Ended() turns true as its very last
    // step, after the final report's callbacks have returned.
    void Run();

    // step := 5 when a cancel was accepted; remembers it and forwards (value,
    // step) to the progress callback. A final value (100 or more, or
    // negative) marks the job finished once the callback has returned.
    void Report(int value, int step);

    // Firmware jobs of the HTTP kinds only. 1 accepted: the job ends with -29
    // before the upload starts, or the upgrade stops before installing; -1
    // refused (another op, a VardaBox unit, or the upload already decided).
    int Cancel();

    // Asks the job to end early (see the top of this file). Any thread;
    // returns at once. Repeating it changes nothing.
    void RequestStop() { stop_.request_stop(); }
    bool StopRequested() const { return stop_.stop_requested(); }

    DeviceOp op() const { return op_; }
    DeviceKind kind() const { return kind_; }
    int Step() const { return step_.load(); }
    bool CancelRequested() const { return cancel_.load(); }
    // True once a final value was reported and its callbacks returned.
    bool Finished() const { return finished_.load(); }
    // True once Run has returned: joining the worker thread then waits for
    // nothing but the thread's exit.
    bool Ended() const { return ended_.load(); }
    // Get configuration: the name the complete backup was published under;
    // empty before that and for every other outcome. Set before the final
    // report, so a progress receiver of the final 100 may read it.
    std::string PublishedFile() const;
    // Get configuration of a VardaBox unit: how many objects the published
    // backup lacks because the unit refused them (CSnmpConfig). Set before
    // the final report, like PublishedFile; 0 otherwise.
    int MissingObjects() const { return missing_objects_.load(); }

  private:
    void RunJob();
    void RunVardaBox();
    // The file the device layer reads or writes: the staged temporary file
    // of a backup, else the operation's file.
    const std::string& WorkFile() const;
    void RunHttp();
    // A fixed wait that a stop ends early; false when stopped.
    bool Pause(Millis nominal) const;
    // Waits for the unit: up to `attempts` DetectMode calls, `gap` apart.
    // 1 a mode is known; -1 no answer at all; -2 an answer without a mode;
    // -29 stopped.
    int WaitForUnit(int attempts, Millis gap);
    // Login up to 3 times; 1 logged in; -1 no answer; -3 refused; -29 stopped.
    int LoginWithRetries();
    // Runs `request` up to 3 times, 1 s apart, until it returns a positive
    // value. 1 done; -1 never; -29 stopped.
    int TryThreeTimes(const std::function<int()>& request);
    // Restarts the unit into another mode: `restart` (three tries), the
    // restart pause, the wait for the unit, then its mode must be `wanted`.
    // 1 in that mode; otherwise the failure to finish with (`wrong_mode`
    // when the unit came back in another mode, -29 stopped).
    int SwitchMode(const std::function<int()>& restart, Millis pause, int wanted, int wrong_mode);
    // The final report of the HTTP kinds: after a stop every outcome other
    // than done is the stop's: -29.
    void Finish(int value);
    void Log(const std::string& text, int append);

    const DeviceOp op_;
    const std::string host_;
    const std::string password_;
    const std::optional<std::string> file_;
    const DeviceKind kind_;
    ProgressCallback progress_;
    LogCallback log_;
    const JobSettings settings_;
    std::stop_source stop_;
    std::atomic<bool> cancel_{false};
    std::atomic<int> step_{1};
    std::atomic<bool> finished_{false};
    std::atomic<bool> ended_{false};
    std::atomic<int> missing_objects_{0};
    // Get configuration: the device layer's own final 100 is held back until
    // the file is published. Written by the worker only; atomics because a
    // firmware job's Cancel reports from another thread.
    std::string work_file_;
    std::atomic<bool> holding_backup_{false};
    std::atomic<bool> backup_complete_{false};
    mutable std::mutex published_lock_;
    std::string published_;  // published_lock_

    // Only the objects that the kind needs exist.
    std::unique_ptr<CHttpSession> http_;
    std::unique_ptr<CSnmpConfig> snmp_config_;
    std::unique_ptr<CCodeUpdate> code_update_;
    std::unique_ptr<CVardaBoxUpgrade> upgrader_;
};

}  // namespace fleetdesk
