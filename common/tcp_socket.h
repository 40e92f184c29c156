// A small blocking-with-time-out TCP client socket beside the UDP one, and the
// byte-stream seam that line protocols (SMTP) talk through, so that a test can
// drive the same protocol logic through a fake transport.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/udp_socket.h"

namespace fleetdesk {

enum class StreamStatus {
    Data,      // bytes arrived (length > 0)
    Closed,    // the peer closed its side (orderly end of stream)
    TimedOut,  // the time-out passed without a byte
    Error,     // the socket failed; `error` holds errno
};

struct StreamRecvResult {
    StreamStatus status = StreamStatus::TimedOut;
    std::size_t length = 0;  // bytes copied into the buffer
    int error = 0;           // errno for Error (ETIMEDOUT for TimedOut)
};

// What a stream protocol sends and receives through. One thread uses an
// object at a time; the owner decides which.
class StreamTransport {
  public:
    virtual ~StreamTransport() = default;

    // Sends every byte of `data`, waiting at most `timeout` for the socket to
    // take more whenever it is full. Returns the byte count (all of it) or
    // -errno (-ETIMEDOUT when the peer stopped reading, -EPIPE/-ECONNRESET when
    // it went away). Never raises SIGPIPE.
    virtual int SendAll(std::span<const std::uint8_t> data, std::chrono::milliseconds timeout) = 0;

    // Waits up to `timeout` for at least one byte and copies what is there.
    virtual StreamRecvResult Receive(std::span<std::uint8_t> buffer,
                                     std::chrono::milliseconds timeout) = 0;

    // Releases the connection; idempotent.
    virtual void Close() = 0;
};

// The IPv4 addresses of a host name or dotted-quad text, in the resolver's
// order, with `port` set. Empty when the name is empty or unknown. May block
// for as long as the system resolver does.
std::vector<Endpoint> ResolveIpv4(const std::string& host, std::uint16_t port);

// A connected TCP client socket. Move-only; closed at destruction.
class TcpSocket final : public StreamTransport {
  public:
    TcpSocket() = default;
    ~TcpSocket() override;
    TcpSocket(TcpSocket&& other) noexcept;
    TcpSocket& operator=(TcpSocket&& other) noexcept;
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // Connects to `to`, giving up after `timeout` (TCP_NODELAY set: meant for
    // request/reply protocols). Returns 1, or -errno
    // (-ETIMEDOUT, -ECONNREFUSED, ...) with the socket left closed.
    int Connect(const Endpoint& to, std::chrono::milliseconds timeout);

    // Resolves `host` and connects to its first IPv4 address on `port`.
    // Returns 1; 0 when the name gives no address; -errno when the socket
    // cannot be created or the connection fails (socket left closed).
    int ConnectTo(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);

    bool IsOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    int SendAll(std::span<const std::uint8_t> data, std::chrono::milliseconds timeout) override;
    int SendAll(std::string_view text, std::chrono::milliseconds timeout) {
        return SendAll(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                       timeout);
    }
    StreamRecvResult Receive(std::span<std::uint8_t> buffer,
                             std::chrono::milliseconds timeout) override;
    void Close() override;

  private:
    int fd_ = -1;
};

}  // namespace fleetdesk
