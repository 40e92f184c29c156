// Files that hold a unit's settings (backups) are their owner's only, from
// the moment they exist, whatever the process umask: created 0600 and never
// through a symbolic link at the name.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace fleetdesk {

// Opens `path` for writing as fopen(path, "wb") would, except that a new file
// is created with mode 0600, an existing one is set to 0600 before anything is
// written, and a symbolic link at `path` is refused (nullptr, errno ELOOP).
// Returns nullptr on any failure, with errno set. The caller owns the FILE.
inline std::FILE* OpenPrivateForWriting(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                          S_IRUSR | S_IWUSR);
    if (fd < 0) {
        return nullptr;
    }
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        ::close(fd);
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        ::close(fd);
    }
    return file;
}

}  // namespace fleetdesk
