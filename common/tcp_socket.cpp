/*
 * Runs IPv4 TCP connections on non-blocking sockets, with time-outs kept by poll. Connect, SendAll
 * and Receive try the system call first and, when it cannot finish at once, wait in WaitReady
 * until a deadline. Connect and SendAll report failure as a negative errno, while Receive fills in
 * a status with a positive one. fd_ holds a descriptor only once its connection is up, and is -1
 * otherwise.
 */
#include "common/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include <utility>

namespace fleetdesk {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, clamped for poll().
int PollMillis(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    // A negative time-out would make poll wait forever, so a deadline already passed becomes 0, a
    // single look.
    if (left <= 0) {
        return 0;
    }
    return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}

// Waits for `events` on fd until the deadline. Returns 1 ready, 0 timed out,
// -errno on failure.
int WaitReady(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd pfd{fd, events, 0};
        const int ready = ::poll(&pfd, 1, PollMillis(deadline));
        // poll also returns above 0 for POLLERR and POLLHUP, so ready means that the next call on
        // the socket will not block, not that it will succeed.
        if (ready > 0) {
            return 1;
        }
        if (ready == 0) {
            return 0;
        }
        // After a signal the loop computes the time left anew, so interruptions do not lengthen
        // the wait.
        if (errno != EINTR) {
            return -errno;
        }
    }
}

}  // namespace

std::vector<Endpoint> ResolveIpv4(const std::string& host, std::uint16_t port) {
    std::vector<Endpoint> out;
    if (host.empty()) {
        return out;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type getaddrinfo may list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    // A failed lookup and a name without addresses look the same to the caller: an empty list.
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) {
        return out;
    }
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET || ai->ai_addr == nullptr) {
            continue;
        }
        const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        // The address is kept in host byte order; Connect converts it back with htonl.
        Endpoint e{ntohl(sa->sin_addr.s_addr), port};
        bool seen = false;
        for (const Endpoint& known : out) {
            seen = seen || known == e;
        }
        if (!seen) {
            out.push_back(e);
        }
    }
    ::freeaddrinfo(list);
    return out;
}

TcpSocket::~TcpSocket() {
    Close();
}

// Leaving -1 behind makes this object the sole owner, so the moved-from one closes nothing.
TcpSocket::TcpSocket(TcpSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
    // Without this test a self-move would close the connection it is meant to keep.
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

int TcpSocket::Connect(const Endpoint& to, milliseconds timeout) {
    Close();
    // Non-blocking for the whole life of the socket: every wait is a poll()
    // with a deadline, so a dead peer can never block a caller forever.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) {
        return -errno;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(to.address);
    sa.sin_port = htons(to.port);
    const auto deadline = Clock::now() + timeout;
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    // With EINPROGRESS or EINTR the connection attempt goes on in the background, so both are
    // waited for below.
    if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
        // Saved first because close may change errno.
        const int err = errno;
        ::close(fd);
        return -err;
    }
    if (rc != 0) {
        const int ready = WaitReady(fd, POLLOUT, deadline);
        int err = 0;
        if (ready == 0) {
            err = ETIMEDOUT;
        } else if (ready < 0) {
            err = -ready;
        } else {
            // Becoming writable only means that the attempt has ended; SO_ERROR tells how, for
            // example ECONNREFUSED, and leaves err at 0 on success.
            socklen_t len = sizeof err;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
                err = errno;
            }
        }
        if (err != 0) {
            ::close(fd);
            return -err;
        }
    }
    // Line protocols answer each command before the next: without Nagle's
    // delay a short command does not wait for the ACK of the previous one.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    fd_ = fd;
    return 1;
}

int TcpSocket::ConnectTo(const std::string& host, std::uint16_t port, milliseconds timeout) {
    Close();
    const std::vector<Endpoint> addresses = ResolveIpv4(host, port);
    if (addresses.empty()) {
        // No address was found: 0 stands apart from 1 for connected and from a negative errno.
        return 0;
    }
    // Only the first address is tried, and the time-out covers the connection, not the lookup
    // before it.
    return Connect(addresses.front(), timeout);
}

int TcpSocket::SendAll(std::span<const std::uint8_t> data, milliseconds timeout) {
    if (fd_ < 0) {
        return -EBADF;
    }
    std::size_t sent = 0;
    auto deadline = Clock::now() + timeout;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE, which
        // by default ends the process.
        const ssize_t n =
            ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            // The time-out bounds a stall, not the whole transfer.
            deadline = Clock::now() + timeout;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return -errno;
        }
        // The send buffer is full: wait for room, then send from the first unsent byte.
        const int ready = WaitReady(fd_, POLLOUT, deadline);
        if (ready == 0) {
            // The count sent so far is not returned, so after a failure the caller cannot tell how
            // much was accepted.
            return -ETIMEDOUT;
        }
        if (ready < 0) {
            return ready;
        }
    }
    return static_cast<int>(sent);
}

StreamRecvResult TcpSocket::Receive(std::span<std::uint8_t> buffer, milliseconds timeout) {
    StreamRecvResult result;
    if (fd_ < 0) {
        result.status = StreamStatus::Error;
        result.error = EBADF;
        return result;
    }
    // recv with a length of 0 can return 0, which would be taken below for a closed connection.
    if (buffer.empty()) {
        result.status = StreamStatus::Error;
        result.error = EINVAL;
        return result;
    }
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Reading before waiting returns data that is already queued even when the time-out is 0.
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) {
            result.status = StreamStatus::Data;
            result.length = static_cast<std::size_t>(n);
            return result;
        }
        // The peer has finished sending and everything before that was read; this is a status of
        // its own, not an error.
        if (n == 0) {
            result.status = StreamStatus::Closed;
            return result;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            result.status = StreamStatus::Error;
            result.error = errno;
            return result;
        }
        const int ready = WaitReady(fd_, POLLIN, deadline);
        if (ready == 0) {
            result.status = StreamStatus::TimedOut;
            result.error = ETIMEDOUT;
            return result;
        }
        if (ready < 0) {
            result.status = StreamStatus::Error;
            // WaitReady returns -errno, while result.error holds the positive value.
            result.error = -ready;
            return result;
        }
    }
}

void TcpSocket::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Makes a repeated Close harmless, which the destructor and Connect rely on.
        fd_ = -1;
    }
}

}  // namespace fleetdesk
