/*
 * Runs a thread that compares the number of local adapters with the one it remembered and calls
 * on_change_ when they differ. Start launches the thread, which reads the mode from the log once a
 * round; Stop wakes it, waits for the running count to fall to zero and joins it. The adapters are
 * re-read after the pause, so a change is noticed at the top of the next round.
 */
#include "network_watcher.h"

namespace tolvane {

NetworkWatcher::NetworkWatcher(const StatusLog& log, AdapterList& adapters,
                               const fleetdesk::Pacing& pacing, RecoveryGate gate,
                               OnChange on_change)
    : log_(log),
      adapters_(adapters),
      pacing_(pacing),
      gate_(std::move(gate)),
      on_change_(std::move(on_change)) {}

NetworkWatcher::~NetworkWatcher() {
    Stop();
}

void NetworkWatcher::Start() {
    {
        std::lock_guard lock(mutex_);
        if (watching_) {
            return;  // the running thread goes on with the new mode
        }
        watching_ = true;
    }
    // An earlier thread that is ending is joined first, so that two threads are not in Run
    // together.
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
    // Counted before the thread runs, so a Stop right after waits for it.
    auto scope = std::make_shared<WorkerCount::Scope>(count_);
    thread_ = std::jthread([this, scope](std::stop_token stop) mutable {
        Run(stop);
        {
            std::lock_guard lock(mutex_);
            watching_ = false;
        }
        scope.reset();
    });
}

void NetworkWatcher::Stop() {
    if (!thread_.joinable()) {
        return;
    }
    thread_.request_stop();
    count_.WaitUntilZero(pacing_);
    thread_.join();
}

void NetworkWatcher::Run(std::stop_token stop) {
    std::size_t remembered = adapters_.Count();
    while (!stop.stop_requested()) {
        Mode mode;
        {
            std::lock_guard lock(mutex_);
            mode = log_.mode();
            if (mode != Mode::Restarting && mode != Mode::Automatic && mode != Mode::Recovery) {
                watching_ = false;
                return;
            }
        }
        if (mode == Mode::Restarting) {
            // A restart by the dialog is under way: keep watching.
        } else if (mode == Mode::Automatic || !gate_ || gate_()) {
            // While the gate is closed this comparison is skipped and `remembered` keeps its old
            // value, so a change is still reported once the gate opens.
            const std::size_t count = adapters_.Count();
            if (count != remembered) {
                remembered = count;
                if (on_change_) {
                    on_change_(mode, count);
                }
            }
        }
        if (!pacing_.Sleep(std::chrono::seconds(1), stop)) {
            return;
        }
        if (mode == Mode::Automatic || (mode == Mode::Recovery && (!gate_ || gate_()))) {
            adapters_.RefreshNicList();
        }
    }
}

}  // namespace tolvane
