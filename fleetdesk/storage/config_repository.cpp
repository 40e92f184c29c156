/*
 * Keeps the history of configuration texts in a bare git repository, where an address has one blob
 * at the root and, if it has a header, a second blob under the headers folder. Commit puts a
 * backup in an in-process queue per repository path; one waiting thread takes the whole queue,
 * gets the file lock in WriteBatch, chains the commits in WriteLocked and stores them as one pack
 * before the branch moves. Versions and Read go the other way, from commits back to texts, and
 * take neither the queue nor the file lock. UnifiedDiff and CountChangedLines compare two texts in
 * memory and need no repository.
 */
#include "fleetdesk/storage/config_repository.h"

#include <fcntl.h>
#include <git2.h>
#include <git2/sys/mempack.h>
#include <git2/sys/odb_backend.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

namespace fleetdesk {

namespace {

// This name is reserved at the root of every tree: ConfigEntryName renames an address that equals
// it. Changing it would leave the headers already stored out of reach of Versions and Read.
constexpr const char* kHeadersFolder = "headers";
// Processes exclude each other only if they lock the same file, so this name has to be the same in
// all of them.
constexpr const char* kLockFile = "fleetdesk.lock";
constexpr const char* kAuthorName = "fleetDesk";
constexpr const char* kAuthorMail = "fleetdesk@localhost";
// How often a held writer lock is tried again.
constexpr std::chrono::milliseconds kRetryGap{5};

// libgit2 keeps its last error per thread, and a later call may replace it. Ask for the text right
// after the failing call, on the same thread; with no message set, the number alone is reported.
std::string GitErrorText(int rc) {
    const git_error* e = git_error_last();
    if (e != nullptr && e->message != nullptr && e->message[0] != '\0') {
        return e->message;
    }
    return "libgit2 error " + std::to_string(rc);
}

// libgit2's global state, made once for the process and kept: setting it
// up (its TLS, hash and transport back ends) costs more than a commit, and
// every backup commits.
void InitGit() {
    // The initialisation of a function's static variable runs once even when several threads
    // arrive together; the others wait for it to finish.
    static const int once = git_libgit2_init();
    (void)once;
}
// For functions that can be called before any repository was opened: declaring one of these first
// makes sure libgit2 is set up. It has no destructor, so nothing is shut down at the end of the
// scope.
struct GitLibrary {
    GitLibrary() { InitGit(); }
};

// RAII holders of libgit2 objects.
template <typename T, void (*Free)(T*)>
struct Owned {
    T* p = nullptr;
    Owned() = default;
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() {
        if (p != nullptr) {
            Free(p);
        }
    }
    // Hands the address to a libgit2 call that fills it in. The holder must still be empty, since
    // the old pointer would be overwritten without being freed.
    T** out() { return &p; }
};
using CommitPtr = Owned<git_commit, git_commit_free>;
using Tree = Owned<git_tree, git_tree_free>;
using TreeEntry = Owned<git_tree_entry, git_tree_entry_free>;
using TreeBuilder = Owned<git_treebuilder, git_treebuilder_free>;
using Reference = Owned<git_reference, git_reference_free>;
using Signature = Owned<git_signature, git_signature_free>;
using RevWalk = Owned<git_revwalk, git_revwalk_free>;
using Blob = Owned<git_blob, git_blob_free>;
using Patch = Owned<git_patch, git_patch_free>;

// The in-process half of the writer lock: one queue per repository path.
// Writers that come while one writes wait in it; the next writer takes every
// backup waiting and commits them one after another under one file lock,
// moving the branch once at the end, so that the backups of a bulk run that
// end together are not each held for a whole commit of every other.
struct WriterQueue {
    // Guards the queue, the writing flag and the taken and done flags of the entries. The results
    // are written without it, and an owner reads its own only after seeing done under it.
    std::mutex mutex;
    std::condition_variable changed;
    // Pointers to objects on the stacks of threads inside Commit, so an entry has to leave the
    // queue before its thread returns.
    std::deque<PendingCommit*> waiting;
    bool writing = false;
};
// The queues are never removed, so the reference stays good after the guard is released. The key
// is the path as spelled: two spellings of one folder get two queues, and then only the file lock
// keeps their writers apart.
WriterQueue& PathQueue(const std::string& path) {
    static std::mutex guard;
    static std::map<std::string, std::unique_ptr<WriterQueue>> queues;
    std::lock_guard<std::mutex> lock(guard);
    auto& q = queues[path];
    if (!q) {
        q = std::make_unique<WriterQueue>();
    }
    return *q;
}

// The cross-process half: flock on a file inside the repository.
class FileLock {
  public:
    ~FileLock() {
        if (fd_ >= 0) {
            ::flock(fd_, LOCK_UN);
            ::close(fd_);
        }
    }
    // 1 held; 0 still held elsewhere at the deadline; -1 *error set.
    int Acquire(const std::string& path, std::chrono::steady_clock::time_point deadline,
                std::string* error) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            // A repository that cannot be written may still hold the file.
            const int create_error = errno;
            // flock needs no write access, so a descriptor opened for reading can hold the
            // exclusive lock too. If this fails as well, the error reported is that of the first
            // attempt.
            fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd_ < 0) {
                *error = "cannot open " + path + ": " + std::strerror(create_error);
                return -1;
            }
        }
        for (;;) {
            // The attempt comes before the look at the clock, so a deadline already past still
            // gets one try. Without LOCK_NB the call could block beyond the deadline.
            if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
                return 1;
            }
            if (errno != EWOULDBLOCK && errno != EINTR) {
                *error = "cannot lock " + path + ": " + std::strerror(errno);
                return -1;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return 0;
            }
            std::this_thread::sleep_for(kRetryGap);
        }
    }

  private:
    int fd_ = -1;
};

std::string Hex(const git_oid& id) {
    // One byte more than the hexadecimal digits, for the terminating zero; with a shorter buffer
    // git_oid_tostr would cut the id.
    char text[GIT_OID_HEXSZ + 1];
    git_oid_tostr(text, sizeof text, &id);
    return text;
}

// The blob id of `path` in `tree`; false when absent (or not a blob).
bool EntryId(git_tree* tree, const std::string& path, git_oid* out) {
    // A null tree stands for a repository without commits, where no path exists. CommitLocked
    // relies on this for the first backup.
    if (tree == nullptr) {
        return false;
    }
    TreeEntry entry;
    if (git_tree_entry_bypath(entry.out(), tree, path.c_str()) != 0) {
        return false;
    }
    if (git_tree_entry_type(entry.p) != GIT_OBJECT_BLOB) {
        return false;
    }
    // The id belongs to the entry, which is freed on return, so it is copied out.
    git_oid_cpy(out, git_tree_entry_id(entry.p));
    return true;
}

bool ReadBlob(git_repository* repo, const git_oid& id, std::string* out) {
    Blob blob;
    if (git_blob_lookup(blob.out(), repo, &id) != 0) {
        return false;
    }
    // The length comes from the blob and not from a terminator, so a text with zero bytes in it is
    // read back whole.
    out->assign(static_cast<const char*>(git_blob_rawcontent(blob.p)),
                static_cast<std::size_t>(git_blob_rawsize(blob.p)));
    return true;
}

std::string DateText(std::int64_t time) {
    const std::time_t t = static_cast<std::time_t>(time);
    std::tm local{};
    localtime_r(&t, &local);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local);
    return text;
}

// Git signatures carry the offset in minutes, while tm_gmtoff counts seconds east of UTC: 7200
// gives 120, and -12600 gives -210. The offset is the one in force at `time`, so summer and winter
// backups can differ.
int UtcOffsetMinutes(std::int64_t time) {
    const std::time_t t = static_cast<std::time_t>(time);
    std::tm local{};
    localtime_r(&t, &local);
    return static_cast<int>(local.tm_gmtoff / 60);
}

// The file named on the message's "File: " line.
std::string FileOfMessage(const char* message) {
    const std::string text = message == nullptr ? "" : message;
    // The leading line break makes the key match only at the start of a line. From "\nOperation:
    // x\nFile: a.cfg\n" the result is "a.cfg". CommitLocked writes this line, so the two must
    // change together.
    const std::string key = "\nFile: ";
    const auto at = text.find(key);
    if (at == std::string::npos) {
        return {};
    }
    const auto start = at + key.size();
    const auto end = text.find('\n', start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

// The repository lies beside the configuration folder, not in it: "/srv/configs/" gives
// "/srv/configs.git". Trailing separators go first, or the name would become "/srv/configs/.git".
// An empty path or the root gives an empty result, meaning there is no place for one.
std::string ConfigRepositoryPath(std::string_view configuration_dir) {
    std::string dir(configuration_dir);
    while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) {
        dir.pop_back();
    }
    if (dir.empty() || dir == "/") {
        return {};
    }
    return dir + ".git";
}

// Turns an address into a single tree entry name. Separators would make git see a folder, so "a/b"
// becomes "a_b"; the empty name, "." and ".." cannot be entries, and "headers" would collide with
// the folder, so it becomes "_headers". Writing and reading both go through here, so a change to
// the rule hides what is stored under the old names.
std::string ConfigEntryName(std::string_view address) {
    std::string name(address);
    for (char& c : name) {
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) {
            c = '_';
        }
    }
    if (name.empty() || name == "." || name == ".." || name == kHeadersFolder) {
        name = "_" + name;
    }
    return name;
}

// A backup waiting in a WriterQueue, and what became of it.
struct PendingCommit {
    // Points to the caller's backup, which stays valid because the caller remains in Commit until
    // the entry is done or withdrawn.
    const BackupCommit* backup = nullptr;
    CommitResult result;
    bool taken = false;  // in a batch being written: wait for `done`
    bool done = false;
};

ConfigRepository::ConfigRepository(git_repository* repo, std::string path)
    : repo_(repo), path_(std::move(path)) {}

// The in-memory backend in mempack_ belongs to the repository's object database and is not freed
// here on its own.
ConfigRepository::~ConfigRepository() {
    git_repository_free(repo_);
}

std::unique_ptr<ConfigRepository> ConfigRepository::Open(const std::string& path, bool create,
                                                         std::string* error) {
    InitGit();
    git_repository* repo = nullptr;
    // NO_SEARCH keeps libgit2 from climbing to the parent folders, where it could open an
    // unrelated repository that encloses this path.
    int rc = git_repository_open_ext(&repo, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
    if (rc != 0 && create) {
        // Made whole under a name of its own, then renamed into place: a
        // writer of another thread or process that makes it at the same
        // moment either wins the rename or finds the finished repository,
        // never a half-made one.
        static std::atomic<unsigned> counter{0};
        // The process id separates processes and the counter separates threads and later tries, as
        // in "configs.git.new-1234-0". The name shares the target's parent folder, so the rename
        // stays within one file system.
        const std::string staged = path + ".new-" + std::to_string(::getpid()) + "-" +
                                   std::to_string(counter.fetch_add(1));
        // The library's own initialiser: its brace macro leaves fields
        // unnamed, which some compilers' warnings refuse.
        git_repository_init_options options;
        git_repository_init_options_init(&options, GIT_REPOSITORY_INIT_OPTIONS_VERSION);
        options.flags = GIT_REPOSITORY_INIT_BARE | GIT_REPOSITORY_INIT_MKPATH;
        options.description = "fleetDesk configuration history";
        git_repository* made = nullptr;
        const int made_rc = git_repository_init_ext(&made, staged.c_str(), &options);
        // The text is taken before the calls below, which could replace libgit2's last error.
        const std::string made_error = made_rc == 0 ? std::string() : GitErrorText(made_rc);
        git_repository_free(made);
        // A rename onto a folder that is not empty fails, which is how the loser of the race
        // learns that a repository is already there. It removes its own copy and opens the
        // winner's below.
        if (made_rc == 0 && ::rename(staged.c_str(), path.c_str()) != 0) {
            std::error_code ignored;
            std::filesystem::remove_all(staged, ignored);
        }
        rc = git_repository_open_ext(&repo, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
        if (rc != 0 && made_rc != 0) {
            // Why it could not be made says more than that it is missing.
            if (error != nullptr) {
                *error = made_error;
            }
            return nullptr;
        }
    }
    if (rc != 0) {
        if (error != nullptr) {
            *error = GitErrorText(rc);
        }
        return nullptr;
    }
    return std::unique_ptr<ConfigRepository>(new ConfigRepository(repo, path));
}

CommitResult ConfigRepository::Busy() const {
    CommitResult busy;
    busy.error = "the configuration repository " + path_ + " is busy (another writer holds it)";
    return busy;
}

// The calling thread either becomes the writer for all who wait, or sleeps until another writer
// has done its backup. The deadline covers the waiting in the queue and for the file lock, not the
// length of a write under way. If no one is writing, the loop is skipped and even a zero wait gets
// its try.
CommitResult ConfigRepository::Commit(const BackupCommit& backup,
                                      std::chrono::milliseconds lock_wait) {
    const auto deadline = std::chrono::steady_clock::now() + lock_wait;
    WriterQueue& q = PathQueue(path_);
    PendingCommit mine;
    mine.backup = &backup;
    std::unique_lock<std::mutex> lock(q.mutex);
    q.waiting.push_back(&mine);
    while (!mine.done && (q.writing || mine.taken)) {
        // Only an entry not yet taken may give up. Once it is in a batch, the writer holds a
        // pointer to this stack frame, so the thread has to stay until done is set.
        if (!mine.taken && std::chrono::steady_clock::now() >= deadline) {
            q.waiting.erase(std::find(q.waiting.begin(), q.waiting.end(), &mine));
            return Busy();
        }
        // Woken when a batch is written; the wait is on the system clock,
        // whose call the thread checker follows.
        q.changed.wait_until(lock, std::chrono::system_clock::now() + kRetryGap);
    }
    if (mine.done) {
        return mine.result;
    }
    // No writer: this thread writes every backup waiting, its own among them.
    q.writing = true;
    // Taking the entries in order of arrival keeps the order of the commits. Entries that arrive
    // from here on stay in the queue for the next writer.
    std::vector<PendingCommit*> batch(q.waiting.begin(), q.waiting.end());
    q.waiting.clear();
    for (PendingCommit* pending : batch) {
        pending->taken = true;
    }
    // The mutex is released during the disk work so that others can queue up or time out
    // meanwhile. The flag `writing` keeps a second writer out.
    lock.unlock();
    WriteBatch(batch, deadline);
    lock.lock();
    // The done flags and `writing` change under one hold of the mutex, so no waiter can see its
    // entry taken but with no writer at work.
    for (PendingCommit* pending : batch) {
        pending->done = true;
    }
    q.writing = false;
    q.changed.notify_all();
    return mine.result;
}

// Fills in a result for every entry of the batch. The deadline is that of the thread that writes,
// and it applies to all the backups it carries.
void ConfigRepository::WriteBatch(const std::vector<PendingCommit*>& batch,
                                  std::chrono::steady_clock::time_point deadline) {
    const auto every = [&](const CommitResult& result) {
        for (PendingCommit* pending : batch) {
            pending->result = result;
        }
    };
    // Held until this function returns, so across all the tries below and the pauses between them.
    FileLock file_lock;
    CommitResult failed;
    const int locked = file_lock.Acquire(path_ + "/" + kLockFile, deadline, &failed.error);
    if (locked < 0) {
        every(failed);
        return;
    }
    if (locked == 0) {
        every(Busy());
        return;
    }
    for (;;) {
        bool retry = false;
        // Each try reads HEAD afresh and builds on the tip it finds. A retry is asked for when
        // libgit2 reports a locked or modified reference, which a git program that does not take
        // this file lock can cause. At the deadline the results of the last try stand.
        WriteLocked(batch, &retry);
        if (!retry || std::chrono::steady_clock::now() >= deadline) {
            return;
        }
        std::this_thread::sleep_for(kRetryGap);
    }
}

void ConfigRepository::WriteLocked(const std::vector<PendingCommit*>& batch, bool* retry) {
    const auto every = [&](int rc) {
        CommitResult result;
        result.error = GitErrorText(rc);
        *retry = rc == GIT_ELOCKED || rc == GIT_EMODIFIED;
        for (PendingCommit* pending : batch) {
            pending->result = result;
        }
    };
    // The branch HEAD names, and its tip (none in a new repository).
    std::string branch;
    // These two always belong together: the commit the next backup builds on, and its tree. Both
    // stay null until there is a first commit.
    CommitPtr tip;
    Tree tip_tree;
    {
        Reference head;
        int rc = git_repository_head(head.out(), repo_);
        if (rc == 0) {
            branch = git_reference_name(head.p);
            // Peeling follows the reference down to a commit, whatever it names directly. The cast
            // is possible because a commit is one of libgit2's object types.
            rc = git_reference_peel(reinterpret_cast<git_object**>(tip.out()), head.p,
                                    GIT_OBJECT_COMMIT);
            if (rc == 0) {
                rc = git_commit_tree(tip_tree.out(), tip.p);
            }
        } else if (rc == GIT_EUNBORNBRANCH || rc == GIT_ENOTFOUND) {
            Reference symbolic;
            // Before the first commit HEAD names a branch that does not exist yet. Its symbolic
            // target gives the name under which the branch will be created.
            rc = git_reference_lookup(symbolic.out(), repo_, "HEAD");
            if (rc == 0) {
                const char* target = git_reference_symbolic_target(symbolic.p);
                branch = target != nullptr ? target : "refs/heads/master";
            }
        }
        if (rc != 0) {
            every(rc);
            return;
        }
    }
    // The batch's objects are kept in memory and stored as one pack at the
    // end: a file per object (five per commit) would be most of the cost.
    git_odb* odb = nullptr;
    if (int rc = git_repository_odb(&odb, repo_); rc != 0) {
        every(rc);
        return;
    }
    const std::unique_ptr<git_odb, void (*)(git_odb*)> odb_held(odb, git_odb_free);
    // Added once and then kept for the life of the repository object, since the database holds on
    // to it. Its high priority puts it ahead of the backends on disk, so new objects land in
    // memory.
    if (mempack_ == nullptr) {
        git_odb_backend* backend = nullptr;
        int rc = git_mempack_new(&backend);
        if (rc == 0) {
            rc = git_odb_add_backend(odb, backend, 999);  // owned by the database from now on
            if (rc != 0) {
                backend->free(backend);
            }
        }
        if (rc != 0) {
            every(rc);
            return;
        }
        mempack_ = backend;
    }
    // Empties the memory on every way out, failures included; otherwise the next batch's pack
    // would contain this batch's objects again. Declared after odb_held, it runs while the
    // database is still held.
    struct Reset {
        git_odb_backend* backend;
        ~Reset() { git_mempack_reset(backend); }
    } reset{mempack_};
    // Each backup's commit has the one before as its parent; the branch
    // moves once, to the last.
    bool moved = false;
    for (PendingCommit* pending : batch) {
        git_oid made;
        int rc = 0;
        // A backup that fails or changes nothing leaves the tip as it was, and the rest carry on.
        // With A new, B unchanged and C new, C's parent is A's commit and the branch ends at C.
        pending->result = CommitLocked(*pending->backup, tip.p, tip_tree.p, &made, &rc);
        if (pending->result.outcome != CommitResult::Outcome::Committed) {
            if (rc == GIT_ELOCKED || rc == GIT_EMODIFIED) {
                *retry = true;
            }
            continue;
        }
        CommitPtr next;
        Tree next_tree;
        rc = git_commit_lookup(next.out(), repo_, &made);
        if (rc == 0) {
            rc = git_commit_tree(next_tree.out(), next.p);
        }
        if (rc != 0) {
            every(rc);
            return;
        }
        // The new commit becomes the tip, and the old one is freed with `next` at the end of this
        // round.
        std::swap(tip.p, next.p);
        std::swap(tip_tree.p, next_tree.p);
        moved = true;
    }
    if (!moved) {
        return;
    }
    // The pack must be on disk before the branch moves, or the branch could name a commit that no
    // other process can find.
    int rc = StorePack(odb);
    Reference updated;
    if (rc == 0) {
        // The 1 allows an existing branch to be replaced; without it the call would succeed only
        // for the first batch. The last argument is the reflog entry.
        rc = git_reference_create(updated.out(), repo_, branch.c_str(), git_commit_id(tip.p), 1,
                                  "fleetDesk backup");
    }
    if (rc != 0) {
        // The versions are not on the branch: none of them was recorded.
        const std::string why = GitErrorText(rc);
        for (PendingCommit* pending : batch) {
            if (pending->result.outcome == CommitResult::Outcome::Committed) {
                pending->result.outcome = CommitResult::Outcome::Failed;
                pending->result.id.clear();
                pending->result.error = why;
            }
        }
        *retry = rc == GIT_ELOCKED || rc == GIT_EMODIFIED;
    }
}

// Writes everything in the in-memory backend to disk as one pack. It returns a libgit2 code and
// leaves the message where GitErrorText looks for it.
int ConfigRepository::StorePack(git_odb* odb) {
    // A folder that cannot be written is told before libgit2 tries: its
    // indexer loses a block of memory when it cannot make its file there.
    const std::string folder = path_ + "/objects/pack";
    if (::access(folder.c_str(), W_OK) != 0) {
        const std::string why = "cannot write in " + folder + ": " + std::strerror(errno);
        // Set as libgit2's own last error, so that WriteLocked reports this sentence through
        // GitErrorText like any other failure.
        git_error_set_str(GIT_ERROR_OS, why.c_str());
        return GIT_ERROR;
    }
    git_buf pack = GIT_BUF_INIT;
    int rc = git_mempack_dump(&pack, repo_, mempack_);
    git_odb_writepack* writer = nullptr;
    if (rc == 0) {
        rc = git_odb_write_pack(&writer, odb, nullptr, nullptr);
    }
    if (rc == 0) {
        git_indexer_progress stats{};
        // Append feeds the pack to the indexer, and only commit puts it in place with its index.
        // Freeing the writer below is needed on both outcomes.
        rc = writer->append(writer, pack.ptr, pack.size, &stats);
        if (rc == 0) {
            rc = writer->commit(writer, &stats);
        }
    }
    if (writer != nullptr) {
        writer->free(writer);
    }
    git_buf_dispose(&pack);
    return rc;
}

// Builds one commit on top of `parent` without moving the branch. `made` is filled in only when
// the outcome is Committed; on failure `rc_out` carries the code by which the caller decides on a
// retry.
CommitResult ConfigRepository::CommitLocked(const BackupCommit& backup, git_commit* parent,
                                            git_tree* parent_tree, git_oid* made, int* rc_out) {
    CommitResult result;
    const std::string entry = ConfigEntryName(backup.address);
    auto fail = [&](int rc) {
        result.outcome = CommitResult::Outcome::Failed;
        result.error = GitErrorText(rc);
        *rc_out = rc;
        return result;
    };

    git_oid text_id;
    // The blobs come first because git derives an id from the content: comparing two ids then
    // tells whether the text has changed, with no need to read the old one.
    int rc = git_blob_create_from_buffer(&text_id, repo_, backup.text.data(), backup.text.size());
    if (rc != 0) {
        return fail(rc);
    }
    git_oid header_id;
    const bool has_header = !backup.header.empty();
    if (has_header) {
        rc = git_blob_create_from_buffer(&header_id, repo_, backup.header.data(),
                                         backup.header.size());
        if (rc != 0) {
            return fail(rc);
        }
    }

    const std::string header_path = std::string(kHeadersFolder) + "/" + entry;
    git_oid old_text;
    git_oid old_header;
    const bool had_text = EntryId(parent_tree, entry, &old_text);
    const bool had_header = EntryId(parent_tree, header_path, &old_header);
    // Unchanged needs the same text and the same header, or no header both times. A backup that
    // loses its header is therefore a new version even if the text is equal. had_text also implies
    // a parent, so its id can be read below.
    if (had_text && git_oid_equal(&old_text, &text_id) && had_header == has_header &&
        (!has_header || git_oid_equal(&old_header, &header_id))) {
        result.outcome = CommitResult::Outcome::Unchanged;
        // This is the tip of the branch as the batch sees it, not necessarily the commit that last
        // changed this address.
        result.id = Hex(*git_commit_id(parent));
        return result;
    }

    // The headers folder of the new tree.
    TreeBuilder headers;
    {
        Tree old_headers;
        TreeEntry folder;
        if (parent_tree != nullptr &&
            git_tree_entry_bypath(folder.out(), parent_tree, kHeadersFolder) == 0 &&
            git_tree_entry_type(folder.p) == GIT_OBJECT_TREE) {
            rc = git_tree_lookup(old_headers.out(), repo_, git_tree_entry_id(folder.p));
            if (rc != 0) {
                return fail(rc);
            }
        }
        // Starts from the old folder, so the headers of other addresses are kept; with a null
        // source the builder starts empty.
        rc = git_treebuilder_new(headers.out(), repo_, old_headers.p);
        if (rc != 0) {
            return fail(rc);
        }
    }
    if (has_header) {
        rc = git_treebuilder_insert(nullptr, headers.p, entry.c_str(), &header_id,
                                    GIT_FILEMODE_BLOB);
    } else if (git_treebuilder_get(headers.p, entry.c_str()) != nullptr) {
        // Removing an entry that is not there is an error in libgit2, hence the look before it.
        rc = git_treebuilder_remove(headers.p, entry.c_str());
    }
    if (rc != 0) {
        return fail(rc);
    }

    TreeBuilder root;
    // Starting from the parent's tree carries every other address over unchanged. Inserting under
    // an existing name replaces that entry.
    rc = git_treebuilder_new(root.out(), repo_, parent_tree);
    if (rc == 0) {
        rc = git_treebuilder_insert(nullptr, root.p, entry.c_str(), &text_id, GIT_FILEMODE_BLOB);
    }
    if (rc == 0) {
        // The folder's tree has to be written first, since the root refers to it by id. When the
        // last header goes, the folder goes too, so no empty tree is stored.
        if (git_treebuilder_entrycount(headers.p) > 0) {
            git_oid headers_id;
            rc = git_treebuilder_write(&headers_id, headers.p);
            if (rc == 0) {
                rc = git_treebuilder_insert(nullptr, root.p, kHeadersFolder, &headers_id,
                                            GIT_FILEMODE_TREE);
            }
        } else if (git_treebuilder_get(root.p, kHeadersFolder) != nullptr) {
            rc = git_treebuilder_remove(root.p, kHeadersFolder);
        }
    }
    git_oid tree_id;
    if (rc == 0) {
        rc = git_treebuilder_write(&tree_id, root.p);
    }
    Tree tree;
    if (rc == 0) {
        rc = git_tree_lookup(tree.out(), repo_, &tree_id);
    }
    if (rc != 0) {
        return fail(rc);
    }

    Signature signature;
    // The commit bears the time of the backup, not of the write, so Versions shows when the backup
    // was made even if it waited in the queue.
    rc = git_signature_new(signature.out(), kAuthorName, kAuthorMail,
                           static_cast<git_time_t>(backup.time), UtcOffsetMinutes(backup.time));
    if (rc != 0) {
        return fail(rc);
    }
    const std::string message = backup.address + ": " + backup.operation + ", " + backup.file +
                                "\n\nHost: " + backup.address + "\nDate: " + DateText(backup.time) +
                                "\nOperation: " + backup.operation + "\nFile: " + backup.file +
                                "\n";
    const git_commit* parents[1] = {parent};
    // No reference moves here: the batch moves the branch once.
    rc = git_commit_create(made, repo_, nullptr, signature.p, signature.p, nullptr, message.c_str(),
                           tree.p, parent != nullptr ? 1 : 0, parents);
    if (rc != 0) {
        return fail(rc);
    }
    result.outcome = CommitResult::Outcome::Committed;
    result.id = Hex(*made);
    return result;
}

// Lists the versions of one address, oldest first, by walking the history from HEAD. A batch
// commits for many addresses, so commits that leave this one alone are skipped: with commits A1,
// B1, A2, address A has version 1 at the first and version 2 at the third.
bool ConfigRepository::Versions(std::string_view address, std::vector<ConfigVersion>& out,
                                std::string* error) {
    out.clear();
    const std::string entry = ConfigEntryName(address);
    const std::string header_path = std::string(kHeadersFolder) + "/" + entry;
    RevWalk walk;
    int rc = git_revwalk_new(walk.out(), repo_);
    if (rc == 0) {
        // Parents have to come before children, because the numbers and the line counts build on
        // the version before. Topological order holds even when backup times run backwards.
        git_revwalk_sorting(walk.p, GIT_SORT_TOPOLOGICAL | GIT_SORT_REVERSE);
        rc = git_revwalk_push_head(walk.p);
        if (rc == GIT_ENOTFOUND || rc == GIT_EUNBORNBRANCH) {
            return true;  // no commit yet
        }
    }
    if (rc != 0) {
        if (error != nullptr) {
            *error = GitErrorText(rc);
        }
        return false;
    }
    bool have_previous = false;
    git_oid previous_text{};
    git_oid previous_header{};
    bool previous_has_header = false;
    std::string previous_content;
    git_oid id;
    while ((rc = git_revwalk_next(&id, walk.p)) == 0) {
        CommitPtr commit;
        Tree tree;
        if ((rc = git_commit_lookup(commit.out(), repo_, &id)) != 0 ||
            (rc = git_commit_tree(tree.out(), commit.p)) != 0) {
            break;
        }
        git_oid text_id;
        if (!EntryId(tree.p, entry, &text_id)) {
            continue;
        }
        // Cleared because it is copied into previous_header below even when there is no header.
        git_oid header_id{};
        const bool has_header = EntryId(tree.p, header_path, &header_id);
        // Compares only with the version just before, so a text that changes and later returns to
        // its old form counts as three versions.
        if (have_previous && git_oid_equal(&text_id, &previous_text) &&
            has_header == previous_has_header &&
            (!has_header || git_oid_equal(&header_id, &previous_header))) {
            continue;
        }
        std::string content;
        if (!ReadBlob(repo_, text_id, &content)) {
            rc = -1;
            break;
        }
        ConfigVersion v;
        v.id = Hex(id);
        v.number = static_cast<int>(out.size()) + 1;
        v.time = static_cast<std::int64_t>(git_commit_time(commit.p));
        v.file = FileOfMessage(git_commit_message(commit.p));
        const char* summary = git_commit_summary(commit.p);
        v.summary = summary == nullptr ? "" : summary;
        // The first version is compared with an empty text, so all its lines count as added. A
        // change in the header alone gives 0 and 0.
        CountChangedLines(previous_content, content, &v.added, &v.removed);
        out.push_back(std::move(v));
        have_previous = true;
        previous_text = text_id;
        previous_header = header_id;
        previous_has_header = has_header;
        previous_content = std::move(content);
    }
    // The walk ends normally with GIT_ITEROVER; any other code is a failure, including the -1 set
    // for an unreadable blob. The versions found before it remain in `out`.
    if (rc != GIT_ITEROVER) {
        if (error != nullptr) {
            *error = GitErrorText(rc);
        }
        return false;
    }
    return true;
}

std::optional<ConfigContent> ConfigRepository::Read(std::string_view address, const std::string& id,
                                                    std::string* error) {
    const std::string entry = ConfigEntryName(address);
    git_oid oid;
    CommitPtr commit;
    Tree tree;
    // Takes the full hexadecimal id, as Hex writes it; an abbreviated one fails here.
    int rc = git_oid_fromstr(&oid, id.c_str());
    if (rc == 0) {
        rc = git_commit_lookup(commit.out(), repo_, &oid);
    }
    if (rc == 0) {
        rc = git_commit_tree(tree.out(), commit.p);
    }
    if (rc != 0) {
        if (error != nullptr) {
            *error = GitErrorText(rc);
        }
        return std::nullopt;
    }
    ConfigContent content;
    git_oid text_id;
    git_oid header_id;
    if (!EntryId(tree.p, entry, &text_id) || !ReadBlob(repo_, text_id, &content.text)) {
        if (error != nullptr) {
            *error = "version " + id + " holds no configuration of " + std::string(address);
        }
        return std::nullopt;
    }
    // A missing header is no error and leaves the field empty, matching CommitLocked, which stores
    // no blob for an empty header. Only a header that is listed but cannot be read fails.
    if (EntryId(tree.p, std::string(kHeadersFolder) + "/" + entry, &header_id) &&
        !ReadBlob(repo_, header_id, &content.header)) {
        if (error != nullptr) {
            *error = "cannot read the header of " + std::string(address) + " in " + id;
        }
        return std::nullopt;
    }
    return content;
}

// Returns the difference with three lines of context. An empty result means equal texts or a
// failure of libgit2; the two look the same to the caller.
std::string UnifiedDiff(const std::string& old_text, const std::string& new_text,
                        const std::string& old_label, const std::string& new_label) {
    if (old_text == new_text) {
        return {};
    }
    GitLibrary git;
    git_diff_options options;
    git_diff_options_init(&options, GIT_DIFF_OPTIONS_VERSION);
    options.context_lines = 3;
    // Configuration texts may hold stray bytes; they are still text here.
    options.flags = GIT_DIFF_FORCE_TEXT;
    Patch patch;
    if (git_patch_from_buffers(patch.out(), old_text.data(), old_text.size(), old_label.c_str(),
                               new_text.data(), new_text.size(), new_label.c_str(),
                               &options) != 0) {
        return {};
    }
    git_buf buf = GIT_BUF_INIT;
    std::string out;
    if (git_patch_to_buf(&buf, patch.p) == 0) {
        out.assign(buf.ptr, buf.size);
    }
    git_buf_dispose(&buf);
    // The patch starts with a "diff --git" line naming both files; what
    // follows (the ---/+++ lines and the hunks) is the unified diff.
    const auto start = out.find("--- ");
    return start == std::string::npos ? out : out.substr(start);
}

// A changed line counts on both sides: from "a\nb\n" to "a\nc\n" gives 1 added and 1 removed. If
// libgit2 fails, both stay 0.
void CountChangedLines(const std::string& old_text, const std::string& new_text, int* added,
                       int* removed) {
    *added = 0;
    *removed = 0;
    if (old_text == new_text) {
        return;
    }
    GitLibrary git;
    git_diff_options options;
    git_diff_options_init(&options, GIT_DIFF_OPTIONS_VERSION);
    options.flags = GIT_DIFF_FORCE_TEXT;
    Patch patch;
    if (git_patch_from_buffers(patch.out(), old_text.data(), old_text.size(), nullptr,
                               new_text.data(), new_text.size(), nullptr, &options) != 0) {
        return;
    }
    std::size_t context = 0;
    std::size_t additions = 0;
    std::size_t deletions = 0;
    if (git_patch_line_stats(&context, &additions, &deletions, patch.p) == 0) {
        *added = static_cast<int>(additions);
        *removed = static_cast<int>(deletions);
    }
}

}  // namespace fleetdesk
