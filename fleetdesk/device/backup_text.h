// The text of a configuration backup file, as the configuration history
// keeps it: a file splits into a header and its text, and header + text is
// the file again, byte for byte.
//   - a VardaBox file ("PCKAPCKA"): the 80-byte binary header, then the
//     object lines (one per table object);
//   - a Linux unit's own backup ("ABAK0001QORNCP8"): the 4096-byte header
//     (magic, digest, the unit's own notes), then the settings text it
//     carries;
//   - any other file, or one cut short inside its header: no header, the
//     whole file as its text.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fleetdesk {

struct BackupParts {
    std::string header;
    std::string text;
};

// Splits the bytes of a backup file (see above).
BackupParts SplitBackup(std::string_view file);

// Reads and splits the file at `path`; nullopt when it cannot be read.
std::optional<BackupParts> ReadBackupParts(const std::string& path);

}  // namespace fleetdesk
