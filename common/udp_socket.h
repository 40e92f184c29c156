// The project's one small POSIX socket wrapper: IPv4 endpoints, a UDP socket,
// and the datagram seam that protocol logic talks to, so that a test can drive
// the same logic through a fake transport without a network.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace fleetdesk {

// An IPv4 address and port, both in host byte order.
struct Endpoint {
    std::uint32_t address = 0;  // 0 = any
    std::uint16_t port = 0;     // 0 = any

    // Parses strict dotted-quad text ("127.0.0.1"); nullopt for anything else.
    static std::optional<Endpoint> Parse(std::string_view dotted, std::uint16_t port = 0);
    // "a.b.c.d" of the address alone.
    std::string AddressText() const;
    // "a.b.c.d:port".
    std::string ToString() const;

    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

enum class RecvStatus {
    Datagram,  // a datagram arrived (its length may be 0)
    TimedOut,  // the time-out passed without one
    Error,     // the socket failed; `error` holds errno
};

struct RecvResult {
    RecvStatus status = RecvStatus::TimedOut;
    std::size_t length = 0;  // bytes copied into the buffer (a longer datagram is cut)
    Endpoint from;
    int error = 0;
};

// What protocol code sends and receives through. Implementations are used by
// one thread at a time; the owner decides which.
class DatagramTransport {
  public:
    virtual ~DatagramTransport() = default;

    // Sends one datagram. Returns the byte count sent or -errno.
    virtual int SendTo(const Endpoint& to, std::span<const std::uint8_t> data) = 0;

    // Waits up to `timeout` (0 = just poll) for one datagram from anybody.
    virtual RecvResult ReceiveFrom(std::span<std::uint8_t> buffer,
                                   std::chrono::milliseconds timeout) = 0;
};

struct UdpOptions {
    bool reuse_address = true;  // SO_REUSEADDR
    bool broadcast = false;     // SO_BROADCAST
};

enum class UdpOpenFailure {
    None,
    Create,  // socket() failed
    Bind,    // bind() or an option failed
};

// A UDP socket. Move-only; the descriptor is closed at destruction.
class UdpSocket final : public DatagramTransport {
  public:
    UdpSocket() = default;
    ~UdpSocket() override;
    UdpSocket(UdpSocket&& other) noexcept;
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Creates the socket (close-on-exec). Returns 1 or -errno.
    int Create();
    // Sets the options and binds to `local` (address 0 = any, port 0 = any).
    // Returns 1 or -errno.
    int Bind(const Endpoint& local, const UdpOptions& options = {});
    // Create + Bind in one call; on failure reports the stage in `failure`
    // (when given) and leaves the socket closed.
    int Open(const Endpoint& local, const UdpOptions& options = {},
             UdpOpenFailure* failure = nullptr);
    void Close();

    bool IsOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // The bound address (after Bind with port 0 it holds the chosen port).
    std::optional<Endpoint> LocalEndpoint() const;

    int SendTo(const Endpoint& to, std::span<const std::uint8_t> data) override;
    RecvResult ReceiveFrom(std::span<std::uint8_t> buffer,
                           std::chrono::milliseconds timeout) override;

  private:
    int fd_ = -1;
};

}  // namespace fleetdesk
