// Stored-password decryption on any text with any master password: only the
// documented results; what decrypts encrypts back to the same text (the
// cipher is deterministic: fixed IV, key from the master password), so a
// text that is not the canonical hex of whole blocks with good padding is
// never taken; and every plain text survives the round trip with the
// ciphertext length the header states.
//
// Input: one byte, the master password's length (0 to 32), the master
// password, then the text (tried as stored hex and as a plain password).
#include <cctype>
#include <cstdint>
#include <string>

#include "fleetdesk/storage/credentials.h"
#include "fuzz/common/fuzz_support.h"

using namespace fleetdesk;
using fleetdesk::fuzz::FuzzBytes;
using fleetdesk::fuzz::Require;

namespace {

bool IsUpperHex(const std::string& text) {
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'A' || c > 'F')) {
            return false;
        }
    }
    return true;
}

std::string Upper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzBytes in(data, size);
    const std::string master = in.Take(in.Byte() % 33);
    const std::string text = in.Rest();

    // The text as a stored password.
    std::string plain = "untouched";
    const int rc = DecryptSecret(text, master, plain);
    Require(rc == 1 || rc == kCryptoDecryptFailed);
    if (rc == 1) {
        std::string again;
        Require(EncryptSecret(plain, master, again) == 1);
        Require(again == Upper(text));
    }

    // The text as a password to store.
    std::string hex;
    Require(EncryptSecret(text, master, hex) == 1);
    Require(hex.size() == 32 * (text.size() / 16 + 1) && IsUpperHex(hex));
    std::string back;
    Require(DecryptSecret(hex, master, back) == 1 && back == text);
    std::string lower = hex;
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    Require(DecryptSecret(lower, master, back) == 1 && back == text);
    // A ciphertext one block short gives at most the start of the text.
    const std::string shorter = hex.substr(0, hex.size() - 32);
    if (DecryptSecret(shorter, master, back) == 1) {
        Require(back.size() < shorter.size() / 2 && text.compare(0, back.size(), back) == 0);
    }

    // The master digest: 40 upper-case hex digits, the same both ways.
    char digest[41];
    Require(HashMasterPassword(master, digest) == 1 && digest[40] == '\0');
    const std::string d(digest);
    Require(d.size() == 40 && IsUpperHex(d) && MasterDigest(master) == d);
    return 0;
}
