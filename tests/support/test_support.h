// Shared helpers of the tests: loopback addresses that no parallel test uses,
// temporary directories, waiting for a condition with a deadline, and running
// peer programs.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/sanitizer_reports.h"

namespace fleetdesk::test {

// A block of loopback addresses (127.0.x.y, x >= 1) reserved for this process
// through lock files, so that tests run by `ctest -j` never share an address.
// 127.0.0.x is left to the demo fleet.
class LoopbackBlock {
  public:
    explicit LoopbackBlock(int count = 1);
    ~LoopbackBlock();
    LoopbackBlock(const LoopbackBlock&) = delete;
    LoopbackBlock& operator=(const LoopbackBlock&) = delete;

    const std::string& operator[](std::size_t i) const { return addresses_.at(i); }
    const std::vector<std::string>& addresses() const { return addresses_; }
    std::size_t size() const { return addresses_.size(); }

  private:
    std::vector<std::string> addresses_;
    std::vector<int> lock_fds_;
};

// A fresh directory removed with its contents at destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

// Polls cond until it is true or the timeout passes; returns its last value.
bool WaitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds timeout = std::chrono::seconds(10),
             std::chrono::milliseconds interval = std::chrono::milliseconds(5));

struct RunResult {
    int exit_code = -1;  // -1 when the program could not be run or was killed
    std::string out;
    std::string err;
};

// Runs a program with an argument vector (no shell), feeding `input` on its
// standard input and capturing both outputs. `env` adds or replaces variables.
// In a sanitizer build a report from the program or its descendants fails the
// running test (sanitizer_reports.h).
RunResult Run(const std::vector<std::string>& argv, const std::string& input = {},
              const std::map<std::string, std::string>& env = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(120));

// A background program (a peer server) killed with SIGTERM, then SIGKILL,
// when the object goes away. Its outputs go to files in a temp directory. In
// a sanitizer build a report from the program or its descendants fails the
// running test once the program has ended (sanitizer_reports.h).
class Process {
  public:
    Process(const std::vector<std::string>& argv,
            const std::map<std::string, std::string>& env = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool Running();
    // Sends SIGTERM and waits; returns the exit status (or -signal).
    int Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
    std::string Stdout() const;
    std::string Stderr() const;
    int pid() const { return pid_; }

  private:
    void Ended(int status);  // the program was reaped with `status`

    std::string program_;
    ChildReports reports_;
    int pid_ = -1;
    std::optional<int> status_;
    TempDir dir_;
};

bool IsRoot();
// Absolute path of a program on PATH or the sbin directories; empty if none.
std::string FindProgram(const std::string& name);
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& contents);

}  // namespace fleetdesk::test
