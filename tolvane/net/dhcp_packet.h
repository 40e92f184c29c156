// The BOOTP/DHCP packets of recovery mode: what the tool reads from a boot
// request and the 270-byte reply it builds in the request's own buffer. Pure
// functions over bytes, so any datagram can be fed to them. No wx.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tolvane {

inline constexpr std::size_t kDhcpBufferSize = 1458;
inline constexpr std::size_t kDhcpMinimumSize = 236;  // 235 bytes or less are too short
inline constexpr std::size_t kDhcpReplySize = 270;
inline constexpr std::uint16_t kDhcpServerPort = 67;

// Field offsets (RFC 951 / RFC 2131).
inline constexpr std::size_t kDhcpOp = 0;
inline constexpr std::size_t kDhcpHlen = 2;
inline constexpr std::size_t kDhcpYiaddr = 16;
inline constexpr std::size_t kDhcpSiaddr = 20;
inline constexpr std::size_t kDhcpChaddr = 28;
inline constexpr std::size_t kDhcpSname = 44;  // 64 bytes
inline constexpr std::size_t kDhcpFile = 108;  // 128 bytes
inline constexpr std::size_t kDhcpCookie = 236;
inline constexpr std::size_t kDhcpOptions = 240;

// The address a unit in recovery is given (and answers at once it booted).
inline constexpr const char* kRecoveryAddress = "192.168.0.100";
inline constexpr std::uint32_t kRecoveryAddressValue = 0xC0A80064;

// Option 53 values; 0 stands for plain BOOTP (no option 53 or no cookie).
enum DhcpMessageType : int {
    kBootp = 0,
    kDiscover = 1,
    kOffer = 2,
    kRequest = 3,
    kAck = 5,
};

// The data of the first option `code` in `options_area` (the bytes from
// offset 240 to the end of the datagram): code 0 is one pad byte, 255 ends
// the list, every other code has a length byte and that many data bytes. An
// option whose data would run past the area is not taken.
std::optional<std::span<const std::uint8_t>> FindDhcpOption(
    std::span<const std::uint8_t> options_area, std::uint8_t code);

// What the server needs from a request (a datagram of at least 236 bytes).
struct DhcpRequest {
    int op = 0;
    std::string sname;     // up to its 64th byte
    std::string mac_text;  // hlen bytes (at most 16) as "%02X" joined by "-"
    int message_type = kBootp;
    std::optional<std::string> host_name;  // option 12
    std::uint32_t yiaddr = 0;
};

// Reads a request; the caller has checked that it holds at least 236 bytes.
// Nothing outside `datagram` is read: pass the bytes received, not the whole
// receive buffer.
DhcpRequest ReadDhcpRequest(std::span<const std::uint8_t> datagram);

// The boot file for a unit's host name (option 12): "kernel-pxa.img" when it
// starts with "qornpxa", otherwise "kernel.img".
std::string BootFileForHost(const std::string& host_name);

// The name of a message type as the diagnostics print it.
const char* DhcpMessageName(int type);

// Turns the request in `buffer` (at least 270 bytes) into the reply of
// `reply_type` (offer or ack): op 2, yiaddr the recovery address, siaddr
// `local_address`, file `boot_file`, the options from offset 240; every
// other field stays as received.
void BuildDhcpReply(std::span<std::uint8_t> buffer, int reply_type, std::uint32_t local_address,
                    const std::string& boot_file);

// The vendor's prefix as "XX-XX-XX".
std::string VendorOuiText();

}  // namespace tolvane
