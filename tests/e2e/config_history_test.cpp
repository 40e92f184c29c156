// The configuration history through fleetdesk-cli against fleetsim units:
// versions made by backups, their differences, a version written back and
// restored, a repository that cannot be written, many backups at once, and
// retention of backup files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "tests/support/device_test_support.h"
#include "tests/support/fleetsim_fleet.h"

namespace fleetdesk {
namespace {

namespace fs = std::filesystem;
using test::RunResult;

// Each test starts simulated units on loopback addresses, enters them as hosts of a new workspace
// and runs the CLI as a child process. The outcome is then read from several sides: the CLI's
// JSON, the backup files on disk, git run directly on the repository, and SNMP queries to the
// units. The fleet has to be ready before the hosts are added, and the helpers that read the
// workspace or the repository work only after that. Hosts are addressed by ids counted from 1,
// while the address block counts from 0.
const std::string kCli = FLEETDESK_BINARY_DIR "/fleetdesk/cli/fleetdesk-cli";

// gtest builds a new fixture object for each test, so every test has its own directory, and host
// ids, versions and commits start afresh.
class ConfigHistory : public ::testing::Test {
  protected:
    // Ports below 1024 normally need root. A skip in SetUp also keeps gtest from running the test
    // body.
    void SetUp() override {
        if (!test::IsRoot()) {
            GTEST_SKIP() << "simulated units listen on UDP port 161";
        }
    }

    RunResult Cli(std::vector<std::string> args) {
        args.insert(args.begin(), kCli);
        return test::Run(args, {},
                         {{"FLEETDESK_MASTER_PASSWORD", "Master#1"},
                          {"FLEETDESK_DEVICE_PASSWORD", "pw"},
                          {"FLEETDESK_TIME_SCALE", "0.02"}},
                         std::chrono::seconds(240));
    }

    // A workspace in dir_ with `addresses` as hosts 1, 2, ...
    void MakeWorkspace(const std::vector<std::string>& addresses) {
        // The name "W" decides the file name that ws_ expects, so the two have to change together.
        RunResult r = Cli({"workspace", "create", "--dir", dir_.path().string(), "--name", "W"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // Hosts go in one at a time and in order, because the tests rely on addresses[i] becoming
        // host i + 1.
        for (const auto& a : addresses) {
            r = Cli({"host", "add", a, "--workspace", ws_});
            ASSERT_EQ(r.exit_code, 0) << a << ": " << r.err;
        }
    }

    // Takes the arguments by value, so the output and workspace options can be appended without
    // touching the caller's list.
    nlohmann::json Json(std::vector<std::string> args) {
        args.push_back("--json");
        args.push_back("--workspace");
        args.push_back(ws_);
        const RunResult r = Cli(args);
        // EXPECT rather than ASSERT, because gtest's fatal assertions compile only in functions
        // that return void.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // With exceptions switched off, output that is not JSON gives a discarded value instead of
        // a throw.
        return nlohmann::json::parse(r.out, nullptr, false);
    }

    // Does not go through Json(), since `history` takes the workspace as a positional argument.
    // Unparsable output is not an array and so becomes an empty list.
    std::vector<nlohmann::json> Records() {
        const RunResult r = Cli({"history", ws_, "--json"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const auto doc = nlohmann::json::parse(r.out, nullptr, false);
        return doc.is_array() ? doc.get<std::vector<nlohmann::json>>()
                              : std::vector<nlohmann::json>{};
    }

    // The community "pw" equals the password the units are started with. -Oqv prints the bare
    // value without OID or type, so the result of a get can be compared directly with the quoted
    // text and its newline.
    static std::string Snmp(const std::string& tool, const std::string& address,
                            std::vector<std::string> rest) {
        std::vector<std::string> argv = {tool, "-v1", "-c", "pw", "-Oqv", address};
        argv.insert(argv.end(), rest.begin(), rest.end());
        const RunResult r = test::Run(argv);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out;
    }

    // Counts the commits reachable from HEAD. It needs at least one commit: in an empty repository
    // HEAD resolves to nothing and git fails, which shows as a failed expectation and a count of
    // 0.
    int CommitCount() {
        const RunResult r = test::Run({"git", "-C", repo_, "rev-list", "--count", "HEAD"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return std::atoi(r.out.c_str());
    }

    // Has to stay ahead of the paths below: members are initialised in declaration order, and
    // their initialisers use dir_.
    test::TempDir dir_;
    const std::string ws_ = dir_ / "workspace/W.fdw";
    const std::string config_dir_ = dir_ / "configuration";
    const std::string repo_ = dir_ / "configuration.git";
};

// sysLocation.0 of the standard system group, a writable string. Backup files hold it as a line
// beginning with this OID, so the same constant serves the SNMP calls and the expected diff.
constexpr const char* kLocation = ".1.3.6.1.2.1.1.6.0";

TEST_F(ConfigHistory, VersionsDiffShowAndRestore) {
    test::LoopbackBlock ip(2);
    test::FleetsimFleet fleet({"--time-scale", "0.02", "vardabox2@" + ip[0] + ",password=pw",
                               "kelmabox@" + ip[1] + ",password=pw"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    MakeWorkspace({ip[0], ip[1]});

    // Two backups of unchanged units: one version each, the second record
    // says so.
    for (int round = 0; round < 2; ++round) {
        const RunResult r = Cli({"backup", "--all", "--workspace", ws_});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }
    std::vector<std::string> first_files;
    for (int host = 1; host <= 2; ++host) {
        const auto log = Json({"config", "log", std::to_string(host)});
        ASSERT_EQ(log["versions"].size(), 1u) << log.dump();
        // Remembered now because the log lists the newest version first: after the next backup,
        // index 0 is a different file.
        first_files.push_back(config_dir_ + "/" + log["versions"][0]["file"].get<std::string>());
    }
    int unchanged = 0;
    for (const auto& record : Records()) {
        const std::string message = record["message"];
        if (message.find(" unchanged") != std::string::npos) {
            ++unchanged;
            EXPECT_NE(message.find(".cnf unchanged"), std::string::npos) << message;
        }
    }
    // Two units times two rounds make four backups. The first of each unit creates a version, the
    // second finds nothing new, which leaves two unchanged records and two commits.
    EXPECT_EQ(unchanged, 2);
    EXPECT_EQ(CommitCount(), 2);
    // Any git client reads the repository.
    const RunResult git_log = test::Run({"git", "-C", repo_, "log", "--format=%s"});
    EXPECT_EQ(git_log.exit_code, 0) << git_log.err;
    EXPECT_NE(git_log.out.find(ip[0] + ": get configuration, " +
                               fs::path(first_files[0]).filename().string()),
              std::string::npos)
        << git_log.out;

    // A value changed through SNMP between two backups is exactly that line.
    for (int host = 1; host <= 2; ++host) {
        const std::string address = ip[host - 1];
        Snmp("snmpset", address, {kLocation, "s", "Cold aisle " + std::to_string(host)});
        RunResult r = Cli({"backup", "--host", std::to_string(host), "--workspace", ws_});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        // Without version numbers the diff covers the latest change. The host is given by address
        // here and by id elsewhere; both forms are accepted.
        r = Cli({"config", "diff", address, "--workspace", ws_});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::vector<std::string> changed;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            // Keeps added and removed lines and drops the +++ and --- file headers, hunk marks and
            // context. An empty line is harmless, as line[0] then reads the terminating null.
            if ((line[0] == '+' || line[0] == '-') && line.rfind("+++", 0) != 0 &&
                line.rfind("---", 0) != 0) {
                changed.push_back(line);
            }
        }
        EXPECT_EQ(changed,
                  (std::vector<std::string>{std::string("-") + kLocation + " s \"Sys Location\"",
                                            std::string("+") + kLocation + " s \"Cold aisle " +
                                                std::to_string(host) + "\""}))
            << r.out;
        const auto log = Json({"config", "log", address});
        ASSERT_EQ(log["versions"].size(), 2u);
        EXPECT_EQ(log["versions"][0]["added"], 1);
        EXPECT_EQ(log["versions"][0]["removed"], 1);
    }

    // Version 1 written back is the first backup file, byte for byte; it
    // checks, and restoring it brings the unit back.
    for (int host = 1; host <= 2; ++host) {
        const std::string out = dir_ / ("v1-" + std::to_string(host) + ".cnf");
        const auto shown = Json({"config", "show", std::to_string(host), "1", "-o", out});
        EXPECT_EQ(shown["result"], 1) << shown.dump();
        EXPECT_EQ(test::ReadFile(out), test::ReadFile(first_files[host - 1]));
        RunResult r = Cli({"restore", out, "--host", std::to_string(host), "--workspace", ws_});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        // Asks the unit itself, so the check covers the value really in force and not just the
        // exit code of the restore.
        EXPECT_EQ(Snmp("snmpget", ip[host - 1], {kLocation}), "\"Sys Location\"\n");
        r = Cli({"backup", "--host", std::to_string(host), "--workspace", ws_});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        // Version 0 stands for the newest, here 3: 1 is the original, 2 the changed location, 3
        // the backup after the restore. Version 3 differs from 2 and so is recorded, yet matches
        // 1, hence the empty diff.
        const auto diff = Json({"config", "diff", std::to_string(host), "1", "0"});
        EXPECT_EQ(diff["to"]["version"], 3);
        EXPECT_EQ(diff["diff"], "") << diff.dump();
    }
}

TEST_F(ConfigHistory, ReadOnlyRepositoryKeepsTheBackup) {
    // Creating a mount namespace can be refused even to root, for example inside a container, so a
    // harmless command tries it first.
    if (test::Run({"unshare", "-m", "true"}).exit_code != 0) {
        GTEST_SKIP() << "no mount namespace here";
    }
    test::LoopbackBlock ip(1);
    test::FleetsimFleet fleet({"--time-scale", "0.02", "vardabox2@" + ip[0] + ",password=pw"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    MakeWorkspace({ip[0]});
    RunResult r = Cli({"backup", "--all", "--workspace", ws_});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    ASSERT_EQ(CommitCount(), 1);

    // Gives the next backup something to commit; with an unchanged configuration no new version
    // would be due.
    Snmp("snmpset", ip[0], {kLocation, "s", "Read-only day"});
    // The repository alone is read-only (root passes file modes by, a
    // read-only mount it cannot).
    r = test::Run(
        {"unshare", "-m", "sh", "-c",
         "mount --bind -o ro \"$0\" \"$0\" && exec \"$1\" backup --all --workspace \"$2\"", repo_,
         kCli, ws_},
        {},
        {{"FLEETDESK_MASTER_PASSWORD", "Master#1"},
         {"FLEETDESK_DEVICE_PASSWORD", "pw"},
         {"FLEETDESK_TIME_SCALE", "0.02"}});
    // The backup counts as a success although its version could not be stored. The read-only mount
    // lived in the namespace of that shell alone, so from here on the repository is writable
    // again.
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto records = Records();
    ASSERT_EQ(records.size(), 2u);
    // The history lists the newest record first.
    EXPECT_EQ(records[0]["status"], 100);
    const std::string message = records[0]["message"];
    EXPECT_NE(message.find(".cnf (configuration history not written: "), std::string::npos)
        << message;
    // The message is the file name followed by a note in parentheses. Adding 4 keeps the
    // extension: in "a_b.cnf (..." the match is at 3, so the first 7 characters are taken.
    const std::string file = config_dir_ + "/" + message.substr(0, message.find(".cnf") + 4);
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_NE(test::ReadFile(file).find("\"Read-only day\""), std::string::npos);
    EXPECT_EQ(CommitCount(), 1);

    // Writable again, the next backup records the change.
    r = Cli({"backup", "--all", "--workspace", ws_});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // The unit was not touched in between, so this second commit holds the change that the
    // read-only run could not store.
    EXPECT_EQ(CommitCount(), 2);
}

TEST_F(ConfigHistory, TwoHundredConcurrentBackupsLoseNoVersion) {
    constexpr int kUnits = 200;
    test::LoopbackBlock ip(kUnits);
    std::vector<std::string> units = {"--time-scale", "0.02"};
    for (int i = 0; i < kUnits; ++i) {
        // Linux units: one HTTP answer per backup, so the writers meet at
        // the repository rather than queue behind the SNMP lock.
        units.push_back("tiribox@" + ip[i] + ",password=pw");
    }
    test::FleetsimFleet fleet(units);
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    MakeWorkspace(ip.addresses());

    // Two processes at once, each backing up half of the units in parallel:
    // writers of one process and of the other share the repository.
    std::vector<std::string> halves[2];
    for (int i = 0; i < kUnits; ++i) {
        // Even indexes go to the first process and odd ones to the second: ids 1, 3, 5... against
        // 2, 4, 6..., 100 each and no unit in both.
        auto& half = halves[i % 2];
        half.push_back("--host");
        half.push_back(std::to_string(i + 1));
    }
    // Each thread writes only its own element, and both are read after the join, so no lock is
    // needed.
    RunResult results[2];
    std::thread second([&] {
        std::vector<std::string> args = {"backup", "--workspace", ws_};
        args.insert(args.end(), halves[1].begin(), halves[1].end());
        results[1] = Cli(args);
    });
    std::vector<std::string> args = {"backup", "--workspace", ws_};
    args.insert(args.end(), halves[0].begin(), halves[0].end());
    results[0] = Cli(args);
    // Has to come before the assertions: a fatal one returns from the test, and destroying a
    // thread that is still joinable ends the process.
    second.join();
    for (const auto& r : results) {
        ASSERT_EQ(r.exit_code, 0) << r.out.substr(0, 2000) << r.err.substr(0, 2000);
    }
    // Every unit is backed up for the first time, so each adds one commit. The tree check below
    // adds that the last commit still contains every unit, which a writer building on a stale
    // parent would break.
    EXPECT_EQ(CommitCount(), kUnits);
    // Each unit exactly once, and no record short of its version.
    const RunResult tree = test::Run({"git", "-C", repo_, "ls-tree", "--name-only", "HEAD"});
    std::set<std::string> entries;
    std::istringstream lines(tree.out);
    for (std::string line; std::getline(lines, line);) {
        entries.insert(line);
    }
    for (int i = 0; i < kUnits; ++i) {
        EXPECT_EQ(entries.count(ip[i]), 1u) << ip[i];
    }
    for (const auto& record : Records()) {
        const std::string message = record["message"];
        // A note that the history was not written starts with " (" after the file name, so its
        // absence means the version was stored.
        EXPECT_EQ(message.find(" ("), std::string::npos) << message;
        EXPECT_EQ(message.find("unchanged"), std::string::npos) << message;
    }
}

TEST_F(ConfigHistory, PruneKeepsTheNewestFileOfEachUnitAndEveryVersion) {
    test::LoopbackBlock ip(2);
    test::FleetsimFleet fleet({"--time-scale", "0.02", "vardabox2@" + ip[0] + ",password=pw",
                               "vardabox2@" + ip[1] + ",password=pw"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    MakeWorkspace({ip[0], ip[1]});
    // Unit 1: four backups, each with a change (four versions); unit 2: one.
    for (int i = 0; i < 4; ++i) {
        // A different text each time makes every backup a new version; "Room 0" ends up in version
        // 1, which the last check reads back.
        Snmp("snmpset", ip[0], {kLocation, "s", "Room " + std::to_string(i)});
        const RunResult r = Cli({"backup", "--host", "1", "--workspace", ws_});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }
    RunResult r = Cli({"backup", "--host", "2", "--workspace", ws_});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto log = Json({"config", "log", "1"});
    ASSERT_EQ(log["versions"].size(), 4u);
    // Ages of unit 1's files: 40, 30, 20 and 10 days (oldest first); unit 2's
    // only file is 50 days old.
    std::vector<std::string> files;
    // The log is newest first, so counting down from 3 puts the oldest file at files[0], the order
    // that the ages and Case::stays use.
    for (int v = 3; v >= 0; --v) {
        files.push_back(config_dir_ + "/" + log["versions"][v]["file"].get<std::string>());
    }
    const std::time_t now = std::time(nullptr);
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Index 0 gives 40 days and index 3 gives 10, in seconds of 86400 a day.
        const std::time_t t = now - static_cast<std::time_t>(40 - 10 * i) * 86400;
        const utimbuf times{t, t};
        ASSERT_EQ(::utime(files[i].c_str(), &times), 0) << files[i];
    }
    const std::string lone =
        config_dir_ + "/" + Json({"config", "log", "2"})["versions"][0]["file"].get<std::string>();
    const std::time_t old = now - 50 * 86400;
    const utimbuf old_times{old, old};
    ASSERT_EQ(::utime(lone.c_str(), &old_times), 0);
    const int commits = CommitCount();

    struct Case {
        std::vector<std::string> rule;
        std::vector<bool> stays;  // unit 1's files, oldest first
    };
    // The cases build on each other, as removed files stay gone. The first removes the 40-day
    // file; the second already finds just three and removes none; the third takes the 30-day file,
    // which is outside the newest two and older than 25 days; the last leaves the 10-day file.
    const Case cases[] = {
        {{"--older-than", "35"}, {false, true, true, true}},
        {{"--keep", "3"}, {false, true, true, true}},
        {{"--keep", "2", "--older-than", "25"}, {false, false, true, true}},
        {{"--keep", "1"}, {false, false, false, true}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"config", "prune"};
        args.insert(args.end(), c.rule.begin(), c.rule.end());
        // The lambda adds --dry-run to a copy, so args stays as it is for the real run below.
        const auto dry = Json([&] {
            auto a = args;
            a.push_back("--dry-run");
            return a;
        }());
        for (const auto& f : dry["files"]) {
            // Paths in the prune output are used as they are, unlike the log's file names, which
            // need config_dir_ in front.
            EXPECT_TRUE(fs::exists(f["file"].get<std::string>()));
        }
        const auto done = Json(args);
        for (const auto& f : done["files"]) {
            EXPECT_TRUE(f["removed"].get<bool>()) << f.dump();
            EXPECT_FALSE(fs::exists(f["file"].get<std::string>()));
        }
        // Checks all four files, including when prune lists nothing and the loops above have
        // nothing to visit.
        for (std::size_t i = 0; i < files.size(); ++i) {
            EXPECT_EQ(fs::exists(files[i]), c.stays[i]) << c.rule[0] << " " << i;
        }
        EXPECT_TRUE(fs::exists(lone)) << "the newest file of a unit always stays";
    }
    // Pruning deletes backup files only; the repository gains and loses no commit.
    EXPECT_EQ(CommitCount(), commits);
    // Every version is still there to write back.
    const std::string out = dir_ / "v1.cnf";
    // Version 1's backup file was removed by the first case, so its content can no longer come
    // from there.
    const auto shown = Json({"config", "show", "1", "1", "-o", out});
    EXPECT_EQ(shown["result"], 1);
    EXPECT_NE(test::ReadFile(out).find("\"Room 0\""), std::string::npos);
}

}  // namespace
}  // namespace fleetdesk
