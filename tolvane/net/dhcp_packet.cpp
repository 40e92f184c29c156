/*
 * Reads boot requests and writes the reply over the same buffer. ReadDhcpRequest takes the fixed
 * fields first and then, if the magic cookie is there, looks up single options through
 * FindDhcpOption. BuildDhcpReply overwrites only the fields that differ in a reply, so the buffer
 * must still hold the request when it is called. The remaining functions turn values into file
 * names and text.
 */
#include "dhcp_packet.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "build_constants.h"

namespace tolvane {

namespace {

constexpr std::uint8_t kMagicCookie[4] = {99, 130, 83, 99};

// Writes network byte order whatever the host's order: 0xC0A80064 becomes 192, 168, 0, 100.
void PutAddress(std::span<std::uint8_t> buffer, std::size_t at, std::uint32_t address) {
    buffer[at + 0] = static_cast<std::uint8_t>(address >> 24);
    buffer[at + 1] = static_cast<std::uint8_t>(address >> 16);
    buffer[at + 2] = static_cast<std::uint8_t>(address >> 8);
    buffer[at + 3] = static_cast<std::uint8_t>(address);
}

std::string TextField(std::span<const std::uint8_t> field) {
    const auto* text = reinterpret_cast<const char*>(field.data());
    // The last byte of the field always ends the text.
    return std::string(text, strnlen(text, field.size() - 1));
}

}  // namespace

std::optional<std::span<const std::uint8_t>> FindDhcpOption(
    std::span<const std::uint8_t> options_area, std::uint8_t code) {
    std::size_t at = 0;
    while (at < options_area.size()) {
        const std::uint8_t c = options_area[at];
        if (c == 0) {
            ++at;
            continue;
        }
        // A code in the last byte has no length byte after it, so the list ends there too.
        if (c == 255 || at + 1 >= options_area.size()) {
            return std::nullopt;
        }
        const std::size_t length = options_area[at + 1];
        const std::size_t data = at + 2;
        if (data + length > options_area.size()) {
            return std::nullopt;  // runs past the packet
        }
        if (c == code) {
            return options_area.subspan(data, length);
        }
        // Steps over code, length and data: an option at 0 with length 1 puts the next one at 3.
        at = data + length;
    }
    return std::nullopt;
}

DhcpRequest ReadDhcpRequest(std::span<const std::uint8_t> datagram) {
    DhcpRequest request;
    if (datagram.size() < kDhcpMinimumSize) {
        return request;
    }
    request.op = datagram[kDhcpOp];
    request.sname = TextField(datagram.subspan(kDhcpSname, 64));
    // The hardware address field has 16 bytes, while the length byte can claim up to 255.
    const std::size_t hlen = std::min<std::size_t>(datagram[kDhcpHlen], 16);
    for (std::size_t i = 0; i < hlen; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, "%02X", datagram[kDhcpChaddr + i]);
        if (i != 0) {
            request.mac_text += '-';
        }
        request.mac_text += byte;
    }
    request.yiaddr = (std::uint32_t{datagram[kDhcpYiaddr]} << 24) |
                     (std::uint32_t{datagram[kDhcpYiaddr + 1]} << 16) |
                     (std::uint32_t{datagram[kDhcpYiaddr + 2]} << 8) | datagram[kDhcpYiaddr + 3];
    if (datagram.size() < kDhcpOptions ||
        std::memcmp(datagram.data() + kDhcpCookie, kMagicCookie, 4) != 0) {
        return request;  // plain BOOTP
    }
    const auto options = datagram.subspan(kDhcpOptions);
    // An empty option 53 has no first byte to read, so the type stays at plain BOOTP.
    if (const auto type = FindDhcpOption(options, 53); type && !type->empty()) {
        request.message_type = (*type)[0];
    }
    // An option that is present but empty gives an empty name, not a missing one. The text ends at
    // the first NUL or at the option's length, as the option need not be terminated.
    if (const auto host = FindDhcpOption(options, 12)) {
        const auto* text = reinterpret_cast<const char*>(host->data());
        request.host_name = std::string(text, strnlen(text, host->size()));
    }
    return request;
}

// Searching backwards from position 0 can match only at the start, which makes this a prefix test.
std::string BootFileForHost(const std::string& host_name) {
    return host_name.rfind("qornpxa", 0) == 0 ? "kernel-pxa.img" : "kernel.img";
}

const char* DhcpMessageName(int type) {
    static const char* const kNames[] = {"BootP",     "DHCP Discover", "DHCP Offer",
                                         "DHCP Rqst", "DHCP decline",  "DHCP Ack",
                                         "DHCP Nak",  "DHCP release",  "DHCP inform"};
    return type >= 0 && type <= 8 ? kNames[type] : "Invalid Pkt";
}

void BuildDhcpReply(std::span<std::uint8_t> buffer, int reply_type, std::uint32_t local_address,
                    const std::string& boot_file) {
    buffer[kDhcpOp] = 2;
    PutAddress(buffer, kDhcpYiaddr, kRecoveryAddressValue);
    PutAddress(buffer, kDhcpSiaddr, local_address);
    // Clearing all 128 bytes and copying at most 127 leaves a terminating NUL and no rest of the
    // request's file name.
    std::fill(buffer.begin() + kDhcpFile, buffer.begin() + kDhcpFile + 128, 0);
    std::memcpy(buffer.data() + kDhcpFile, boot_file.data(),
                std::min<std::size_t>(boot_file.size(), 127));
    // The options take 3 + 6 + 6 + 6 + 6 + 3 = 30 bytes, so the reply ends at 240 + 30 = 270.
    // Adding or removing one changes that size, and kDhcpReplySize must follow.
    std::size_t at = kDhcpOptions;
    auto put = [&](std::initializer_list<std::uint8_t> bytes) {
        for (auto b : bytes) {
            buffer[at++] = b;
        }
    };
    put({53, 1, static_cast<std::uint8_t>(reply_type)});
    put({54, 4});
    PutAddress(buffer, at, local_address);
    at += 4;
    put({51, 4, 0, 0, 0x02, 0x58});  // 600 seconds
    put({1, 4, 0, 0, 0, 0});
    put({3, 4});
    PutAddress(buffer, at, kRecoveryAddressValue);
    at += 4;
    put({255, 0, 0});
}

std::string VendorOuiText() {
    const auto& oui = fleetdesk::build::kVendorOui;
    // Eight characters and the terminating NUL.
    char text[9];
    std::snprintf(text, sizeof text, "%02X-%02X-%02X", oui[0], oui[1], oui[2]);
    return text;
}

}  // namespace tolvane
