/*
 * Checks the digest of a master password and the encryption of secrets under one. The digest is
 * compared with known SHA-1 values, while secrets go through EncryptSecret to hex text and back
 * through DecryptSecret. These calls return 1 on success and hand their result over in an output
 * argument.
 */
#include "fleetdesk/storage/credentials.h"

#include <gtest/gtest.h>

#include <cctype>

namespace fleetdesk {
namespace {

// True for an empty string as well, so the callers check the length separately. The cast matters
// because isdigit is undefined for negative char values.
bool IsUpperHex(const std::string& s) {
    for (char c : s) {
        if (!std::isdigit(static_cast<unsigned char>(c)) && !(c >= 'A' && c <= 'F')) {
            return false;
        }
    }
    return true;
}

TEST(MasterDigest, IsUpperCaseSha1OfTheUtf8Bytes) {
    // 20 digest bytes make 40 hex digits, plus the closing NUL.
    char out[41];
    ASSERT_EQ(HashMasterPassword("abc", out), 1);
    EXPECT_STREQ(out, "A9993E364706816ABA3E25717850C26C9CD0D89D");
    EXPECT_EQ(MasterDigest(""), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
    // "é" as UTF-8 (C3 A9), not as a single Latin-1 byte.
    EXPECT_EQ(MasterDigest("\xC3\xA9"), MasterDigest(std::string("\xC3\xA9")));
    EXPECT_NE(MasterDigest("\xC3\xA9"), MasterDigest("\xE9"));
}

// PKCS#7 always adds 1 to 16 bytes, so 15 bytes fill one block (32 hex digits) but 16 bytes need a
// second (64). Bytes count, not characters: the last text has 10 characters in 14 bytes.
TEST(HostPasswordCipher, LengthFollowsPkcs7BlocksAndRoundTrips) {
    const struct {
        std::string plain;
        std::size_t hex_len;
    } cases[] = {
        {"", 32},
        {"a", 32},
        {"fifteen-bytes!!", 32},
        {"sixteen-bytes!!!", 64},
        {"seventeen-bytes!!", 64},
        {std::string(32, 'x'), 96},
        {"p\xC3\xA4ssw\xC3\xB6rd \xE2\x82\xAC", 32},
    };
    for (const auto& c : cases) {
        std::string hex;
        ASSERT_EQ(EncryptSecret(c.plain, "master", hex), 1);
        EXPECT_EQ(hex.size(), c.hex_len) << c.plain;
        EXPECT_TRUE(IsUpperHex(hex)) << hex;
        std::string back;
        ASSERT_EQ(DecryptSecret(hex, "master", back), 1);
        EXPECT_EQ(back, c.plain);
    }
}

TEST(HostPasswordCipher, IsDeterministicAndAcceptsLowerCaseHex) {
    std::string a, b;
    ASSERT_EQ(EncryptSecret("secret", "m", a), 1);
    ASSERT_EQ(EncryptSecret("secret", "m", b), 1);
    EXPECT_EQ(a, b);  // fixed IV: the same workspace value across builds with one IV
    std::string lower = a;
    for (auto& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::string back;
    ASSERT_EQ(DecryptSecret(lower, "m", back), 1);
    EXPECT_EQ(back, "secret");
}

TEST(HostPasswordCipher, WrongKeyAndMalformedInputFailWithoutCrashing) {
    std::string hex;
    ASSERT_EQ(EncryptSecret("device-pw", "right", hex), 1);
    // A wrong key is noticed only by its padding. Now and then the garbage ends in valid padding
    // and the call returns 1, so the loop accepts both results but never the real password.
    int wrong_failures = 0;
    for (int i = 0; i < 50; ++i) {
        std::string out;
        const int rc = DecryptSecret(hex, "wrong" + std::to_string(i), out);
        ASSERT_TRUE(rc == 1 || rc == kCryptoDecryptFailed);
        if (rc == 1) {
            EXPECT_NE(out, "device-pw");
        } else {
            ++wrong_failures;
        }
    }
    EXPECT_GT(wrong_failures, 40);  // a random padding byte rarely verifies

    // The right key is used here, so the form of the input alone must cause the failure: empty,
    // odd length, digits that are not hex, or NUL bytes inside.
    const std::string bad[] = {"",
                               "ABC",
                               hex.substr(0, 31),
                               hex + "0",
                               hex.substr(0, 30) + "ZZ",
                               std::string(32, ' '),
                               std::string(32, 'G'),
                               std::string("\0\0\0\0", 4) + hex.substr(4)};
    for (const auto& b : bad) {
        // A failed call must leave the caller's string as it was.
        std::string out = "untouched";
        EXPECT_EQ(DecryptSecret(b, "right", out), kCryptoDecryptFailed) << b;
        EXPECT_EQ(out, "untouched");
    }
}

}  // namespace
}  // namespace fleetdesk
