// One thread that waits on many sockets at once (epoll) and calls a handler
// when one is readable. The simulator serves every endpoint of every unit
// from one such loop, so that hundreds of units cost one thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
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

    using TimePoint = std::chrono::steady_clock::time_point;
    // Runs `task` once on the loop thread at `due` (soon when due has
    // passed); tasks of the same time run in the order they were given.
    // Callable from any thread, also from inside a handler or a task. Tasks
    // still pending when the loop stops are destroyed without running.
    // Delayed replies use it: the loop never sleeps for one unit.
    void At(TimePoint due, std::function<void()> task);
    // Tasks given and not yet run or dropped.
    std::size_t PendingTasks() const;

    // Starts the loop thread; false with a reason when it cannot.
    bool Start(std::string* error);
    // Ends the loop thread; idempotent; callable from any thread but the loop's.
    void Stop();
    bool running() const { return thread_.joinable(); }

  private:
    void Loop();
    // Milliseconds until the first task is due (-1: none), rounded up.
    int NextTimeout();
    void RunDueTasks();

    struct Watcher {
        int fd;
        std::function<void()> on_readable;
    };
    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    std::vector<std::unique_ptr<Watcher>> watchers_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<std::thread::id> loop_id_{};
    mutable std::mutex tasks_lock_;
    std::multimap<std::pair<TimePoint, std::uint64_t>, std::function<void()>> tasks_;
    std::uint64_t task_sequence_ = 0;  // tasks_lock_
};

}  // namespace fleetdesk::sim
