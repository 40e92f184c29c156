// Master password digest and host password encryption of a workspace.
//
// The master password is stored only as its SHA-1 digest (40 upper-case hex
// characters, program option 1). Host passwords are stored as AES-128-CBC
// ciphertext (key = MD5 of the master password, the fixed build IV, PKCS#7
// padding) in upper-case hex. All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace fleetdesk {

inline constexpr int kCryptoNoKey = -3;
inline constexpr int kCryptoDecryptFailed = -4;

// Writes the 40 hex characters and a terminator into out (41 bytes).
// Returns 1, or a negative value when hashing failed.
int HashMasterPassword(std::string_view password, char out[41]);

// Same digest as a string; empty on failure.
std::string MasterDigest(std::string_view password);

// 1 and the upper-case hex ciphertext in out; -3 when no key could be derived.
// A plain text of n bytes gives 32 * (n / 16 + 1) characters.
int EncryptSecret(std::string_view plain, std::string_view master, std::string& out);

// Accepts hex in either letter case. 1 and the plain text in out; -4 when the
// text is not valid hex, not a whole number of blocks, or its padding does
// not verify (the usual sign of a wrong master password); -3 no key.
// Never throws and never reads outside the input.
int DecryptSecret(std::string_view hex, std::string_view master, std::string& out);

}  // namespace fleetdesk
