// fleetdesk-cli commands that meet units, run as a user runs them against
// fleetsim: what `host add` accepts and stores, what `identify` says about
// an address where nothing answers, and unit texts in the plain output.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/fleetsim_fleet.h"
#include "tests/support/test_support.h"

namespace fleetdesk {
namespace {

using test::RunResult;

// Starts the built command-line program as a child process and judges it by exit code, standard
// output and standard error. What it stored is read back with the sqlite3 shell, and what it sent
// over the network is read from the request records of the simulated units. Tests that store hosts
// first let the program create a workspace in a temporary folder; the address refusals need no
// simulator, while the fixture's tests share one set of simulated units and need root.
const std::string kCli = FLEETDESK_BINARY_DIR "/fleetdesk/cli/fleetdesk-cli";

// The environment defaults go in with emplace, which leaves an existing key alone, so a variable
// the caller passes in `env` wins over the default here.
RunResult Cli(std::vector<std::string> args, const std::string& device_password = "pw",
              std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), kCli);
    env.emplace("FLEETDESK_DEVICE_PASSWORD", device_password);
    env.emplace("FLEETDESK_MASTER_PASSWORD", "Master#1");
    env.emplace("FLEETDESK_TIME_SCALE", "0.02");
    return test::Run(args, {}, env);
}

// Reads the database with a separate program, so a fault in the CLI's own reading cannot hide a
// wrong row. The check is EXPECT because ASSERT cannot stand in a function that returns a value.
std::string Sql(const std::string& db, const std::string& sql) {
    const RunResult r = test::Run({test::FindProgram("sqlite3"), "-batch", db, sql});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

// A workspace made by the CLI itself.
class CliWorkspace {
  public:
    // A failed creation is recorded but does not stop the test, since ASSERT cannot be used in a
    // constructor; later commands then fail on the absent file.
    CliWorkspace() {
        const RunResult r =
            Cli({"workspace", "create", "--dir", dir_.path().string(), "--name", "Units"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    // Follows from the --dir and --name given in the constructor; a change of the name there must
    // be made here too.
    std::string file() const { return dir_ / "workspace/Units.fdw"; }

  private:
    test::TempDir dir_;
};

// Nothing that is not a dotted IPv4 address is stored (the SNMP library
// would take a name, or a path, and identify silence as a VardaBox2), and
// it is refused before anything is asked for.
TEST(HostAddCli, RefusesWhatIsNoAddressBeforeAskingForAnything) {
    CliWorkspace ws;
    // Besides malformed addresses, the list holds texts that could do harm when echoed or parsed:
    // a line break, 10000 digits, something that looks like an option, printf conversions and a
    // terminal escape sequence.
    const std::string bad[] = {"../../../x",
                               "127.0.50.300",
                               "",
                               " ",
                               "127.0.50.2\nrm -rf",
                               std::string(10000, '7'),
                               "-1",
                               "%n%s",
                               "127.0.50.2 ",
                               "unit.example",
                               "\x1b]0;owned\x07"};
    for (const std::string& text : bad) {
        // Cut to 20 characters so that the 10000-digit row does not flood the failure report.
        SCOPED_TRACE("'" + text.substr(0, 20) + "'");
        const RunResult r = Cli({"host", "add", text, "--workspace", ws.file()});
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_NE(r.err.find("failed.\nError message: Invalid IP address.\n"), std::string::npos)
            << r.err;
        // Two line ends are the failure line and the reason line. An address echoed with its own
        // raw line break would make it three.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
        // Holds for the 10000-digit address only if the message shortens what it quotes.
        EXPECT_LT(r.err.size(), 200u);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(Sql(ws.file(), "SELECT COUNT(*) FROM host;"), "0\n");
    // Without any password at hand the refusal is the same.
    const RunResult r = test::Run({kCli, "host", "add", "1.2.3", "--workspace", ws.file()});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err,
              "fleetdesk-cli: Adding host '1.2.3' failed.\nError message: Invalid IP address.\n");
}

// Skipping or a failed ASSERT in SetUp keeps the test body from running, so the tests may use
// fleet_ without a null check.
class UnitCliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::IsRoot()) {
            GTEST_SKIP() << "simulated units listen on UDP 161 and TCP 80";
        }
        // [0] a VardaBox2 (no web server), [1] a KelmaBox, [2] nothing.
        fleet_ = std::make_unique<test::FleetsimFleet>(std::vector<std::string>{
            "--time-scale", "0.02",
            "vardabox2@" + ip_[0] +
                ",password=pw,web=off,name=two\tcol\nline\x1b[2Jgone,firmware=v1",
            "kelmabox@" + ip_[1] + ",password=pw,name=kelma"});
        ASSERT_TRUE(fleet_->ready()) << fleet_->output();
    }

    // Three addresses are reserved but two get a unit, which leaves ip_[2] for the cases where
    // nobody answers.
    test::LoopbackBlock ip_{3};
    std::unique_ptr<test::FleetsimFleet> fleet_;
};

// The rows build on each other in one workspace: "a unit" must be stored before "the unit again"
// can be refused as a duplicate. A wrong password is reported in two ways: the unit without a web
// server looks unreachable, and the one with a web server yields "Invalid host password".
TEST_F(UnitCliTest, HostAddStoresOnlyUnitsThatAnswerWithTheirPassword) {
    CliWorkspace ws;
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string password;
        int exit_code;
        std::string error;  // after "Error message: "
    } rows[] = {
        {"wrong password, no web server",
         {ip_[0]},
         "wrong",
         1,
         "Could not connect to host: " + ip_[0]},
        {"wrong password, web server", {ip_[1]}, "wrong", 1, "Invalid host password"},
        {"nothing there", {ip_[2]}, "pw", 1, "Could not connect to host: " + ip_[2]},
        {"a unit", {ip_[0]}, "pw", 0, ""},
        {"the unit again", {ip_[0]}, "pw", 1, "Host: " + ip_[0] + " already added."},
        {"the unit with a trailing blank", {ip_[0] + " "}, "pw", 2, "Invalid IP address."},
        {"staged without the test", {ip_[2], "--no-check"}, "pw", 0, ""},
        {"staged, but no address", {"../x", "--no-check"}, "pw", 2, "Invalid IP address."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::string> args = {"host", "add"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        args.insert(args.end(), {"--workspace", ws.file()});
        const RunResult r = Cli(args, row.password);
        EXPECT_EQ(r.exit_code, row.exit_code) << r.err;
        if (row.exit_code != 0) {
            EXPECT_NE(r.err.find("Error message: " + row.error + "\n"), std::string::npos) << r.err;
        }
    }
    // Two of the eight rows leave a host. The one staged with --no-check was not asked, and is
    // stored with model 1.
    EXPECT_EQ(Sql(ws.file(), "SELECT host_name, model FROM host ORDER BY host_id;"),
              ip_[0] + "|1\n" + ip_[2] + "|1\n");
    EXPECT_NE(Cli({"host", "add", "--help"}).out.find("--no-check"), std::string::npos);
}

// The kind line reads VardaBox2 in every row, even where nothing is there, so the answered flag,
// the message on standard error and the exit code are what tell a real unit from silence.
TEST_F(UnitCliTest, IdentifySaysWhenNothingAnswered) {
    const struct {
        const char* what;
        std::string address, password;
        bool answered;
    } rows[] = {
        {"a unit", ip_[0], "pw", true},
        {"a unit, wrong password", ip_[0], "wrong", false},
        {"nothing there", ip_[2], "pw", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        RunResult r = Cli({"identify", row.address, "--json"}, row.password);
        EXPECT_NE(r.out.find(std::string("\"answered\":") + (row.answered ? "true}" : "false}")),
                  std::string::npos)
            << r.out;
        r = Cli({"identify", row.address}, row.password);
        EXPECT_NE(r.out.find("Kind:             1 VardaBox2\n"), std::string::npos) << r.out;
        // Compares two truth values, so the message must appear when there was no answer and must
        // be absent when there was one.
        EXPECT_EQ(
            r.err.find(row.address + " did not answer over SNMP (time-out)") != std::string::npos,
            !row.answered)
            << r.err;
        EXPECT_EQ(r.exit_code, row.answered ? 0 : 1);
    }
}

TEST_F(UnitCliTest, HostListKeepsEachUnitOnOneRowOfSevenColumns) {
    CliWorkspace ws;
    ASSERT_EQ(Cli({"host", "add", ip_[0], "--workspace", ws.file()}).exit_code, 0);
    ASSERT_EQ(Cli({"host", "add", ip_[1], "--workspace", ws.file()}).exit_code, 0);
    const RunResult r = Cli({"host", "list", "--workspace", ws.file()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
    // Seven columns have six tabs between them, and two hosts make 12. A raw tab from the first
    // unit's name would make it 13.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\t'), 12) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\ttwo\\tcol\\nline\\x1B[2Jgone\t"), std::string::npos) << r.out;
}

// A command asks only the units it works on: a one-host backup sends not a
// single request to the other host of the workspace, while `host list`,
// which shows every host's texts, asks them all.
TEST_F(UnitCliTest, ABackupAsksOnlyItsHostAndTheHostListAsksEveryHost) {
    CliWorkspace ws;
    ASSERT_EQ(Cli({"host", "add", ip_[0], "--workspace", ws.file()}).exit_code, 0);
    ASSERT_EQ(Cli({"host", "add", ip_[1], "--workspace", ws.file()}).exit_code, 0);
    // Counted after both hosts were added, because adding a host with its check already sends
    // requests to the unit.
    const std::size_t kelma_before =
        fleet_->Requests(ip_[1], "get").size() + fleet_->Requests(ip_[1], "set").size();
    const std::size_t varda_before = fleet_->Requests(ip_[0], "get").size();
    test::TempDir backups;

    // Host 1 is ip_[0], the first one added to the new workspace.
    const RunResult backup =
        Cli({"backup", "--host", "1", "--dir", backups.path().string(), "--workspace", ws.file()});
    ASSERT_EQ(backup.exit_code, 0) << backup.out << backup.err;
    EXPECT_GT(fleet_->Requests(ip_[0], "get").size(), varda_before);
    EXPECT_EQ(fleet_->Requests(ip_[1], "get").size() + fleet_->Requests(ip_[1], "set").size(),
              kelma_before);

    const RunResult list = Cli({"host", "list", "--workspace", ws.file()});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    EXPECT_NE(list.out.find("\tkelma\t"), std::string::npos) << list.out;
    // The earlier figure holds gets and sets together, while this one counts gets alone.
    EXPECT_GT(fleet_->Requests(ip_[1], "get").size(), kelma_before);
}

}  // namespace
}  // namespace fleetdesk
