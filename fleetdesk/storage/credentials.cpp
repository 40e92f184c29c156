/*
 * Hashes a master password for storage, and encrypts and decrypts secrets under it as hex text.
 * EncryptSecret and DecryptSecret both take their key from DeriveKey and their IV from
 * CredentialIv, so a change to either helper makes secrets already stored unreadable. Crypto++
 * exceptions are caught and become return codes. The caller's output is written only after the
 * steps before it succeeded, so a failed call leaves it as it was.
 */
#include "fleetdesk/storage/credentials.h"

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/modes.h>
#include <cryptopp/sha.h>
// Must stand before the md5.h include: it makes the name CryptoPP::Weak, which DeriveKey uses,
// available.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "build_constants.h"

namespace fleetdesk {
namespace {

using Key = std::array<CryptoPP::byte, 16>;

Key DeriveKey(std::string_view master) {
    Key key{};
    CryptoPP::Weak::MD5 md5;
    md5.CalculateDigest(key.data(), reinterpret_cast<const CryptoPP::byte*>(master.data()),
                        master.size());
    return key;
}

std::array<CryptoPP::byte, 16> CredentialIv() {
    std::array<CryptoPP::byte, 16> iv{};
    for (std::size_t w = 0; w < 4; ++w) {
        const std::uint32_t word = build::kCredentialIvWords[w];
        for (std::size_t b = 0; b < 4; ++b) {
            // Takes the most significant byte first, whatever the machine's byte order: a word
            // 0x01020304 gives the bytes 01 02 03 04.
            iv[w * 4 + b] = static_cast<CryptoPP::byte>(word >> (24 - 8 * b));
        }
    }
    return iv;
}

bool IsHexText(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

}  // namespace

int HashMasterPassword(std::string_view password, char out[41]) {
    try {
        std::string hex;
        CryptoPP::SHA1 sha;
        // The argument true pumps the whole input inside the constructor, so hex is complete once
        // this statement ends. Each filter owns and deletes the one attached to it; sha is only
        // referenced and has to outlive src.
        CryptoPP::StringSource src(
            reinterpret_cast<const CryptoPP::byte*>(password.data()), password.size(), true,
            new CryptoPP::HashFilter(sha, new CryptoPP::HexEncoder(new CryptoPP::StringSink(hex),
                                                                   /*uppercase=*/true)));
        if (hex.size() != 40) {
            return -1;
        }
        std::memcpy(out, hex.data(), 40);
        out[40] = '\0';
        return 1;
    } catch (const CryptoPP::Exception&) {
        return -1;
    }
}

std::string MasterDigest(std::string_view password) {
    char buf[41];
    return HashMasterPassword(password, buf) == 1 ? std::string(buf, 40) : std::string();
}

int EncryptSecret(std::string_view plain, std::string_view master, std::string& out) {
    try {
        const Key key = DeriveKey(master);
        const auto iv = CredentialIv();
        CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption enc;
        enc.SetKeyWithIV(key.data(), key.size(), iv.data(), iv.size());
        std::string hex;
        // Padding adds 1 to 16 bytes even to whole blocks: 5 bytes of text give 32 characters, 16
        // bytes give 64, and an empty text gives 32. That is why DecryptSecret can refuse an empty
        // input.
        CryptoPP::StringSource src(
            reinterpret_cast<const CryptoPP::byte*>(plain.data()), plain.size(), true,
            new CryptoPP::StreamTransformationFilter(
                enc, new CryptoPP::HexEncoder(new CryptoPP::StringSink(hex), true),
                CryptoPP::StreamTransformationFilter::PKCS_PADDING));
        out = std::move(hex);
        return 1;
    } catch (const CryptoPP::Exception&) {
        return kCryptoNoKey;
    }
}

int DecryptSecret(std::string_view hex, std::string_view master, std::string& out) {
    // Opening a workspace decrypts every host's password: the blocks are
    // decoded and decrypted in place, without a filter chain per password.
    // The hex decoder of such a chain would skip characters it does not
    // know; they are refused up front, as is anything but whole blocks.
    if (hex.empty() || hex.size() % 32 != 0 || !IsHexText(hex)) {
        return kCryptoDecryptFailed;
    }
    Key key;
    try {
        key = DeriveKey(master);
    } catch (const CryptoPP::Exception&) {
        return kCryptoNoKey;
    }
    // Correct only for characters IsHexText has accepted. Setting bit 0x20 folds upper case to
    // lower, so 'B' and 'b' both give 11.
    const auto nibble = [](char c) {
        return static_cast<CryptoPP::byte>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    };
    std::string plain(hex.size() / 2, '\0');
    auto* bytes = reinterpret_cast<CryptoPP::byte*>(plain.data());
    for (std::size_t i = 0; i < plain.size(); ++i) {
        bytes[i] = static_cast<CryptoPP::byte>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
    }
    try {
        const auto iv = CredentialIv();
        CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption dec;
        dec.SetKeyWithIV(key.data(), key.size(), iv.data(), iv.size());
        dec.ProcessData(bytes, bytes, plain.size());
    } catch (const CryptoPP::Exception&) {
        return kCryptoDecryptFailed;
    }
    // PKCS#7: the last byte says how many bytes of padding (1 to 16) end
    // the text, each of that value.
    const std::size_t pad = bytes[plain.size() - 1];
    // The range is tested first: plain holds at least 16 bytes here, so a pad of at most 16 keeps
    // plain.end() - pad inside the buffer. For "abc" the block ends in thirteen bytes of value 13,
    // and cutting them leaves 3.
    if (pad == 0 || pad > 16 ||
        !std::all_of(plain.end() - static_cast<std::ptrdiff_t>(pad), plain.end(),
                     [pad](char c) { return static_cast<unsigned char>(c) == pad; })) {
        return kCryptoDecryptFailed;
    }
    plain.resize(plain.size() - pad);
    out = std::move(plain);
    return 1;
}

}  // namespace fleetdesk
