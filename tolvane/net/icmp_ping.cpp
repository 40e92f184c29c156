/*
 * Sends ICMP echo requests and waits for the replies that match them. The CPing constructor finds
 * out which kind of ICMP socket can be opened here and keeps only that kind; each PingUsingICMP
 * call then opens its own socket, builds a request, and reads messages until one matches or the
 * deadline passes. Ping repeats that call until the first success. Concurrent pings share no
 * socket; the mutable state they have in common is the atomic sequence counter, which gives each
 * request its own number.
 */
#include "icmp_ping.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

namespace tolvane {

namespace {

constexpr std::uint8_t kEchoRequest = 8;  // ICMP type field
constexpr std::uint8_t kEchoReply = 0;
constexpr std::size_t kIcmpHeader = 8;
// Used both to fill the request and to check the reply, so the two agree.
constexpr std::uint8_t kPayloadByte = 'E';

// Wraps from 65535 to 0. Raw-socket pings of one process all carry the same identifier, so this
// number is what tells their replies apart.
std::atomic<std::uint16_t> g_sequence{1};

// Adds the data as big-endian 16-bit words, folds the carries back in and inverts: 08 00 00 00 00
// 01 00 02 sums to 0x0803 and gives 0xF7FC. An odd last byte counts as the high half of a word.
// The largest request, 65,008 bytes, cannot overflow the 32-bit sum.
std::uint16_t Checksum(const std::uint8_t* data, std::size_t length) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < length; i += 2) {
        sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    }
    if (length % 2 != 0) {
        sum += static_cast<std::uint32_t>(data[length - 1] << 8);
    }
    while (sum >> 16 != 0) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum);
}

// Returns -1 for None, just as a failed socket call does, so callers test only for a negative
// value.
int OpenKind(IcmpSocketKind kind) {
    if (kind == IcmpSocketKind::Datagram) {
        return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    }
    if (kind == IcmpSocketKind::Raw) {
        return socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    }
    return -1;
}

// Dotted text is tried first and needs no lookup. A name lookup may block, and that time is not
// part of the ping's time-out, which starts at the send.
std::optional<in_addr> Resolve(const std::string& host) {
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) == 1) {
        return address;
    }
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return address;
}

}  // namespace

std::optional<std::span<const std::uint8_t>> IcmpMessageOf(std::span<const std::uint8_t> datagram,
                                                           bool raw) {
    if (!raw) {
        return datagram;
    }
    if (datagram.empty()) {
        return std::nullopt;
    }
    // A first byte of 0x45 gives 5 words, so 20 bytes are skipped. If nothing follows the header
    // the result is an empty span, which CheckEchoReply turns down as too short.
    const std::size_t header = static_cast<std::size_t>(datagram[0] & 0x0F) * 4;
    if (datagram.size() < header) {
        return std::nullopt;
    }
    return datagram.subspan(header);
}

// NotOurs makes the caller go on waiting, while BadData ends its ping, so the data is judged only
// after type, identifier and sequence have matched. The length test must come first, as the fields
// up to byte 7 are read without further checks.
EchoCheck CheckEchoReply(const std::uint8_t* icmp, std::size_t length, std::uint16_t id,
                         bool check_id, std::uint16_t sequence, int data_size) {
    if (length < kIcmpHeader || icmp[0] != kEchoReply) {
        return EchoCheck::NotOurs;
    }
    const std::uint16_t got_id = static_cast<std::uint16_t>(icmp[4] << 8 | icmp[5]);
    const std::uint16_t got_seq = static_cast<std::uint16_t>(icmp[6] << 8 | icmp[7]);
    if ((check_id && got_id != id) || got_seq != sequence) {
        return EchoCheck::NotOurs;
    }
    const std::size_t data = length - kIcmpHeader;
    if (data != static_cast<std::size_t>(std::max(data_size, 0))) {
        return EchoCheck::BadData;
    }
    // With a data size of 0 the range is empty and all_of is true, so a bare header is a match.
    const bool all_e = std::all_of(icmp + kIcmpHeader, icmp + length,
                                   [](std::uint8_t b) { return b == kPayloadByte; });
    return all_e ? EchoCheck::Match : EchoCheck::BadData;
}

CPing::CPing(IcmpSocketPolicy policy, const fleetdesk::Pacing& pacing) : pacing_(pacing) {
    std::vector<IcmpSocketKind> tries;
    switch (policy) {
        case IcmpSocketPolicy::DatagramThenRaw:
            tries = {IcmpSocketKind::Datagram, IcmpSocketKind::Raw};
            break;
        case IcmpSocketPolicy::DatagramOnly:
            tries = {IcmpSocketKind::Datagram};
            break;
        case IcmpSocketPolicy::RawOnly:
            tries = {IcmpSocketKind::Raw};
            break;
        case IcmpSocketPolicy::None:
            break;
    }
    // The first kind that opens wins. The probe socket is closed again at once, and if none opens,
    // kind_ stays None and available() is false.
    for (IcmpSocketKind kind : tries) {
        const int fd = OpenKind(kind);
        if (fd >= 0) {
            close(fd);
            kind_ = kind;
            break;
        }
    }
}

int CPing::OpenSocket() const {
    return OpenKind(kind_);
}

bool CPing::PingUsingICMP(const std::string& host, PingReply& reply, const PingOptions& options,
                          PingError* error) const {
    auto fail = [&](PingError why) {
        if (error != nullptr) {
            *error = why;
        }
        return false;
    };
    if (!available()) {
        return fail(PingError::Unavailable);
    }
    const auto target = Resolve(host);
    if (!target) {
        return fail(PingError::BadHost);
    }
    const int fd = OpenSocket();
    if (fd < 0) {
        return fail(PingError::Socket);
    }
    // Closes the socket on every return below, failures included.
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};

    const int ttl = options.time_to_live;
    const int tos = options.type_of_service;
    const int pmtu = options.dont_fragment ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
    setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu);

    // The clamped size also sets the data length expected in the reply. At 65,000 bytes, the
    // 8-byte ICMP header and a 20-byte IP header still fit in an IPv4 datagram's 65,535.
    const int size = std::clamp(options.data_size, 0, 65000);
    const bool raw = kind_ == IcmpSocketKind::Raw;
    // A datagram socket gets its identifier from the kernel, which also
    // delivers it only its own replies; a raw socket sees every ICMP message.
    const std::uint16_t id = static_cast<std::uint16_t>(getpid() ^ 0x5A5A);
    const std::uint16_t sequence = g_sequence.fetch_add(1);
    // The whole buffer starts as payload bytes; the first 8 are then overwritten with the header.
    std::vector<std::uint8_t> request(kIcmpHeader + static_cast<std::size_t>(size), kPayloadByte);
    request[0] = kEchoRequest;
    request[1] = 0;
    request[2] = request[3] = 0;
    request[4] = static_cast<std::uint8_t>(id >> 8);
    request[5] = static_cast<std::uint8_t>(id & 0xFF);
    request[6] = static_cast<std::uint8_t>(sequence >> 8);
    request[7] = static_cast<std::uint8_t>(sequence & 0xFF);
    // The checksum field must still be zero while the sum is taken, so it is filled in only
    // afterwards.
    const std::uint16_t sum = Checksum(request.data(), request.size());
    request[2] = static_cast<std::uint8_t>(sum >> 8);
    request[3] = static_cast<std::uint8_t>(sum & 0xFF);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = *target;
    const auto sent_at = std::chrono::steady_clock::now();
    if (sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) < 0) {
        return fail(PingError::Socket);
    }
    // Fixed once, from the send time, so unrelated messages arriving in the loop cannot extend the
    // wait.
    const auto deadline =
        sent_at + pacing_.Scaled(std::chrono::milliseconds(std::max(options.timeout_ms, 0)));
    // Has 152 bytes more than the request, so that a reply with too much data is seen as longer
    // and not cut to the expected length, even behind an IP header.
    std::vector<std::uint8_t> buffer(request.size() + 60 + 28 + 64);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return fail(PingError::TimedOut);
        }
        // The cast rounds down: with 0.4 ms left it gives 0, and poll would return at once and
        // spin. The added 1 makes it wait.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            return fail(PingError::Socket);
        }
        // An interrupted poll also comes here and starts over with the remaining time worked out
        // anew.
        if (ready <= 0) {
            continue;
        }
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        // Does not block even if the message poll announced is gone by now; the loop then returns
        // to its deadline check.
        const ssize_t n = recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n <= 0) {
            continue;
        }
        const auto message =
            IcmpMessageOf(std::span(buffer.data(), static_cast<std::size_t>(n)), raw);
        if (!message) {
            continue;
        }
        if (from.sin_addr.s_addr != target->s_addr) {
            continue;
        }
        const EchoCheck check =
            CheckEchoReply(message->data(), message->size(), id, raw, sequence, size);
        if (check == EchoCheck::NotOurs) {
            continue;
        }
        if (check == EchoCheck::BadData) {
            return fail(PingError::UnexpectedData);
        }
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        // `reply` is written only on success; after a failure the caller's object is unchanged.
        reply.address = text;
        reply.status = 0;
        reply.round_trip_ms =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - sent_at)
                                 .count());
        if (error != nullptr) {
            *error = PingError::None;
        }
        return true;
    }
}

// `stop` is looked at only before each attempt, so a stop during one takes effect after its answer
// or time-out. Attempts follow each other without a pause, any failure uses one up, and its reason
// is dropped. With `attempts` at 0 or below nothing is sent and the result is false.
bool CPing::Ping(const std::string& host, int attempts, int data_size,
                 const std::atomic<bool>* stop) const {
    PingOptions options;
    options.data_size = data_size;
    for (int i = 0; i < attempts; ++i) {
        if (stop != nullptr && stop->load()) {
            return false;
        }
        PingReply reply;
        if (PingUsingICMP(host, reply, options)) {
            return true;
        }
    }
    return false;
}

}  // namespace tolvane
