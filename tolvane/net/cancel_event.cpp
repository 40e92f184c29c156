/*
 * Lets one thread end another's socket wait, and opens the UDP sockets such waits are used on.
 * Signal makes an eventfd readable, and WaitReadable polls that descriptor beside the socket, so
 * either one wakes it. OpenBroadcastReceiver hands the caller a descriptor to close, or a negative
 * errno.
 */
#include "cancel_event.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "adapters.h"

namespace tolvane {

CancelEvent::CancelEvent() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CancelEvent::~CancelEvent() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

void CancelEvent::Signal() {
    const std::uint64_t one = 1;
    // Nothing here reads the counter back, so one write keeps the descriptor readable for every
    // later poll.
    [[maybe_unused]] const auto written = write(fd_, &one, sizeof one);
}

// A poll with time-out 0 only looks: it neither blocks nor uses up the signal.
bool CancelEvent::signalled() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

WaitResult WaitReadable(int socket_fd, const CancelEvent& cancel,
                        std::chrono::milliseconds timeout) {
    pollfd fds[2] = {{cancel.fd(), POLLIN, 0}, {socket_fd, POLLIN, 0}};
    const int ms = timeout.count() < 0 ? -1 : static_cast<int>(timeout.count());
    for (;;) {
        const int n = poll(fds, 2, ms);
        // An interrupted poll is no failure; the wait begins again with the full time-out.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return WaitResult::Error;
        }
        if (n == 0) {
            return WaitResult::TimedOut;
        }
        // Tested before the socket, so a cancel wins when both are ready.
        if (fds[0].revents != 0) {
            return WaitResult::Cancelled;
        }
        return WaitResult::Readable;
    }
}

int OpenBroadcastReceiver(const std::string& local_address, unsigned short port, bool broadcast,
                          PortUse use) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -errno;
    }
    const int on = 1;
    if (use == PortUse::Shared) {
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    if (broadcast && setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        // Saved first because close may overwrite errno.
        const int error = errno;
        close(fd);
        return -error;
    }
    // The device must be set before bind, which checks for port conflicts per interface.
    const std::string device = InterfaceOfAddress(local_address);
    if (!device.empty()) {
        // Best effort: see the header.
        setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                   static_cast<socklen_t>(device.size()));
    }
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        const int error = errno;
        close(fd);
        return -error;
    }
    return fd;
}

}  // namespace tolvane
