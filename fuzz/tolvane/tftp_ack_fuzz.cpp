// Any datagram as the answer of a TFTP client during a transfer: it is an
// acknowledgement exactly when it carries opcode 4 and a block number (two
// bytes each, big-endian; anything after them does not matter), the same
// datagram the request reader sees as opcode 4; and no data or error packet
// the server sends itself is ever taken for one.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/tolvane/fuzz_check.h"
#include "tolvane/net/tftp_packet.h"

using namespace tolvane;
using tolvane::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kTftpDatagram) {
        return 0;  // the server receives at most this much
    }
    const std::span<const std::uint8_t> datagram(data, size);
    const auto ack = ReadTftpAck(datagram);
    Require(ack.has_value() == (size >= 4 && data[0] == 0 && data[1] == kTftpAck));
    Require(!ack || ReadTftpRequest(datagram).opcode == kTftpAck);
    if (ack) {
        Require(*ack == ((data[2] << 8) | data[3]));
    }

    // The server's own packets for a block number and data from the input.
    const std::uint16_t block =
        size >= 2 ? static_cast<std::uint16_t>((data[0] << 8) | data[1]) : 0;
    const auto payload = datagram.subspan(std::min<std::size_t>(size, 2));
    Require(
        !ReadTftpAck(TftpDataPacket(block, payload.first(std::min(payload.size(), kTftpBlock)))));
    Require(!ReadTftpAck(TftpErrorPacket(block, "File not found")));
    // An acknowledgement made for that block reads back as it.
    const std::vector<std::uint8_t> made = {0, kTftpAck, static_cast<std::uint8_t>(block >> 8),
                                            static_cast<std::uint8_t>(block)};
    Require(ReadTftpAck(made) == block);
    return 0;
}
