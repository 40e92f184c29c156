// The configuration repository of a workspace: a bare git repository beside
// the workspace's configuration folder (FOLDER.git for FOLDER/), written with
// libgit2, never by running a git program. Any git client reads it
// (`git -C FOLDER.git log`, gitk).
//
// Layout of every commit's tree: one file per unit, named by the unit's
// address, holding the text of its latest backup (see device/backup_text.h);
// and "headers/ADDRESS" with the bytes that precede that text in the backup
// file (absent when the file has none). Header followed by text is the backup
// file of that version, byte for byte, so any version can be written back
// out as a file that restores the unit. History is linear: each commit has
// the previous tip as its only parent, and changes one unit.
//
// A version of a unit is a commit that changed its text or its header. A
// backup identical to the unit's latest version (same text, same header)
// makes no commit.
//
// Writers: one at a time per repository. In a process, backups that come
// while one is written wait in a queue of the repository's path; the next
// writer commits all of them in turn (each its own commit) and moves the
// branch once. Writing holds an exclusive flock(2) on "fleetdesk.lock"
// inside the repository (the console and fleetdesk-cli may commit to one
// workspace at once); a lock held elsewhere is retried until the wait given
// runs out, and a git client's own ref lock likewise.
//
// Threads: a ConfigRepository object belongs to the thread that opened it;
// any number of objects on any threads may use one repository at once.
// Results, not exceptions: every failure comes back with libgit2's or the
// system's text.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct git_repository;
struct git_commit;
struct git_tree;
struct git_oid;
struct git_odb;
struct git_odb_backend;

namespace fleetdesk {

// FOLDER.git beside the folder `configuration_dir` (with or without its
// trailing separator); empty for an empty folder name.
std::string ConfigRepositoryPath(std::string_view configuration_dir);

// The tree entry name of a unit's text: the address, with '/', '\\' and
// control characters replaced by '_' (an entry name holds no separator).
std::string ConfigEntryName(std::string_view address);

struct BackupCommit {
    std::string address;    // the unit (its entry name comes from ConfigEntryName)
    std::string header;     // bytes before the text in the backup file
    std::string text;       // the text of the backup
    std::string operation;  // e.g. "get configuration"
    std::string file;       // the backup file's base name
    std::int64_t time = 0;  // seconds since the epoch: the commit's date
};

struct CommitResult {
    enum class Outcome { Committed, Unchanged, Failed };
    Outcome outcome = Outcome::Failed;
    std::string id;     // the new commit (Committed) or the unit's latest (Unchanged)
    std::string error;  // Failed: why
};

struct ConfigVersion {
    std::string id;         // commit id, 40 hex digits
    int number = 0;         // 1 for the unit's oldest version, counting up
    std::int64_t time = 0;  // the commit's date (the backup's)
    std::string file;       // the backup file named in the message ("" if none)
    std::string summary;    // the message's first line
    int added = 0;          // text lines added since the unit's previous version
    int removed = 0;        // text lines removed since then
};

struct ConfigContent {
    std::string header;
    std::string text;
    std::string File() const { return header + text; }
};

struct PendingCommit;

class ConfigRepository {
  public:
    ~ConfigRepository();
    ConfigRepository(const ConfigRepository&) = delete;
    ConfigRepository& operator=(const ConfigRepository&) = delete;

    // Opens the repository at `path`; with `create`, makes a bare one there
    // first when there is none (folders included). Null with *error set.
    static std::unique_ptr<ConfigRepository> Open(const std::string& path, bool create,
                                                  std::string* error);

    // Records one backup (see the top of this file). Waits at most
    // `lock_wait` for other writers; then Failed ("... busy").
    CommitResult Commit(const BackupCommit& backup, std::chrono::milliseconds lock_wait);

    // The unit's versions, oldest first. false with *error when the history
    // cannot be read; an empty repository or a unit never backed up: true
    // and no versions.
    bool Versions(std::string_view address, std::vector<ConfigVersion>& out, std::string* error);

    // The unit's header and text at commit `id`; nullopt with *error when
    // the commit is unknown or holds no file of the unit.
    std::optional<ConfigContent> Read(std::string_view address, const std::string& id,
                                      std::string* error);

    const std::string& path() const { return path_; }

  private:
    ConfigRepository(git_repository* repo, std::string path);
    CommitResult Busy() const;
    // Commits every backup of `batch` under the file lock (see the top).
    void WriteBatch(const std::vector<PendingCommit*>& batch,
                    std::chrono::steady_clock::time_point deadline);
    void WriteLocked(const std::vector<PendingCommit*>& batch, bool* retry);
    // One backup's commit on `parent` (null: the first), moving no
    // reference: its id in *made. *rc_out: libgit2's code of a failure.
    CommitResult CommitLocked(const BackupCommit& backup, git_commit* parent, git_tree* parent_tree,
                              git_oid* made, int* rc_out);
    // Writes the objects kept in memory into the repository as one pack.
    int StorePack(git_odb* odb);

    git_repository* repo_;
    // The in-memory object store of a batch being written; owned by the
    // repository's object database.
    git_odb_backend* mempack_ = nullptr;
    std::string path_;
};

// A unified diff of two texts (3 lines of context), with "--- a/LABEL" and
// "+++ b/LABEL" lines naming `old_label` and `new_label`; empty when the
// texts are the same.
std::string UnifiedDiff(const std::string& old_text, const std::string& new_text,
                        const std::string& old_label, const std::string& new_label);

// Lines added and removed from `old_text` to `new_text`.
void CountChangedLines(const std::string& old_text, const std::string& new_text, int* added,
                       int* removed);

}  // namespace fleetdesk
