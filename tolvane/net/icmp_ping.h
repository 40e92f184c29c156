// ICMP echo ("ping") over an ICMP datagram socket, else a raw socket. No wx.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/pacing.h"

namespace tolvane {

// Which ICMP sockets the ping service may open. Production tries the
// unprivileged datagram socket first and falls back to a raw socket (root or
// CAP_NET_RAW); a test can force one kind or none.
enum class IcmpSocketPolicy { DatagramThenRaw, DatagramOnly, RawOnly, None };

enum class IcmpSocketKind { None, Datagram, Raw };

// Why a ping failed (the thread's "last error" of the tool's design).
enum class PingError {
    None,
    Unavailable,     // no ICMP socket can be opened here
    BadHost,         // the host is neither dotted text nor a resolvable name
    Socket,          // the socket could not be opened or the request not sent
    TimedOut,        // no reply within the time-out
    UnexpectedData,  // a reply came back whose data was not the request's "E"s
};

struct PingReply {
    std::string address;  // the replying address
    int status = 0;       // 0 for an echo reply
    int round_trip_ms = 0;
};

struct PingOptions {
    int time_to_live = 30;
    int timeout_ms = 1100;  // nominal; scaled by the service's pacing
    int data_size = 32;
    int type_of_service = 0;
    bool dont_fragment = false;
};

// The ICMP message of a received datagram: a datagram socket delivers the
// message itself; a raw socket puts the IP header (its length in the low
// nibble of the first byte, in 32-bit words) in front. nullopt when the
// datagram is shorter than that header.
std::optional<std::span<const std::uint8_t>> IcmpMessageOf(std::span<const std::uint8_t> datagram,
                                                           bool raw);

// Checks an echo reply's ICMP message (header and data): type 0, the
// request's identifier (when `check_id`) and sequence, and `data_size` bytes
// of "E". Exposed for tests.
enum class EchoCheck { NotOurs, Match, BadData };
EchoCheck CheckEchoReply(const std::uint8_t* icmp, std::size_t length, std::uint16_t id,
                         bool check_id, std::uint16_t sequence, int data_size);

// One process-wide object: decides at construction which socket kind works
// (the "ping available" check) and then opens a socket of that kind for each
// request, so pings may run on several threads at once.
class CPing {
  public:
    explicit CPing(IcmpSocketPolicy policy = IcmpSocketPolicy::DatagramThenRaw,
                   const fleetdesk::Pacing& pacing = fleetdesk::Pacing::Production());

    bool available() const { return kind_ != IcmpSocketKind::None; }
    IcmpSocketKind kind() const { return kind_; }

    // Sends one echo request with `options.data_size` bytes of "E" and waits
    // for its reply; true only when exactly that data came back.
    bool PingUsingICMP(const std::string& host, PingReply& reply, const PingOptions& options,
                       PingError* error = nullptr) const;

    // Up to `attempts` echo requests (time-to-live 30, time-out 1,100 ms,
    // type of service 0, fragmentation allowed); true at the first answer.
    // `stop` (when given) ends the attempts early.
    bool Ping(const std::string& host, int attempts, int data_size,
              const std::atomic<bool>* stop = nullptr) const;

  private:
    int OpenSocket() const;

    IcmpSocketKind kind_ = IcmpSocketKind::None;
    fleetdesk::Pacing pacing_;
};

}  // namespace tolvane
