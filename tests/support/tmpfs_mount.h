// A small tmpfs mounted by the test on a fresh directory, for what only a
// real file system shows: a full disk, a file system turned read-only.
// Needs the right to mount (root, as in CI); `mounted()` is false elsewhere
// and the test skips.
#pragma once

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/support/test_support.h"

namespace fleetdesk::test {

class TmpfsMount {
  public:
    explicit TmpfsMount(const std::string& size = "1m") {
        const std::string options = "size=" + size + ",mode=0700";
        mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
        error_ = mounted_ ? 0 : errno;
    }
    ~TmpfsMount() {
        if (mounted_) {
            ::umount2(dir_.path().c_str(), MNT_DETACH);
        }
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    bool mounted() const { return mounted_; }
    int error() const { return error_; }
    const std::filesystem::path& path() const { return dir_.path(); }
    std::string operator/(const std::string& name) const { return dir_ / name; }

    // Fills the file system until a write fails: nothing more fits.
    bool Fill() {
        std::FILE* f = std::fopen((dir_ / ".filler").c_str(), "wb");
        if (f == nullptr) {
            return false;
        }
        std::setvbuf(f, nullptr, _IONBF, 0);
        const std::string block(4096, 'x');
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
        }
        for (int i = 0; i < 64 && std::fwrite("x", 1, 1, f) == 1; ++i) {
        }
        std::fclose(f);
        struct statvfs st {};
        return ::statvfs(dir_.path().c_str(), &st) == 0 && st.f_bavail == 0;
    }

    // Remounts the file system read-only (or back); true when done.
    bool SetReadOnly(bool read_only) {
        const unsigned long flags = MS_REMOUNT | (read_only ? MS_RDONLY : 0);
        return ::mount("tmpfs", dir_.path().c_str(), "tmpfs", flags, nullptr) == 0;
    }

  private:
    TempDir dir_;
    bool mounted_ = false;
    int error_ = 0;
};

}  // namespace fleetdesk::test
