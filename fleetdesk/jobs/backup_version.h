// The configuration history's end of a backup: a published backup file
// becomes a version of its unit in the workspace's configuration repository
// (storage/config_repository.h), and the history record of the backup says
// how that went.
//
// Committing never costs the backup: whatever the repository does (cannot
// be made, is read-only, stays locked by another writer beyond the wait),
// the backup file stays as it was published and the record is written; the
// note below tells the operator.
//
// Threads: any (a job's worker thread); several at once are serialised by
// the repository's writer lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace fleetdesk {

// How long a backup waits for the repository's other writers before it
// gives up its version (the record then says so). Hundreds of backups of one
// bulk run commit one after another, a few milliseconds each.
inline constexpr std::chrono::milliseconds kBackupVersionWait{20000};

struct BackupVersionOutcome {
    enum class Kind { Committed, Unchanged, Failed };
    Kind kind = Kind::Failed;
    std::string id;     // the unit's version (Committed, Unchanged)
    std::string error;  // Failed: why
};

// Commits the backup at `file` of the unit `address` to the repository at
// `repository` (made when missing), dated `date` (seconds since the epoch).
BackupVersionOutcome CommitBackupVersion(const std::string& repository, const std::string& address,
                                         const std::string& file, std::int64_t date,
                                         std::chrono::milliseconds wait = kBackupVersionWait);

// What the history record's message carries after the file name: "" for a
// new version, " unchanged" for a backup identical to the unit's latest
// version, and " (configuration history not written: WHY)" on failure.
std::string BackupVersionNote(const BackupVersionOutcome& outcome);

}  // namespace fleetdesk
