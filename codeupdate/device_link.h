// The datagram path of one Code Update transfer to its unit.
//
// On the project's UdpSocket (a blocking descriptor) the link sends the
// request header and its payload as one datagram with sendmsg, straight from
// where they lie (no packet is assembled in between), and waits for an answer
// in one blocking recvfrom bounded by SO_RCVTIMEO: one system call per answer
// instead of a poll followed by a read. The socket's own receive time-out is
// put back when the link ends; UdpSocket's calls never depend on it.
//
// On any other transport (a test's fake) the link joins header and payload
// and uses the transport's SendTo and ReceiveFrom. The bytes sent are the same
// on both paths.
#pragma once

#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "common/udp_socket.h"

namespace fleetdesk::codeupdate {

class DeviceLink {
  public:
    explicit DeviceLink(DatagramTransport& transport);
    ~DeviceLink();
    DeviceLink(const DeviceLink&) = delete;
    DeviceLink& operator=(const DeviceLink&) = delete;

    // True when the descriptor is driven directly (sendmsg, timed recvfrom).
    bool Direct() const { return fd_ >= 0; }

    // Sends `header` followed by `payload` as one datagram to `to`. Returns
    // the byte count sent or -errno.
    int Send(const Endpoint& to, std::span<const std::uint8_t> header,
             std::span<const std::uint8_t> payload);

    // Waits up to `timeout` (0 or less: just looks) for one datagram from
    // anybody, as DatagramTransport::ReceiveFrom does.
    RecvResult Receive(std::span<std::uint8_t> buffer, std::chrono::microseconds timeout);

  private:
    RecvResult ReceiveDirect(std::span<std::uint8_t> buffer, std::chrono::microseconds timeout);
    bool SetTimeout(std::chrono::microseconds timeout);

    DatagramTransport& transport_;
    int fd_ = -1;                            // -1: the transport's own calls
    timeval saved_{};                        // the socket's time-out before the link
    std::chrono::microseconds current_{-1};  // the time-out set now (-1: not set yet)
    std::vector<std::uint8_t> joined_;       // header + payload for other transports
};

}  // namespace fleetdesk::codeupdate
