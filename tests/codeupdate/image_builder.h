// Builds microcode files for the Code Update tests: encoded images with a
// correct (or deliberately wrong) header checksum, and plain data patterns.
#pragma once

#include <cstdint>
#include <vector>

#include "codeupdate/code_update_wire.h"
#include "codeupdate/microcode_image.h"

namespace fleetdesk::test {

// `count` bytes of a pattern that differs from page to page and byte to byte.
inline std::vector<std::uint8_t> Pattern(std::size_t count, std::uint8_t seed = 1) {
    std::vector<std::uint8_t> out(count);
    std::uint32_t x = seed * 2654435761u + 12345u;
    for (auto& b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return out;
}

struct EncodedParams {
    std::uint8_t type = 2;
    std::uint8_t model = 1;
    std::uint32_t min_hex_address = 0;
    std::uint32_t max_hex_address = 0xDEADBEEF;  // never used by the loaders
    std::vector<std::uint8_t> data;
    bool corrupt_crc = false;
};

// An encoded file: 12-byte header + data, the checksum computed the way the
// loader does (over the data without the idata tail for type 2).
inline std::vector<std::uint8_t> Encoded(const EncodedParams& setup) {
    std::vector<std::uint8_t> file(12);
    file[0] = codeupdate::kMagicNumber;
    file[1] = static_cast<std::uint8_t>((setup.model << 4) | (setup.type & 0x0F));
    codeupdate::PutLe32(&file[2], setup.min_hex_address);
    codeupdate::PutLe32(&file[6], setup.max_hex_address);
    std::size_t crc_len = setup.data.size();
    if (setup.type == 2 && crc_len >= codeupdate::kIdataSize) {
        crc_len -= codeupdate::kIdataSize;
    }
    std::uint16_t crc = CodeUpdateCrc16(std::span(setup.data).first(crc_len));
    if (setup.corrupt_crc) {
        crc ^= 0x0101;
    }
    codeupdate::PutLe16(&file[10], crc);
    file.insert(file.end(), setup.data.begin(), setup.data.end());
    return file;
}

// An encoded type-2 microcode whose image length (after the idata split) is
// `length` bytes.
inline std::vector<std::uint8_t> Microcode(std::size_t length, std::uint8_t model = 1,
                                           std::uint8_t seed = 7) {
    EncodedParams setup;
    setup.model = model;
    setup.data = Pattern(length + codeupdate::kIdataSize, seed);
    return Encoded(setup);
}

}  // namespace fleetdesk::test
