// The operation logs that bulk commands of fleetdesk-cli save for later
// processes always describe the host's latest run of the operation: a later
// run that keeps no log (a backup that went well) leaves no earlier log in
// its place. Real processes against fleetsim.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "tests/support/fleetsim_fleet.h"
#include "tests/support/test_support.h"

namespace fleetdesk {
namespace {

namespace fs = std::filesystem;
using test::RunResult;

const std::string kCli = FLEETDESK_BINARY_DIR "/fleetdesk/cli/fleetdesk-cli";

class SavedLogCli : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::IsRoot()) {
            GTEST_SKIP() << "simulated units listen on UDP 161 and TCP 80";
        }
        fleet_ = std::make_unique<test::FleetsimFleet>(std::vector<std::string>{
            "--time-scale", "0.1", "vardabox2@" + ip_[0] + ",password=pw,web=off",
            "kelmabox@" + ip_[1] + ",password=pw"});
        ASSERT_TRUE(fleet_->ready()) << fleet_->output();
        test::WriteFile(dir_ / "master", "Master#1\n");
        test::WriteFile(dir_ / "device", "pw\n");
    }

    RunResult Cli(std::vector<std::string> args) {
        args.insert(args.begin(), kCli);
        args.insert(args.end(), {"--master-password-file", dir_ / "master"});
        return test::Run(args, {},
                         {{"FLEETDESK_TIME_SCALE", "0.1"}, {"XDG_RUNTIME_DIR", dir_.path()}});
    }

    test::LoopbackBlock ip_{2};
    test::TempDir dir_;
    std::unique_ptr<test::FleetsimFleet> fleet_;
};

TEST_F(SavedLogCli, ALaterBackupThatWentWellLeavesNoEarlierFailureLog) {
    RunResult r = Cli({"workspace", "create", "--dir", dir_ / "site", "--name", "Site"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string ws = dir_ / "site/workspace/Site.fdw";
    for (const std::string& host : {ip_[0], ip_[1]}) {
        r = Cli(
            {"host", "add", host, "--workspace", ws, "--device-password-file", dir_ / "device"});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }
    const std::string good = dir_ / "backups";
    fs::create_directories(good);
    for (int id : {1, 2}) {
        SCOPED_TRACE(id);
        const std::string address = ip_[static_cast<std::size_t>(id - 1)];
        const std::string saved = dir_ / ("site/log/" + address + "_backup.log");
        const std::vector<std::string> show = {
            "host", "log", std::to_string(id), "--op", "backup", "--workspace", ws};
        // A backup into a folder that is not there fails and saves why.
        r = Cli(
            {"backup", "--host", std::to_string(id), "--dir", dir_ / "missing", "--workspace", ws});
        ASSERT_EQ(r.exit_code, 1) << r.out << r.err;
        ASSERT_TRUE(fs::exists(saved));
        const std::string failure = test::ReadFile(saved);
        EXPECT_NE(failure.find(dir_ / "missing"), std::string::npos) << failure;
        r = Cli(show);
        EXPECT_NE(r.out.find(dir_ / "missing"), std::string::npos) << r.out;

        // The next backup goes well and writes nothing into its log: the
        // failure is no longer what a later process shows.
        r = Cli({"backup", "--host", std::to_string(id), "--dir", good, "--workspace", ws});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_FALSE(fs::exists(saved));
        r = Cli(show);
        EXPECT_EQ(r.out, "n/a\n");
        EXPECT_EQ(r.out.find(dir_ / "missing"), std::string::npos) << r.out;
    }
}

}  // namespace
}  // namespace fleetdesk
