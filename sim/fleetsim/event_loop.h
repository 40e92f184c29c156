// One thread that waits on many sockets at once (epoll) and calls a handler
// when one is readable. The simulator serves every endpoint of every unit
// from one such loop, so that hundreds of units cost one thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fleetdesk::sim {

class EventLoop {
  public:
    EventLoop();
    ~EventLoop();  // stops the thread
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Registers a handler, called on the loop thread each time `fd` is
    // readable (level-triggered: a handler reads one datagram per call).
    // Call before Start(), from the owning thread. The fd stays owned by the caller
    // and must stay open until the loop has stopped.
    bool Watch(int fd, std::function<void()> on_readable, std::string* error);

    // Starts the loop thread; false with a reason when it cannot.
    bool Start(std::string* error);
    // Ends the loop thread; idempotent; callable from any thread but the loop's.
    void Stop();
    bool running() const { return thread_.joinable(); }

  private:
    void Loop();

    struct Watcher {
        int fd;
        std::function<void()> on_readable;
    };
    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    std::vector<std::unique_ptr<Watcher>> watchers_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

}  // namespace fleetdesk::sim
