/*
 * Stages a file under a temporary name and publishes it under the first free counted name. Create
 * makes the temporary file, the writer fills it through temp_path, and Publish links it into
 * place. The descriptor kept open since Create identifies the file, and StillOurs checks it before
 * the temporary name is published or removed. Once done_ is set, a further Publish fails with
 * EINVAL and the destructor removes nothing.
 */
#include "common/staged_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>
#include <vector>

namespace fleetdesk {

namespace {
constexpr std::string_view kEnding = ".cnf";
// More counted names than any folder holds for one host and day; a loop
// bound, not a policy.
constexpr int kMaxCounter = 1000000;

std::string FolderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    // For "/x" the part before the slash is empty, so the root is named explicitly.
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool EndsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The name without its counter and the counter ("x(3).cnf": "x.cnf", 3).
std::pair<std::string, int> SplitCounter(const std::string& name) {
    if (!EndsWith(name, kEnding)) {
        return {name, 1};
    }
    const std::string_view stem = std::string_view(name).substr(0, name.size() - kEnding.size());
    if (stem.empty() || stem.back() != ')') {
        return {name, 1};
    }
    const auto open = stem.find_last_of('(');
    // Refuses "x()" as well, so digits is never empty and front() below is defined.
    if (open == std::string_view::npos || open + 2 >= stem.size()) {
        return {name, 1};
    }
    const std::string_view digits = stem.substr(open + 1, stem.size() - open - 2);
    // Six digits keep the number below kMaxCounter. A leading zero is refused because CountedName
    // would not write it back the same way. "(3).cnf" has no base left without its counter, so it
    // stays whole.
    if (digits.size() > 6 || digits.front() == '0' ||
        BaseOf(std::string(stem.substr(0, open))).empty()) {
        return {name, 1};
    }
    int number = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return {name, 1};
        }
        number = number * 10 + (c - '0');
    }
    // CountedName never writes "(1)", so it is part of the name: the second name of "x(1).cnf" is
    // "x(1)(2).cnf".
    if (number < 2) {
        return {name, 1};
    }
    return {std::string(stem.substr(0, open)) + std::string(kEnding), number};
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
}  // namespace

int CounterOf(const std::string& name) {
    return SplitCounter(name).second;
}

std::string CountedName(const std::string& wanted, int number) {
    // Dropping the old counter first makes 4 of "x(3).cnf" into "x(4).cnf", not "x(3)(4).cnf".
    const std::string base = SplitCounter(wanted).first;
    if (number < 2) {
        return base;
    }
    const std::string counter = "(" + std::to_string(number) + ")";
    if (EndsWith(base, kEnding)) {
        return base.substr(0, base.size() - kEnding.size()) + counter + std::string(kEnding);
    }
    return base + counter;
}

StagedFile::StagedFile(std::string wanted, std::string temp, int fd)
    : wanted_(std::move(wanted)), temp_(std::move(temp)), fd_(fd) {}

std::unique_ptr<StagedFile> StagedFile::Create(const std::string& wanted, int& error) {
    const std::string folder = FolderOf(wanted);
    const std::string base = BaseOf(wanted);
    if (base.empty() || base == "." || base == "..") {
        error = EINVAL;
        return nullptr;
    }
    // pathconf returns -1 both for an error and for "no limit"; only errno tells them apart, so it
    // is cleared first.
    errno = 0;
    const long name_max = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    if (name_max < 0 && errno != 0) {
        error = errno;  // no such folder, or not one
        return nullptr;
    }
    if (name_max > 0 && base.size() > static_cast<std::size_t>(name_max)) {
        error = ENAMETOOLONG;
        return nullptr;
    }
    // In the same folder because neither a hard link nor a rename can cross file systems.
    std::string pattern = folder + "/.fleetdesk-XXXXXX.part";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    // mkostemps writes the chosen name over the X's, so it needs a writable, terminated copy; the
    // 5 passed to it is the length of ".part".
    buffer.push_back('\0');
    // mkostemps: O_CREAT | O_EXCL, mode 0600 whatever the umask.
    const int fd = ::mkostemps(buffer.data(), 5, O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    ::fchmod(fd, S_IRUSR | S_IWUSR);
    return std::unique_ptr<StagedFile>(new StagedFile(wanted, buffer.data(), fd));
}

StagedFile::~StagedFile() {
    // Has to run before the descriptor is closed, since StillOurs compares against it.
    if (!done_) {
        Remove();
    }
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool StagedFile::StillOurs() const {
    struct stat mine {
    }, there{};
    // lstat looks at a symbolic link itself, which then fails the regular-file test. While fd_ is
    // open the inode number cannot be reused, so equal device and inode mean the same file.
    return fd_ >= 0 && ::fstat(fd_, &mine) == 0 && ::lstat(temp_.c_str(), &there) == 0 &&
           S_ISREG(there.st_mode) && SameFile(mine, there);
}

void StagedFile::Remove() {
    // The writer may have removed it already; a file another process made
    // under the same name since then is not ours to remove.
    if (StillOurs()) {
        ::unlink(temp_.c_str());
    }
    // Set even when nothing was unlinked, so the destructor does not try again.
    done_ = true;
}

std::string StagedFile::Publish(int& error) {
    if (done_) {
        error = EINVAL;
        return {};
    }
    if (!StillOurs()) {
        error = ENOENT;
        done_ = true;
        return {};
    }
    // Starts at the counter the wanted name carries: "x(3).cnf" tries 3, then 4, and never
    // "x.cnf".
    for (int number = CounterOf(wanted_); number < kMaxCounter; ++number) {
        const std::string name = CountedName(wanted_, number);
        // link fails with EEXIST on a taken name, so testing and claiming it are one step with no
        // gap for another process.
        if (::link(temp_.c_str(), name.c_str()) == 0) {
            ::unlink(temp_.c_str());
            done_ = true;
            return name;
        }
        int e = errno;
        if (e == EPERM || e == ENOTSUP || e == EOPNOTSUPP || e == ENOSYS || e == EXDEV) {
            // A file system without hard links: the exclusive rename.
            if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) ==
                0) {
                done_ = true;
                return name;
            }
            // The rename's own error decides from here, so its EEXIST also moves on to the next
            // number.
            e = errno;
        }
        // Only a taken name is worth another number; other errors end the attempt.
        if (e != EEXIST) {
            error = e;
            Remove();
            return {};
        }
    }
    error = EEXIST;
    Remove();
    return {};
}

}  // namespace fleetdesk
