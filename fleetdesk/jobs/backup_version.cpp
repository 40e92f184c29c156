/*
 * Reads a published backup file, commits its parts as a version of the unit, and words the outcome
 * for the history record. Every step that can fail before the commit returns early with only
 * `error` filled, which is enough because an outcome starts out as Failed.
 */
#include "fleetdesk/jobs/backup_version.h"

#include "fleetdesk/device/backup_text.h"
#include "fleetdesk/jobs/qorn_device.h"
#include "fleetdesk/storage/config_repository.h"

namespace fleetdesk {

BackupVersionOutcome CommitBackupVersion(const std::string& repository, const std::string& address,
                                         const std::string& file, std::int64_t date,
                                         std::chrono::milliseconds wait) {
    BackupVersionOutcome outcome;
    if (repository.empty()) {
        outcome.error = "no configuration folder";
        return outcome;
    }
    const auto parts = ReadBackupParts(file);
    if (!parts) {
        outcome.error = "cannot read " + BaseFileName(file);
        return outcome;
    }
    std::string error;
    auto repo = ConfigRepository::Open(repository, true, &error);
    // No repository means no commit was tried, so the text from Open is the only account of the
    // cause and is passed on unchanged.
    if (!repo) {
        outcome.error = error;
        return outcome;
    }
    BackupCommit backup;
    backup.address = address;
    backup.header = parts->header;
    backup.text = parts->text;
    backup.operation = "get configuration";
    // Only the base name goes into the version, so the folder the backup was published in is not
    // recorded with it.
    backup.file = BaseFileName(file);
    backup.time = date;
    const CommitResult result = repo->Commit(backup, wait);
    outcome.id = result.id;
    outcome.error = result.error;
    switch (result.outcome) {
        case CommitResult::Outcome::Committed:
            outcome.kind = BackupVersionOutcome::Kind::Committed;
            break;
        case CommitResult::Outcome::Unchanged:
            outcome.kind = BackupVersionOutcome::Kind::Unchanged;
            break;
        case CommitResult::Outcome::Failed:
            outcome.kind = BackupVersionOutcome::Kind::Failed;
            break;
    }
    return outcome;
}

std::string BackupVersionNote(const BackupVersionOutcome& outcome) {
    switch (outcome.kind) {
        case BackupVersionOutcome::Kind::Committed:
            return {};
        case BackupVersionOutcome::Kind::Unchanged:
            return " unchanged";
        // Leaves the switch for the shared return below, so that each path through the function
        // returns a text.
        case BackupVersionOutcome::Kind::Failed:
            break;
    }
    return " (configuration history not written: " + outcome.error + ")";
}

}  // namespace fleetdesk
