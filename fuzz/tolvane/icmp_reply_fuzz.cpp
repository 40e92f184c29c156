// Any datagram as what an ICMP socket receives while a ping waits. The
// message is the datagram itself on a datagram socket; on a raw socket it
// starts after the IP header its first byte announces, and a datagram
// shorter than that header holds none. A message is the reply only when it
// is an echo reply with the request's sequence (and identifier, where the
// socket does not filter them) and exactly the request's "E"s; a reply with
// other data is told apart from a stranger's message. A reply made from a
// request, behind any IP header, always matches.
//
// Input: flags (raw socket, identifier checked), identifier, sequence, data
// size, then the datagram.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/common/fuzz_support.h"
#include "tolvane/net/icmp_ping.h"

using namespace tolvane;
using fleetdesk::fuzz::FuzzBytes;
using fleetdesk::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzBytes in(data, size);
    const std::uint8_t flags = in.Byte();
    const bool raw = (flags & 1) != 0;
    const bool check_id = (flags & 2) != 0;
    const std::uint16_t id = in.Be16();
    const std::uint16_t sequence = in.Be16();
    const int data_size = in.Byte();
    const std::string bytes = in.Rest();
    const std::span<const std::uint8_t> datagram(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());

    const auto message = IcmpMessageOf(datagram, raw);
    if (!raw) {
        Require(message && message->data() == datagram.data() &&
                message->size() == datagram.size());
    } else if (datagram.empty() || datagram.size() < (datagram[0] & 0x0Fu) * 4u) {
        Require(!message);
    } else {
        const std::size_t header = (datagram[0] & 0x0Fu) * 4u;
        Require(message && message->data() == datagram.data() + header &&
                message->size() == datagram.size() - header);
    }
    if (message) {
        const std::uint8_t* m = message->data();
        const std::size_t n = message->size();
        const EchoCheck check = CheckEchoReply(m, n, id, check_id, sequence, data_size);
        const bool ours = n >= 8 && m[0] == 0 && ((m[6] << 8) | m[7]) == sequence &&
                          (!check_id || ((m[4] << 8) | m[5]) == id);
        const bool es = n == 8 + static_cast<std::size_t>(data_size) &&
                        std::all_of(m + 8, m + n, [](std::uint8_t b) { return b == 'E'; });
        Require(check == (!ours ? EchoCheck::NotOurs : es ? EchoCheck::Match : EchoCheck::BadData));
    }

    // The reply a unit gives to the request, behind an IP header of the
    // datagram's announced length (5 to 15 words).
    const std::size_t words = 5 + (datagram.empty() ? 0 : datagram[0] % 11);
    std::vector<std::uint8_t> reply(words * 4, 0);
    reply[0] = static_cast<std::uint8_t>(0x40 | words);
    const std::uint8_t icmp[8] = {0,
                                  0,
                                  0,
                                  0,
                                  static_cast<std::uint8_t>(id >> 8),
                                  static_cast<std::uint8_t>(id),
                                  static_cast<std::uint8_t>(sequence >> 8),
                                  static_cast<std::uint8_t>(sequence)};
    reply.insert(reply.end(), icmp, icmp + 8);
    reply.insert(reply.end(), static_cast<std::size_t>(data_size), 'E');
    const auto made = IcmpMessageOf(reply, true);
    Require(made && made->size() == 8 + static_cast<std::size_t>(data_size));
    Require(CheckEchoReply(made->data(), made->size(), id, true, sequence, data_size) ==
            EchoCheck::Match);
    return 0;
}
