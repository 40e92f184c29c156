// Any datagram as a unit's announcement: only an 82-byte datagram that does
// not begin with four 0xFF bytes is taken; the MAC, the address and the name
// are the bytes at their offsets, the name ends at its first zero and never
// exceeds its 64 bytes; the reply changes nothing but the address.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "fuzz/tolvane/fuzz_check.h"
#include "tolvane/net/announcement_listener.h"

using namespace tolvane;
using tolvane::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> datagram(data, size);
    const auto parsed = ParseAnnouncement(datagram);
    const bool all_ones =
        size >= 4 && std::all_of(data, data + 4, [](auto b) { return b == 0xFF; });
    Require(parsed.has_value() == (size == kAnnouncementSize && !all_ones));
    if (!parsed) {
        return 0;
    }
    Require(std::equal(parsed->mac.begin(), parsed->mac.end(), data + kAnnouncementMac));
    Require(std::equal(parsed->ip.begin(), parsed->ip.end(), data + kAnnouncementIp));
    const std::string& name = parsed->name;
    Require(name.size() <= kAnnouncementSize - kAnnouncementName);
    Require(name.find('\0') == std::string::npos);
    Require(std::memcmp(name.data(), data + kAnnouncementName, name.size()) == 0);
    Require(kAnnouncementName + name.size() == kAnnouncementSize ||
            data[kAnnouncementName + name.size()] == 0);

    Require(MacTextOf(parsed->mac).size() == 17);
    const std::string ip = IpTextOf(parsed->ip);
    Require(ip.size() >= 7 && ip.size() <= 15);

    const std::uint32_t local = 0xC0A84A01;  // 192.168.74.1
    const auto reply =
        AnnouncementReply(std::span<const std::uint8_t, kAnnouncementSize>(data, size), local);
    for (std::size_t i = 0; i < kAnnouncementSize; ++i) {
        if (i < kAnnouncementIp || i >= kAnnouncementIp + 4) {
            Require(reply[i] == data[i]);
        }
    }
    Require(reply[kAnnouncementIp] == 192 && reply[kAnnouncementIp + 1] == 168 &&
            reply[kAnnouncementIp + 2] == 74 && reply[kAnnouncementIp + 3] == 1);
    return 0;
}
