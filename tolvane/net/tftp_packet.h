// TFTP (RFC 1350) packets of the recovery server and where a requested file
// comes from: one of the four boot images, taken from beside the program when
// a safe file of that name lies there, else the built-in one. No wx.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tolvane {

inline constexpr std::uint16_t kTftpPort = 69;
inline constexpr std::size_t kTftpDatagram = 516;
inline constexpr std::size_t kTftpBlock = 512;

enum TftpOpcode : std::uint16_t {
    kTftpRrq = 1,
    kTftpWrq = 2,
    kTftpData = 3,
    kTftpAck = 4,
    kTftpError = 5
};

struct TftpRequest {
    std::uint16_t opcode = 0;
    // For a read request: the name and the mode (the mode is not used; empty
    // when the datagram ends before it). nullopt when the name is not
    // terminated within the datagram.
    std::optional<std::string> file_name;
    std::string mode;
};

// Reads the opcode (0 for a datagram under 2 bytes) and, for opcode 1, the
// name and mode.
TftpRequest ReadTftpRequest(std::span<const std::uint8_t> datagram);

// The block number of an acknowledgement (opcode 4 and at least the two
// bytes of the block number; anything after them is ignored); nullopt for
// any other datagram.
std::optional<std::uint16_t> ReadTftpAck(std::span<const std::uint8_t> datagram);

// True for an error packet (opcode 5 and at least its error code): the
// sender has ended the transfer.
bool IsTftpError(std::span<const std::uint8_t> datagram);

std::vector<std::uint8_t> TftpErrorPacket(std::uint16_t code, const std::string& message);
// Opcode 3, `block`, then the data.
std::vector<std::uint8_t> TftpDataPacket(std::uint16_t block, std::span<const std::uint8_t> data);

// Block numbers are 16 bits: a file must end within block 65,535 (its last
// block shorter than 512 bytes), so it holds at most this many bytes.
inline constexpr std::uintmax_t kTftpMaxFileSize = 65535u * kTftpBlock - 1;

// The four built-in boot images: name and size.
struct BootImage {
    const char* name;
    std::size_t size;
};
inline constexpr BootImage kBootImages[] = {
    {"kernel.img", 754016},
    {"initrds.img", 3776576},
    {"kernel-pxa.img", 956692},
    {"initrd-pxa.img", 4509760},
};

// Where the server looks: `program_folder` for files placed beside the
// program, `image_folder` for the built-in images (made at build time).
struct BootFolders {
    std::filesystem::path program_folder;
    std::filesystem::path image_folder;
};

// The folders of the running program: its own folder, and the boot images
// from BootImageFolderFor(its own folder).
BootFolders ProgramBootFolders();

// Where the built-in images of a program in `program_folder` are:
// "boot-images" beside it (the build tree) when that folder exists, else the
// installed "../share/tolvane/boot-images" when that one exists (a program in
// /usr/bin; a distribution keeps only programs there), else "boot-images"
// beside it.
std::filesystem::path BootImageFolderFor(const std::filesystem::path& program_folder);

// True for a plain file name: not empty, no "/" or "\", no drive (":"), not
// "." or "..".
bool IsPlainFileName(const std::string& name);

// True for one of the four built-in names (compared exactly, case included).
bool IsBootImageName(const std::string& name);

// An open boot image, read from the descriptor that was checked, so that what
// is sent is what was vetted. Move-only; the descriptor is closed at
// destruction.
class BootSource {
  public:
    BootSource(int fd, std::uintmax_t size, std::filesystem::path path)
        : fd_(fd), size_(size), path_(std::move(path)) {}
    ~BootSource();
    BootSource(BootSource&& other) noexcept;
    BootSource& operator=(BootSource&& other) noexcept;
    BootSource(const BootSource&) = delete;
    BootSource& operator=(const BootSource&) = delete;

    // Reads up to `buffer.size()` bytes at the current position; returns the
    // count (fewer at the end, 0 past it) or -1 on a read error.
    long Read(std::span<std::uint8_t> buffer);
    std::uintmax_t size() const { return size_; }
    const std::filesystem::path& path() const { return path_; }

  private:
    int fd_ = -1;
    std::uintmax_t size_ = 0;
    std::filesystem::path path_;
};

// Opens the file to send for `name`, or nullopt (not found). Only the four
// built-in names are ever served: every other name, the program itself and
// whatever else lies beside it included, has no source. For a built-in name
// a file of that name beside the program (`program_folder`) replaces the
// built-in image when it is safe to hand out: opened without following a
// link, a regular file with no second hard link, owned by root or by the
// user the program runs as, and small enough for the block numbers
// (kTftpMaxFileSize). Anything else there is passed over and the built-in
// image (a regular file in `image_folder`) is served.
std::optional<BootSource> OpenBootSource(const std::string& name, const BootFolders& folders);

// The path OpenBootSource would serve for `name` (the file is opened, vetted
// and closed again), or nullopt.
std::optional<std::filesystem::path> FindBootSource(const std::string& name,
                                                    const BootFolders& folders);

}  // namespace tolvane
