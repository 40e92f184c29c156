// The configuration history of a workspace as both front ends show it: the
// versions of a unit, the difference between two of them, a version written
// back out as a backup file, the version a backup's history record stands
// for, and the retention of old backup files.
//
// Every result comes back as a value with an error text; nothing throws.
// Any thread; each call opens the repository for itself (read-only use:
// nothing here writes to the repository).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fleetdesk/storage/config_repository.h"

namespace fleetdesk::core {

// The versions of `address` in the repository beside `configuration_dir`.
// A repository that does not exist yet has no versions (true). false with
// *error when it cannot be read.
bool ListConfigVersions(const std::string& configuration_dir, const std::string& address,
                        std::vector<ConfigVersion>& out, std::string* error);

// A version given on a command line: its number (1 the oldest; 0 or -N
// count back from the newest: 0 the newest, -1 the one before) or a commit
// id or a unique prefix of at least 4 hex digits. Null when none matches.
const ConfigVersion* FindConfigVersion(const std::vector<ConfigVersion>& versions,
                                       const std::string& text);

// The version a backup's history record stands for: the version made from
// the file the record names; for a record of an unchanged backup (no version
// of that file), the newest version dated at or before the record. Null when
// none fits.
const ConfigVersion* VersionOfBackupRecord(const std::vector<ConfigVersion>& versions,
                                           const std::string& message, std::int32_t date);

// The file name a backup record's message starts with (what precedes
// " unchanged" and " (").
std::string BackupRecordFile(const std::string& message);

// The unified diff from version `older` to version `newer` of the unit
// (older null: from an empty text). Empty diff text when nothing changed.
bool DiffConfigVersions(const std::string& configuration_dir, const std::string& address,
                        const ConfigVersion* older, const ConfigVersion& newer, std::string* diff,
                        std::string* error);

// The backup file of `version`, byte for byte.
std::optional<std::string> ConfigVersionFile(const std::string& configuration_dir,
                                             const std::string& address,
                                             const ConfigVersion& version, std::string* error);

// Writes that file to `path` (replacing it, owner read and write). 1 written;
// -22 with *error.
int WriteConfigVersionFile(const std::string& configuration_dir, const std::string& address,
                           const ConfigVersion& version, const std::string& path,
                           std::string* error);

// Retention of backup files (DIR/ADDRESS_YYMMDD.cnf and their counted
// names, backup_file_name.h) in one folder. The repository is never
// touched. Per unit, its files are ordered newest first (modification
// time, then the counter of the name); the newest is always kept.
//   keep N: the N newest of each unit stay;
//   older_than DAYS: files modified within DAYS days before `now` stay;
//   both: a file goes only when both rules let it go.
struct PruneRule {
    std::optional<int> keep;        // >= 1
    std::optional<int> older_than;  // days, >= 0
};
struct PrunedFile {
    std::string path;
    std::string address;
    std::int64_t modified = 0;  // seconds since the epoch
    bool removed = false;       // false: removal failed (error says why) or a dry run
    std::string error;
};
// The files the rule lets go, in the order above, unit by unit; removed
// unless `dry_run`. false with *error when the folder cannot be read.
bool PruneBackupFiles(const std::string& folder, const PruneRule& rule, std::int64_t now,
                      bool dry_run, std::vector<PrunedFile>& out, std::string* error);

}  // namespace fleetdesk::core
