// fleetdesk-cli as an unlucky operator meets it: a backup killed with
// kill -9, two processes backing up the same hosts at once, a dangling link
// where a backup goes, a workspace on a full disk, forty `host add` at once,
// two processes on one VardaBox unit, and SIGTERM, SIGHUP and a second
// Ctrl-C during bulk work. Real programs against fleetsim.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "fleetdesk/device/snmp_config.h"
#include "fleetdesk/jobs/unit_lock.h"
#include "tests/fleetdesk/core/core_test_files.h"
#include "tests/support/fleetsim_fleet.h"
#include "tests/support/test_support.h"
#include "tests/support/tmpfs_mount.h"

namespace fleetdesk {
namespace {

namespace fs = std::filesystem;
using test::RunResult;

const std::string kCli = FLEETDESK_BINARY_DIR "/fleetdesk/cli/fleetdesk-cli";

class ReliabilityCli : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::IsRoot()) {
            GTEST_SKIP() << "simulated units listen on UDP ports 161 and 69 and TCP port 80";
        }
    }

    // 0.1: SNMP time-outs of 100 ms and a unit-lock wait of 60 s, which
    // leave room for slow (sanitizer) builds under load.
    std::map<std::string, std::string> Env(const std::string& scale = "0.1") const {
        return {{"FLEETDESK_MASTER_PASSWORD", "Master#1"},
                {"FLEETDESK_DEVICE_PASSWORD", "pw"},
                {"FLEETDESK_TIME_SCALE", scale},
                // Unit locks of this test only.
                {"XDG_RUNTIME_DIR", runtime_.path().string()}};
    }
    RunResult Cli(std::vector<std::string> args, const std::string& scale = "0.1") {
        args.insert(args.begin(), kCli);
        return test::Run(args, {}, Env(scale));
    }
    std::unique_ptr<test::Process> Start(std::vector<std::string> args,
                                         const std::string& scale = "0.1") {
        args.insert(args.begin(), kCli);
        return std::make_unique<test::Process>(args, Env(scale));
    }
    static int WaitExit(test::Process& p, std::chrono::seconds limit = std::chrono::seconds(90)) {
        EXPECT_TRUE(test::WaitFor([&] { return !p.Running(); }, limit));
        return p.Stop();
    }

    // A workspace made by the CLI in `where` with the given hosts added.
    std::string Workspace(const fs::path& where, const std::vector<std::string>& hosts) {
        RunResult r = Cli({"workspace", "create", "--dir", where.string(), "--name", "Site"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const std::string ws = (where / "workspace/Site.fdw").string();
        for (const std::string& host : hosts) {
            r = Cli({"host", "add", host, "--workspace", ws});
            EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        }
        return ws;
    }

    // host_log rows as "HOST_ID|ACTION|STATUS|MESSAGE".
    static std::vector<std::string> History(const std::string& ws) {
        const RunResult r =
            test::Run({test::FindProgram("sqlite3"), "-batch", ws,
                       "SELECT host_id, action, action_status, message FROM host_log;"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::vector<std::string> rows;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) {
            rows.push_back(line);
        }
        return rows;
    }

    static std::string Today() {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char date[16];
        std::strftime(date, sizeof date, "%y%m%d", &local);
        return date;
    }

    static std::vector<std::string> Entries(const fs::path& dir) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    test::TempDir runtime_;
};

// A program whose standard output is a pipe that the test reads as the
// output comes (test::Process collects it in a file instead); standard
// error goes to a file.
class PipedProgram {
  public:
    PipedProgram(const std::vector<std::string>& argv, std::map<std::string, std::string> env) {
        env.merge(reports_.Environment());  // where its sanitizer reports go
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (env.count(entry.substr(0, entry.find('='))) == 0) {
                environment.push_back(entry);
            }
        }
        for (const auto& [name, value] : env) {
            environment.push_back(name + "=" + value);
        }
        auto pointers = [](std::vector<std::string>& texts) {
            std::vector<char*> out;
            for (std::string& t : texts) {
                out.push_back(t.data());
            }
            out.push_back(nullptr);
            return out;
        };
        std::vector<std::string> args = argv;
        std::vector<char*> arg_ptrs = pointers(args);
        std::vector<char*> env_ptrs = pointers(environment);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        const std::string err_path = dir_ / "stderr";
        const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            ::dup2(err_fd, STDERR_FILENO);
            ::execve(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        ::close(err_fd);
        read_fd_ = fds[0];
    }
    ~PipedProgram() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            Wait(std::chrono::seconds(5));
        }
        if (read_fd_ >= 0) {
            ::close(read_fd_);
        }
    }
    PipedProgram(const PipedProgram&) = delete;
    PipedProgram& operator=(const PipedProgram&) = delete;

    // Reads from the pipe until `done(output so far)` or the limit.
    bool ReadUntil(const std::function<bool(const std::string&)>& done,
                   std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done(output_)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || read_fd_ < 0) {
                return false;
            }
            pollfd p{read_fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char chunk[4096];
            const ssize_t n = ::read(read_fd_, chunk, sizeof chunk);
            if (n <= 0) {
                ::close(read_fd_);  // the program closed its end
                read_fd_ = -1;
                return done(output_);
            }
            output_.append(chunk, static_cast<std::size_t>(n));
        }
        return true;
    }
    // True while the program has not ended.
    bool Running() {
        if (status_) {
            return false;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            reports_.Check("fleetdesk-cli");
            return false;
        }
        return true;
    }
    // The exit status; nullopt when the program did not end within `limit`.
    std::optional<int> Wait(std::chrono::seconds limit = std::chrono::seconds(90)) {
        test::WaitFor([&] { return !Running(); }, limit);
        return status_;
    }
    const std::string& output() const { return output_; }
    std::string errors() const { return test::ReadFile(dir_ / "stderr"); }

  private:
    test::ChildReports reports_;
    test::TempDir dir_;
    int pid_ = -1;
    int read_fd_ = -1;
    std::optional<int> status_;
    std::string output_;
};

// With its output on a pipe, a bulk run writes each host's line as soon as
// the host is done. The second unit is held by its unit lock (taken here),
// so its job certainly waits while the first host's line is read.
TEST_F(ReliabilityCli, EachHostsLineReachesAPipeAsTheHostEnds) {
    test::LoopbackBlock ip(2);
    test::FleetsimFleet fleet(
        {"vardabox2@" + ip[0] + ",password=pw", "vardabox2@" + ip[1] + ",password=pw"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    test::TempDir dir;
    const std::string ws = Workspace(dir.path(), {ip[0], ip[1]});
    fs::create_directories(dir / "backups");

    // The lock folder of the program's environment.
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    UnitLock held;
    ASSERT_EQ(held.Acquire(ip[1], std::chrono::milliseconds(0)), UnitLock::Outcome::Locked);

    PipedProgram cli({kCli, "backup", "--all", "--dir", dir / "backups", "--workspace", ws}, Env());
    const std::string first = "1 " + ip[0] + ": Success -> ";
    const std::string second = "2 " + ip[1] + ": ";
    ASSERT_TRUE(cli.ReadUntil([&](const std::string& out) {
        const auto at = out.find(first);
        return at != std::string::npos && out.find('\n', at) != std::string::npos;
    })) << cli.output()
        << cli.errors();
    // The second host is still waiting for its unit, and so is the program.
    EXPECT_EQ(cli.output().find(second), std::string::npos) << cli.output();
    EXPECT_TRUE(cli.Running());
    EXPECT_EQ(cli.output().rfind(first, 0), 0u) << cli.output();

    held.Release();
    ASSERT_TRUE(cli.ReadUntil([](const std::string& out) {
        return out.find(" hosts succeeded\n") != std::string::npos;
    })) << cli.output()
        << cli.errors();
    EXPECT_EQ(cli.Wait(), 0) << cli.errors();
    const std::string& out = cli.output();
    EXPECT_LT(out.find(first), out.find(second + "Success -> ")) << out;
    EXPECT_NE(out.find("2 of 2 hosts succeeded\n"), std::string::npos) << out;
    ::unsetenv("XDG_RUNTIME_DIR");
}

// The unit is frozen (SIGSTOP) as soon as the backup has a file, so the
// CLI is certainly in the middle of the walk when it is killed.
TEST_F(ReliabilityCli, ABackupKilledMidWayLeavesNothingUnderAFinalName) {
    test::LoopbackBlock ip(1);
    test::FleetsimFleet fleet({"vardabox8@" + ip[0] + ",password=pw"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    test::TempDir dir;
    const std::string ws = Workspace(dir.path(), {ip[0]});
    const fs::path backups = dir.path() / "backups";
    fs::create_directories(backups);

    auto cli = Start({"backup", "--all", "--dir", backups.string(), "--workspace", ws}, "1");
    ASSERT_TRUE(test::WaitFor([&] { return !Entries(backups).empty(); }, std::chrono::seconds(30),
                              std::chrono::milliseconds(1)));
    ::kill(fleet.pid(), SIGSTOP);
    ::kill(cli->pid(), SIGKILL);
    EXPECT_EQ(WaitExit(*cli), -SIGKILL);
    ::kill(fleet.pid(), SIGCONT);

    const auto left = Entries(backups);
    ASSERT_FALSE(left.empty());
    for (const std::string& name : left) {
        EXPECT_EQ(name.front(), '.') << name;
        EXPECT_EQ(fs::path(name).extension(), ".part") << name;
        EXPECT_EQ(name.find(".cnf"), std::string::npos) << name;
    }
    EXPECT_TRUE(History(ws).empty());

    // The next backup is whole and takes the name nobody has.
    const RunResult r = Cli({"backup", "--all", "--dir", backups.string(), "--workspace", ws});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string name = ip[0] + "_" + Today() + ".cnf";
    EXPECT_EQ(CSnmpConfig::CheckConfigurationFile((backups / name).string(), 2), 1);
}

TEST_F(ReliabilityCli, TwoProcessesBackingUpTheSameHostsNeverShareAFile) {
    test::LoopbackBlock ip(3);
    test::FleetsimFleet fleet({"--time-scale", "0.02", "vardabox2@" + ip[0] + ",password=pw",
                               "kelmabox@" + ip[1] + ",password=pw",
                               "kelmabox@" + ip[2] + ",password=pw"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    test::TempDir dir;
    const std::string ws = Workspace(dir.path(), {ip[0], ip[1], ip[2]});
    const fs::path backups = dir.path() / "backups";
    fs::create_directories(backups);

    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
        auto a = Start({"backup", "--all", "--dir", backups.string(), "--workspace", ws});
        auto b = Start({"backup", "--all", "--dir", backups.string(), "--workspace", ws});
        EXPECT_EQ(WaitExit(*a), 0) << a->Stdout() << a->Stderr();
        EXPECT_EQ(WaitExit(*b), 0) << b->Stdout() << b->Stderr();
    }
    const auto files = Entries(backups);
    EXPECT_EQ(files.size(), 2u * kRounds * 3u);
    const auto history = History(ws);
    ASSERT_EQ(history.size(), 2u * kRounds * 3u);
    std::set<std::string> recorded;
    for (const std::string& row : history) {
        // "ID|3|100|FILE"
        ASSERT_EQ(row.substr(row.find('|'), 7), "|3|100|") << row;
        // A backup identical to the unit's last version says so after the
        // file name.
        std::string file = row.substr(row.find('|') + 7);
        if (file.size() > 10 && file.compare(file.size() - 10, 10, " unchanged") == 0) {
            file.resize(file.size() - 10);
        }
        EXPECT_TRUE(recorded.insert(file).second) << "two records name " << file;
        const int kind = file.rfind(ip[0] + "_", 0) == 0 ? 1 : 4;
        EXPECT_EQ(CSnmpConfig::CheckConfigurationFile((backups / file).string(), kind), 1) << file;
    }
    EXPECT_EQ(recorded, std::set<std::string>(files.begin(), files.end()));
}

TEST_F(ReliabilityCli, ADanglingLinkAtTheFinalNameIsSkippedNotFollowed) {
    test::LoopbackBlock ip(1);
    test::FleetsimFleet fleet({"--time-scale", "0.02", "kelmabox@" + ip[0] + ",password=pw"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    test::TempDir dir;
    const std::string ws = Workspace(dir.path(), {ip[0]});
    const fs::path backups = dir.path() / "backups";
    fs::create_directories(backups);
    const fs::path target = dir.path() / "elsewhere.cnf";
    const std::string name = ip[0] + "_" + Today();
    fs::create_symlink(target, backups / (name + ".cnf"));

    const RunResult r = Cli({"backup", "--all", "--dir", backups.string(), "--workspace", ws});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::is_symlink(backups / (name + ".cnf")));
    const fs::path published = backups / (name + "(2).cnf");
    EXPECT_EQ(CSnmpConfig::CheckConfigurationFile(published.string(), 4), 1);
    EXPECT_NE(r.out.find(" -> " + published.string()), std::string::npos) << r.out;
    EXPECT_EQ(History(ws), std::vector<std::string>{"1|3|100|" + name + "(2).cnf"});
}

TEST_F(ReliabilityCli, ABackupWhoseRecordCannotBeStoredOnAFullDiskFails) {
    test::TmpfsMount disk("2m");
    if (!disk.mounted()) {
        GTEST_SKIP() << "mounting a tmpfs is not permitted here: " << std::strerror(disk.error());
    }
    test::LoopbackBlock ip(1);
    test::FleetsimFleet fleet({"--time-scale", "0.02", "vardabox2@" + ip[0] + ",password=pw"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    const std::string ws = Workspace(disk.path(), {ip[0]});
    test::TempDir backups;
    ASSERT_TRUE(disk.Fill());

    RunResult r = Cli({"backup", "--all", "--dir", backups.path().string(), "--workspace", ws});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("1 " + ip[0] +
                         ": Database insert failed: the history record was not stored (the "
                         "operation itself: Success)"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_NE(r.out.find("0 of 1 hosts succeeded"), std::string::npos) << r.out;
    // The backup itself was written: the line says where, after the failure.
    const auto files = Entries(backups.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(r.out.find("Success) -> " + (backups.path() / files[0]).string()), std::string::npos)
        << r.out;

    r = Cli({"backup", "--all", "--dir", backups.path().string(), "--workspace", ws, "--json"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("\"result\":-30,\"text\":\"Database insert failed: the history record "
                         "was not stored (the operation itself: Success)\",\"operation\":100,"
                         "\"record\":-30"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"succeeded\":0,\"failed\":1"), std::string::npos) << r.out;
    fs::remove(disk / ".filler");
    EXPECT_TRUE(History(ws).empty());
}

TEST_F(ReliabilityCli, FortyHostAddsAtOnceAllWaitTheirTurn) {
    test::TempDir dir;
    const std::string ws = Workspace(dir.path(), {});
    constexpr int kAdds = 40;
    std::vector<std::unique_ptr<test::Process>> adds;
    for (int i = 0; i < kAdds; ++i) {
        adds.push_back(Start(
            {"host", "add", "10.77.0." + std::to_string(i + 1), "--no-check", "--workspace", ws}));
    }
    for (auto& p : adds) {
        EXPECT_EQ(WaitExit(*p), 0) << p->Stdout() << p->Stderr();
    }
    const RunResult r = test::Run({test::FindProgram("sqlite3"), "-batch", ws,
                                   "SELECT COUNT(*), COUNT(DISTINCT host_name), MIN(host_id), "
                                   "MAX(host_id) FROM host;"});
    EXPECT_EQ(r.out, "40|40|1|40\n") << r.err;
}

// A bulk backup in one process and a direct one in another, on one
// VardaBox8 whose walk switches port types: with the unit's lock they run
// one after the other, read the same settings and leave the unit as it was.
TEST_F(ReliabilityCli, TwoProcessesOnOneVardaBoxTakeTurns) {
    test::LoopbackBlock ip(1);
    test::FleetsimFleet fleet({"--time-scale", "0.02", "vardabox8@" + ip[0] + ",password=pw"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    test::TempDir dir;
    const std::string ws = Workspace(dir.path(), {ip[0]});
    const fs::path backups = dir.path() / "backups";
    fs::create_directories(backups);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const std::string direct =
            (dir.path() / ("direct" + std::to_string(round) + ".cnf")).string();
        auto bulk = Start({"backup", "--all", "--dir", backups.string(), "--workspace", ws});
        auto single = Start({"config", "backup", ip[0], "--kind", "2", direct});
        EXPECT_EQ(WaitExit(*bulk), 0) << bulk->Stdout() << bulk->Stderr();
        EXPECT_EQ(WaitExit(*single), 0) << single->Stdout() << single->Stderr();
    }
    RunResult r =
        Cli({"config", "backup", ip[0], "--kind", "2", (dir.path() / "after.cnf").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string reference = test::ReadFile((dir.path() / "after.cnf").string());
    ASSERT_FALSE(reference.empty());
    std::vector<fs::path> all = {dir.path() / "direct0.cnf", dir.path() / "direct1.cnf"};
    for (const std::string& name : Entries(backups)) {
        all.push_back(backups / name);
    }
    ASSERT_EQ(all.size(), 4u);
    for (const fs::path& file : all) {
        EXPECT_EQ(test::ReadFile(file.string()), reference) << file;
    }
}

// A held lock makes the direct command give up with the busy text.
TEST_F(ReliabilityCli, AUnitHeldLongerThanTheWaitIsBusy) {
    test::LoopbackBlock ip(1);
    test::FleetsimFleet fleet({"vardabox2@" + ip[0] + ",password=pw"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    test::TempDir dir;
    // The first command holds the unit while the unit is frozen.
    auto first = Start({"config", "backup", ip[0], "--kind", "1", dir / "first.cnf"}, "1");
    ASSERT_TRUE(test::WaitFor([&] { return !Entries(dir.path()).empty(); },
                              std::chrono::seconds(30), std::chrono::milliseconds(1)));
    ::kill(fleet.pid(), SIGSTOP);
    // 10 minutes times 0.0005: 300 ms.
    const RunResult r =
        Cli({"config", "backup", ip[0], "--kind", "1", dir / "second.cnf"}, "0.0005");
    ::kill(fleet.pid(), SIGCONT);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Device is busy"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "second.cnf"));
    WaitExit(*first);
}

// SIGTERM while the firmware installs (no longer cancellable): the program
// waits for the installation and records it.
TEST_F(ReliabilityCli, SigtermDuringAnUpgradeWaitsForTheResultAndItsRecord) {
    test::LoopbackBlock ip(1);
    test::FleetsimFleet fleet({"--time-scale", "0.02", "--reboot-seconds", "20",
                               "--install-seconds", "150", "--codeupdate-port", "0",
                               "kelmabox@" + ip[0] + ",password=pw"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    test::TempDir dir;
    const std::string ws = Workspace(dir.path(), {ip[0]});
    const std::string image = test::LinuxImage(dir, "kelma.bin", '2');

    auto cli = Start({"upgrade", image, "--all", "--workspace", ws}, "0.02");
    ASSERT_TRUE(test::WaitFor(
        [&] {
            return test::ReadFile(fleet.events_path()).find("status2.cgi") != std::string::npos;
        },
        std::chrono::seconds(60)));
    ::kill(cli->pid(), SIGTERM);
    ASSERT_TRUE(
        test::WaitFor([&] { return cli->Stderr().find("interrupted") != std::string::npos; }));
    EXPECT_TRUE(cli->Running());
    EXPECT_EQ(WaitExit(*cli), 0) << cli->Stdout() << cli->Stderr();
    EXPECT_NE(cli->Stdout().find("1 of 1 hosts succeeded"), std::string::npos) << cli->Stdout();
    EXPECT_EQ(History(ws), std::vector<std::string>{"1|2|100|kelma.bin"});
}

// SIGHUP and then Ctrl-C while a backup waits for a frozen unit: the first
// is taken as an interrupt, the second lists what still runs; the program
// ends only with the host's result and record.
TEST_F(ReliabilityCli, SighupThenASecondInterruptListTheRunningHostsAndKeepTheRecord) {
    test::LoopbackBlock ip(1);
    test::FleetsimFleet fleet({"vardabox2@" + ip[0] + ",password=pw"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    test::TempDir dir;
    const std::string ws = Workspace(dir.path(), {ip[0]});
    const fs::path backups = dir.path() / "backups";
    fs::create_directories(backups);

    auto cli = Start({"backup", "--all", "--dir", backups.string(), "--workspace", ws}, "1");
    ASSERT_TRUE(test::WaitFor([&] { return !Entries(backups).empty(); }, std::chrono::seconds(30),
                              std::chrono::milliseconds(1)));
    ::kill(fleet.pid(), SIGSTOP);
    ::kill(cli->pid(), SIGHUP);
    EXPECT_TRUE(
        test::WaitFor([&] { return cli->Stderr().find("interrupted") != std::string::npos; }));
    ::kill(cli->pid(), SIGINT);
    EXPECT_TRUE(
        test::WaitFor([&] { return cli->Stderr().find("still running") != std::string::npos; }));
    EXPECT_NE(cli->Stderr().find("  1 " + ip[0] + ": "), std::string::npos) << cli->Stderr();
    EXPECT_TRUE(cli->Running());
    ::kill(fleet.pid(), SIGCONT);
    const int code = WaitExit(*cli);
    EXPECT_TRUE(code == 0 || code == 1) << code << cli->Stderr();
    const auto history = History(ws);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].substr(0, 4), "1|3|");
    EXPECT_EQ(code == 0, history[0].find("|100|") != std::string::npos) << history[0];
}

TEST_F(ReliabilityCli, BulkHelpSaysWhatSignalsDo) {
    for (const char* command : {"backup", "restore", "defaults", "upgrade"}) {
        const RunResult r = Cli({command, "--help"});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_NE(r.out.find("Ctrl-C, SIGTERM and SIGHUP"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("A further Ctrl-C lists the hosts still running"), std::string::npos);
    }
}

}  // namespace
}  // namespace fleetdesk
