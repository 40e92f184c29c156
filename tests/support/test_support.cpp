/*
 * Reserves loopback addresses, makes scratch directories and runs peer programs for the tests. Run
 * waits for a program to end, while Process keeps one in the background; both start it through
 * Spawn with its outputs going to files in a TempDir, so a program that writes a lot cannot block
 * on a full pipe. Sanitizer reports are checked once the program has been reaped.
 */
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace fleetdesk::test {
namespace fs = std::filesystem;

namespace {

// A fixed path, because the locks only work if all test processes look in the same place.
const fs::path kLockDir = "/tmp/fleetdesk-test-loopback";

// Goes through a map so that each name appears once and a value from `extra` replaces the
// inherited one.
std::vector<std::string> MergedEnv(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) {
            all[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
    }
    for (const auto& [k, v] : extra) {
        all[k] = v;
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : all) {
        out.push_back(k + "=" + v);
    }
    return out;
}

// The pointers refer into the strings of `v`, which must outlive the result and stay unchanged.
// The closing null is the end mark that posix_spawnp expects.
std::vector<char*> CStrings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

// Spawns argv with the given fds as stdin/stdout/stderr; returns the pid or -1.
// The program's sanitizer reports go to `reports`.
int Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const ChildReports& reports, int in_fd, int out_fd, int err_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The callers open their descriptors close-on-exec; the dup2 copies lack that flag, so the
    // child keeps just these as 0, 1 and 2.
    posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    std::vector<std::string> args = argv;
    std::map<std::string, std::string> with_reports = env;
    // Applied last, so the report settings win over a caller's variable of the same name.
    for (const auto& [k, v] : reports.Environment()) {
        with_reports[k] = v;
    }
    std::vector<std::string> envs = MergedEnv(with_reports);
    auto cargs = CStrings(args);
    auto cenv = CStrings(envs);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, cargs[0], &actions, nullptr, cargs.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Exit code 3 gives 3; death by SIGTERM (15) gives -15.
int DecodeStatus(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return -WTERMSIG(status);
    }
    return -1;
}

}  // namespace

LoopbackBlock::LoopbackBlock(int count) {
    fs::create_directories(kLockDir);
    ::chmod(kLockDir.c_str(), 01777);
    // Start at a random place so that parallel tests rarely contend.
    std::random_device rd;
    const int start = static_cast<int>(rd() % 60000);
    for (int n = 0; n < 64000 && static_cast<int>(addresses_.size()) < count; ++n) {
        const int idx = (start + n) % 64000;
        const int x = 1 + idx / 250;  // 127.0.1.1 .. 127.0.256.x stays below 127.1
        const int y = 1 + idx % 250;
        if (x > 254) {
            continue;
        }
        const std::string addr = "127.0." + std::to_string(x) + "." + std::to_string(y);
        const fs::path lock = kLockDir / (addr + ".lock");
        const int fd = ::open(lock.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
        if (fd < 0) {
            continue;
        }
        // The lock belongs to this open file, so even a second block in the same process is
        // refused the address. LOCK_NB moves on to the next address instead of waiting for the
        // holder.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        addresses_.push_back(addr);
        lock_fds_.push_back(fd);
    }
    if (static_cast<int>(addresses_.size()) < count) {
        throw std::runtime_error("no free loopback addresses");
    }
}

// Closing the descriptors releases the locks. The files stay, so that later processes lock the
// same file rather than a new one of the same name.
LoopbackBlock::~LoopbackBlock() {
    for (int fd : lock_fds_) {
        ::close(fd);
    }
}

TempDir::TempDir() {
    // mkdtemp writes the chosen name over the X's, hence a modifiable string.
    std::string tmpl = (fs::temp_directory_path() / "fleetdesk-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have taken away the owner's rights on the directory, which would stop the
    // removal. The error_code forms keep the destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout,
             std::chrono::milliseconds interval) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (cond()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // One last look after the deadline, for a condition that came true in the meantime. So
            // cond runs at least once, even with a zero timeout.
            return cond();
        }
        std::this_thread::sleep_for(interval);
    }
}

RunResult Run(const std::vector<std::string>& argv, const std::string& input,
              const std::map<std::string, std::string>& env, std::chrono::milliseconds timeout) {
    RunResult result;
    TempDir dir;
    const std::string in_path = dir / "in";
    const std::string out_path = dir / "out";
    const std::string err_path = dir / "err";
    WriteFile(in_path, input);
    const int in_fd = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
    const int out_fd = ::open(out_path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    const int err_fd = ::open(err_path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ChildReports reports;
    const int pid = Spawn(argv, env, reports, in_fd, out_fd, err_fd);
    ::close(in_fd);
    ::close(out_fd);
    ::close(err_fd);
    // The default result already says -1 with empty outputs.
    if (pid < 0) {
        return result;
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const int r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            result.exit_code = DecodeStatus(status);
            break;
        }
        // After SIGKILL the blocking waitpid reaps the child. Its status is not decoded, so a
        // timeout gives -1 and not -9; the output written until then is still returned.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            result.exit_code = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    result.out = ReadFile(out_path);
    result.err = ReadFile(err_path);
    reports.Check(argv.at(0));
    return result;
}

Process::Process(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env)
    : program_(argv.at(0)) {
    const int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out_fd = ::open((dir_ / "out").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    const int err_fd = ::open((dir_ / "err").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    pid_ = Spawn(argv, env, reports_, in_fd, out_fd, err_fd);
    ::close(in_fd);
    ::close(out_fd);
    ::close(err_fd);
    if (pid_ < 0) {
        throw std::runtime_error("cannot start " + argv.at(0));
    }
}

Process::~Process() {
    Stop(std::chrono::seconds(5));
}

bool Process::Running() {
    // Once reaped, the pid may be reused by the system, so it must not be waited for or signalled
    // again.
    if (status_ || pid_ < 0) {
        return false;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        Ended(status);
        return false;
    }
    return true;
}

// Reached once per program, from whichever of Running and Stop reaps it; setting status_ blocks a
// second time.
void Process::Ended(int status) {
    status_ = DecodeStatus(status);
    reports_.Check(program_);
}

// May be called again, as the destructor does: a program that has ended just returns its saved
// status.
int Process::Stop(std::chrono::milliseconds grace) {
    if (!Running()) {
        return status_.value_or(-1);
    }
    ::kill(pid_, SIGTERM);
    // Running does the reaping here, so a program that obeys SIGTERM has its status recorded
    // before the wait returns.
    if (!WaitFor([&] { return !Running(); }, grace)) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        Ended(status);
    }
    return status_.value_or(-1);
}

std::string Process::Stdout() const {
    return ReadFile(dir_ / "out");
}
std::string Process::Stderr() const {
    return ReadFile(dir_ / "err");
}

bool IsRoot() {
    return ::geteuid() == 0;
}

std::string FindProgram(const std::string& name) {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The sbin directories, often not on an ordinary user's PATH, come last, so a match on PATH
    // wins.
    path += ":/usr/local/sbin:/usr/sbin:/sbin";
    std::stringstream ss(path);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        if (dir.empty()) {
            continue;
        }
        const fs::path candidate = fs::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    return {};
}

// A file that does not exist reads as an empty string, which callers polling for output depend on.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The stream is flushed and closed on return, so Run can open its input file straight after.
void WriteFile(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

}  // namespace fleetdesk::test
