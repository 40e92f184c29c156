// A whole round of fleetdesk-cli over a `fleetsim` fleet, as a new user runs
// it: create a workspace, add hosts, list them, back them all up, restore,
// restore defaults, upgrade a VardaBox, remove and re-add a host, and read
// the history that the operations left.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <regex>

#include "fleetdesk/device/firmware_check.h"
#include "tests/support/device_test_support.h"
#include "tests/support/fleetsim_fleet.h"

namespace fleetdesk {
namespace {

namespace fs = std::filesystem;
using test::RunResult;

const std::string kCli = FLEETDESK_BINARY_DIR "/fleetdesk/cli/fleetdesk-cli";

class CliRound : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::IsRoot()) {
            GTEST_SKIP() << "simulated units listen on UDP ports 161 and 69";
        }
    }

    // Runs the CLI with the workspace's passwords in its environment.
    RunResult Cli(std::vector<std::string> args, const std::string& master = "Master#1") {
        args.insert(args.begin(), kCli);
        return test::Run(args, {},
                         {{"FLEETDESK_MASTER_PASSWORD", master},
                          {"FLEETDESK_DEVICE_PASSWORD", "pw"},
                          {"FLEETDESK_TIME_SCALE", "0.02"}});
    }

    std::string Today() {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char date[16];
        std::strftime(date, sizeof date, "%y%m%d", &local);
        return date;
    }
};

TEST_F(CliRound, BackupRestoreDefaultsUpgradeAndHistory) {
    test::LoopbackBlock ip(3);
    test::FleetsimFleet fleet({"--time-scale", "0.02",
                               "vardabox2@" + ip[0] + ",password=pw,name=two,firmware=v1",
                               "vardabox8@" + ip[1] + ",password=pw,name=eight",
                               "kelmabox@" + ip[2] + ",password=pw,name=kelma"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    test::TempDir dir;
    RunResult r = Cli({"workspace", "create", "--dir", dir.path().string(), "--name", "Round"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string ws = dir / "workspace/Round.fdw";
    ASSERT_TRUE(fs::exists(ws));

    for (int i = 0; i < 3; ++i) {
        r = Cli({"host", "add", ip[i], "--workspace", ws, "--json"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("\"id\":" + std::to_string(i + 1)), std::string::npos) << r.out;
    }
    r = Cli({"host", "add", ip[0], "--workspace", ws});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Error message: Host: " + ip[0] + " already added.\n"), std::string::npos)
        << r.err;

    r = Cli({"host", "list", "--workspace", ws, "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const std::string& part :
         {"\"id\":1,\"address\":\"" + ip[0] + "\",\"kind\":1", std::string("\"name\":\"two\""),
          std::string("\"firmware\":\"v1\""), "\"id\":3,\"address\":\"" + ip[2] + "\",\"kind\":4",
          std::string("\"name\":\"kelma\"")}) {
        EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
    }

    // Two backups of everything on one day: the second names get "(2)".
    const std::string backups = dir / "backups";
    fs::create_directories(backups);
    for (const std::string suffix : {"", "(2)"}) {
        r = Cli({"backup", "--all", "--dir", backups, "--workspace", ws});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("3 of 3 hosts succeeded"), std::string::npos) << r.out;
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(fs::exists(backups + "/" + ip[i] + "_" + Today() + suffix + ".cnf"))
                << ip[i] << suffix;
        }
    }
    const std::string eight_backup = backups + "/" + ip[1] + "_" + Today() + ".cnf";
    r = Cli({"restore", eight_backup, "--host", "2", "--workspace", ws, "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\"succeeded\":1,\"failed\":0"), std::string::npos) << r.out;
    // A VardaBox8 file does not fit a VardaBox2: nothing starts.
    r = Cli({"restore", eight_backup, "--host", "1", "--host", "2", "--workspace", ws});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Configuration file validation failed."), std::string::npos) << r.err;

    r = Cli({"defaults", "--host", "1", "--host", "3", "--workspace", ws});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;

    // The console's firmware checks run before anything starts: a package
    // without checksum list needs --md5, and a main image built for the
    // other VardaBox model is refused.
    const std::string package = test::MakePackage(
        dir, "fw2", {{"main.enc", test::Microcode(3000, 2)}, {"web.bin", test::Pattern(900, 2)}});
    r = Cli({"upgrade", package, "--host", "1", "--workspace", ws});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("--md5"), std::string::npos) << r.err;
    const std::string other_model = test::MakePackage(
        dir, "fw8", {{"main.enc", test::Microcode(3000, 1)}, {"web.bin", test::Pattern(900, 2)}});
    r = Cli({"upgrade", other_model, "--host", "1", "--md5", FileMd5Hex(other_model), "--workspace",
             ws});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(
        r.err.find("Selected firmware file is not compatible with hardware of selected host(s)"),
        std::string::npos)
        << r.err;
    r = Cli({"upgrade", package, "--host", "1", "--host", "2", "--md5", FileMd5Hex(package),
             "--workspace", ws});
    EXPECT_EQ(r.exit_code, 2);  // firmware goes to one kind at a time
    // With the checksum supplied the VardaBox2 takes its firmware and comes
    // back with the next version.
    r = Cli({"upgrade", package, "--host", "1", "--md5", FileMd5Hex(package), "--workspace", ws});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("1 of 1 hosts succeeded"), std::string::npos) << r.out;

    r = Cli({"host", "remove", "3", "--workspace", ws});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    r = Cli({"host", "add", ip[2], "--workspace", ws, "--json"});
    EXPECT_NE(r.out.find("\"id\":3"), std::string::npos) << r.out << r.err;

    r = Cli({"history", ws, "--csv"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const struct {
        std::string pattern;
        int count;
    } expected[] = {
        {"Get Configuration,Success," + std::string(".*\\.cnf"), 6},
        {"Set Configuration,Success," + ip[1] + "_", 1},
        {"Restore to Default,Success,-", 2},
        {"Send Firmware,Success,fw2\\.zip", 1},
    };
    for (const auto& e : expected) {
        const std::regex pattern(e.pattern);
        const auto begin = std::sregex_iterator(r.out.begin(), r.out.end(), pattern);
        EXPECT_EQ(std::distance(begin, std::sregex_iterator()), e.count) << e.pattern << "\n"
                                                                         << r.out;
    }

    r = Cli({"host", "list", "--workspace", ws}, "wrong master");
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_NE(r.err.find("Master log in failed"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace fleetdesk
