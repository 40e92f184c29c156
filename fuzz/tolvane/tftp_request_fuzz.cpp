// Any datagram as a request to the recovery TFTP server. The opcode is the
// first two bytes; a read request's name is the bytes up to the first zero
// after the opcode (none: no name), holds no zero and ends inside the
// datagram, and the mode is what follows up to the next zero. The name is
// then looked up as the server does, in a folder made here: whatever is
// found lies in the program folder or is a built-in image, never outside.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "fuzz/tolvane/fuzz_check.h"
#include "tolvane/net/tftp_packet.h"

using namespace tolvane;
using tolvane::fuzz::Require;
namespace fs = std::filesystem;

namespace {

// program/: a file, a link that stays inside, a link out, a directory;
// images/: one built-in image; outside/: a file nobody may get. Removed
// again when the fuzzer exits.
class Folders {
  public:
    Folders() {
        char pattern[] = "/tmp/tftp_request_fuzz.XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            std::abort();
        }
        root_ = pattern;
        folders_ = {root_ / "program", root_ / "images"};
        fs::create_directories(folders_.program_folder / "sub");
        fs::create_directories(folders_.image_folder);
        fs::create_directories(root_ / "outside");
        std::ofstream(folders_.program_folder / "a.bin") << "a";
        std::ofstream(folders_.image_folder / "kernel.img") << "k";
        std::ofstream(root_ / "outside" / "secret") << "s";
        fs::create_symlink("a.bin", folders_.program_folder / "in");
        fs::create_symlink(root_ / "outside" / "secret", folders_.program_folder / "out");
        fs::create_symlink("../outside/secret", folders_.program_folder / "up");
        program_ = fs::canonical(folders_.program_folder);
    }
    ~Folders() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    Folders(const Folders&) = delete;
    Folders& operator=(const Folders&) = delete;

    const BootFolders& folders() const { return folders_; }
    const fs::path& program() const { return program_; }

  private:
    fs::path root_;
    BootFolders folders_;
    fs::path program_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kTftpDatagram) {
        return 0;  // the server receives at most this much
    }
    const TftpRequest request = ReadTftpRequest(std::span<const std::uint8_t>(data, size));
    if (size < 2) {
        Require(request.opcode == 0 && !request.file_name && request.mode.empty());
        return 0;
    }
    Require(request.opcode == ((data[0] << 8) | data[1]));
    if (request.opcode != kTftpRrq) {
        Require(!request.file_name && request.mode.empty());
        return 0;
    }
    const char* text = reinterpret_cast<const char*>(data + 2);
    const std::size_t room = size - 2;
    const void* first_zero = std::memchr(text, 0, room);
    Require(request.file_name.has_value() == (first_zero != nullptr));
    if (!request.file_name) {
        Require(request.mode.empty());
        return 0;
    }
    const std::string& name = *request.file_name;
    Require(name.size() < room && name.find('\0') == std::string::npos);
    Require(text + name.size() == first_zero);
    Require(std::memcmp(name.data(), text, name.size()) == 0);
    const std::size_t mode_at = name.size() + 1;
    Require(mode_at + request.mode.size() <= room);
    Require(request.mode.find('\0') == std::string::npos);
    Require(std::memcmp(request.mode.data(), text + mode_at, request.mode.size()) == 0);
    Require(mode_at + request.mode.size() == room || text[mode_at + request.mode.size()] == 0);

    static const Folders made;
    const auto source = FindBootSource(name, made.folders());
    if (source) {
        Require(IsPlainFileName(name));
        const bool in_program = source->parent_path() == made.program();
        const bool built_in = *source == made.folders().image_folder / name;
        Require(in_program || built_in);
        Require(source->filename() != "secret");
    }
    return 0;
}
