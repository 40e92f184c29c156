#include "sim/fleetsim/firmware_writer.h"

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <span>
#include <vector>

#include "build_constants.h"
#include "codeupdate/code_update_wire.h"
#include "codeupdate/microcode_image.h"

namespace fleetdesk::sim {

namespace {

constexpr std::string_view kImageMagic = "PCKA0002QORN000";
constexpr std::size_t kImageHeaderSize = 4096;
constexpr std::size_t kImageDataSize = 65536;
constexpr std::size_t kMainCodeSize = 8192;  // before the idata block
constexpr std::size_t kWebPagesSize = 4096;

using Bytes = std::vector<std::uint8_t>;

// Deterministic bytes that differ from page to page.
Bytes Pattern(std::size_t count, std::uint32_t seed) {
    Bytes out(count);
    std::uint32_t x = seed * 2654435761u + 12345u;
    for (auto& b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return out;
}

std::string Md5Hex(std::span<const std::uint8_t> data) {
    CryptoPP::Weak::MD5 md5;
    unsigned char digest[CryptoPP::Weak::MD5::DIGESTSIZE];
    md5.CalculateDigest(digest, data.data(), data.size());
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : digest) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

const char* KindName(int kind) {
    switch (kind) {
        case 1:
            return "vardabox2";
        case 2:
            return "vardabox8";
        case 3:
            return "tiribox";
        case 4:
            return "kelmabox";
        default:
            return "linux";
    }
}

bool ReadBack(const std::string& path, std::string* md5, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        *error = path + ": cannot be read back";
        return false;
    }
    *md5 = Md5Hex(bytes);
    return true;
}

// What stands at a path, in words for an error message.
const char* FileTypeName(mode_t mode) {
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    return "not a regular file";
}

// Where the file is to be written: `path` itself, or for a symbolic link the
// regular file it names (the link stays). Refuses anything that is not a
// regular file or absent, since a rename would put the new file in the place
// of a device node, FIFO, socket or directory. `mode` receives the
// permissions the written file gets: those of the file it replaces, else
// those a new file gets under the umask.
bool ResolveTarget(const std::string& path, std::string* target, mode_t* mode, std::string* error) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            *error = path + ": " + std::strerror(errno);
            return false;
        }
        const mode_t mask = ::umask(0);
        ::umask(mask);
        *target = path;
        *mode = 0666 & ~mask;
        return true;
    }
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        const std::filesystem::path resolved = std::filesystem::canonical(path, ec);
        if (ec || ::stat(resolved.c_str(), &st) != 0) {
            *error = path + ": a symbolic link to a file that does not exist; nothing written";
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            *error = path + ": a symbolic link to " + FileTypeName(st.st_mode) + " (" +
                     resolved.string() + "), not a regular file; nothing written";
            return false;
        }
        *target = resolved.string();
    } else if (!S_ISREG(st.st_mode)) {
        *error = path + ": " + FileTypeName(st.st_mode) +
                 ", not a regular file; only a regular file is replaced, nothing written";
        return false;
    } else {
        *target = path;
    }
    *mode = st.st_mode & 07777;
    return true;
}

// Writes `target` (a regular file or absent, see ResolveTarget) through a
// staged file of a fresh name in the same directory and renames it into
// place, so that a reader never sees half a file and nothing else by the
// staged name is touched.
bool WriteAtomically(const std::string& target, mode_t mode,
                     const std::function<bool(const std::string&)>& fill, std::string* error) {
    const std::filesystem::path where(target);
    const std::filesystem::path dir = where.has_parent_path() ? where.parent_path() : ".";
    std::string temp = (dir / ("." + where.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        *error = target + ": cannot stage a file beside it: " + std::strerror(errno);
        return false;
    }
    const bool moded = ::fchmod(fd, mode) == 0;
    ::close(fd);
    if (!moded || !fill(temp)) {
        ::unlink(temp.c_str());
        if (error->empty()) {
            *error = target + ": cannot be written";
        }
        return false;
    }
    // Checked again just before the rename: the file may have been replaced
    // while the new one was written.
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        ::unlink(temp.c_str());
        *error = target + ": " + FileTypeName(st.st_mode) +
                 ", not a regular file; only a regular file is replaced, nothing written";
        return false;
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        *error = target + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

bool WriteImage(int kind, const std::string& path, mode_t mode, std::string* error) {
    const Bytes data = Pattern(kImageDataSize, static_cast<std::uint32_t>(kind) * 7919u);
    std::string header(kImageHeaderSize, '\0');
    header.replace(0, kImageMagic.size(), kImageMagic);
    header.replace(15, 5, "00000");
    header.replace(20, 32, Md5Hex(data));
    header.replace(52, 3, "000");
    header[55] = kind == 3 ? '1' : '2';
    const std::string note = std::string("fleetsim firmware image for ") + KindName(kind) + "\n";
    header.replace(64, note.size(), note);
    return WriteAtomically(
        path, mode,
        [&](const std::string& temp) {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out.write(header.data(), static_cast<std::streamsize>(header.size()));
            out.write(reinterpret_cast<const char*>(data.data()),
                      static_cast<std::streamsize>(data.size()));
            out.close();
            if (!out) {
                *error = temp + ": " + std::strerror(errno);
                return false;
            }
            return true;
        },
        error);
}

// The main code image: header, code, idata block; the CRC covers the code.
Bytes MainCodeImage(int kind) {
    const std::uint8_t model = kind == 1 ? 2 : 1;  // the Code Update model of the kind
    const Bytes data =
        Pattern(kMainCodeSize + codeupdate::kIdataSize, static_cast<std::uint32_t>(kind) * 104729u);
    Bytes file(codeupdate::kEncodedHeaderSize);
    file[0] = codeupdate::kMagicNumber;
    file[1] = static_cast<std::uint8_t>((model << 4) | codeupdate::kTypeMicrocode);
    codeupdate::PutLe32(&file[2], 0);
    codeupdate::PutLe32(&file[6], static_cast<std::uint32_t>(kMainCodeSize));
    codeupdate::PutLe16(&file[10], CodeUpdateCrc16(std::span(data).first(kMainCodeSize)));
    file.insert(file.end(), data.begin(), data.end());
    return file;
}

struct PackageMember {
    std::string name;
    Bytes bytes;
};

// The package as bytes: every member deflated and encrypted with the
// traditional PKWARE encryption under the firmware archive password, made
// by libzip in memory. The members' times are the time of writing: libzip
// takes the password check byte of an encrypted member from its data's
// time, and a time set on the entry afterwards would no longer match it.
bool BuildPackage(const std::vector<PackageMember>& members, Bytes* out, std::string* error) {
    zip_error_t ze;
    zip_error_init(&ze);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &ze);
    if (buffer == nullptr) {
        *error = std::string("cannot make the package: ") + zip_error_strerror(&ze);
        zip_error_fini(&ze);
        return false;
    }
    zip_source_keep(buffer);  // it outlives the archive written into it
    const auto fail = [&](const std::string& why) {
        *error = "cannot make the package: " + why;
        zip_source_free(buffer);
        zip_error_fini(&ze);
        return false;
    };
    zip_t* zip = zip_open_from_source(buffer, ZIP_TRUNCATE, &ze);
    if (zip == nullptr) {
        return fail(zip_error_strerror(&ze));
    }
    const std::string password(build::kFirmwareArchivePassword);
    for (const PackageMember& m : members) {
        zip_source_t* data = zip_source_buffer(zip, m.bytes.data(), m.bytes.size(), 0);
        const zip_int64_t index =
            data == nullptr ? -1 : zip_file_add(zip, m.name.c_str(), data, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(data);
            const std::string why = m.name + ": " + zip_strerror(zip);
            zip_discard(zip);
            return fail(why);
        }
        const auto at = static_cast<zip_uint64_t>(index);
        if (zip_set_file_compression(zip, at, ZIP_CM_DEFLATE, 0) != 0 ||
            zip_file_set_encryption(zip, at, ZIP_EM_TRAD_PKWARE, password.c_str()) != 0) {
            const std::string why = m.name + ": " + zip_strerror(zip);
            zip_discard(zip);
            return fail(why);
        }
    }
    if (zip_close(zip) != 0) {
        const std::string why = zip_strerror(zip);
        zip_discard(zip);
        return fail(why);
    }
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_source_stat(buffer, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0 ||
        zip_source_open(buffer) != 0) {
        return fail("the written archive cannot be read");
    }
    out->resize(st.size);
    const zip_int64_t got = zip_source_read(buffer, out->data(), out->size());
    zip_source_close(buffer);
    if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) {
        return fail("the written archive cannot be read");
    }
    zip_source_free(buffer);
    zip_error_fini(&ze);
    return true;
}

bool WritePackage(int kind, const std::string& path, mode_t mode, std::string* error) {
    const std::string base = KindName(kind);
    const Bytes main = MainCodeImage(kind);
    const Bytes web = Pattern(kWebPagesSize, static_cast<std::uint32_t>(kind) * 31u + 1u);
    const std::string list =
        Md5Hex(main) + "  " + base + ".enc\n" + Md5Hex(web) + "  " + base + "-web.bin\n";
    Bytes package;
    if (!BuildPackage({{base + ".md5", Bytes(list.begin(), list.end())},
                       {base + ".enc", main},
                       {base + "-web.bin", web}},
                      &package, error)) {
        return false;
    }
    return WriteAtomically(
        path, mode,
        [&](const std::string& temp) {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(package.data()),
                      static_cast<std::streamsize>(package.size()));
            out.close();
            if (!out) {
                *error = temp + ": " + std::strerror(errno);
                return false;
            }
            return true;
        },
        error);
}

}  // namespace

bool WriteFirmware(int kind, const std::string& path, FirmwareWritten* written,
                   std::string* error) {
    error->clear();
    if (kind == 5) {
        *error =
            "linux units (no model number) have no firmware format the console checks; "
            "write one for tiribox or kelmabox";
        return false;
    }
    if (kind < 1 || kind > 4) {
        *error = "unknown kind (use vardabox2, vardabox8, tiribox or kelmabox)";
        return false;
    }
    std::string target;
    mode_t mode = 0;
    if (!ResolveTarget(path, &target, &mode, error)) {
        return false;
    }
    const bool package = kind <= 2;
    if (!(package ? WritePackage(kind, target, mode, error)
                  : WriteImage(kind, target, mode, error))) {
        return false;
    }
    written->kind_name = KindName(kind);
    written->format = package ? "firmware package" : "firmware image";
    return ReadBack(target, &written->md5, error);
}

}  // namespace fleetdesk::sim
