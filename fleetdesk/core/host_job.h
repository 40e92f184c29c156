// HostJob: one device job on one unit given by address, password and kind,
// without a workspace (no registry, no history record, no stored log). It
// runs the same job as a workspace host (CHttpThread), so a front end that
// talks to a unit directly gets the same steps, results and log text.
//
// Threads: Start, Progress, Cancel and LogText are called from one thread
// (the GUI thread, or the CLI's main loop), which polls; the job runs on a
// worker thread owned by the HostJob. The notify callback, when given, is
// invoked on the worker thread (or, for a cancel accepted while the unit
// switches to safe mode, on the cancelling thread) after every progress
// report and once more when the job has ended, with no lock held; it must
// only hand over (post an event) and must not call Cancel.
//
// Lifetime: destruction waits for the worker thread, so the job always runs
// to its final report; cancel first to make that short.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "fleetdesk/jobs/http_thread.h"
#include "fleetdesk/vocabulary/device_types.h"

namespace fleetdesk::core {

struct HostJobRequest {
    DeviceOp op = DeviceOp::GetConfiguration;
    std::string address;
    std::string password;
    // Decides the protocols: the VardaBox kinds use SNMP tables and Code
    // Update, every other kind the unit's web server (the three Linux kinds
    // take the same steps).
    DeviceKind kind = DeviceKind::LinuxUnit;
    // The operation's file: written by get configuration (whole or not at
    // all, never over an existing file: see http_thread.h), read by send
    // configuration and send firmware; none for restore defaults. A missing
    // file ends the job with -21.
    std::optional<std::string> file;
    // Pacing (must outlive the job) and the Code Update port.
    JobSettings settings;
};

struct HostJobProgress {
    // 0..99 percent while the job runs; its final value once it has ended:
    // 100 done, negative a DeviceError code.
    int value = 0;
    UpgradeStep step = UpgradeStep::Unknown;
    // The final value is reported and the worker has nothing more to do.
    bool ended = false;
};

class HostJob {
  public:
    using NotifyCallback = std::function<void()>;

    // Starts the job on its worker thread at once.
    static std::unique_ptr<HostJob> Start(HostJobRequest request, NotifyCallback notify = {});
    ~HostJob();
    HostJob(const HostJob&) = delete;
    HostJob& operator=(const HostJob&) = delete;

    HostJobProgress Progress() const;

    // Firmware jobs of the web kinds: 1 the cancel was accepted (the job ends
    // with -29 before the image is uploaded, or the upload stops before the
    // installation); -1 refused (another operation, a VardaBox unit, the
    // upload already decided, or the job has ended).
    int Cancel();

    // The job's operation log so far ("" when it wrote none).
    std::string LogText() const;

    // Get configuration that ended with 100: the name the complete backup
    // was published under (the request's file, or a counted name after it
    // when that was taken); empty otherwise.
    std::string PublishedFile() const { return job_->PublishedFile(); }

  private:
    explicit HostJob(NotifyCallback notify);
    void OnProgress(int value, int step);
    void OnLog(const std::string& text, int append);
    void Notify() const;

    const NotifyCallback notify_;
    mutable std::mutex lock_;
    HostJobProgress progress_;  // lock_
    bool final_ = false;        // lock_: a final value was reported
    std::string log_;           // lock_
    std::unique_ptr<CHttpThread> job_;
    std::thread worker_;
};

}  // namespace fleetdesk::core
