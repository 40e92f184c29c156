// Any datagram as a boot request of recovery mode, then the reply built in
// its buffer. A datagram under 236 bytes yields nothing; otherwise every
// field read comes from its own offset within the datagram (sname and the
// host name end at their first zero and within their field), and the reply
// keeps the unit's hardware address and sname while it names the recovery
// address, the boot file and the reply type.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>

#include "fuzz/tolvane/fuzz_check.h"
#include "tolvane/net/dhcp_packet.h"

using namespace tolvane;
using tolvane::fuzz::Require;

namespace {

constexpr std::uint8_t kCookie[4] = {99, 130, 83, 99};

std::uint32_t Address(const std::uint8_t* at) {
    return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) |
           (std::uint32_t{at[2]} << 8) | at[3];
}

std::string MacText(const std::uint8_t* chaddr, std::size_t length) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, "%s%02X", i == 0 ? "" : "-", chaddr[i]);
        text += byte;
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kDhcpBufferSize) {
        return 0;  // the receive buffer never holds more
    }
    const std::span<const std::uint8_t> datagram(data, size);
    const DhcpRequest request = ReadDhcpRequest(datagram);
    Require(DhcpMessageName(request.message_type) != nullptr);
    if (size < kDhcpMinimumSize) {
        Require(request.op == 0 && request.sname.empty() && request.mac_text.empty() &&
                request.message_type == kBootp && !request.host_name && request.yiaddr == 0);
        return 0;
    }
    Require(request.op == data[kDhcpOp]);
    Require(request.yiaddr == Address(data + kDhcpYiaddr));
    Require(request.sname.size() < 64 && request.sname.find('\0') == std::string::npos);
    Require(std::memcmp(request.sname.data(), data + kDhcpSname, request.sname.size()) == 0);
    Require(request.sname.size() == 63 || data[kDhcpSname + request.sname.size()] == 0);
    const std::size_t hlen = std::min<std::size_t>(data[kDhcpHlen], 16);
    Require(request.mac_text == MacText(data + kDhcpChaddr, hlen));

    const bool has_cookie =
        size >= kDhcpOptions && std::memcmp(data + kDhcpCookie, kCookie, sizeof kCookie) == 0;
    if (!has_cookie) {
        Require(request.message_type == kBootp && !request.host_name);
    } else {
        const auto options = datagram.subspan(kDhcpOptions);
        const auto type = FindDhcpOption(options, 53);
        Require(request.message_type == (type && !type->empty() ? (*type)[0] : kBootp));
        const auto host = FindDhcpOption(options, 12);
        Require(request.host_name.has_value() == host.has_value());
        if (host) {
            const std::string& name = *request.host_name;
            Require(name.size() <= host->size() && name.find('\0') == std::string::npos);
            Require(std::memcmp(name.data(), host->data(), name.size()) == 0);
            Require(name.size() == host->size() || (*host)[name.size()] == 0);
        }
    }
    const std::string boot_file = BootFileForHost(request.host_name.value_or(""));
    Require(boot_file == "kernel.img" || boot_file == "kernel-pxa.img");

    // The reply, built in a copy of the receive buffer.
    std::array<std::uint8_t, kDhcpBufferSize> buffer{};
    std::memcpy(buffer.data(), data, size);
    const int reply_type = (data[1] & 1) != 0 ? kAck : kOffer;
    const std::uint32_t local = 0xC0A80001;  // 192.168.0.1
    BuildDhcpReply(buffer, reply_type, local, boot_file);
    const std::span<const std::uint8_t> reply(buffer.data(), kDhcpReplySize);
    const DhcpRequest sent = ReadDhcpRequest(reply);
    Require(sent.op == 2 && sent.yiaddr == kRecoveryAddressValue);
    Require(Address(buffer.data() + kDhcpSiaddr) == local);
    Require(sent.mac_text == request.mac_text && sent.sname == request.sname);
    Require(std::memcmp(buffer.data() + kDhcpFile, boot_file.c_str(), boot_file.size() + 1) == 0);
    if (has_cookie) {
        Require(sent.message_type == reply_type && !sent.host_name);
        const auto server = FindDhcpOption(reply.subspan(kDhcpOptions), 54);
        Require(server && server->size() == 4 && Address(server->data()) == local);
    }
    return 0;
}
