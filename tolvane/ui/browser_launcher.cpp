#include "browser_launcher.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

extern char** environ;

namespace tolvane::ui {

namespace {

// xdg-open's exit statuses: 2 a file named on the command line does not
// exist, 3 no tool to open the page with (no browser).
constexpr int kOpenerFileMissing = 2;
constexpr int kOpenerNoTool = 3;

LaunchResult ResultOfStartError(int error) {
    switch (error) {
        case ENOENT:
            return LaunchResult::FileNotFound;
        case ENOTDIR:
        case ELOOP:
        case ENAMETOOLONG:
            return LaunchResult::PathNotFound;
        case EACCES:
        case EPERM:
        case ETXTBSY:
            return LaunchResult::AccessDenied;
        case ENOMEM:
            return LaunchResult::NotEnoughMemory;
        case EAGAIN:
        case EMFILE:
        case ENFILE:
            return LaunchResult::OutOfResources;
        case ENOEXEC:
        case ELIBBAD:
            return LaunchResult::InvalidExecutable;
        default:
            return LaunchResult::Unexpected;
    }
}

LaunchResult ResultOfExit(int status) {
    if (!WIFEXITED(status)) {
        return LaunchResult::Unexpected;
    }
    switch (WEXITSTATUS(status)) {
        case 0:
            return LaunchResult::Opened;
        case kOpenerFileMissing:
            return LaunchResult::FileNotFound;
        case kOpenerNoTool:
            return LaunchResult::NoBrowser;
        default:
            return LaunchResult::Unexpected;
    }
}

// The first "xdg-open" that exists in the folders of `search_path` (an
// empty entry is the current folder, as for the shell); "" when none does.
// A file that exists but may not be run is taken: starting it says why.
std::string FindOpener(const std::string& search_path) {
    std::size_t begin = 0;
    while (begin <= search_path.size()) {
        std::size_t end = search_path.find(':', begin);
        if (end == std::string::npos) {
            end = search_path.size();
        }
        std::string folder = search_path.substr(begin, end - begin);
        if (folder.empty()) {
            folder = ".";
        }
        const std::string candidate = folder + "/xdg-open";
        struct stat info {};
        if (stat(candidate.c_str(), &info) == 0) {
            return candidate;
        }
        begin = end + 1;
    }
    return {};
}

}  // namespace

const char* LaunchResultText(LaunchResult result) {
    switch (result) {
        case LaunchResult::Opened:
            return "";
        case LaunchResult::NoBrowser:
            return "There is no application associated with the given file name extension";
        case LaunchResult::FileNotFound:
            return "The specified file was not found";
        case LaunchResult::PathNotFound:
            return "The specified path was not found";
        case LaunchResult::AccessDenied:
            return "The operating system denied access to the specified file";
        case LaunchResult::NotEnoughMemory:
            return "There was not enough memory to complete the operation";
        case LaunchResult::OutOfResources:
            return "The operating system is out of memory or resources";
        case LaunchResult::InvalidExecutable:
            return "The .exe file is invalid (non-Microsoft Win32 .exe or error in .exe image)";
        case LaunchResult::Unexpected:
            break;
    }
    return "Unexpected error";
}

BrowserLauncher::BrowserLauncher(std::optional<std::string> search_path,
                                 std::optional<std::vector<std::string>> environment,
                                 std::chrono::milliseconds wait)
    : search_path_(std::move(search_path)), environment_(std::move(environment)), wait_(wait) {}

void BrowserLauncher::Reap() {
    std::erase_if(running_, [](pid_t pid) {
        int status = 0;
        return waitpid(pid, &status, WNOHANG) != 0;
    });
}

std::size_t BrowserLauncher::Running() {
    Reap();
    return running_.size();
}

LaunchResult BrowserLauncher::Open(const std::string& url) {
    Reap();
    std::string search_path;
    if (search_path_) {
        search_path = *search_path_;
    } else if (const char* path = std::getenv("PATH")) {
        search_path = path;
    }
    const std::string opener = FindOpener(search_path);
    if (opener.empty()) {
        return LaunchResult::NoBrowser;
    }

    // Everything the child needs is made before the fork: between fork and
    // exec it only calls what is safe in a copy of a threaded process.
    std::vector<char*> argv = {const_cast<char*>(opener.c_str()), const_cast<char*>(url.c_str()),
                               nullptr};
    std::vector<char*> envp;
    if (environment_) {
        for (const auto& entry : *environment_) {
            envp.push_back(const_cast<char*>(entry.c_str()));
        }
        envp.push_back(nullptr);
    }
    char* const* child_env = environment_ ? envp.data() : environ;
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        return ResultOfStartError(errno);
    }
    const int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t pid = fork();
    if (pid < 0) {
        const int error = errno;
        close(report[0]);
        close(report[1]);
        if (null_in >= 0) {
            close(null_in);
        }
        return ResultOfStartError(error);
    }
    if (pid == 0) {
        // A group of its own: a Ctrl+C meant for the tool leaves the browser
        // alone. The network capabilities that the tool hands on to its `ip`
        // commands are no business of a browser.
        setpgid(0, 0);
        prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        if (null_in >= 0) {
            dup2(null_in, STDIN_FILENO);
        }
        execve(argv[0], argv.data(), child_env);
        const int error = errno;
        [[maybe_unused]] const auto written = write(report[1], &error, sizeof error);
        _exit(127);
    }
    close(report[1]);
    if (null_in >= 0) {
        close(null_in);
    }
    int error = 0;
    ssize_t got = 0;
    do {
        got = read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    int status = 0;
    if (got == static_cast<ssize_t>(sizeof error)) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return ResultOfStartError(error);
    }
    // It runs: its exit status is the verdict, if it comes in time.
    const auto deadline = std::chrono::steady_clock::now() + wait_;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return ResultOfExit(status);
        }
        if (done < 0 && errno != EINTR) {
            return LaunchResult::Unexpected;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            running_.push_back(pid);
            return LaunchResult::Opened;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace tolvane::ui
