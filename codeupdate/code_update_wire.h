// Wire format of the Code Update protocol (UDP port 69 of a VardaBox unit),
// shared by the sender (CCodeUpdate) and the device peer of the simulator.
// It only shares the port with TFTP; it is not RFC 1350 TFTP.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace fleetdesk::codeupdate {

inline constexpr std::uint16_t kDevicePort = 69;

// Request commands (header byte 0).
inline constexpr std::uint8_t TFTP_DATA = 5;
inline constexpr std::uint8_t TFTP_END = 6;
inline constexpr std::uint8_t TFTP_MODEL = 7;
// Reply commands.
inline constexpr std::uint8_t TFTP_ACK = 1;
inline constexpr std::uint8_t TFTP_NACK = 2;

// Refusal reasons carried in the detail byte of a TFTP_NACK; every other
// value is a plain refusal.
inline constexpr std::uint8_t kNackUnknownModel = 1;
inline constexpr std::uint8_t kNackPassword = 4;
inline constexpr std::uint8_t kNackChecksum = 6;
inline constexpr std::uint8_t kNackVersion = 8;

// End codes (byte 1 of a TFTP_END).
inline constexpr std::uint8_t kEndImage = 11;
inline constexpr std::uint8_t kEndWebPages = 13;
inline constexpr std::uint8_t kEndClose = 9;

// Flags (byte 2).
inline constexpr std::uint8_t kFlagsFirstEncoded = 0x81;  // first packet, 8 extra bytes
inline constexpr std::uint8_t kFlagsEncoded = 0x01;

inline constexpr std::uint16_t kVersionCurrent = 0x0011;
inline constexpr std::uint16_t kVersionFallback = 0x0010;

inline constexpr std::size_t kHeaderSize = 23;
inline constexpr std::size_t kReplySize = 23;
inline constexpr std::size_t kPasswordSize = 16;
inline constexpr std::size_t kPageSize = 256;
inline constexpr std::size_t kEncodedExtra = 8;  // extra bytes of the first encoded packet
inline constexpr std::size_t kEndPayloadSize = 6;
inline constexpr std::size_t kReceiveBufferSize = 2048;

// Pages of the fixed images.
inline constexpr std::uint16_t kLogoFirstPage = 1385;
inline constexpr std::uint16_t kLogoEndPage = 1401;
inline constexpr std::uint16_t kWebPagesEndPage = 845;
inline constexpr std::uint16_t kIdataFirstPage = 1690;
inline constexpr std::uint16_t kIdataEndPage = 1802;
inline constexpr std::uint16_t kClearingPage = 1829;

// The 23-byte request header. Multi-byte fields are little-endian on the wire.
struct RequestHeader {
    std::uint8_t command = 0;
    std::uint8_t count = 0;  // pages in a TFTP_DATA; end code in a TFTP_END
    std::uint8_t flags = 0;
    std::uint16_t page = 0;
    std::array<std::uint8_t, kPasswordSize> password{};  // zero-padded, no terminator when full
    std::uint16_t version = kVersionCurrent;

    // Fills the password field from text: its first 16 bytes, zero padded.
    void SetPassword(std::string_view text);
    void Encode(std::span<std::uint8_t, kHeaderSize> out) const;
    // Nullopt when fewer than 23 bytes are given.
    static std::optional<RequestHeader> Decode(std::span<const std::uint8_t> in);
};

// Payload of a TFTP_END: start page, end page (exclusive), checksum.
struct EndPayload {
    std::uint16_t start_page = 0;
    std::uint16_t end_page = 0;
    std::uint16_t checksum = 0;

    void Encode(std::span<std::uint8_t, kEndPayloadSize> out) const;
    static std::optional<EndPayload> Decode(std::span<const std::uint8_t> in);
};

// The three fields of a 23-byte reply that the sender reads.
struct Reply {
    std::uint8_t command = 0;
    std::uint8_t detail = 0;  // model number or refusal reason
    std::uint16_t page = 0;

    // Exactly 23 bytes, unused bytes zero.
    std::array<std::uint8_t, kReplySize> Encode() const;
    // Reads the fields of any buffer of at least 5 bytes (the length check is
    // the caller's: any length other than 23 is a wrong-length reply).
    static std::optional<Reply> Decode(std::span<const std::uint8_t> in);
};

inline void PutLe16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v & 0xFF);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline std::uint16_t GetLe16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t GetLe32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void PutLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

}  // namespace fleetdesk::codeupdate
