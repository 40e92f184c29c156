// CUpdateDeviceThread: the status refresher of an unlocked workspace. Every
// 7 seconds (through Pacing) it reads sysDescr, sysName and the firmware
// version text of every idle host (state 1 or 5) over SNMP, replaces each
// text that answered with an OCTET STRING and clears the others, then calls
// the status callback.
//
// A pass asks up to kMaxInFlight hosts at the same time (worker threads of
// the pass, one SNMP session each); each host's three requests keep their
// order, and the pass ends with one status callback after every host is
// done. A pass over many silent units therefore lasts about one time-out
// per kMaxInFlight of them, not one per unit; meanwhile the progress
// callback tells what the answering units said.
//
// Threads: Start creates the refresher's own thread; Stop (any other thread)
// requests the stop, which wakes the sleep at once and keeps further SNMP
// requests from going out (a request under way ends with its answer or its
// time-out), and joins the thread. The device list is taken
// as a snapshot at the start of each pass (the registry's lock is held only
// while the snapshot is copied), so hosts can be added and removed while a
// pass runs; a removed device stays alive until the pass is done with it.
// The status callback is called on the refresher thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/pacing.h"

namespace fleetdesk {

class CQornDevice;
class CSnmpSession;

class CUpdateDeviceThread {
  public:
    using StatusCallback = std::function<void()>;
    // The registry's devices at this moment (copied under the registry lock).
    using DeviceSnapshot = std::function<std::vector<std::shared_ptr<CQornDevice>>()>;

    // Nominal time between two passes.
    static constexpr Millis kPassInterval{7000};
    // Hosts asked at the same time in one pass.
    static constexpr std::size_t kMaxInFlight = 64;

    CUpdateDeviceThread(DeviceSnapshot devices, StatusCallback status,
                        const Pacing& pacing = Pacing::Production());
    // Stops and joins.
    ~CUpdateDeviceThread();
    CUpdateDeviceThread(const CUpdateDeviceThread&) = delete;
    CUpdateDeviceThread& operator=(const CUpdateDeviceThread&) = delete;

    void Start();
    // Asks the thread to end; returns at once (a registry stops its jobs and
    // its refresher together, then waits for all of them).
    void RequestStop();
    // Drops the status callback (no further calls after it returns), requests
    // the stop and waits for the thread (at most one SNMP request).
    void Stop();
    void SetStatusCallback(StatusCallback status);
    // While a pass waits for slow or silent units, `progress` is called
    // (refresher thread, at most every kProgressInterval) whenever a unit's
    // texts or password verdict changed since the last call: what the pass
    // found so far can be shown before it ends. Not called after the pass's
    // own status callback.
    void SetProgressCallback(StatusCallback progress);
    static constexpr Millis kProgressInterval{250};
    // With write tests on, each pass also write-tests every answering unit
    // without a job (SnmpWriteTest, with the pass's session) and keeps the
    // verdict on the device. Off by default.
    void SetWriteTests(bool on) { write_tests_.store(on); }
    // Ends the wait before the next pass now (a pass that runs is not cut).
    void RequestPass();

    // One pass over the devices (the body of each loop turn; also callable
    // directly by a test or a benchmark).
    void RunPass();
    // Completed passes.
    unsigned long long Passes() const { return passes_.load(); }

  private:
    void Loop();
    void Pass();
    void AskHost(CSnmpSession& session, CQornDevice& device, const std::stop_token& stop);

    DeviceSnapshot devices_;
    const Pacing& pacing_;
    std::mutex callback_lock_;
    StatusCallback status_;
    StatusCallback progress_;  // callback lock
    std::atomic<bool> changed_{false};
    std::stop_source stop_;
    std::atomic<unsigned long long> passes_{0};
    std::atomic<bool> write_tests_{false};
    std::mutex wake_lock_;
    std::condition_variable_any wake_;
    bool wake_requested_ = false;  // wake lock
    std::thread thread_;
};

}  // namespace fleetdesk
