// fleetdesk-cli's bulk commands against `fleetsim` units that restart: a
// KelmaBox restore ends only after the unit was away and back, a unit that
// never comes back fails within the scaled limit, an upgrade that comes back
// with the old firmware fails, and a backup of a unit that refuses objects
// reads the same in `backup` and `config backup`.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "tests/fleetdesk/core/core_test_files.h"
#include "tests/support/fleetsim_fleet.h"
#include "tests/support/test_support.h"

namespace fleetdesk {
namespace {

namespace fs = std::filesystem;
using test::RunResult;

// Runs the real CLI binary, with its waits scaled down, against simulated units on loopback
// addresses. A test starts its fleet and waits for it to be ready. Workspace() then adds the
// hosts, without `--no-check`, so the units must already be up. After that Cli() runs one command
// at a time to its end, and the test compares exit code, printed line, JSON entry and stored
// history, which should all tell the same outcome. The fixture's directory is the only state its
// methods share, and a later command sees what earlier ones left in the workspace and on the
// units.
const std::string kCli = FLEETDESK_BINARY_DIR "/fleetdesk/cli/fleetdesk-cli";
// The CLI's scale: status passes every 140 ms, the reboot limit 300 s * 0.02
// = 6 s.
constexpr const char* kScale = "0.02";

// GoogleTest builds a new fixture object for each test, so host ids start again at 1 and no
// history carries over from one test to the next.
class RestartCli : public ::testing::Test {
  protected:
    void SetUp() override {
        // Ports below 1024 need root by default on Linux. A skip in SetUp also keeps the test body
        // from running.
        if (!test::IsRoot()) {
            GTEST_SKIP() << "simulated units listen on UDP port 161 and TCP port 80";
        }
    }

    // Blocks until the program has ended, so a caller can time a command by reading the clock
    // around this call. The runtime directory is the test's own, which keeps its unit locks apart
    // from those of other programs on the machine.
    RunResult Cli(std::vector<std::string> args) {
        args.insert(args.begin(), kCli);
        return test::Run(args, {},
                         {{"FLEETDESK_MASTER_PASSWORD", "Master#1"},
                          {"FLEETDESK_DEVICE_PASSWORD", "pw"},
                          {"FLEETDESK_TIME_SCALE", kScale},
                          {"XDG_RUNTIME_DIR", dir_.path().string()}});
    }

    // A workspace with the hosts, ids 1, 2, ... in order.
    std::string Workspace(const std::vector<std::string>& hosts) {
        RunResult r = Cli({"workspace", "create", "--dir", dir_.path().string(), "--name", "Site"});
        // EXPECT and not ASSERT: the ASSERT macros return without a value and do not compile in a
        // function that returns a string. After a failure here the test goes on with the path all
        // the same.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const std::string ws = dir_ / "workspace/Site.fdw";
        for (const std::string& host : hosts) {
            r = Cli({"host", "add", host, "--workspace", ws});
            EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        }
        return ws;
    }

    // The history as "HOST|ACTION|STATUS|MESSAGE" rows in record order.
    std::vector<std::string> History(const std::string& ws) {
        const RunResult r = Cli({"history", ws, "--json"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::vector<std::string> rows;
        // With exceptions turned off, malformed output gives a discarded value, which is reported
        // below together with the raw text.
        const auto doc = nlohmann::json::parse(r.out, nullptr, false);
        if (doc.is_discarded()) {
            ADD_FAILURE() << r.out;
            return rows;
        }
        // Accepts a bare array or an object with a "records" array; an object without that key
        // counts as no records. The conditional yields a temporary, and binding it to the
        // reference keeps it alive for the loop.
        const auto& records = doc.is_array() ? doc : doc.value("records", nlohmann::json::array());
        for (const auto& rec : records) {
            rows.push_back(std::to_string(rec.value("host_id", rec.value("id", 0))) + "|" +
                           std::to_string(rec.value("action", 0)) + "|" +
                           std::to_string(rec.value("status", 0)) + "|" +
                           rec.value("message", std::string()));
        }
        // Sorted as text, so expected lists must be written in that order and not by time:
        // "1|5|-1|" comes before "1|5|100|" because '-' precedes '1' in ASCII. Duplicate rows
        // stay.
        std::sort(rows.begin(), rows.end());
        return rows;
    }

    // Picks a host by its zero-based position in "hosts", not by its id. On bad output it records
    // a failure and returns an empty object, so value() calls on the result give their defaults
    // instead of throwing.
    static nlohmann::json Host(const RunResult& r, std::size_t index = 0) {
        const auto doc = nlohmann::json::parse(r.out, nullptr, false);
        if (doc.is_discarded() || !doc.contains("hosts") || doc["hosts"].size() <= index) {
            ADD_FAILURE() << r.out << r.err;
            return nlohmann::json::object();
        }
        return doc["hosts"][index];
    }

    test::TempDir dir_;
};

TEST_F(RestartCli, AKelmaBoxRestoreEndsOnlyAfterTheUnitRestarted) {
    test::LoopbackBlock ip(1);
    // A restart of 3 s: long enough to be seen and measured.
    test::FleetsimFleet fleet({"--time-scale", kScale, "--reboot-seconds", "150",
                               "--codeupdate-port", "0", "kelmabox@" + ip[0] + ",password=pw"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    const std::string ws = Workspace({ip[0]});
    const std::string backups = dir_ / "backups";
    fs::create_directories(backups);
    RunResult r = Cli({"backup", "--all", "--dir", backups, "--workspace", ws, "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // A missing "file" key gives an empty path, and the ASSERT below then stops the test before
    // anything is restored.
    const std::string file = Host(r).value("file", std::string());
    ASSERT_TRUE(fs::exists(file)) << r.out;
    // The default is the opposite of the expected value, so a missing key fails the check instead
    // of passing unnoticed.
    EXPECT_EQ(Host(r).value("restarted", true), false);

    const auto started = std::chrono::steady_clock::now();
    r = Cli({"restore", file, "--host", "1", "--workspace", ws, "--json"});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto host = Host(r);
    EXPECT_EQ(host.value("result", 0), 100) << r.out;
    EXPECT_EQ(host.value("text", std::string()), "Success");
    EXPECT_EQ(host.value("phase", std::string()), "done");
    EXPECT_EQ(host.value("restarted", false), true) << r.out;
    EXPECT_TRUE(host["failure"].is_null()) << r.out;
    // The unit restarted for the restore; the program ended only after that
    // restart (3 s away) was over.
    EXPECT_NE(test::ReadFile(fleet.events_path())
                  .find("\"operation\":\"reboot\",\"object\":\"configuration restored\""),
              std::string::npos);
    // 150 s times 0.02 is 3 s. The measured time also includes the program's start, so it can only
    // serve as a lower bound.
    EXPECT_GE(took, std::chrono::seconds(3));
    // The unit answers again at once: the next command finds it up.
    r = Cli({"defaults", "--host", "1", "--workspace", ws});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("1 " + ip[0] + ": Success\n"), std::string::npos) << r.out;
}

TEST_F(RestartCli, AUnitThatNeverComesBackFailsWithinTheScaledLimit) {
    test::LoopbackBlock ip(1);
    test::FleetsimFleet fleet({"--time-scale", kScale, "--codeupdate-port", "0",
                               "kelmabox@" + ip[0] + ",password=pw,fault=no-return"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    const std::string ws = Workspace({ip[0]});
    const auto started = std::chrono::steady_clock::now();
    RunResult r = Cli({"defaults", "--all", "--workspace", ws});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    // The message gives the scaled limit, 300 * 0.02 = 6 s, and not the 300 s that the help text
    // names.
    EXPECT_NE(r.out.find("1 " + ip[0] + ": did not come back within 6 s\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("0 of 1 hosts succeeded"), std::string::npos) << r.out;
    EXPECT_GE(took, std::chrono::seconds(6));
    // A loose bound with room for a slow start, yet far below the 300 s that an unscaled wait
    // would take.
    EXPECT_LT(took, std::chrono::seconds(40));
    // One command leaves two records for the host: status 100 with "-" as its message, and status
    // -1 with the reason. Their order here comes from the sort and says nothing about which was
    // written first.
    EXPECT_EQ(History(ws),
              (std::vector<std::string>{"1|5|-1|did not come back within 6 s", "1|5|100|-"}));

    // --help says how long the wait is.
    r = Cli({"defaults", "--help"});
    // The expected text spans a line break, so wrapping the help differently breaks this check.
    EXPECT_NE(r.out.find("at most 300 s (times\nFLEETDESK_TIME_SCALE)"), std::string::npos)
        << r.out;
}

TEST_F(RestartCli, AnUpgradeThatComesBackWithTheOldFirmwareFails) {
    test::LoopbackBlock ip(2);
    // The restart takes 20 * 0.02 = 0.4 s, still longer than the 140 ms between status passes.
    // Only the second unit has the fault, so one run shows both outcomes.
    test::FleetsimFleet fleet({"--time-scale", kScale, "--reboot-seconds", "20",
                               "--install-seconds", "40", "--codeupdate-port", "0",
                               "kelmabox@" + ip[0] + ",password=pw,firmware=3.2.0",
                               "kelmabox@" + ip[1] +
                                   ",password=pw,firmware=3.2.0,"
                                   "fault=keeps-firmware"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    const std::string ws = Workspace({ip[0], ip[1]});
    const std::string image = test::LinuxImage(dir_, "kelma.bin", '2');

    RunResult r = Cli({"upgrade", image, "--all", "--workspace", ws});
    // One failed host is enough for exit code 1, even though the other succeeded.
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("1 " + ip[0] + ": Success\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("2 " + ip[1] + ": came back with the old firmware 3.2.0\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("1 of 2 hosts succeeded"), std::string::npos) << r.out;

    // Again with --json: the first unit now has 3.2.1 and goes to 3.2.2.
    r = Cli({"upgrade", image, "--all", "--workspace", ws, "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const auto taken = Host(r, 0);
    EXPECT_EQ(taken.value("version_before", std::string()), "3.2.1") << r.out;
    EXPECT_EQ(taken.value("version_after", std::string()), "3.2.2") << r.out;
    EXPECT_EQ(taken.value("result", 0), 100);
    const auto kept = Host(r, 1);
    EXPECT_EQ(kept.value("version_before", std::string()), "3.2.0") << r.out;
    EXPECT_EQ(kept.value("version_after", std::string()), "3.2.0") << r.out;
    EXPECT_EQ(kept.value("failure", std::string()), "came back with the old firmware 3.2.0");
    EXPECT_EQ(kept.value("text", std::string()), "came back with the old firmware 3.2.0");
    EXPECT_EQ(kept.value("result", 0), -13);
    // "operation" keeps the 100 of the upgrade step itself, while "result" and "text" carry the
    // verdict reached after the restart. "restarted" is true because this unit did come back, only
    // with its old version.
    EXPECT_EQ(kept.value("operation", 0), 100);
    EXPECT_EQ(kept.value("restarted", false), true);

    const auto history = History(ws);
    // Two runs with one row each for host 1 and two each for host 2 (the accepted upgrade and the
    // failed check) make 2 + 4 = 6. The message holds the image's file name without its directory.
    const std::vector<std::string> expected = {
        "1|2|100|kelma.bin",
        "1|2|100|kelma.bin",
        "2|2|-13|kelma.bin: came back with the old firmware 3.2.0",
        "2|2|-13|kelma.bin: came back with the old firmware 3.2.0",
        "2|2|100|kelma.bin",
        "2|2|100|kelma.bin",
    };
    EXPECT_EQ(history, expected);
}

TEST_F(RestartCli, APartialBackupReadsTheSameInBackupAndConfigBackup) {
    test::LoopbackBlock ip(1);
    test::FleetsimFleet fleet({"--time-scale", kScale, "--codeupdate-port", "0",
                               "vardabox2@" + ip[0] + ",password=pw,refuse=4"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    const std::string ws = Workspace({ip[0]});
    const std::string backups = dir_ / "backups";
    fs::create_directories(backups);

    RunResult bulk = Cli({"backup", "--host", "1", "--dir", backups, "--workspace", ws});
    // Missing objects do not make a backup fail: the exit code stays 0 and only the text and the
    // count tell of them.
    EXPECT_EQ(bulk.exit_code, 0) << bulk.out << bulk.err;
    // In this regex syntax '.' does not match a newline, so the captured path cannot run on into
    // the next line.
    const std::regex bulk_line("1 " + ip[0] + ": Success, 4 objects missing -> (.*\\.cnf)\n");
    std::smatch bulk_file;
    ASSERT_TRUE(std::regex_search(bulk.out, bulk_file, bulk_line)) << bulk.out;
    // The match holds iterators into bulk.out, so the path must be copied out before `bulk` is
    // assigned again below.
    const std::string bulk_backup = bulk_file[1].str();
    EXPECT_TRUE(fs::exists(bulk_backup));
    bulk = Cli({"backup", "--host", "1", "--dir", backups, "--workspace", ws, "--json"});
    EXPECT_EQ(bulk.exit_code, 0) << bulk.out << bulk.err;
    EXPECT_EQ(Host(bulk).value("missing_objects", -1), 4) << bulk.out;
    EXPECT_EQ(Host(bulk).value("text", std::string()), "Success, 4 objects missing");

    const std::string single = dir_ / "single.cnf";
    RunResult config = Cli({"config", "backup", ip[0], "--kind", "1", single});
    EXPECT_EQ(config.exit_code, 0) << config.out << config.err;
    // The whole standard output is compared, so any extra line there fails the test. `config
    // backup` says "OK" where `backup` says "Success".
    EXPECT_EQ(config.out, "backup " + single + ": OK, 4 objects missing\n");
    EXPECT_TRUE(fs::exists(single));
    // The refused objects are listed, with the count of what is missing.
    const std::regex failed_line("failed: OID [.0-9]+ ");
    // Counts the matches, one for each refused object. The iterators keep a pointer to the regex,
    // which is why it is a named variable and not a temporary.
    EXPECT_EQ(std::distance(std::sregex_iterator(config.err.begin(), config.err.end(), failed_line),
                            std::sregex_iterator()),
              4)
        << config.err;
    config = Cli({"config", "backup", ip[0], "--kind", "1", dir_ / "again.cnf", "--json"});
    EXPECT_EQ(config.exit_code, 0) << config.out << config.err;
    const auto doc = nlohmann::json::parse(config.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << config.out;
    EXPECT_EQ(doc.value("missing_objects", -1), 4);
    EXPECT_EQ(doc.value("text", std::string()), "OK, 4 objects missing");

    // Both files hold the same objects; the history says what is missing.
    EXPECT_EQ(fs::file_size(single), fs::file_size(bulk_backup));
    for (const std::string& row : History(ws)) {
        EXPECT_NE(row.find(" (4 objects missing)"), std::string::npos) << row;
        EXPECT_EQ(row.substr(0, 7), "1|3|100") << row;
    }
    // The loop above checks nothing when the history is empty, so the count matters. Two `backup`
    // runs give two rows; the `config backup` runs name no workspace and add none.
    EXPECT_EQ(History(ws).size(), 2u);
}

}  // namespace
}  // namespace fleetdesk
