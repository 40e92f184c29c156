/*
 * Splits a backup file into header and text, choosing the header's length by the magic at its
 * start.
 */
#include "fleetdesk/device/backup_text.h"

#include <fstream>
#include <iterator>

namespace fleetdesk {

namespace {

struct HeaderKind {
    std::string_view magic;
    std::size_t size;
};
constexpr HeaderKind kHeaders[] = {
    {"PCKAPCKA", 80},
    {"ABAK0001QORNCP8", 4096},
};

}  // namespace

BackupParts SplitBackup(std::string_view file) {
    for (const auto& kind : kHeaders) {
        // For "PCKAPCKA", 80 bytes give a full header and an empty text; 79 bytes give no header
        // and 79 bytes of text.
        if (file.size() >= kind.size && file.substr(0, kind.magic.size()) == kind.magic) {
            return {std::string(file.substr(0, kind.size)), std::string(file.substr(kind.size))};
        }
    }
    return {std::string(), std::string(file)};
}

std::optional<BackupParts> ReadBackupParts(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return std::nullopt;
    }
    // SplitBackup copies both parts into strings, so the result does not depend on the local
    // bytes.
    return SplitBackup(bytes);
}

}  // namespace fleetdesk
