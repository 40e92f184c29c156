#include "sim/fleetsim/control_channel.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <vector>

#include "sim/fleetsim/fleet.h"

namespace fleetdesk::sim {
namespace {
// A command line longer than this is refused (and the client dropped).
constexpr std::size_t kMaxLine = 1024;
}  // namespace

ControlChannel::ControlChannel(Fleet* fleet, Millis restart) : fleet_(fleet), restart_(restart) {}

ControlChannel::~ControlChannel() {
    Stop();
}

bool ControlChannel::Start(const std::string& path, std::string* error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        *error = "control socket path \"" + path + "\" is empty or too long";
        return false;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    // A socket file left by an earlier run is replaced; any other file is not.
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        unlink(path.c_str());
    }
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (listen_fd_ < 0 || wake_fd_ < 0 ||
        bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listen_fd_, 4) != 0) {
        *error = "control socket " + path + ": " + std::strerror(errno);
        Stop();
        return false;
    }
    path_ = path;
    stop_ = false;
    thread_ = std::thread([this] { Serve(); });
    return true;
}

void ControlChannel::Stop() {
    stop_ = true;
    if (wake_fd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    if (listen_fd_ >= 0) {
        close(listen_fd_);
        listen_fd_ = -1;
    }
    if (wake_fd_ >= 0) {
        close(wake_fd_);
        wake_fd_ = -1;
    }
    if (!path_.empty()) {
        unlink(path_.c_str());
        path_.clear();
    }
}

std::string ControlChannel::Execute(std::string_view line) {
    std::istringstream in{std::string(line)};
    std::string command;
    std::string address;
    in >> command >> address;
    if (command.empty()) {
        return "error: empty command";
    }
    if (command != "offline" && command != "online" && command != "latency" &&
        command != "restart") {
        return "error: unknown command \"" + command +
               "\" (use offline, online, latency or restart)";
    }
    Unit* unit = address.empty() ? nullptr : fleet_->Find(address);
    if (unit == nullptr) {
        return "error: no unit \"" + address + "\"";
    }
    std::string argument;
    in >> argument;
    std::string rest;
    in >> rest;
    if (command == "latency") {
        int ms = -1;
        const auto [end, ec] =
            std::from_chars(argument.data(), argument.data() + argument.size(), ms);
        if (argument.empty() || ec != std::errc() || end != argument.data() + argument.size() ||
            ms < 0 || ms > 600000 || !rest.empty()) {
            return "error: latency takes ADDRESS and 0 to 600000 milliseconds";
        }
        unit->set_latency(Millis(ms));
    } else if (!argument.empty()) {
        return "error: " + command + " takes only ADDRESS";
    } else if (command == "offline") {
        unit->SetHeldOffline(true);
    } else if (command == "online") {
        unit->SetHeldOffline(false);
    } else {
        unit->Reboot(restart_);
    }
    if (fleet_->log().enabled()) {
        fleet_->log().Write(Event{address, "control", command, {}, argument, "ok", {}});
    }
    return "ok";
}

void ControlChannel::Serve() {
    while (!stop_) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (stop_ || (fds[1].revents & POLLIN) != 0) {
            return;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                ServeClient(client);
                close(client);
            }
        }
    }
}

void ControlChannel::ServeClient(int fd) {
    std::string pending;
    char buffer[512];
    while (!stop_) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            return;
        }
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            const std::string reply = Execute(line) + "\n";
            if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(reply.size())) {
                return;
            }
        }
        if (pending.size() > kMaxLine) {
            const std::string reply = "error: line too long\n";
            send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            return;
        }
    }
}

}  // namespace fleetdesk::sim
