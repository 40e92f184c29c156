/*
 * Takes a per-unit lock file with a non-blocking flock, retried until it succeeds, the wait runs
 * out or a stop is requested. Acquire walks the candidate folders in order, has each one made and
 * checked by OpenFolder, and creates the file relative to that checked descriptor. The open
 * descriptor is the lock: it is kept in the object on success and closed on every other outcome.
 */
#include "fleetdesk/jobs/unit_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

namespace fleetdesk {

namespace {
constexpr std::chrono::milliseconds kRetryGap{50};
// File names stay far below any file system's limit; a longer (stored,
// unchecked) host text is named by its hash.
constexpr std::size_t kMaxReadableName = 128;

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The folders to try, best first.
std::vector<std::string> Candidates() {
    std::vector<std::string> folders;
    // A relative path is skipped like an unset one, since it would name a different folder in each
    // working directory.
    if (const std::string runtime = Env("XDG_RUNTIME_DIR"); !runtime.empty() && runtime[0] == '/') {
        folders.push_back(runtime + "/fleetdesk");
    }
    std::string data = Env("XDG_DATA_HOME");
    if (data.empty() || data[0] != '/') {
        const std::string home = Env("HOME");
        data = home.empty() || home[0] != '/' ? std::string() : home + "/.local/share";
    }
    if (!data.empty()) {
        folders.push_back(data + "/fleetdesk");
    }
    return folders;
}

// Makes `path` and its missing parents (0700 for what is made here).
bool MakeFolders(const std::string& path) {
    // The search starts at 1 to pass over the root slash: "/run/x/fleetdesk" makes "/run",
    // "/run/x", then the whole path. EEXIST counts as made; if the last name is not a directory,
    // the O_DIRECTORY open in OpenFolder refuses it.
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = slash == std::string::npos ? path : path.substr(0, slash);
        if (::mkdir(part.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
            return false;
        }
        if (slash == std::string::npos) {
            return true;
        }
    }
}

// The folder opened without following a link at its own name, and only
// when it is the user's own and nobody else may write into it.
int OpenFolder(const std::string& path, int& error) {
    if (!MakeFolders(path)) {
        error = errno;
        return -1;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    struct stat st {};
    // The checks read the opened descriptor, not the path, so they hold for the very folder openat
    // uses later.
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        error = EPERM;
        ::close(fd);
        return -1;
    }
    return fd;
}

// Escaping keeps the address a single path component: "a/b" gives "unit-a%2Fb.lock". '%' is itself
// escaped, so different readable addresses cannot share a name.
std::string FileName(const std::string& address) {
    std::string name;
    for (unsigned char c : address) {
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
            c == '.' || c == '-' || c == ':' || c == '_') {
            name.push_back(static_cast<char>(c));
        } else {
            static const char kHex[] = "0123456789ABCDEF";
            name += '%';
            name.push_back(kHex[c >> 4]);
            name.push_back(kHex[c & 15]);
        }
    }
    // The length is measured after escaping, but the hash runs over the original address.
    if (name.empty() || name.size() > kMaxReadableName || name[0] == '.') {
        // FNV-1a: the same text gives the same name in every process.
        std::uint64_t hash = 1469598103934665603ULL;
        for (unsigned char c : address) {
            hash = (hash ^ c) * 1099511628211ULL;
        }
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
        name = std::string("hash-") + hex;
    }
    return "unit-" + name + ".lock";
}
}  // namespace

UnitLock::~UnitLock() {
    Release();
}

void UnitLock::Release() {
    if (fd_ >= 0) {
        ::close(fd_);  // drops the flock
        fd_ = -1;
    }
}

// Makes missing folders as Acquire does, but does not create the lock file.
std::string UnitLock::PathFor(const std::string& address) {
    for (const std::string& folder : Candidates()) {
        int error = 0;
        const int fd = OpenFolder(folder, error);
        if (fd >= 0) {
            ::close(fd);
            return folder + "/" + FileName(address);
        }
    }
    return {};
}

UnitLock::Outcome UnitLock::Acquire(const std::string& address, std::chrono::milliseconds wait,
                                    std::stop_token stop) {
    // An object holds at most one lock, so a failed call leaves it with none, even if it held one
    // before.
    Release();
    // Stays as the error when there is no candidate folder at all.
    error_ = ENOENT;
    int file = -1;
    for (const std::string& folder : Candidates()) {
        const int dir = OpenFolder(folder, error_);
        if (dir < 0) {
            continue;
        }
        // O_CLOEXEC matters for the lock too: a descriptor inherited by an executed program would
        // keep the flock alive after Release.
        file = ::openat(dir, FileName(address).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                        S_IRUSR | S_IWUSR);
        error_ = file < 0 ? errno : 0;
        ::close(dir);
        if (file >= 0) {
            break;
        }
    }
    if (file < 0) {
        return Outcome::NoFolder;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::mutex mutex;
    std::condition_variable_any woken;
    for (;;) {
        // The lock is tried before the stop and the deadline are looked at, so a zero wait still
        // makes one attempt.
        if (::flock(file, LOCK_EX | LOCK_NB) == 0) {
            fd_ = file;
            return Outcome::Locked;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            error_ = errno;
            ::close(file);
            return Outcome::NoFolder;
        }
        if (stop.stop_requested()) {
            ::close(file);
            return Outcome::Stopped;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            ::close(file);
            return Outcome::Busy;
        }
        std::unique_lock<std::mutex> hold(mutex);
        // Nothing notifies this condition; it serves as a sleep that the stop token can cut short.
        // With 20 ms left it sleeps 20 ms rather than 50, then makes a last attempt.
        woken.wait_for(hold, stop, std::min<std::chrono::nanoseconds>(kRetryGap, deadline - now),
                       [] { return false; });
    }
}

}  // namespace fleetdesk
