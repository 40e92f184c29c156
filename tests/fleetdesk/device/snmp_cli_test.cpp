// fleetdesk-cli identify / config run as a user would, against fleetsim.
#include <gtest/gtest.h>

#include <filesystem>

#include "fleetdesk/device/snmp_config.h"
#include "tests/support/fleetsim_fleet.h"
#include "tests/support/test_support.h"

namespace fleetdesk {
namespace {

const std::string kCli = std::string(FLEETDESK_BINARY_DIR) + "/fleetdesk/cli/fleetdesk-cli";

// The password travels in the environment and not in the argument list, so a test can repeat the
// same command with a wrong password by changing only the second argument. The vector is taken by
// value because the program path is inserted in front of it.
test::RunResult Cli(std::vector<std::string> args, const std::string& password = "pw") {
    args.insert(args.begin(), kCli);
    return test::Run(args, {},
                     {{"FLEETDESK_DEVICE_PASSWORD", password}, {"FLEETDESK_TIME_SCALE", "0.1"}});
}

class SnmpCliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::IsRoot()) {
            GTEST_SKIP() << "simulated units listen on UDP port 161";
        }
        // Unit 0 carries a name and a firmware text for identify and is the one backed up. Unit 1
        // has no VardaBox objects. Unit 2 is the target of restores and defaults, so writes to it
        // can be counted apart from the backup's traffic.
        fleet_ = std::make_unique<test::FleetsimFleet>(std::vector<std::string>{
            "vardabox2@" + ip_[0] + ",password=pw,name=cli-two,firmware=v9.9",
            "linux@" + ip_[1] + ",password=pw,name=cli-linux",
            "vardabox2@" + ip_[2] + ",password=pw"});
        ASSERT_TRUE(fleet_->ready()) << fleet_->output();
    }

    // Declared before the fleet and therefore destroyed after it, so the simulator object never
    // outlives the addresses it was started on.
    test::LoopbackBlock ip_{3};
    // A pointer, because the simulator may only start after the root check in SetUp. In a skipped
    // run it stays null and no test body touches it.
    std::unique_ptr<test::FleetsimFleet> fleet_;
    test::TempDir dir_;
};

TEST_F(SnmpCliTest, IdentifyReportsKindTextsAndWriteAccess) {
    auto r = Cli({"identify", ip_[0]});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Kind:             1 VardaBox2\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Name:             cli-two\n"), std::string::npos);
    EXPECT_NE(r.out.find("Firmware version: v9.9\n"), std::string::npos);
    EXPECT_NE(r.out.find("Write access:     yes\n"), std::string::npos);

    r = Cli({"identify", ip_[1], "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // A unit of no known kind is still a successful identification: kind 5 with exit status 0.
    EXPECT_NE(r.out.find("\"kind\":5,\"kind_name\":\"Unknown device\",\"name\":\"cli-linux\""),
              std::string::npos)
        << r.out;

    // A wrong password: no answer, so no write access, and a failed exit.
    r = Cli({"identify", ip_[0], "--json"}, "wrong");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("\"write_test\":-45"), std::string::npos) << r.out;
}

TEST_F(SnmpCliTest, ConfigCommandsBackUpCheckRestoreAndReset) {
    const std::string file = dir_ / "two.cnf";
    auto r = Cli({"config", "backup", ip_[0], "--kind", "1", file});
    // Fatal on failure, because each later step reads this file.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(test::ReadFile(file).substr(0, 8), "PCKAPCKA");

    EXPECT_EQ(Cli({"config", "check", file, "--kind", "1"}).exit_code, 0);
    // The same intact file is refused once the kind differs from the one it was backed up from.
    r = Cli({"config", "check", file, "--kind", "2", "--json"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("\"result\":-24"), std::string::npos) << r.out;

    EXPECT_EQ(Cli({"config", "restore", ip_[2], "--kind", "1", file}).exit_code, 0);
    EXPECT_EQ(Cli({"config", "defaults", ip_[2], "--kind", "1"}).exit_code, 0);

    // A damaged file is refused before anything reaches the unit.
    std::string damaged = test::ReadFile(file);
    // Flipping one bit keeps the length unchanged, so only a check of the content can notice the
    // damage.
    damaged[200] ^= 1;
    test::WriteFile(dir_ / "damaged.cnf", damaged);
    // The restore and defaults above have already written to this unit, so the test compares
    // counts before and after instead of expecting zero.
    const auto sets_before = fleet_->Requests(ip_[2], "set").size();
    r = Cli({"config", "restore", ip_[2], "--kind", "1", dir_ / "damaged.cnf"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Invalid MD5 code"), std::string::npos) << r.err;
    EXPECT_EQ(fleet_->Requests(ip_[2], "set").size(), sets_before);
}

TEST_F(SnmpCliTest, ConfigWalkOfAUnitThatDoesNotAnswerEndsWithTimeOut) {
    const std::string good = dir_ / "good.cnf";
    ASSERT_EQ(Cli({"config", "backup", ip_[0], "--kind", "1", good}).exit_code, 0);
    // A wrong password gets no answer at all: to the console the unit is silent.
    const std::string file = dir_ / "silent.cnf";
    const std::vector<std::string> walks[] = {
        {"config", "backup", ip_[2], "--kind", "1", file, "--json"},
        {"config", "restore", ip_[2], "--kind", "1", good, "--json"},
        {"config", "defaults", ip_[2], "--kind", "1", "--json"},
    };
    for (const auto& args : walks) {
        SCOPED_TRACE(args[1]);
        const auto r = Cli(args, "wrong");
        EXPECT_EQ(r.exit_code, 1);
        // The trailing comma pins the whole number, so a code such as -430 would not match.
        EXPECT_NE(r.out.find("\"result\":-43,"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\"message\":\"SNMP time out\""), std::string::npos) << r.out;
    }
    EXPECT_FALSE(std::filesystem::exists(file));
    // A few requests for each walk, not one for each of the 488 objects.
    const std::size_t requests =
        fleet_->Requests(ip_[2], "get").size() + fleet_->Requests(ip_[2], "set").size();
    // The sum is exact because the only earlier command in this test went to unit 0. Each of the
    // three walks must therefore stop after precisely kConfigUnansweredLimit requests, with no
    // extra attempt afterwards.
    EXPECT_EQ(requests, static_cast<std::size_t>(3 * kConfigUnansweredLimit));
}

TEST_F(SnmpCliTest, FailedObjectsAndBadUsageGiveNonZeroExits) {
    // A Linux unit has none of the VardaBox objects: each failure is listed,
    // and the exit status says so.
    auto r = Cli({"config", "defaults", ip_[1], "--kind", "1"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("failed: OID .1.3.6.1.4.1."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" objects failed"), std::string::npos) << r.err;
    r = Cli({"config", "backup", ip_[0], "--kind", "1", dir_ / "no/dir.cnf"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("File error"), std::string::npos) << r.err;

    // Status 2 stands for a command line that is refused, 1 for a valid command that failed, and 0
    // for help. The kinds accepted depend on the command: check takes kind 4 and fails only on the
    // absent file, while kind 5 is a usage error, as is kind 3 for backup.
    const struct {
        std::vector<std::string> args;
        int exit_code;
    } cases[] = {
        {{"config"}, 2},
        {{"config", "erase", ip_[0], "--kind", "1"}, 2},
        {{"config", "backup", ip_[0], "--kind", "3", "f"}, 2},
        {{"config", "backup", ip_[0], "f"}, 2},
        {{"config", "check", "f", "--kind", "5"}, 2},
        {{"config", "defaults", ip_[0], "extra", "--kind", "1"}, 2},
        {{"identify"}, 2},
        {{"config", "check", dir_ / "absent.cnf", "--kind", "4"}, 1},
        {{"config", "--help"}, 0},
        {{"identify", "--help"}, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Cli(c.args).exit_code, c.exit_code) << testing::PrintToString(c.args);
    }
}

}  // namespace
}  // namespace fleetdesk
