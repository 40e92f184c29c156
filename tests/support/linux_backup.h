// Backup files of the Linux units, made by a test: what a unit's maintenance
// page answers and what the console's file check accepts for kinds 3 and 4.
// Needs fd_device (the digest).
#pragma once

#include <cstdint>
#include <string>

#include "fleetdesk/device/firmware_check.h"

namespace fleetdesk::test {

inline constexpr std::size_t kLinuxBackupHeaderSize = 4096;

// A backup file around `payload`: the magic at offset 0 and, at offset 16,
// the digest of everything after the header.
inline std::string LinuxBackupFile(const std::string& payload) {
    std::string file(kLinuxBackupHeaderSize, '\0');
    file.replace(0, 15, "ABAK0001QORNCP8");
    file.replace(16, 32,
                 Md5Hex(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    return file + payload;
}

}  // namespace fleetdesk::test
