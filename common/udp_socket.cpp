/*
 * Converts IPv4 endpoints to and from text and runs a UDP socket on plain POSIX calls. Endpoints
 * stay in host byte order, and two small helpers swap the bytes where an address passes to or from
 * the kernel. The descriptor is the socket's sole state, with -1 meaning closed. A socket has to
 * be created before it can be bound, and Open does both in that order. System call failures come
 * back as a negative errno, or inside the result when receiving, rather than as exceptions.
 */
#include "common/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include <charconv>
#include <utility>

namespace fleetdesk {
namespace {

sockaddr_in ToSockaddr(const Endpoint& e) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(e.address);
    sa.sin_port = htons(e.port);
    return sa;
}

Endpoint FromSockaddr(const sockaddr_in& sa) {
    return Endpoint{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

}  // namespace

std::optional<Endpoint> Endpoint::Parse(std::string_view dotted, std::uint16_t port) {
    std::uint32_t address = 0;
    const char* p = dotted.data();
    const char* end = p + dotted.size();
    for (int octet = 0; octet < 4; ++octet) {
        if (octet > 0) {
            if (p == end || *p != '.') {
                return std::nullopt;
            }
            ++p;
        }
        // One to three digits, no sign, no leading '+', value up to 255.
        const char* start = p;
        // A fourth digit is left unread and then fails the dot check or the end check. The limit
        // also keeps the value at 999 or less before it is compared with 255. Leading zeros are
        // read as decimal, so "010" is 10.
        while (p != end && *p >= '0' && *p <= '9' && p - start < 3) {
            ++p;
        }
        unsigned value = 0;
        if (p == start || std::from_chars(start, p, value).ec != std::errc() || value > 255) {
            return std::nullopt;
        }
        address = (address << 8) | value;
    }
    if (p != end) {
        return std::nullopt;
    }
    return Endpoint{address, port};
}

std::string Endpoint::AddressText() const {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::string Endpoint::ToString() const {
    return AddressText() + ":" + std::to_string(port);
}

UdpSocket::~UdpSocket() {
    Close();
}

// The source is left at -1, so its destructor does not close the descriptor that now belongs here.
UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    // Without this test a self-move would close the descriptor and leave the object at -1.
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

int UdpSocket::Create() {
    // Calling this on an open socket drops the old descriptor first, which would otherwise leak.
    Close();
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    return fd_ >= 0 ? 1 : -errno;
}

// The options are set before bind() because address reuse is judged at that call. A failure here
// leaves the descriptor open; Open is the one that closes it.
int UdpSocket::Bind(const Endpoint& local, const UdpOptions& options) {
    if (fd_ < 0) {
        return -EBADF;
    }
    const int on = 1;
    if (options.reuse_address && ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        return -errno;
    }
    if (options.broadcast && ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        return -errno;
    }
    const sockaddr_in sa = ToSockaddr(local);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        return -errno;
    }
    return 1;
}

int UdpSocket::Open(const Endpoint& local, const UdpOptions& options, UdpOpenFailure* failure) {
    if (failure != nullptr) {
        *failure = UdpOpenFailure::None;
    }
    int rc = Create();
    if (rc < 0) {
        if (failure != nullptr) {
            *failure = UdpOpenFailure::Create;
        }
        return rc;
    }
    rc = Bind(local, options);
    if (rc < 0) {
        // The error code is already in rc, so whatever close() does to errno cannot change what is
        // returned.
        Close();
        if (failure != nullptr) {
            *failure = UdpOpenFailure::Bind;
        }
    }
    return rc;
}

void UdpSocket::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

std::optional<Endpoint> UdpSocket::LocalEndpoint() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        return std::nullopt;
    }
    return FromSockaddr(sa);
}

int UdpSocket::SendTo(const Endpoint& to, std::span<const std::uint8_t> data) {
    if (fd_ < 0) {
        return -EBADF;
    }
    const sockaddr_in sa = ToSockaddr(to);
    // Only an interrupted call is repeated. It sent nothing, so the retry cannot duplicate the
    // datagram.
    for (;;) {
        const ssize_t n = ::sendto(fd_, data.data(), data.size(), 0,
                                   reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
        if (n >= 0) {
            return static_cast<int>(n);
        }
        if (errno != EINTR) {
            return -errno;
        }
    }
}

RecvResult UdpSocket::ReceiveFrom(std::span<std::uint8_t> buffer,
                                  std::chrono::milliseconds timeout) {
    RecvResult result;
    if (fd_ < 0) {
        result.status = RecvStatus::Error;
        result.error = EBADF;
        return result;
    }
    // The deadline is fixed once, so retries share one time-out: with 500 ms given and an
    // interruption after 200 ms, the next poll waits about 300 ms.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd pfd{fd_, POLLIN, 0};
        // A negative time would make poll() wait forever, so a passed deadline becomes 0. The
        // socket is still polled at least once, which is what makes a zero time-out work.
        const int ready = ::poll(&pfd, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            result.status = RecvStatus::Error;
            result.error = errno;
            return result;
        }
        if (ready == 0) {
            result.status = RecvStatus::TimedOut;
            return result;
        }
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        // Readiness is no promise: the kernel may discard a datagram after poll() reported it, for
        // example on a bad checksum. Without MSG_DONTWAIT this call could then block past the
        // deadline; with it, EAGAIN leads back to the poll.
        const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&sa), &len);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            // An ICMP error queued for an earlier send is not a failure of
            // this socket; wait on for a real datagram.
            if (errno == ECONNREFUSED) {
                continue;
            }
            result.status = RecvStatus::Error;
            result.error = errno;
            return result;
        }
        result.status = RecvStatus::Datagram;
        result.length = static_cast<std::size_t>(n);
        result.from = FromSockaddr(sa);
        return result;
    }
}

}  // namespace fleetdesk
