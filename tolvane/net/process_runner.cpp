/*
 * Starts a command with posix_spawn, its standard output and standard error joined in one pipe,
 * and collects the text until the command has ended. Run alternates between emptying the pipe and
 * asking whether the child is gone, and passes what it reads through AppendChunk. Failures go into
 * the same output text through AppendError, so the caller finds command output and runner errors
 * in one place. The text given to the constructor is held by reference and must outlive the
 * runner.
 */
#include "process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace tolvane {

namespace {

constexpr std::size_t kReadChunk = 8191;
constexpr std::string_view kPressAnyKey = "Press any key to continue . . .";

}  // namespace

CProcessRunner::CProcessRunner(std::vector<std::string> argv, std::string& output,
                               const fleetdesk::Pacing& pacing)
    : argv_(std::move(argv)), output_(output), pacing_(pacing) {}

void CProcessRunner::AppendError(const char* what, int error) {
    output_ += what;
    output_ += "\r\n";
    const char* reason = std::strerror(error);
    if (reason == nullptr || *reason == '\0') {
        output_ += "No status because FormatMessage failed.\r\n";
    } else {
        output_ += reason;
        output_ += "\r\n";
    }
}

void CProcessRunner::AppendChunk(std::string chunk) {
    std::replace(chunk.begin(), chunk.end(), '\b', ' ');
    if (const auto at = chunk.find(kPressAnyKey); at != std::string::npos) {
        chunk.resize(at);
    }
    output_ += chunk;
}

bool CProcessRunner::Run() {
    if (argv_.empty()) {
        AppendError("Error creating process", ENOENT);
        return false;
    }
    int fds[2] = {-1, -1};
    // O_CLOEXEC closes both original ends in the child at exec; the copies made for descriptors 1
    // and 2 do not carry the flag and stay open.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        AppendError("Error creating pipe", errno);
        return false;
    }
    const int read_end = fds[0];
    const int write_end = fds[1];

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A command that tries to read input gets end-of-file from /dev/null instead of waiting for a
    // key.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end, 1);
    posix_spawn_file_actions_adddup2(&actions, write_end, 2);
    std::vector<char*> args;
    // The pointers lead into the strings of argv_, which must stay unchanged until the spawn call
    // returns.
    for (auto& a : argv_) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    const bool by_path = argv_[0].find('/') != std::string::npos;
    const int spawned = by_path
                            ? posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ)
                            : posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so it is passed on in place of errno.
    if (spawned != 0) {
        AppendError("Error creating process", spawned);
        close(read_end);
        close(write_end);
        return false;
    }
    // Only the child writes: closing our copy lets the pipe report its end.
    if (close(write_end) != 0) {
        AppendError("Error closing pipe write handle.", errno);
    }
    // Non-blocking, so that a read from an empty pipe returns at once. The final drain relies on
    // this: a grandchild that still holds the write end open would otherwise block it.
    fcntl(read_end, F_SETFL, fcntl(read_end, F_GETFL) | O_NONBLOCK);

    std::array<char, kReadChunk> buffer{};
    bool ended = false;
    bool ok = true;
    auto read_waiting = [&](bool& broke) {
        // Reads what is in the pipe now; false when nothing was there.
        const ssize_t n = read(read_end, buffer.data(), buffer.size());
        if (n > 0) {
            AppendChunk(std::string(buffer.data(), static_cast<std::size_t>(n)));
            return true;
        }
        // An empty pipe and an interrupted read are no failures; they return false without setting
        // `broke`, as does end-of-file (n == 0).
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            AppendError("ReadFile fialed", errno);
            broke = true;
        }
        return false;
    };
    for (;;) {
        int waiting = 0;
        if (ioctl(read_end, FIONREAD, &waiting) != 0) {
            AppendError("PeekNamedPipe fialed", errno);
            ok = false;
            break;
        }
        if (waiting > 0) {
            bool broke = false;
            read_waiting(broke);
            if (broke) {
                ok = false;
                break;
            }
            continue;
        }
        if (!ended) {
            int status = 0;
            const pid_t done = waitpid(pid, &status, WNOHANG);
            // ECHILD means that the child was already collected elsewhere: it has ended, but its
            // status is unknown and stays -1.
            if (done == pid || (done < 0 && errno == ECHILD)) {
                ended = true;
                wait_status_ = done == pid ? status : -1;
                // What the command wrote just before its end is still in the
                // pipe: drain it before leaving.
                bool broke = false;
                while (read_waiting(broke)) {
                }
                if (broke) {
                    ok = false;
                }
                break;
            }
            // Wakes early when output arrives; otherwise a 100 ms poll.
            pollfd p{read_end, POLLIN, 0};
            const auto period = pacing_.Scaled(std::chrono::milliseconds(100));
            // The lower bound of 1 ms keeps a strongly scaled period from becoming 0, which would
            // turn the wait into a busy loop.
            if (poll(&p, 1, static_cast<int>(std::max<long>(period.count(), 1))) > 0 &&
                (p.revents & POLLHUP) != 0 && (p.revents & POLLIN) == 0) {
                // Every writer closed the pipe: the end is near, wait for it.
                int status = 0;
                if (waitpid(pid, &status, 0) == pid) {
                    wait_status_ = status;
                }
                ended = true;
            }
            continue;
        }
        break;
    }
    // Reached with the child uncollected after ioctl or a read failed in the loop; waiting here
    // keeps it from staying behind as a zombie.
    if (!ended) {
        int status = 0;
        if (waitpid(pid, &status, 0) == pid) {
            wait_status_ = status;
        }
    }
    if (close(read_end) != 0) {
        AppendError("Error closing pipe read handle.", errno);
    }
    return ok;
}

}  // namespace tolvane
