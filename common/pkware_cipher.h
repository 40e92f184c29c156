// Traditional PKWARE ZIP decryption, which firmware packages use for their
// members. Debian's minizip is built without it (it refuses every password),
// so both readers of firmware packages open encrypted members raw and
// decrypt them with this, then inflate them with zlib. Header-only; the user
// links zlib.
#pragma once

#include <zlib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace fleetdesk {

// The encryption header in front of every encrypted member's data.
inline constexpr std::size_t kPkwareHeaderSize = 12;

class PkwareCipher {
  public:
    explicit PkwareCipher(const std::string& password) {
        for (char c : password) {
            Update(static_cast<std::uint8_t>(c));
        }
    }

    std::uint8_t Decrypt(std::uint8_t c) {
        const std::uint32_t temp = (keys_[2] & 0xFFFF) | 2;
        const auto plain = static_cast<std::uint8_t>(c ^ (((temp * (temp ^ 1)) >> 8) & 0xFF));
        Update(plain);
        return plain;
    }

    // Decrypts `n` bytes in place; a member is decrypted in one stream, so
    // calls continue where the previous one ended.
    void Decrypt(std::uint8_t* bytes, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            bytes[i] = Decrypt(bytes[i]);
        }
    }

  private:
    static std::uint32_t Crc(std::uint32_t crc, std::uint8_t b) {
        static const z_crc_t* table = get_crc_table();
        return table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    }
    void Update(std::uint8_t c) {
        keys_[0] = Crc(keys_[0], c);
        keys_[1] = (keys_[1] + (keys_[0] & 0xFF)) * 134775813u + 1;
        keys_[2] = Crc(keys_[2], static_cast<std::uint8_t>(keys_[1] >> 24));
    }

    std::array<std::uint32_t, 3> keys_ = {305419896u, 591751049u, 878082192u};
};

}  // namespace fleetdesk
