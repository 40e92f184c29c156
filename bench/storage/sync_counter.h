// Counts the disk syncs SQLite asks for: a VFS that forwards every call to
// the default one ("unix") and counts xSync, made the default for the
// process. One xSync is one fdatasync of the file, except the first sync of a
// newly created journal, which also syncs its directory (strace shows two
// calls there).
//
// Threads: Install once before any connection opens; Syncs from any thread.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstring>

namespace fleetdesk::bench {

class SyncCounter {
  public:
    // Makes the counting VFS the default; false when SQLite has no "unix".
    static bool Install() {
        inner_ = sqlite3_vfs_find(nullptr);
        if (inner_ == nullptr) {
            return false;
        }
        vfs_ = *inner_;
        vfs_.zName = "fleetdesk-sync-counter";
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + inner_->szOsFile;
        vfs_.pNext = nullptr;
        vfs_.xOpen = Open;
        return sqlite3_vfs_register(&vfs_, 1) == SQLITE_OK;
    }
    static long Syncs() { return syncs_.load(); }

  private:
    struct File {
        sqlite3_file base;
        sqlite3_file* inner;
    };
    static sqlite3_file* Inner(sqlite3_file* f) { return reinterpret_cast<File*>(f)->inner; }

    static int Open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
        File* mine = reinterpret_cast<File*>(file);
        mine->inner = reinterpret_cast<sqlite3_file*>(mine + 1);
        std::memset(mine->inner, 0, static_cast<std::size_t>(inner_->szOsFile));
        const int rc = inner_->xOpen(inner_, name, mine->inner, flags, out_flags);
        // The file is ours to close only when the inner one opened.
        mine->base.pMethods = mine->inner->pMethods != nullptr ? Methods() : nullptr;
        return rc;
    }

    static const sqlite3_io_methods* Methods() {
        static const sqlite3_io_methods methods = {
            3,
            [](sqlite3_file* f) { return Inner(f)->pMethods->xClose(Inner(f)); },
            [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
                return Inner(f)->pMethods->xRead(Inner(f), b, n, o);
            },
            [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
                return Inner(f)->pMethods->xWrite(Inner(f), b, n, o);
            },
            [](sqlite3_file* f, sqlite3_int64 size) {
                return Inner(f)->pMethods->xTruncate(Inner(f), size);
            },
            [](sqlite3_file* f, int flags) {
                ++syncs_;
                return Inner(f)->pMethods->xSync(Inner(f), flags);
            },
            [](sqlite3_file* f, sqlite3_int64* size) {
                return Inner(f)->pMethods->xFileSize(Inner(f), size);
            },
            [](sqlite3_file* f, int lock) { return Inner(f)->pMethods->xLock(Inner(f), lock); },
            [](sqlite3_file* f, int lock) { return Inner(f)->pMethods->xUnlock(Inner(f), lock); },
            [](sqlite3_file* f, int* out) {
                return Inner(f)->pMethods->xCheckReservedLock(Inner(f), out);
            },
            [](sqlite3_file* f, int op, void* arg) {
                return Inner(f)->pMethods->xFileControl(Inner(f), op, arg);
            },
            [](sqlite3_file* f) { return Inner(f)->pMethods->xSectorSize(Inner(f)); },
            [](sqlite3_file* f) { return Inner(f)->pMethods->xDeviceCharacteristics(Inner(f)); },
            [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
                return Inner(f)->pMethods->xShmMap(Inner(f), region, size, extend, out);
            },
            [](sqlite3_file* f, int offset, int n, int flags) {
                return Inner(f)->pMethods->xShmLock(Inner(f), offset, n, flags);
            },
            [](sqlite3_file* f) { Inner(f)->pMethods->xShmBarrier(Inner(f)); },
            [](sqlite3_file* f, int remove) {
                return Inner(f)->pMethods->xShmUnmap(Inner(f), remove);
            },
            [](sqlite3_file* f, sqlite3_int64 o, int n, void** out) {
                return Inner(f)->pMethods->xFetch(Inner(f), o, n, out);
            },
            [](sqlite3_file* f, sqlite3_int64 o, void* p) {
                return Inner(f)->pMethods->xUnfetch(Inner(f), o, p);
            },
        };
        return &methods;
    }

    static inline sqlite3_vfs* inner_ = nullptr;
    static inline sqlite3_vfs vfs_{};
    static inline std::atomic<long> syncs_{0};
};

}  // namespace fleetdesk::bench
