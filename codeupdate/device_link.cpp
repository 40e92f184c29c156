/*
 * Carries datagrams between a transfer and its unit along one of two paths, chosen once in the
 * constructor and kept for the life of the link. With a usable descriptor, Send and Receive make
 * the system calls themselves; otherwise they go through the transport. The direct path changes
 * the socket's receive time-out as it waits, and the destructor restores it, so the socket must
 * stay open until the link is gone.
 */
#include "codeupdate/device_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

namespace fleetdesk::codeupdate {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

}  // namespace

DeviceLink::DeviceLink(DatagramTransport& transport) : transport_(transport) {
    auto* udp = dynamic_cast<UdpSocket*>(&transport);
    if (udp == nullptr || !udp->IsOpen()) {
        return;
    }
    const int fd = udp->fd();
    // A descriptor made non-blocking elsewhere cannot wait in recvfrom, and
    // one whose time-out cannot be read cannot be given it back.
    const int flags = ::fcntl(fd, F_GETFL);
    socklen_t len = sizeof saved_;
    if (flags < 0 || (flags & O_NONBLOCK) != 0 ||
        ::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &saved_, &len) != 0) {
        return;
    }
    // Set last, so each early return above leaves -1 and with it the transport's own calls.
    fd_ = fd;
}

DeviceLink::~DeviceLink() {
    // current_ is still -1 when no wait ever changed the time-out; then there is nothing to
    // restore.
    if (fd_ >= 0 && current_.count() >= 0) {
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &saved_, sizeof saved_);
    }
}

int DeviceLink::Send(const Endpoint& to, std::span<const std::uint8_t> header,
                     std::span<const std::uint8_t> payload) {
    if (fd_ < 0) {
        // The vector is a member so that its storage is reused from one send to the next.
        joined_.resize(header.size() + payload.size());
        std::copy(header.begin(), header.end(), joined_.begin());
        std::copy(payload.begin(), payload.end(),
                  joined_.begin() + static_cast<std::ptrdiff_t>(header.size()));
        return transport_.SendTo(to, joined_);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(to.port);
    sa.sin_addr.s_addr = htonl(to.address);
    // The kernel gathers both pieces into the one datagram.
    iovec iov[2] = {{const_cast<std::uint8_t*>(header.data()), header.size()},
                    {const_cast<std::uint8_t*>(payload.data()), payload.size()}};
    msghdr message{};
    message.msg_name = &sa;
    message.msg_namelen = sizeof sa;
    message.msg_iov = iov;
    message.msg_iovlen = payload.empty() ? 1 : 2;
    for (;;) {
        const ssize_t n = ::sendmsg(fd_, &message, 0);
        if (n >= 0) {
            return static_cast<int>(n);
        }
        // An interrupted sendmsg has sent nothing, so repeating it cannot duplicate the datagram.
        if (errno != EINTR) {
            return -errno;
        }
    }
}

RecvResult DeviceLink::Receive(std::span<std::uint8_t> buffer, microseconds timeout) {
    if (fd_ >= 0) {
        return ReceiveDirect(buffer, timeout);
    }
    // The transport counts in milliseconds; a part of one still waits.
    const auto ms =
        std::chrono::ceil<std::chrono::milliseconds>(std::max(timeout, microseconds(0)));
    return transport_.ReceiveFrom(buffer, ms);
}

bool DeviceLink::SetTimeout(microseconds timeout) {
    // Repeated waits of the same length cost no extra system call. current_ changes only after
    // setsockopt succeeds, so it always matches what this link last set.
    if (timeout == current_) {
        return true;
    }
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000000);
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        return false;
    }
    current_ = timeout;
    return true;
}

RecvResult DeviceLink::ReceiveDirect(std::span<std::uint8_t> buffer, microseconds timeout) {
    RecvResult result;
    // Fixed once, so interruptions cannot stretch the total wait.
    const auto deadline = Clock::now() + timeout;
    microseconds left = timeout;
    for (;;) {
        // SO_RCVTIMEO 0 would wait for ever: a wait with nothing left only
        // looks.
        const bool look = left.count() <= 0;
        if (!look && !SetTimeout(left)) {
            result.status = RecvStatus::Error;
            result.error = errno;
            return result;
        }
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), look ? MSG_DONTWAIT : 0,
                                     reinterpret_cast<sockaddr*>(&sa), &len);
        if (n >= 0) {
            result.status = RecvStatus::Datagram;
            result.length = static_cast<std::size_t>(n);
            result.from.address = ntohl(sa.sin_addr.s_addr);
            result.from.port = ntohs(sa.sin_port);
            return result;
        }
        // Either SO_RCVTIMEO ran out or a look found nothing queued; both count as a time-out, not
        // an error.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            result.status = RecvStatus::TimedOut;
            return result;
        }
        // An interrupted wait, or an ICMP error queued for an earlier send
        // (not a failure of this socket): wait on for what is left.
        if (errno != EINTR && errno != ECONNREFUSED) {
            result.status = RecvStatus::Error;
            result.error = errno;
            return result;
        }
        // A wait of 200 ms interrupted after 50 ms goes on with about 150 ms. A remainder under
        // one microsecond is cut to zero and ends here as a time-out. A look has no time to
        // recompute and simply tries again.
        if (!look) {
            left = std::chrono::duration_cast<microseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                result.status = RecvStatus::TimedOut;
                return result;
            }
        }
    }
}

}  // namespace fleetdesk::codeupdate
