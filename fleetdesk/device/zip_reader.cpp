#include "fleetdesk/device/zip_reader.h"

#include <zip.h>

#include <array>
#include <cstdio>

#include "build_constants.h"
#include "common/zip_handle.h"

namespace fleetdesk {
namespace {

// Why a member could not be read: the error number and the step of the
// diagnostic line. The numbers and step names are those of the zip reader
// the console first used (its UNZ_ codes, -106 for a wrong password), so
// that the lines read as they always have.
struct ReadFailure {
    int code;
    const char* step;
};
constexpr int kUnzErrno = -1;
constexpr int kUnzBadZipFile = -103;
constexpr int kUnzInternalError = -104;
constexpr int kUnzCrcError = -105;
constexpr int kUnzBadPassword = -106;

constexpr const char* kStepInfo = "unzGetCurrentFileInfo";
constexpr const char* kStepOpen = "unzOpenCurrentFilePassword";
constexpr const char* kStepRead = "unzReadCurrentFile";
constexpr const char* kStepClose = "unzCloseCurrentFile";

// The number for a libzip error of the directory or of a member's data.
int UnzCode(int zip_error) {
    switch (zip_error) {
        case ZIP_ER_READ:
        case ZIP_ER_SEEK:
        case ZIP_ER_TELL:
        case ZIP_ER_OPEN:
            return kUnzErrno;
        case ZIP_ER_MEMORY:
        case ZIP_ER_INTERNAL:
            return kUnzInternalError;
        case ZIP_ER_CRC:
            return kUnzCrcError;
        case ZIP_ER_WRONGPASSWD:
        case ZIP_ER_NOPASSWD:
            return kUnzBadPassword;
        default:
            return kUnzBadZipFile;
    }
}

// A member that libzip would not open (it checks the password as it opens).
ReadFailure OpenFailure(int zip_error) {
    return {UnzCode(zip_error), kStepOpen};
}

// A member whose data failed while it was read. A CRC mismatch shows at the
// end of the data, where closing the member used to find it. Traditional
// encryption checks a password by one byte only, so a wrong password lets
// about 1 in 128 members through to their data, which then neither inflates
// nor matches its CRC: an encrypted member whose data does not inflate is
// reported as the wrong password it almost always is.
ReadFailure DataFailure(int zip_error, bool encrypted) {
    switch (zip_error) {
        case ZIP_ER_CRC:
            return {kUnzCrcError, kStepClose};
        case ZIP_ER_WRONGPASSWD:
        case ZIP_ER_NOPASSWD:
            return {kUnzBadPassword, kStepOpen};
        case ZIP_ER_ZLIB:
        case ZIP_ER_COMPRESSED_DATA:
        case ZIP_ER_INCONS:
            return encrypted ? ReadFailure{kUnzBadPassword, kStepOpen}
                             : ReadFailure{kUnzBadZipFile, kStepRead};
        default:
            return {UnzCode(zip_error), kStepRead};
    }
}

void Report(const ReadFailure& failure) {
    std::fprintf(stderr, "error %d with zipfile in %s\n", failure.code, failure.step);
}

constexpr std::size_t kChunkSize = 8192;

ZipArchivePtr OpenArchive(const std::string& path, const std::string& password) {
    int error = ZIP_ER_OK;
    ZipArchivePtr zip = OpenZipArchive(path, password, &error);
    if (!zip) {
        zip = OpenZipArchive(path + ".zip", password, &error);
    }
    return zip;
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
    ZipArchivePtr zip = OpenArchive(path, password_);
    if (!zip) {
        return -1;
    }
    auto refuse = [&](ZipRefusal why) {
        refusal_ = why;
        std::fprintf(stderr, "zipfile %s refused: %s\n", path.c_str(), ZipRefusalText(why).c_str());
        return -1;
    };

    // The directory first: names and declared sizes, before any inflating.
    const zip_int64_t entries = zip_get_num_entries(zip.get(), 0);
    if (entries < 0) {
        return -1;
    }
    if (static_cast<std::uint64_t>(entries) > kMaxMembers) {
        return refuse(ZipRefusal::TooManyMembers);
    }
    std::vector<std::string> names;
    std::vector<bool> encrypted;
    std::uint64_t declared = 0;
    for (zip_int64_t i = 0; i < entries; ++i) {
        zip_stat_t info;
        zip_stat_init(&info);
        // Names as the archive stores them, without conversion.
        if (zip_stat_index(zip.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &info) != 0 ||
            (info.valid & ZIP_STAT_NAME) == 0) {
            Report({UnzCode(zip_error_code_zip(zip_get_error(zip.get()))), kStepInfo});
            break;
        }
        if ((info.valid & ZIP_STAT_SIZE) != 0) {
            if (info.size > kMaxMemberSize) {
                return refuse(ZipRefusal::MemberTooLarge);
            }
            declared += info.size;
            if (declared > kMaxTotalSize) {
                return refuse(ZipRefusal::TooLarge);
            }
        }
        names.emplace_back(info.name);
        encrypted.push_back((info.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 &&
                            info.encryption_method != ZIP_EM_NONE);
    }
    if (!visitor.Names(names)) {
        return -1;
    }

    // Then the data, bounded by what it really expands to (a directory may
    // declare less than the data inflates to).
    std::size_t total = 0;
    std::array<std::uint8_t, kChunkSize> chunk;
    for (std::size_t index = 0; index < names.size(); ++index) {
        if (!visitor.Begin(static_cast<int>(index), names[index])) {
            continue;
        }
        ZipMemberPtr member(zip_fopen_index(zip.get(), index, 0));
        if (!member) {
            Report(OpenFailure(zip_error_code_zip(zip_get_error(zip.get()))));
            zip_error_clear(zip.get());
            visitor.End(false);
            continue;
        }
        std::size_t size = 0;
        bool failed = false;
        while (!failed) {
            const zip_int64_t n = zip_fread(member.get(), chunk.data(), chunk.size());
            if (n < 0) {
                Report(DataFailure(zip_error_code_zip(zip_file_get_error(member.get())),
                                   encrypted[index]));
                failed = true;
                break;
            }
            if (n == 0) {
                break;
            }
            const auto got = static_cast<std::size_t>(n);
            if (size + got > kMaxMemberSize || total + got > kMaxTotalSize) {
                refuse(size + got > kMaxMemberSize ? ZipRefusal::MemberTooLarge
                                                   : ZipRefusal::TooLarge);
                visitor.End(false);
                return -1;
            }
            size += got;
            total += got;
            visitor.Data(std::span<const std::uint8_t>(chunk.data(), got));
        }
        const int close_error = zip_fclose(member.release());
        if (close_error != ZIP_ER_OK && !failed) {
            Report({UnzCode(close_error), kStepClose});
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

std::vector<std::string> ZipMemberNames(const std::string& path) {
    int error = ZIP_ER_OK;
    const ZipArchivePtr zip = OpenZipArchive(path, "", &error);
    std::vector<std::string> names;
    if (!zip) {
        return names;
    }
    const zip_int64_t entries = zip_get_num_entries(zip.get(), 0);
    for (zip_int64_t i = 0; i < entries; ++i) {
        const char* name = zip_get_name(zip.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (name == nullptr) {
            break;
        }
        names.emplace_back(name);
    }
    return names;
}

void CZipReader::Release() {
    members_.clear();
    opened_ = false;
}

}  // namespace fleetdesk
