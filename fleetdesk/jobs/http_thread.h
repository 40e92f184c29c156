// CHttpThread: one device job, the body of one worker thread that runs one
// long operation on one host: get configuration (op 0), send configuration
// (op 1), send firmware (op 2) or restore to defaults (op 3). VardaBox kinds
// (1, 2) use SNMP configuration tables and Code Update; every other kind the
// unit's web server.
//
// Every outcome ends in exactly one final report through the progress
// callback: 100 (done) or a negative DeviceError code. Reports in between
// carry a percentage 0..99 and the upgrade step.
//
// Threads: Run executes on the job's worker thread; Cancel is called by the
// user-interface thread while Run works. Callbacks run on the thread that
// reports (the worker, or the caller of Cancel during the safe-mode switch).
// The job owns its worker objects; it is created and destroyed by its
// CQornDevice, which joins the worker thread first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/pacing.h"

namespace fleetdesk {

class CHttpSession;
class CSnmpConfig;
class CCodeUpdate;
class CVardaBoxUpgrade;

// Operation numbers of a device job.
namespace device_op {
inline constexpr int kGetConfiguration = 0;
inline constexpr int kSendConfiguration = 1;
inline constexpr int kSendFirmware = 2;
inline constexpr int kRestoreDefaults = 3;
inline constexpr int kCount = 4;
}  // namespace device_op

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
};

class CHttpThread {
  public:
    using ProgressCallback = std::function<void(int value, int step)>;
    // append 0 replaces the operation's log text, 1 appends to it.
    using LogCallback = std::function<void(const std::string& text, int append)>;

    // `file` is the operation's file (none for restore to defaults).
    CHttpThread(int op, std::string host, std::string password, std::optional<std::string> file,
                int kind, ProgressCallback progress, const JobSettings& settings = {});
    ~CHttpThread();
    CHttpThread(const CHttpThread&) = delete;
    CHttpThread& operator=(const CHttpThread&) = delete;

    // Call before Run starts.
    void SetLogCallback(LogCallback log) { log_ = std::move(log); }

    // The job's body (worker thread).
    void Run();

    // step := 5 when a cancel was accepted; remembers it and forwards (value,
    // step) to the progress callback. A final value (100 or more, or
    // negative) marks the job finished.
    void Report(int value, int step);

    // Firmware jobs of the HTTP kinds only. 1 accepted: the job ends with -29
    // before the upload starts, or the upgrade stops before installing; -1
    // refused (another op, a VardaBox unit, or the upload already decided).
    int Cancel();

    int op() const { return op_; }
    int kind() const { return kind_; }
    int Step() const { return step_.load(); }
    bool CancelRequested() const { return cancel_.load(); }
    // True once a final value was reported.
    bool Finished() const { return finished_.load(); }

  private:
    void RunVardaBox();
    void RunHttp();
    // Waits for the unit: up to `attempts` DetectMode calls, `gap` apart.
    // 1 a mode is known; -1 no answer at all; -2 an answer without a mode.
    int WaitForUnit(int attempts, Millis gap);
    // Login up to 3 times; 1 logged in; -1 no answer; -3 refused.
    int LoginWithRetries();
    void Log(const std::string& text, int append);

    const int op_;
    const std::string host_;
    const std::string password_;
    const std::optional<std::string> file_;
    const int kind_;
    ProgressCallback progress_;
    LogCallback log_;
    const JobSettings settings_;
    std::atomic<bool> cancel_{false};
    std::atomic<int> step_{1};
    std::atomic<bool> finished_{false};

    // Only the objects that the kind needs exist.
    std::unique_ptr<CHttpSession> http_;
    std::unique_ptr<CSnmpConfig> snmp_config_;
    std::unique_ptr<CCodeUpdate> code_update_;
    std::unique_ptr<CVardaBoxUpgrade> upgrader_;
};

}  // namespace fleetdesk
