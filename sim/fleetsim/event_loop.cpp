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

void EventLoop::Loop() {
    epoll_event events[64];
    while (!stop_) {
        const int n = epoll_wait(epoll_fd_, events, 64, -1);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < n && !stop_; ++i) {
            if (auto* w = static_cast<Watcher*>(events[i].data.ptr)) {
                w->on_readable();
            }
        }
    }
}

}  // namespace fleetdesk::sim
