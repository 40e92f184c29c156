/*
 * Converts between raw datagrams and TFTP fields, and turns a requested name into an open, vetted
 * descriptor. The packet functions keep no state: readers take one datagram and report a mismatch
 * in their result, builders return a packet ready to send. On the file side OpenBootSource filters
 * the name, tries the program's folder and then the image folder, and the descriptor that passes
 * moves into a BootSource, which closes it. The checks use fstat on the open descriptor, so a
 * later change of the path does not alter which file is read.
 */
#include "tftp_packet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace tolvane {

namespace fs = std::filesystem;

TftpRequest ReadTftpRequest(std::span<const std::uint8_t> datagram) {
    TftpRequest request;
    if (datagram.size() < 2) {
        return request;
    }
    request.opcode = static_cast<std::uint16_t>((datagram[0] << 8) | datagram[1]);
    if (request.opcode != kTftpRrq) {
        return request;
    }
    const auto* text = reinterpret_cast<const char*>(datagram.data() + 2);
    const std::size_t room = datagram.size() - 2;
    // A datagram need not contain a zero byte, so the search is bounded; a result equal to `room`
    // means that none was found. For the bytes 0, 1, 'a', 0, `room` is 2, the name length 1 and
    // `mode_at` 2, so the mode stays empty.
    const std::size_t name_length = strnlen(text, room);
    if (name_length == room) {
        return request;  // not terminated
    }
    request.file_name = std::string(text, name_length);
    const std::size_t mode_at = name_length + 1;
    if (mode_at < room) {
        // Unlike the name, a mode without its zero byte is accepted and runs to the end of the
        // datagram.
        request.mode = std::string(text + mode_at, strnlen(text + mode_at, room - mode_at));
    }
    return request;
}

std::optional<std::uint16_t> ReadTftpAck(std::span<const std::uint8_t> datagram) {
    if (datagram.size() < 4 || datagram[0] != 0 || datagram[1] != kTftpAck) {
        return std::nullopt;
    }
    // Network byte order, high byte first: the bytes 1 and 2 give block 258.
    return static_cast<std::uint16_t>((datagram[2] << 8) | datagram[3]);
}

bool IsTftpError(std::span<const std::uint8_t> datagram) {
    return datagram.size() >= 4 && datagram[0] == 0 && datagram[1] == kTftpError;
}

std::vector<std::uint8_t> TftpErrorPacket(std::uint16_t code, const std::string& message) {
    // The zero fill supplies the opcode's high byte and the zero that ends the message; neither is
    // written below. A 5-byte message gives a 10-byte packet.
    std::vector<std::uint8_t> packet(4 + message.size() + 1, 0);
    packet[1] = kTftpError;
    packet[2] = static_cast<std::uint8_t>(code >> 8);
    packet[3] = static_cast<std::uint8_t>(code);
    std::memcpy(packet.data() + 4, message.data(), message.size());
    return packet;
}

std::vector<std::uint8_t> TftpDataPacket(std::uint16_t block, std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> packet(4 + data.size(), 0);
    packet[1] = kTftpData;
    packet[2] = static_cast<std::uint8_t>(block >> 8);
    packet[3] = static_cast<std::uint8_t>(block);
    // An empty span may hold a null pointer, which memcpy must not get even for zero bytes. The
    // bare 4-byte header is still a valid packet: it ends a file whose size is a multiple of 512.
    if (!data.empty()) {
        std::memcpy(packet.data() + 4, data.data(), data.size());
    }
    return packet;
}

BootFolders ProgramBootFolders() {
    std::error_code error;
    // The link names the running binary whatever the working directory is. If it cannot be read,
    // the current folder stands in.
    fs::path exe = fs::read_symlink("/proc/self/exe", error);
    const fs::path folder = error ? fs::current_path() : exe.parent_path();
    return {folder, BootImageFolderFor(folder)};
}

fs::path BootImageFolderFor(const fs::path& program_folder) {
    std::error_code error;
    const fs::path beside = program_folder / "boot-images";
    // `error` is passed only to keep the call from throwing; a folder that cannot be examined
    // counts as absent.
    if (fs::is_directory(beside, error)) {
        return beside;
    }
    const fs::path installed = program_folder.parent_path() / "share" / "tolvane" / "boot-images";
    if (fs::is_directory(installed, error)) {
        return installed;
    }
    return beside;
}

bool IsPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/\\:") == std::string::npos;
}

bool IsBootImageName(const std::string& name) {
    for (const auto& image : kBootImages) {
        if (name == image.name) {
            return true;
        }
    }
    return false;
}

BootSource::~BootSource() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs to
// this object.
BootSource::BootSource(BootSource&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), path_(std::move(other.path_)) {}

BootSource& BootSource::operator=(BootSource&& other) noexcept {
    // Without this test a self-assignment would close the descriptor and then keep its stale
    // number.
    if (this != &other) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
        path_ = std::move(other.path_);
    }
    return *this;
}

long BootSource::Read(std::span<std::uint8_t> buffer) {
    std::size_t got = 0;
    // One read may return less than asked, so the loop goes on until the buffer is full or the
    // file ends. A short count therefore means end of file, not a partial read. An error after
    // some bytes still returns -1, although the file position has moved.
    while (got < buffer.size()) {
        const ssize_t n = read(fd_, buffer.data() + got, buffer.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return static_cast<long>(got);
}

namespace {

// O_NONBLOCK: a FIFO planted under a boot image's name must not hang the
// open; it is refused by the type check that follows.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// The file `name` beside the program, when it may be handed out (see
// OpenBootSource); nullopt otherwise.
std::optional<BootSource> OpenBeside(const std::string& name, const fs::path& program_folder) {
    const int folder = open(program_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        return std::nullopt;
    }
    // `name` is a plain name, so O_NOFOLLOW covers the whole path below the
    // folder: a link planted there is never followed.
    const int fd = openat(folder, name.c_str(), kOpenFlags | O_NOFOLLOW);
    close(folder);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat st {};
    // fstat comes first because the other tests read what it fills in. The link count matters
    // because O_NOFOLLOW stops symbolic links only, not a second hard link to some other file. The
    // largest size accepted is 33,553,919 bytes, which leaves 511 for block 65,535.
    const bool safe = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                      (st.st_uid == 0 || st.st_uid == geteuid()) && st.st_size >= 0 &&
                      static_cast<std::uintmax_t>(st.st_size) <= kTftpMaxFileSize;
    if (!safe) {
        close(fd);
        return std::nullopt;
    }
    std::error_code error;
    // Only the reported path depends on this; the file itself is already open.
    fs::path real_folder = fs::canonical(program_folder, error);
    if (error) {
        real_folder = program_folder;
    }
    return BootSource(fd, static_cast<std::uintmax_t>(st.st_size), real_folder / name);
}

// The built-in image `name` (the program's own data: a link there is
// followed, but only a regular file is served).
std::optional<BootSource> OpenBuiltIn(const std::string& name, const fs::path& image_folder) {
    const fs::path path = image_folder / name;
    const int fd = open(path.c_str(), kOpenFlags);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<std::uintmax_t>(st.st_size) > kTftpMaxFileSize) {
        close(fd);
        return std::nullopt;
    }
    return BootSource(fd, static_cast<std::uintmax_t>(st.st_size), path);
}

}  // namespace

std::optional<BootSource> OpenBootSource(const std::string& name, const BootFolders& folders) {
    // OpenBeside relies on a name without separators, so this test has to come before it.
    if (!IsPlainFileName(name) || !IsBootImageName(name)) {
        return std::nullopt;
    }
    if (auto beside = OpenBeside(name, folders.program_folder)) {
        return beside;
    }
    return OpenBuiltIn(name, folders.image_folder);
}

std::optional<fs::path> FindBootSource(const std::string& name, const BootFolders& folders) {
    if (auto source = OpenBootSource(name, folders)) {
        // The path is copied out before `source` closes its descriptor. A later OpenBootSource
        // checks afresh and may settle on another file.
        return source->path();
    }
    return std::nullopt;
}

}  // namespace tolvane
