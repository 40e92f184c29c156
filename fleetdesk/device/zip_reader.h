// In-memory reader of firmware ZIP packages.
//
// Opens an archive, reads every member completely into memory in archive
// order (decrypting members stored with traditional PKWARE encryption with the
// firmware archive password) and closes the archive again. Not thread-safe;
// one reader per caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fleetdesk {

class CZipReader {
public:
    // The archive password defaults to the build's firmware archive password.
    CZipReader();
    explicit CZipReader(std::string archive_password);

    // Opens path, or path + ".zip" when path cannot be opened, and reads all
    // members. Returns the member count, or -1 when no archive could be opened.
    // A member whose data cannot be read (wrong password, corrupt data, larger
    // than kMaxMemberSize) is kept with empty bytes.
    int Open(const std::string& path);

    // Member count; -1 when the last Open failed (or none was made).
    int Count() const { return opened_ ? static_cast<int>(members_.size()) : -1; }

    // Name of member i; empty for an index out of range.
    std::string Name(int i) const;

    // Copies member i into out and returns its length; -1 for an index out of range.
    long Data(int i, std::vector<std::uint8_t>& out) const;

    // Forgets every member.
    void Release();

    // Upper bound on one member's uncompressed size. Firmware members are a
    // few hundred KiB; the bound keeps a hostile archive (a "zip bomb") from
    // exhausting memory.
    static constexpr std::size_t kMaxMemberSize = 64u << 20;

private:
    struct Member {
        std::string name;
        std::vector<std::uint8_t> bytes;
    };
    std::string password_;
    bool opened_ = false;
    std::vector<Member> members_;
};

}  // namespace fleetdesk
