/*
 * Converts request headers, TFTP_END payloads and replies between structs and fixed byte layouts,
 * one field at a time, so struct padding and host byte order never reach the wire. The decoders
 * check only the length; judging the values is left to the caller.
 */
#include "codeupdate/code_update_wire.h"

#include <algorithm>

namespace fleetdesk::codeupdate {

void RequestHeader::SetPassword(std::string_view text) {
    // Clearing first keeps bytes of an earlier, longer password out of the tail: "abc" leaves 13
    // zeros after it.
    password.fill(0);
    std::copy_n(text.begin(), std::min(text.size(), kPasswordSize), password.begin());
}

void RequestHeader::Encode(std::span<std::uint8_t, kHeaderSize> out) const {
    out[0] = command;
    out[1] = count;
    out[2] = flags;
    PutLe16(&out[3], page);
    // The password fills bytes 5 to 20, so the version starts at 21 and ends the 23 bytes.
    std::copy(password.begin(), password.end(), out.begin() + 5);
    PutLe16(&out[21], version);
}

std::optional<RequestHeader> RequestHeader::Decode(std::span<const std::uint8_t> in) {
    if (in.size() < kHeaderSize) {
        return std::nullopt;
    }
    RequestHeader h;
    h.command = in[0];
    h.count = in[1];
    h.flags = in[2];
    h.page = GetLe16(&in[3]);
    std::copy_n(in.begin() + 5, kPasswordSize, h.password.begin());
    h.version = GetLe16(&in[21]);
    return h;
}

void EndPayload::Encode(std::span<std::uint8_t, kEndPayloadSize> out) const {
    PutLe16(&out[0], start_page);
    PutLe16(&out[2], end_page);
    PutLe16(&out[4], checksum);
}

std::optional<EndPayload> EndPayload::Decode(std::span<const std::uint8_t> in) {
    if (in.size() < kEndPayloadSize) {
        return std::nullopt;
    }
    return EndPayload{GetLe16(&in[0]), GetLe16(&in[2]), GetLe16(&in[4])};
}

std::array<std::uint8_t, kReplySize> Reply::Encode() const {
    std::array<std::uint8_t, kReplySize> out{};
    out[0] = command;
    out[1] = detail;
    PutLe16(&out[3], page);
    return out;
}

std::optional<Reply> Reply::Decode(std::span<const std::uint8_t> in) {
    // The page in bytes 3 and 4 is the last field read, hence 5.
    if (in.size() < 5) {
        return std::nullopt;
    }
    return Reply{in[0], in[1], GetLe16(&in[3])};
}

}  // namespace fleetdesk::codeupdate
