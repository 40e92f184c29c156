#include "tftp_packet.h"

#include <unistd.h>

#include <cstring>
#include <system_error>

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
    const std::size_t name_length = strnlen(text, room);
    if (name_length == room) {
        return request;  // not terminated
    }
    request.file_name = std::string(text, name_length);
    const std::size_t mode_at = name_length + 1;
    if (mode_at < room) {
        request.mode = std::string(text + mode_at, strnlen(text + mode_at, room - mode_at));
    }
    return request;
}

std::optional<std::uint16_t> ReadTftpAck(std::span<const std::uint8_t> datagram) {
    if (datagram.size() < 4 || datagram[0] != 0 || datagram[1] != kTftpAck) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>((datagram[2] << 8) | datagram[3]);
}

std::vector<std::uint8_t> TftpErrorPacket(std::uint16_t code, const std::string& message) {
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
    if (!data.empty()) {
        std::memcpy(packet.data() + 4, data.data(), data.size());
    }
    return packet;
}

BootFolders ProgramBootFolders() {
    std::error_code error;
    fs::path exe = fs::read_symlink("/proc/self/exe", error);
    const fs::path folder = error ? fs::current_path() : exe.parent_path();
    return {folder, BootImageFolderFor(folder)};
}

fs::path BootImageFolderFor(const fs::path& program_folder) {
    std::error_code error;
    const fs::path beside = program_folder / "boot-images";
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

std::optional<fs::path> FindBootSource(const std::string& name, const BootFolders& folders) {
    if (!IsPlainFileName(name)) {
        return std::nullopt;
    }
    std::error_code error;
    const fs::path candidate = folders.program_folder / name;
    if (fs::exists(fs::symlink_status(candidate, error))) {
        const fs::path real = fs::canonical(candidate, error);
        const fs::path folder = fs::canonical(folders.program_folder, error);
        if (!error && real.parent_path() == folder && fs::is_regular_file(real, error) &&
            fs::file_size(real, error) <= kTftpMaxFileSize && !error) {
            return real;
        }
        // A link out of the folder, a directory or anything else is not
        // served; a built-in image of the same name still is.
    }
    for (const auto& image : kBootImages) {
        if (name == image.name) {
            const fs::path path = folders.image_folder / image.name;
            if (fs::is_regular_file(path, error)) {
                return path;
            }
        }
    }
    return std::nullopt;
}

}  // namespace tolvane
