/*
 * Builds dated names for configuration backups and picks the first free one. BackupFileName turns
 * down an unconfined address before any path is built, then counts BackupFileCandidate up from 1
 * until a name does not exist.
 */
#include "fleetdesk/core/backup_file_name.h"

#include <filesystem>
#include <system_error>

namespace fleetdesk::core {

std::string BackupFileCandidate(const std::string& dir, std::string_view address, std::time_t when,
                                int number) {
    std::tm local{};
    localtime_r(&when, &local);
    char date[16];
    std::strftime(date, sizeof date, "%y%m%d", &local);
    std::string name = std::string(address) + "_" + date;
    if (number >= 2) {
        name += "(" + std::to_string(number) + ")";
    }
    return (std::filesystem::path(dir) / (name + ".cnf")).string();
}

bool IsConfinedNamePart(std::string_view address) {
    // The length 3 is spelled out because the set holds a NUL, at which a plain literal would end.
    return !address.empty() &&
           address.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
           address.find("..") == std::string_view::npos;
}

std::string BackupFileName(const std::string& dir, std::string_view address, std::time_t when) {
    if (!IsConfinedNamePart(address)) {
        return {};
    }
    for (int number = 1;; ++number) {
        std::string name = BackupFileCandidate(dir, address, when, number);
        std::error_code ec;
        if (!std::filesystem::exists(name, ec)) {
            return name;
        }
    }
}

}  // namespace fleetdesk::core
