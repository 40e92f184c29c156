// The network watcher: while the tool is in automatic or recovery mode it
// re-reads the local adapters every second and reports when their number
// changed, so the listeners or servers can be restarted. No wx.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "adapters.h"
#include "common/pacing.h"
#include "status_log.h"
#include "worker_count.h"

namespace tolvane {

class NetworkWatcher {
  public:
    // Called on the watcher thread with the mode being watched and the new
    // count, after the watcher remembered it. The dialog posts itself an
    // event from here; it must not block.
    using OnChange = std::function<void(Mode mode, std::size_t count)>;
    // True while adapter changes may restart the recovery servers (clear
    // between a device's address request and the end of its boot transfer).
    using RecoveryGate = std::function<bool()>;

    NetworkWatcher(const StatusLog& log, AdapterList& adapters, const fleetdesk::Pacing& pacing,
                   RecoveryGate gate, OnChange on_change);
    ~NetworkWatcher();
    NetworkWatcher(const NetworkWatcher&) = delete;
    NetworkWatcher& operator=(const NetworkWatcher&) = delete;

    // Starts the watcher thread unless one is still running (which then goes
    // on watching the new mode). The thread ends by itself in modes other
    // than 1 and 3. GUI thread.
    void Start();
    // Ends the thread: the stop wakes its one-second wait at once; then polls
    // the running count every 100 ms until it is 0. GUI thread.
    void Stop();

    int running() const { return count_.running(); }

  private:
    void Run(std::stop_token stop);

    const StatusLog& log_;
    AdapterList& adapters_;
    fleetdesk::Pacing pacing_;
    RecoveryGate gate_;
    OnChange on_change_;
    WorkerCount count_;
    // Whether the thread still watches: its decision to end and Start's
    // look at it happen under the mutex, so a mode change back to a watched
    // mode never finds a thread that is just leaving.
    std::mutex mutex_;
    bool watching_ = false;
    std::jthread thread_;
};

}  // namespace tolvane
