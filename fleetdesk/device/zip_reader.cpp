#include "fleetdesk/device/zip_reader.h"

#include <minizip/unzip.h>
#include <zlib.h>

#include <array>
#include <cstdio>
#include <optional>

#include "build_constants.h"
#include "common/pkware_cipher.h"

namespace fleetdesk {
namespace {

// Reasons an encrypted member cannot be read, as the zip library numbers
// them (it has no name for a wrong password in every version, hence the
// number), with the step of a plain library read that would have failed.
struct UnpackFailure {
    int code;
    const char* step;
};
constexpr int kBadPassword = -106;
constexpr UnpackFailure kWrongPassword{kBadPassword, "unzOpenCurrentFilePassword"};
constexpr UnpackFailure kCorrupt{UNZ_BADZIPFILE, "unzReadCurrentFile"};
constexpr UnpackFailure kCrcMismatch{UNZ_CRCERROR, "unzCloseCurrentFile"};

// Decrypts and unpacks one raw member. nullopt when it was read; otherwise
// why not: the password is wrong, the data is corrupt, the method is unknown,
// or the member would exceed max_size.
std::optional<UnpackFailure> UnpackEncrypted(std::vector<std::uint8_t>& raw,
                                             const unz_file_info64& info,
                                             const std::string& password, std::size_t max_size,
                                             std::vector<std::uint8_t>& out) {
    if (raw.size() < kPkwareHeaderSize) {
        return kCorrupt;
    }
    PkwareCipher keys(password);
    for (auto& b : raw) {
        b = keys.Decrypt(b);
    }
    // The last header byte repeats the high byte of the CRC (or of the file
    // time when the sizes follow the data): a quick wrong-password check.
    const std::uint8_t check = raw[kPkwareHeaderSize - 1];
    const bool data_descriptor = (info.flag & 8u) != 0;
    const auto expected = static_cast<std::uint8_t>(data_descriptor ? (info.dosDate >> 8) & 0xFF
                                                                    : (info.crc >> 24) & 0xFF);
    if (check != expected) {
        return kWrongPassword;
    }
    const std::uint8_t* data = raw.data() + kPkwareHeaderSize;
    const std::size_t size = raw.size() - kPkwareHeaderSize;
    out.clear();
    if (info.compression_method == 0) {
        if (size > max_size) {
            return kCorrupt;
        }
        out.assign(data, data + size);
    } else if (info.compression_method == Z_DEFLATED) {
        z_stream zs{};
        if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) {
            return kCorrupt;
        }
        zs.next_in = const_cast<Bytef*>(data);
        zs.avail_in = static_cast<uInt>(size);
        std::array<std::uint8_t, 8192> chunk;
        int rc = Z_OK;
        while (rc == Z_OK) {
            zs.next_out = chunk.data();
            zs.avail_out = static_cast<uInt>(chunk.size());
            rc = inflate(&zs, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END) {
                break;
            }
            const std::size_t got = chunk.size() - zs.avail_out;
            if (out.size() + got > max_size) {
                rc = Z_MEM_ERROR;
                break;
            }
            out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<long>(got));
            if (rc == Z_OK && got == 0 && zs.avail_in == 0) {
                rc = Z_DATA_ERROR;  // input ended before the stream did
            }
        }
        inflateEnd(&zs);
        if (rc != Z_STREAM_END) {
            return kCorrupt;
        }
    } else {
        return kCorrupt;
    }
    const auto crc = crc32(0L, out.data(), static_cast<uInt>(out.size()));
    if (crc != info.crc) {
        return kCrcMismatch;
    }
    return std::nullopt;
}

}  // namespace

CZipReader::CZipReader() : password_(build::kFirmwareArchivePassword) {}

CZipReader::CZipReader(std::string archive_password) : password_(std::move(archive_password)) {}

int CZipReader::Open(const std::string& path) {
    Release();
    unzFile zip = unzOpen64(path.c_str());
    if (zip == nullptr) {
        zip = unzOpen64((path + ".zip").c_str());
    }
    if (zip == nullptr) {
        return -1;
    }
    opened_ = true;

    int err = unzGoToFirstFile(zip);
    std::vector<char> chunk(8192);
    while (err == UNZ_OK) {
        unz_file_info64 info{};
        char name[1024] = {};
        err = unzGetCurrentFileInfo64(zip, &info, name, sizeof name - 1, nullptr, 0, nullptr, 0);
        if (err != UNZ_OK) {
            std::fprintf(stderr, "error %d with zipfile in unzGetCurrentFileInfo\n", err);
            break;
        }
        Member member;
        member.name = name;
        const bool encrypted = (info.flag & 1u) != 0;
        // Encrypted members are opened raw (see PkwareCipher); others inflate in minizip.
        int method = 0, level = 0;
        err = encrypted ? unzOpenCurrentFile2(zip, &method, &level, 1) : unzOpenCurrentFile(zip);
        if (err != UNZ_OK) {
            std::fprintf(stderr, "error %d with zipfile in unzOpenCurrentFilePassword\n", err);
        } else {
            bool failed = false;
            std::vector<std::uint8_t> bytes;
            const std::size_t limit = encrypted ? info.compressed_size : kMaxMemberSize;
            while (true) {
                const int n =
                    unzReadCurrentFile(zip, chunk.data(), static_cast<unsigned>(chunk.size()));
                if (n < 0) {
                    std::fprintf(stderr, "error %d with zipfile in unzReadCurrentFile\n", n);
                    failed = true;
                    break;
                }
                if (n == 0) {
                    break;
                }
                if (bytes.size() + static_cast<std::size_t>(n) > limit) {
                    failed = true;
                    break;
                }
                bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
            }
            // Closing checks the CRC of members minizip inflated itself.
            const int close_err = unzCloseCurrentFile(zip);
            if (close_err != UNZ_OK) {
                std::fprintf(stderr, "error %d with zipfile in unzCloseCurrentFile\n", close_err);
                failed = true;
            }
            if (!failed && encrypted) {
                // A wrong archive password or a damaged member says so like
                // every other read error of the archive does.
                if (auto why =
                        UnpackEncrypted(bytes, info, password_, kMaxMemberSize, member.bytes)) {
                    std::fprintf(stderr, "error %d with zipfile in %s\n", why->code, why->step);
                    failed = true;
                }
            } else if (!failed) {
                member.bytes = std::move(bytes);
            }
            if (failed) {
                member.bytes.clear();
            }
        }
        members_.push_back(std::move(member));
        err = unzGoToNextFile(zip);
        if (err != UNZ_OK && err != UNZ_END_OF_LIST_OF_FILE) {
            std::fprintf(stderr, "error %d with zipfile in unzGoToNextFile\n", err);
        }
    }
    unzClose(zip);
    return static_cast<int>(members_.size());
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
