/*
 * Runs socket handlers and timed tasks in turn on one thread. Loop sleeps in epoll_wait until a
 * descriptor is readable or the first task is due, calls the handlers, then runs the due tasks. An
 * eventfd cuts the sleep short when Stop is called or another thread queues an earlier task. The
 * mutex guards the task map but not the watcher list, which is why that list is filled before the
 * thread starts.
 */
#include "sim/fleetsim/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace fleetdesk::sim {

EventLoop::EventLoop() {
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_fd_ >= 0 && wake_fd_ >= 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        // A null pointer marks the wake descriptor; Loop takes any other value for a Watcher.
        ev.data.ptr = nullptr;
        epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
    }
}

EventLoop::~EventLoop() {
    Stop();
    if (epoll_fd_ >= 0) {
        close(epoll_fd_);
    }
    if (wake_fd_ >= 0) {
        close(wake_fd_);
    }
}

bool EventLoop::Watch(int fd, std::function<void()> on_readable, std::string* error) {
    if (epoll_fd_ < 0 || wake_fd_ < 0) {
        *error = "epoll is not available";
        return false;
    }
    auto w = std::make_unique<Watcher>(Watcher{fd, std::move(on_readable)});
    epoll_event ev{};
    ev.events = EPOLLIN;
    // epoll keeps this raw address, so each Watcher has its own heap allocation and stays put when
    // the vector grows.
    ev.data.ptr = w.get();
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        *error = std::string("epoll: ") + std::strerror(errno);
        return false;
    }
    watchers_.push_back(std::move(w));
    return true;
}

bool EventLoop::Start(std::string* error) {
    if (epoll_fd_ < 0 || wake_fd_ < 0) {
        *error = "epoll is not available";
        return false;
    }
    stop_ = false;
    thread_ = std::thread([this] { Loop(); });
    return true;
}

void EventLoop::Stop() {
    stop_ = true;
    if (wake_fd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

void EventLoop::At(TimePoint due, std::function<void()> task) {
    bool first = false;
    {
        std::lock_guard lock(tasks_lock_);
        // The sequence number breaks ties: two tasks due at T get keys such as (T, 4) and (T, 5)
        // and run in that order.
        auto it = tasks_.emplace(std::make_pair(due, task_sequence_++), std::move(task));
        first = it == tasks_.begin();
    }
    // The loop thread computes its next wait after its handlers and tasks;
    // another thread must wake it when the new task is the earliest.
    if (first && std::this_thread::get_id() != loop_id_.load() && wake_fd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
    }
}

std::size_t EventLoop::PendingTasks() const {
    std::lock_guard lock(tasks_lock_);
    return tasks_.size();
}

int EventLoop::NextTimeout() {
    std::lock_guard lock(tasks_lock_);
    if (tasks_.empty()) {
        return -1;
    }
    const auto wait = tasks_.begin()->first.first - std::chrono::steady_clock::now();
    if (wait <= wait.zero()) {
        return 0;
    }
    // Rounded up, since 0.3 ms cut to 0 would make the loop spin until the task is due. A wait
    // above the cap is simply computed again after waking.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    return ms > 3600000 ? 3600000 : static_cast<int>(ms);
}

void EventLoop::RunDueTasks() {
    const auto now = std::chrono::steady_clock::now();
    while (!stop_) {
        std::function<void()> task;
        {
            std::lock_guard lock(tasks_lock_);
            if (tasks_.empty() || tasks_.begin()->first.first > now) {
                return;
            }
            // Taken out and erased before the call, with the lock released, because a task may
            // call At, which locks the same mutex.
            task = std::move(tasks_.begin()->second);
            tasks_.erase(tasks_.begin());
        }
        task();
    }
}

void EventLoop::Loop() {
    loop_id_ = std::this_thread::get_id();
    epoll_event events[64];
    while (!stop_) {
        const int n = epoll_wait(epoll_fd_, events, 64, NextTimeout());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < n && !stop_; ++i) {
            if (auto* w = static_cast<Watcher*>(events[i].data.ptr)) {
                w->on_readable();
            } else {
                std::uint64_t count = 0;
                // Reading resets the counter; left unread, the descriptor would stay readable and
                // epoll_wait would return at once every time.
                [[maybe_unused]] auto r = read(wake_fd_, &count, sizeof count);
            }
        }
        RunDueTasks();
    }
    // Replies still waiting are dropped, as a unit switched off drops them.
    std::lock_guard lock(tasks_lock_);
    tasks_.clear();
}

}  // namespace fleetdesk::sim
