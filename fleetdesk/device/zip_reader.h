// Reader of firmware ZIP packages.
//
// Members are read in archive order with libzip, decrypting those stored
// with traditional PKWARE encryption with the firmware archive password. Open
// keeps every member in memory; Stream hands each member's bytes to a
// visitor chunk by chunk and keeps none of them, so a caller that only
// needs digests never holds a member whole.
//
// Bounds: a firmware package holds at most four members of a few hundred
// KiB each. An archive with more than kMaxMembers members, a member that
// expands beyond kMaxMemberSize or members that expand beyond kMaxTotalSize
// together are refused as a whole (a "zip bomb" of padding members must not
// exhaust memory or time): what the central directory declares is checked
// before anything is inflated, what the data really expands to while it is
// read. A refusal is written to the diagnostic output and kept (refusal()).
//
// Read errors are written to the diagnostic output as the console has always
// written them: "error %d with zipfile in <step>\n", with the error numbers
// and step names of the zip reader the console first used (a wrong archive
// password: "error -106 with zipfile in unzOpenCurrentFilePassword").
//
// Not thread-safe; one reader per caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace fleetdesk {

// Why an archive was refused as a whole.
enum class ZipRefusal {
    None,
    TooManyMembers,  // more than CZipReader::kMaxMembers
    MemberTooLarge,  // one member expands beyond CZipReader::kMaxMemberSize
    TooLarge,        // the members expand beyond CZipReader::kMaxTotalSize together
};

// Receives the members of CZipReader::Stream, in archive order.
class ZipMemberVisitor {
  public:
    virtual ~ZipMemberVisitor() = default;
    // Every member name, before any member data is read. False refuses the
    // archive (Stream then reads nothing and returns -1).
    virtual bool Names(const std::vector<std::string>& names) {
        (void)names;
        return true;
    }
    // Member `index` starts; false skips its data (no Data or End follows).
    virtual bool Begin(int index, const std::string& name) = 0;
    // The next bytes of the member (decrypted and inflated).
    virtual void Data(std::span<const std::uint8_t> chunk) = 0;
    // The member ended; `ok` false: its data could not be read (wrong
    // password, corrupt data, a CRC mismatch), and what Data passed is void.
    virtual void End(bool ok) = 0;
};

class CZipReader {
  public:
    // The archive password defaults to the build's firmware archive password.
    CZipReader();
    explicit CZipReader(std::string archive_password);

    // Opens path, or path + ".zip" when path cannot be opened, and reads all
    // members into memory. Returns the member count, or -1 when no archive
    // could be opened or the archive was refused (refusal() says why). A
    // member whose data cannot be read (wrong password, corrupt data) is kept
    // with empty bytes.
    int Open(const std::string& path);

    // Opens path (or path + ".zip") and streams its members to `visitor`
    // without keeping them. Returns the member count; -1 when no archive
    // could be opened, the archive was refused by its bounds (refusal()) or
    // by the visitor's Names. Count, Name and Data do not change.
    int Stream(const std::string& path, ZipMemberVisitor& visitor);

    // Member count; -1 when the last Open failed (or none was made).
    int Count() const { return opened_ ? static_cast<int>(members_.size()) : -1; }

    // Name of member i; empty for an index out of range.
    std::string Name(int i) const;

    // Copies member i into out and returns its length; -1 for an index out of range.
    long Data(int i, std::vector<std::uint8_t>& out) const;

    // Why the last Open or Stream refused the archive (None: it did not).
    ZipRefusal refusal() const { return refusal_; }

    // Forgets every member.
    void Release();

    static constexpr std::size_t kMaxMembers = 16;
    static constexpr std::size_t kMaxMemberSize = 8u << 20;
    static constexpr std::size_t kMaxTotalSize = 16u << 20;

  private:
    struct Member {
        std::string name;
        std::vector<std::uint8_t> bytes;
    };
    std::string password_;
    bool opened_ = false;
    ZipRefusal refusal_ = ZipRefusal::None;
    std::vector<Member> members_;
};

// The diagnostic text of a refusal ("" for None).
std::string ZipRefusalText(ZipRefusal refusal);

// The member names that the central directory of the archive at `path`
// itself lists (no ".zip" fallback, no data read); empty when the file is no
// archive.
std::vector<std::string> ZipMemberNames(const std::string& path);

}  // namespace fleetdesk
