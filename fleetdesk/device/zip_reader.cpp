#include "fleetdesk/device/zip_reader.h"

#include <minizip/unzip.h>
#include <zlib.h>

#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

#include "build_constants.h"
#include "common/pkware_cipher.h"

namespace fleetdesk {
namespace {

// Reasons a member cannot be read, as the zip library numbers them (it has no
// name for a wrong password in every version, hence the number), with the
// step of a plain library read that would have failed. A null step: the
// receiver of the data stopped the member (a bound was reached).
struct UnpackFailure {
    int code;
    const char* step;
};
constexpr int kBadPassword = -106;
constexpr UnpackFailure kWrongPassword{kBadPassword, "unzOpenCurrentFilePassword"};
constexpr UnpackFailure kCorrupt{UNZ_BADZIPFILE, "unzReadCurrentFile"};
constexpr UnpackFailure kCrcMismatch{UNZ_CRCERROR, "unzCloseCurrentFile"};
constexpr UnpackFailure kStopped{0, nullptr};

constexpr std::size_t kChunkSize = 8192;

// Decrypts and unpacks one encrypted member as its raw bytes arrive, handing
// the plain bytes to the sink; nothing of the member is kept.
class EncryptedMember {
  public:
    // Receives plain bytes; false stops the member.
    using Sink = std::function<bool(const std::uint8_t*, std::size_t)>;

    EncryptedMember(const std::string& password, const unz_file_info64& info, Sink sink)
        : keys_(password), info_(info), sink_(std::move(sink)) {}
    ~EncryptedMember() {
        if (inflating_) {
            inflateEnd(&zs_);
        }
    }
    EncryptedMember(const EncryptedMember&) = delete;
    EncryptedMember& operator=(const EncryptedMember&) = delete;

    // The next raw bytes (decrypted in place). nullopt while all is well.
    std::optional<UnpackFailure> Feed(std::uint8_t* raw, std::size_t n) {
        keys_.Decrypt(raw, n);
        std::size_t used = 0;
        if (header_seen_ < kPkwareHeaderSize) {
            used = std::min(n, kPkwareHeaderSize - header_seen_);
            header_seen_ += used;
            if (header_seen_ == kPkwareHeaderSize) {
                if (auto failure = StartData(raw[used - 1])) {
                    return failure;
                }
            }
        }
        return used == n ? std::nullopt : Plain(raw + used, n - used);
    }

    // The raw data ended: whether it was a whole member with its CRC.
    std::optional<UnpackFailure> Finish() const {
        if (header_seen_ < kPkwareHeaderSize || (inflating_ && !ended_)) {
            return kCorrupt;
        }
        if (crc_ != info_.crc) {
            return kCrcMismatch;
        }
        return std::nullopt;
    }

  private:
    // The last header byte repeats the high byte of the CRC (or of the file
    // time when the sizes follow the data): a quick wrong-password check.
    std::optional<UnpackFailure> StartData(std::uint8_t check) {
        const bool data_descriptor = (info_.flag & 8u) != 0;
        const auto expected = static_cast<std::uint8_t>(
            data_descriptor ? (info_.dosDate >> 8) & 0xFF : (info_.crc >> 24) & 0xFF);
        if (check != expected) {
            return kWrongPassword;
        }
        if (info_.compression_method == Z_DEFLATED) {
            if (inflateInit2(&zs_, -MAX_WBITS) != Z_OK) {
                return kCorrupt;
            }
            inflating_ = true;
        } else if (info_.compression_method != 0) {
            return kCorrupt;
        }
        return std::nullopt;
    }

    std::optional<UnpackFailure> Emit(const std::uint8_t* bytes, std::size_t n) {
        if (n == 0) {
            return std::nullopt;
        }
        crc_ = crc32(crc_, bytes, static_cast<uInt>(n));
        return sink_(bytes, n) ? std::nullopt : std::optional<UnpackFailure>(kStopped);
    }

    std::optional<UnpackFailure> Plain(const std::uint8_t* bytes, std::size_t n) {
        if (!inflating_) {
            return Emit(bytes, n);
        }
        zs_.next_in = const_cast<Bytef*>(bytes);
        zs_.avail_in = static_cast<uInt>(n);
        std::array<std::uint8_t, kChunkSize> out;
        // Bytes behind the end of the deflate stream are ignored.
        while (!ended_) {
            zs_.next_out = out.data();
            zs_.avail_out = static_cast<uInt>(out.size());
            const int rc = inflate(&zs_, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                ended_ = true;
            } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                return kCorrupt;
            }
            const std::size_t got = out.size() - zs_.avail_out;
            if (auto failure = Emit(out.data(), got)) {
                return failure;
            }
            // More output may wait only when the buffer was filled.
            if (zs_.avail_in == 0 && zs_.avail_out != 0) {
                break;
            }
            if (rc == Z_BUF_ERROR && got == 0) {
                break;
            }
        }
        return std::nullopt;
    }

    PkwareCipher keys_;
    const unz_file_info64& info_;
    Sink sink_;
    std::size_t header_seen_ = 0;
    z_stream zs_{};
    bool inflating_ = false;
    bool ended_ = false;
    uLong crc_ = crc32(0L, Z_NULL, 0);
};

struct ZipCloser {
    void operator()(void* zip) const { unzClose(zip); }
};
using ZipHandle = std::unique_ptr<void, ZipCloser>;

ZipHandle OpenArchive(const std::string& path) {
    unzFile zip = unzOpen64(path.c_str());
    if (zip == nullptr) {
        zip = unzOpen64((path + ".zip").c_str());
    }
    return ZipHandle(zip);
}

}  // namespace

std::string ZipRefusalText(ZipRefusal refusal) {
    switch (refusal) {
        case ZipRefusal::None:
            break;
        case ZipRefusal::TooManyMembers:
            return "more than " + std::to_string(CZipReader::kMaxMembers) + " members";
        case ZipRefusal::MemberTooLarge:
            return "a member expands beyond " + std::to_string(CZipReader::kMaxMemberSize) +
                   " bytes";
        case ZipRefusal::TooLarge:
            return "the members expand beyond " + std::to_string(CZipReader::kMaxTotalSize) +
                   " bytes together";
    }
    return {};
}

CZipReader::CZipReader() : password_(build::kFirmwareArchivePassword) {}

CZipReader::CZipReader(std::string archive_password) : password_(std::move(archive_password)) {}

int CZipReader::Stream(const std::string& path, ZipMemberVisitor& visitor) {
    refusal_ = ZipRefusal::None;
    ZipHandle zip = OpenArchive(path);
    if (!zip) {
        return -1;
    }
    auto refuse = [&](ZipRefusal why) {
        refusal_ = why;
        std::fprintf(stderr, "zipfile %s refused: %s\n", path.c_str(), ZipRefusalText(why).c_str());
        return -1;
    };

    // The directory first: names and declared sizes, before any inflating.
    unz_global_info64 global{};
    if (unzGetGlobalInfo64(zip.get(), &global) == UNZ_OK && global.number_entry > kMaxMembers) {
        return refuse(ZipRefusal::TooManyMembers);
    }
    std::vector<std::string> names;
    std::uint64_t declared = 0;
    int err = unzGoToFirstFile(zip.get());
    while (err == UNZ_OK) {
        unz_file_info64 info{};
        char name[1024] = {};
        err = unzGetCurrentFileInfo64(zip.get(), &info, name, sizeof name - 1, nullptr, 0, nullptr,
                                      0);
        if (err != UNZ_OK) {
            std::fprintf(stderr, "error %d with zipfile in unzGetCurrentFileInfo\n", err);
            break;
        }
        if (names.size() == kMaxMembers) {
            return refuse(ZipRefusal::TooManyMembers);
        }
        if (info.uncompressed_size > kMaxMemberSize) {
            return refuse(ZipRefusal::MemberTooLarge);
        }
        declared += info.uncompressed_size;
        if (declared > kMaxTotalSize) {
            return refuse(ZipRefusal::TooLarge);
        }
        names.emplace_back(name);
        err = unzGoToNextFile(zip.get());
        if (err != UNZ_OK && err != UNZ_END_OF_LIST_OF_FILE) {
            std::fprintf(stderr, "error %d with zipfile in unzGoToNextFile\n", err);
        }
    }
    if (!visitor.Names(names)) {
        return -1;
    }

    // Then the data, bounded by what it really expands to.
    std::size_t total = 0;
    std::array<std::uint8_t, kChunkSize> chunk;
    err = unzGoToFirstFile(zip.get());
    for (std::size_t index = 0; err == UNZ_OK && index < names.size();
         ++index, err = unzGoToNextFile(zip.get())) {
        unz_file_info64 info{};
        if (unzGetCurrentFileInfo64(zip.get(), &info, nullptr, 0, nullptr, 0, nullptr, 0) !=
            UNZ_OK) {
            break;
        }
        if (!visitor.Begin(static_cast<int>(index), names[index])) {
            continue;
        }
        std::size_t member = 0;
        auto deliver = [&](const std::uint8_t* bytes, std::size_t n) {
            if (member + n > kMaxMemberSize) {
                refuse(ZipRefusal::MemberTooLarge);
                return false;
            }
            if (total + n > kMaxTotalSize) {
                refuse(ZipRefusal::TooLarge);
                return false;
            }
            member += n;
            total += n;
            visitor.Data(std::span<const std::uint8_t>(bytes, n));
            return true;
        };
        const bool encrypted = (info.flag & 1u) != 0;
        // Encrypted members are opened raw (see PkwareCipher); others inflate in minizip.
        int method = 0, level = 0;
        const int open_err = encrypted ? unzOpenCurrentFile2(zip.get(), &method, &level, 1)
                                       : unzOpenCurrentFile(zip.get());
        if (open_err != UNZ_OK) {
            std::fprintf(stderr, "error %d with zipfile in unzOpenCurrentFilePassword\n", open_err);
            visitor.End(false);
            continue;
        }
        std::optional<EncryptedMember> decrypt;
        if (encrypted) {
            decrypt.emplace(password_, info, deliver);
        }
        bool failed = false;
        std::optional<UnpackFailure> why;
        while (!failed && !why) {
            const int n =
                unzReadCurrentFile(zip.get(), chunk.data(), static_cast<unsigned>(chunk.size()));
            if (n < 0) {
                std::fprintf(stderr, "error %d with zipfile in unzReadCurrentFile\n", n);
                failed = true;
            } else if (n == 0) {
                break;
            } else if (decrypt) {
                why = decrypt->Feed(chunk.data(), static_cast<std::size_t>(n));
            } else {
                failed = !deliver(chunk.data(), static_cast<std::size_t>(n));
            }
        }
        if (decrypt && !failed && !why) {
            why = decrypt->Finish();
        }
        // Closing checks the CRC of members minizip inflated itself (when
        // they were read to their end).
        const int close_err = unzCloseCurrentFile(zip.get());
        if (refusal_ != ZipRefusal::None) {
            visitor.End(false);
            return -1;
        }
        if (close_err != UNZ_OK && !failed && !why) {
            std::fprintf(stderr, "error %d with zipfile in unzCloseCurrentFile\n", close_err);
            failed = true;
        }
        if (why) {
            // A wrong archive password or a damaged member says so like
            // every other read error of the archive does.
            std::fprintf(stderr, "error %d with zipfile in %s\n", why->code, why->step);
            failed = true;
        }
        visitor.End(!failed);
    }
    return static_cast<int>(names.size());
}

int CZipReader::Open(const std::string& path) {
    Release();
    // Keeps every member as it arrives.
    class Collect : public ZipMemberVisitor {
      public:
        explicit Collect(std::vector<Member>& members) : members_(members) {}
        bool Names(const std::vector<std::string>& names) override {
            for (const std::string& name : names) {
                members_.push_back(Member{name, {}});
            }
            return true;
        }
        bool Begin(int index, const std::string&) override {
            current_ = &members_[static_cast<std::size_t>(index)];
            return true;
        }
        void Data(std::span<const std::uint8_t> chunk) override {
            current_->bytes.insert(current_->bytes.end(), chunk.begin(), chunk.end());
        }
        void End(bool ok) override {
            if (!ok) {
                current_->bytes.clear();
                current_->bytes.shrink_to_fit();
            }
        }

      private:
        std::vector<Member>& members_;
        Member* current_ = nullptr;
    };
    std::vector<Member> members;
    Collect collect(members);
    const int count = Stream(path, collect);
    if (count < 0) {
        return -1;
    }
    members_ = std::move(members);
    opened_ = true;
    return count;
}

std::string CZipReader::Name(int i) const {
    if (i < 0 || static_cast<std::size_t>(i) >= members_.size()) {
        return {};
    }
    return members_[static_cast<std::size_t>(i)].name;
}

long CZipReader::Data(int i, std::vector<std::uint8_t>& out) const {
    if (i < 0 || static_cast<std::size_t>(i) >= members_.size()) {
        return -1;
    }
    out = members_[static_cast<std::size_t>(i)].bytes;
    return static_cast<long>(out.size());
}

void CZipReader::Release() {
    members_.clear();
    opened_ = false;
}

}  // namespace fleetdesk
