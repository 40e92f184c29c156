#include "fleetdesk/device/firmware_check.h"

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/hex.h>
#include <cryptopp/md5.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "build_constants.h"
#include "codeupdate/microcode_image.h"
#include "fleetdesk/device/zip_reader.h"
#include "fleetdesk/vocabulary/device_types.h"

namespace fleetdesk {
namespace {

bool EqualHex32(std::string_view a, std::string_view b) {
    if (a.size() < 32 || b.size() < 32) {
        return false;
    }
    for (std::size_t i = 0; i < 32; ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

bool IsHex32Prefix(std::string_view line) {
    return line.size() >= 32 && std::all_of(line.begin(), line.begin() + 32, [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c)) != 0;
           });
}

std::string Hex(const CryptoPP::byte* digest, std::size_t n) {
    static const char* kDigits = "0123456789ABCDEF";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out += kDigits[digest[i] >> 4];
        out += kDigits[digest[i] & 15];
    }
    return out;
}

// The local file header signature that every ZIP archive written by an
// ordinary archiver starts with.
constexpr std::string_view kZipSignature{"PK\x03\x04", 4};

// Whether the archive at path lists a member whose name contains ".enc".
bool ArchiveHasMainImage(const std::string& path) {
    const std::vector<std::string> names = ZipMemberNames(path);
    return std::any_of(names.begin(), names.end(), [](const std::string& name) {
        return name.find(".enc") != std::string::npos;
    });
}

int CheckLinuxImage(const std::string& path, DeviceKind kind) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        return err::kFileNotFound;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return err::kFileError;
    }
    char header[56];
    if (!in.read(header, sizeof header)) {
        // Too short to hold the magic and the architecture digit.
        return err::kFileError;
    }
    if (std::string_view(header, kLinuxImageMagic.size()) != kLinuxImageMagic) {
        // A package of the VardaBox family is not a damaged image.
        return FirmwareFileFormat(path) == FirmwareFormat::VardaBoxPackage
                   ? err::kInvalidArchitecture
                   : err::kHeaderError;
    }
    char stored_md5[32];
    std::copy(header + 20, header + 52, stored_md5);
    const int arch = header[55] - '0';
    if (arch != (kind == DeviceKind::TiriBox ? 1 : 2)) {
        return err::kInvalidArchitecture;
    }
    // The digest covers the image data after the header block. A file that
    // ends with (or before the end of) its header block carries no image: a
    // unit hashes such a file whole and refuses it only once it has been put
    // into safe mode for it.
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size <= kLinuxImageHeaderSize) {
        std::fprintf(stderr, "firmware image %s refused: no image data after its %zu-byte header\n",
                     path.c_str(), kLinuxImageHeaderSize);
        return err::kFileError;
    }
    in.seekg(static_cast<std::streamoff>(kLinuxImageHeaderSize));
    CryptoPP::Weak::MD5 md5;
    if (in) {
        std::vector<char> block(4096);
        while (in.read(block.data(), static_cast<std::streamsize>(block.size())) ||
               in.gcount() > 0) {
            md5.Update(reinterpret_cast<const CryptoPP::byte*>(block.data()),
                       static_cast<std::size_t>(in.gcount()));
        }
    }
    CryptoPP::byte digest[16];
    md5.Final(digest);
    return EqualHex32(Hex(digest, 16), std::string_view(stored_md5, 32)) ? 1 : err::kInvalidMd5;
}

struct ListedDigests {
    std::string enc, bin, gif;
};

void ParseChecksumList(const std::vector<std::uint8_t>& bytes, ListedDigests& listed,
                       int& logo_count) {
    std::string text(bytes.begin(), bytes.end());
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        // Only the first 127 characters of a line count.
        std::string_view line(text.data() + pos, std::min<std::size_t>(end - pos, 127));
        pos = end + 1;
        if (!IsHex32Prefix(line)) {
            continue;
        }
        const std::string digest(line.substr(0, 32));
        if (line.find(".enc") != std::string_view::npos) {
            listed.enc = digest;
        } else if (line.find(".bin") != std::string_view::npos) {
            listed.bin = digest;
        } else if (line.find(".gif") != std::string_view::npos) {
            listed.gif = digest;
            ++logo_count;
        }
    }
}

// The checks of a main code image's header and CRC: 0 when they pass.
int CheckMainImage(const std::vector<std::uint8_t>& bytes, DeviceKind kind) {
    if (bytes.size() <= 12) {
        return err::kFileError;
    }
    const int file_type = bytes[1] & 0x0F;
    const int model = bytes[1] >> 4;
    if (bytes[0] != 'A' || file_type != 2) {
        return err::kHeaderError;
    }
    if (model != (kind == DeviceKind::VardaBox2 ? 2 : 1)) {
        return err::kInvalidArchitecture;
    }
    // The CRC covers offset 12 up to the idata block at the end; an image
    // too short to have that range cannot be a main image.
    if (bytes.size() <= 12 + kMainImageIdataSize) {
        return err::kFileError;
    }
    const std::uint16_t stored = static_cast<std::uint16_t>(bytes[10] | (bytes[11] << 8));
    const std::uint16_t crc = CodeUpdateCrc16(
        std::span<const std::uint8_t>(bytes.data() + 12, bytes.size() - 12 - kMainImageIdataSize));
    return crc == stored ? 0 : err::kInvalidMd5;
}

// A checksum list longer than this is no list of three digests; it is kept
// up to here (its lines count only up to 127 characters anyway).
constexpr std::size_t kChecksumListLimit = 64u << 10;

// What one member of a package turned out to be, gathered while its bytes
// streamed past: only the main image and the checksum list are held whole
// (the CRC range ends before the image's last bytes; the list is parsed),
// every other member is only counted and hashed.
struct MemberFindings {
    PackageRole role = PackageRole::Unknown;
    std::size_t size = 0;
    std::string md5;
    int main_check = 0;  // CheckMainImage of a main image
};

class PackageVisitor : public ZipMemberVisitor {
  public:
    PackageVisitor(const std::string& path, DeviceKind kind) : path_(path), kind_(kind) {}

    bool Names(const std::vector<std::string>& names) override {
        findings_.resize(names.size());
        for (std::size_t i = 0; i < names.size(); ++i) {
            findings_[i].role = FirmwarePackageRole(names[i]);
            if (findings_[i].role == PackageRole::Unknown) {
                // Nothing of such a package is read: the upgrade would carry
                // the member along unchecked.
                std::fprintf(stderr,
                             "firmware package %s refused: member \"%s\" has no known role "
                             "(\".md5\", \".enc\", \".bin\" or \".gif\")\n",
                             path_.c_str(), names[i].c_str());
                unknown_member_ = true;
                return false;
            }
        }
        return true;
    }
    bool Begin(int index, const std::string&) override {
        current_ = &findings_[static_cast<std::size_t>(index)];
        md5_.Restart();
        bytes_.clear();
        return true;
    }
    void Data(std::span<const std::uint8_t> chunk) override {
        current_->size += chunk.size();
        md5_.Update(chunk.data(), chunk.size());
        const bool keep =
            current_->role == PackageRole::MainImage || current_->role == PackageRole::ChecksumList;
        if (keep) {
            const std::size_t room =
                current_->role == PackageRole::ChecksumList
                    ? kChecksumListLimit - std::min(kChecksumListLimit, bytes_.size())
                    : chunk.size();
            bytes_.insert(bytes_.end(), chunk.begin(),
                          chunk.begin() + static_cast<long>(std::min(room, chunk.size())));
        }
    }
    void End(bool ok) override {
        if (!ok) {
            // A member whose data cannot be read counts as empty.
            current_->size = 0;
            bytes_.clear();
            md5_.Restart();
        }
        CryptoPP::byte digest[16];
        md5_.Final(digest);
        current_->md5 = Hex(digest, 16);
        if (current_->role == PackageRole::MainImage) {
            current_->main_check = CheckMainImage(bytes_, kind_);
        } else if (current_->role == PackageRole::ChecksumList) {
            ParseChecksumList(bytes_, listed_, listed_logos_);
        }
        bytes_.clear();
        bytes_.shrink_to_fit();
    }

    const std::vector<MemberFindings>& findings() const { return findings_; }
    const ListedDigests& listed() const { return listed_; }
    int listed_logos() const { return listed_logos_; }
    bool unknown_member() const { return unknown_member_; }

  private:
    const std::string& path_;
    const DeviceKind kind_;
    std::vector<MemberFindings> findings_;
    MemberFindings* current_ = nullptr;
    CryptoPP::Weak::MD5 md5_;
    std::vector<std::uint8_t> bytes_;
    ListedDigests listed_;
    int listed_logos_ = 0;
    bool unknown_member_ = false;
};

int CheckPackage(const std::string& path, DeviceKind kind, std::string_view expected_md5,
                 const std::string& archive_password) {
    CZipReader zip = archive_password.empty() ? CZipReader() : CZipReader(archive_password);
    // An image of the Linux kinds is not a damaged package.
    if (FirmwareFileFormat(path) == FirmwareFormat::LinuxImage) {
        return err::kInvalidArchitecture;
    }
    PackageVisitor visitor(path, kind);
    const int count = zip.Stream(path, visitor);
    if (visitor.unknown_member()) {
        return err::kHeaderError;
    }
    if (zip.refusal() != ZipRefusal::None) {
        // Beyond what a firmware package can hold: its members cannot be read.
        return err::kFileError;
    }
    if (count <= 0) {
        return err::kInvalidMd5;
    }
    int score = 0;
    int logo_count = visitor.listed_logos();
    int md5_members = 0, enc_members = 0, bin_members = 0;
    const ListedDigests& listed = visitor.listed();
    std::string enc_md5, bin_md5, gif_md5;
    const auto& findings = visitor.findings();
    // From the last member to the first: the first failure found this way decides.
    for (auto it = findings.rbegin(); it != findings.rend(); ++it) {
        const MemberFindings& m = *it;
        switch (m.role) {
            case PackageRole::ChecksumList:
                score += 4;
                ++md5_members;
                break;
            case PackageRole::MainImage:
                score += 1;
                ++enc_members;
                if (m.main_check != 0) {
                    return m.main_check;
                }
                enc_md5 = m.md5;
                break;
            case PackageRole::WebImage:
                score += 1;
                ++bin_members;
                if (m.size <= 12) {
                    return err::kFileError;
                }
                bin_md5 = m.md5;
                break;
            case PackageRole::Logo:
                ++logo_count;
                if (m.size <= 12) {
                    return err::kFileError;
                }
                gif_md5 = m.md5;
                break;
            case PackageRole::Unknown:
                return err::kHeaderError;
        }
    }
    // Duplicate members could add up to a plausible score; they make the
    // package ambiguous.
    if (md5_members > 1 || enc_members > 1 || bin_members > 1) {
        return err::kInvalidMd5;
    }
    if (score == 6) {
        if (!EqualHex32(enc_md5, listed.enc) || !EqualHex32(bin_md5, listed.bin)) {
            return err::kInvalidMd5;
        }
    } else if (score == 2) {
        if (expected_md5.empty()) {
            return err::kMd5ChecksumMissing;
        }
        if (!EqualHex32(FileMd5Hex(path), expected_md5)) {
            return err::kInvalidMd5;
        }
    } else {
        return err::kInvalidMd5;
    }
    if (logo_count == 2) {
        if (!EqualHex32(gif_md5, listed.gif)) {
            return err::kInvalidMd5;
        }
    } else if (logo_count != 0) {
        return err::kInvalidMd5;
    }
    return 1;
}

}  // namespace

PackageRole FirmwarePackageRole(std::string_view name) {
    if (name.find(".md5") != std::string_view::npos) {
        return PackageRole::ChecksumList;
    }
    if (name.find(".enc") != std::string_view::npos) {
        return PackageRole::MainImage;
    }
    if (name.find(".bin") != std::string_view::npos) {
        return PackageRole::WebImage;
    }
    if (name.find(".gif") != std::string_view::npos) {
        return PackageRole::Logo;
    }
    return PackageRole::Unknown;
}

FirmwareFormat FirmwareFileFormat(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::array<char, kLinuxImageMagic.size()> start{};
    if (!in || !in.read(start.data(), static_cast<std::streamsize>(start.size()))) {
        return FirmwareFormat::Unknown;
    }
    const std::string_view head(start.data(), start.size());
    if (head == kLinuxImageMagic) {
        return FirmwareFormat::LinuxImage;
    }
    if (head.substr(0, kZipSignature.size()) == kZipSignature && ArchiveHasMainImage(path)) {
        return FirmwareFormat::VardaBoxPackage;
    }
    return FirmwareFormat::Unknown;
}

std::string Md5Hex(const std::uint8_t* data, std::size_t size) {
    CryptoPP::Weak::MD5 md5;
    CryptoPP::byte digest[16];
    md5.CalculateDigest(digest, data, size);
    return Hex(digest, 16);
}

std::string FileMd5Hex(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    CryptoPP::Weak::MD5 md5;
    std::vector<char> block(65536);
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
        md5.Update(reinterpret_cast<const CryptoPP::byte*>(block.data()),
                   static_cast<std::size_t>(in.gcount()));
    }
    CryptoPP::byte digest[16];
    md5.Final(digest);
    return Hex(digest, 16);
}

int CheckFirmwareFile(const std::string& path, int kind, std::string_view expected_md5,
                      const std::string& archive_password) {
    const auto known = ToDeviceKind(kind);
    if (!known) {
        return 0;
    }
    switch (*known) {
        case DeviceKind::VardaBox2:
        case DeviceKind::VardaBox8:
            return CheckPackage(path, *known, expected_md5, archive_password);
        case DeviceKind::TiriBox:
        case DeviceKind::KelmaBox:
            return CheckLinuxImage(path, *known);
        case DeviceKind::LinuxUnit:
            break;
    }
    return 0;
}

}  // namespace fleetdesk
