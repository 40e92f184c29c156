// TerminationWatch: turns SIGTERM into a call on a thread of its own, away
// from the toolkit's event loop. The signal handler only writes one byte to a
// pipe (async-signal-safe, whichever thread the kernel picks); the watch
// thread blocks reading that pipe and runs the callback, which must only post
// to the GUI thread (for example with wxTheApp->CallAfter). Nothing depends
// on the GUI loop waking up for the signal itself, so a console idling with
// no event of its own still sees it.
//
// One watch at a time. Thread: constructed and destroyed on the GUI thread;
// the callback runs on the watch thread, never after the destructor returns.
#pragma once

#include <functional>
#include <thread>

namespace fleetdesk::ui {

class TerminationWatch {
  public:
    explicit TerminationWatch(std::function<void()> onTerminate);
    // Restores the default action of SIGTERM and stops the watch thread.
    ~TerminationWatch();
    TerminationWatch(const TerminationWatch&) = delete;
    TerminationWatch& operator=(const TerminationWatch&) = delete;

    // False when the pipe or the handler could not be set up.
    bool Active() const { return thread_.joinable(); }

  private:
    void Run();

    std::function<void()> onTerminate_;
    int readFd_ = -1;
    int writeFd_ = -1;
    std::thread thread_;
};

}  // namespace fleetdesk::ui
