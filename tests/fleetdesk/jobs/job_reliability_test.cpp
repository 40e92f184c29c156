// What a workspace host's job promises when the world around it fails: a
// VardaBox unit whose configuration another process is working on makes the
// job wait and then fail with "Device is busy" (a stop ends the wait); a
// history record that cannot be stored (a workspace locked by another
// process beyond the retry limit, a read-only file system) turns the
// operation's result into the store's error instead of a success.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "fleetdesk/device/snmp_config.h"
#include "fleetdesk/device/snmp_session.h"
#include "fleetdesk/jobs/device_library.h"
#include "fleetdesk/jobs/unit_lock.h"
#include "tests/support/device_test_support.h"
#include "tests/support/fleetsim_fleet.h"
#include "tests/support/tmpfs_mount.h"

namespace fleetdesk {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> CnfFiles(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// Polls as a front end does until the host's job has ended and been reaped.
bool Idle(CDeviceLibrary& lib, int id) {
    return test::WaitFor(
        [&] {
            lib.PollProgress(id);
            return CanStartOperation(lib.GetState(id)) && !lib.HasRunningJob(id);
        },
        std::chrono::seconds(30));
}

class JobReliabilityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::IsRoot()) {
            GTEST_SKIP() << "simulated units listen on UDP port 161";
        }
        SetSnmpPacing(test::SnmpTestPacing());
        // The unit locks of this test live in its own runtime folder.
        setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    }

    test::TempDir runtime_;
};

TEST_F(JobReliabilityTest, AUnitLockedByAnotherHolderMakesTheBackupWaitThenFailBusy) {
    test::LoopbackBlock ip(1);
    test::FleetsimFleet fleet({"vardabox2@" + ip[0] + ",password=pw"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    test::TestWorkspace ws;
    auto lib = ws.Open(true);
    ASSERT_EQ(lib->AddHost(ip[0], "pw"), 1);
    test::TempDir backups;

    UnitLock other;  // another process's restore, say
    ASSERT_EQ(other.Acquire(ip[0], std::chrono::milliseconds(0)), UnitLock::Outcome::Locked);
    EXPECT_EQ(fs::path(UnitLock::PathFor(ip[0])).parent_path(), runtime_.path() / "fleetdesk");
    // The job waits 600 ms (10 minutes scaled by 0.001), then gives up.
    ASSERT_EQ(lib->StartGetConfiguration(1, backups / (ip[0] + "_1.cnf")), 1);
    EXPECT_FALSE(
        test::WaitFor([&] { return !lib->HasRunningJob(1); }, std::chrono::milliseconds(300)));
    ASSERT_TRUE(Idle(*lib, 1));
    EXPECT_EQ(lib->PollProgress(1), err::kDeviceBusy);
    EXPECT_EQ(DeviceErrorText(err::kDeviceBusy), "Device is busy");
    EXPECT_TRUE(CnfFiles(backups.path()).empty());
    const auto history = lib->QueryHistory("");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].status, err::kDeviceBusy);

    // Released: the next one runs.
    other.Release();
    ASSERT_EQ(lib->StartGetConfiguration(1, backups / (ip[0] + "_1.cnf")), 1);
    ASSERT_TRUE(Idle(*lib, 1));
    EXPECT_EQ(lib->PollProgress(1), 100);
    EXPECT_EQ(CnfFiles(backups.path()), std::vector<std::string>{ip[0] + "_1.cnf"});

    // Waiting for the lock, a closing workspace stops the job at once.
    ASSERT_EQ(other.Acquire(ip[0], std::chrono::milliseconds(0)), UnitLock::Outcome::Locked);
    ASSERT_EQ(lib->StartGetConfiguration(1, backups / (ip[0] + "_2.cnf")), 1);
    const auto closing = std::chrono::steady_clock::now();
    lib.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::milliseconds(400));
    lib = ws.Open(false);
    const auto after = lib->QueryHistory("");
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[2].status, err::kCancelledByUser);
    EXPECT_EQ(CnfFiles(backups.path()).size(), 1u);
}

// A foreign process holds the workspace's write lock for longer than the
// library retries: the backup itself went well, but its record is lost.
TEST_F(JobReliabilityTest, ARecordLockedOutBeyondTheRetryLimitMakesTheResultAnError) {
    const std::string sqlite3 = test::FindProgram("sqlite3");
    if (sqlite3.empty()) {
        GTEST_SKIP() << "sqlite3 is not installed";
    }
    test::LoopbackBlock ip(1);
    test::FleetsimFleet fleet({"vardabox2@" + ip[0] + ",password=pw"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    test::TestWorkspace ws;
    ws.Open(true).reset();
    SqliteOpenOptions quick;
    quick.busy_timeout_ms = 100;
    quick.retry_cap = std::chrono::milliseconds(300);
    CDeviceLibrary lib(ws.path(), ws.root(), test::JobPacing(), quick);
    ASSERT_GE(lib.Open(), 0);
    ASSERT_EQ(lib.VerifyMasterPassword(test::kMaster), 1);
    ASSERT_EQ(lib.AddHost(ip[0], "pw"), 1);
    test::TempDir backups;

    // An exclusive transaction kept open by a query that never ends.
    test::Process holder({sqlite3, ws.path(),
                          "BEGIN EXCLUSIVE; UPDATE host SET model=model; WITH RECURSIVE c(x) AS "
                          "(SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c;"});
    ASSERT_TRUE(test::WaitFor([&] {
        return test::Run({sqlite3, ws.path(), ".timeout 0", "BEGIN IMMEDIATE;"}).exit_code != 0;
    }));
    ASSERT_EQ(lib.StartGetConfiguration(1, backups / "one.cnf"), 1);
    ASSERT_TRUE(Idle(lib, 1));
    EXPECT_EQ(lib.PollProgress(1), err::kDbInsertFailed);
    EXPECT_EQ(lib.GetState(1), static_cast<int>(DeviceState::Error));
    const auto end = lib.LastOperationEnd(1);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->result, 100);
    EXPECT_EQ(end->record, err::kDbInsertFailed);
    EXPECT_EQ(end->file, backups / "one.cnf");
    EXPECT_TRUE(fs::exists(backups / "one.cnf"));
    holder.Stop();
    EXPECT_TRUE(lib.QueryHistory("").empty());
}

TEST_F(JobReliabilityTest, ARecordOnAReadOnlyFileSystemMakesTheResultAnError) {
    test::TmpfsMount disk("4m");
    if (!disk.mounted()) {
        GTEST_SKIP() << "mounting a tmpfs is not permitted here: " << std::strerror(disk.error());
    }
    test::LoopbackBlock ip(1);
    test::FleetsimFleet fleet({"vardabox2@" + ip[0] + ",password=pw"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    CDeviceLibrary lib(disk / "ws.fdw", disk / "root/", test::JobPacing());
    ASSERT_GE(lib.Open(), 0);
    ASSERT_EQ(lib.SetMasterPassword(test::kMaster), 1);
    ASSERT_EQ(lib.AddHost(ip[0], "pw"), 1);
    test::TempDir backups;
    ASSERT_TRUE(disk.SetReadOnly(true));
    ASSERT_EQ(lib.StartGetConfiguration(1, backups / "one.cnf"), 1);
    ASSERT_TRUE(Idle(lib, 1));
    const int result = lib.PollProgress(1);
    EXPECT_TRUE(result == err::kDbInsertFailed || result == err::kCouldNotOpenDatabase) << result;
    EXPECT_EQ(lib.LastOperationEnd(1)->result, 100);
    EXPECT_TRUE(lib.QueryHistory("").empty());
    ASSERT_TRUE(disk.SetReadOnly(false));
    // Writable again: the next record is stored and the result is the job's.
    ASSERT_EQ(lib.StartGetConfiguration(1, backups / "one.cnf"), 1);
    ASSERT_TRUE(Idle(lib, 1));
    EXPECT_EQ(lib.PollProgress(1), 100);
    EXPECT_EQ(lib.LastOperationEnd(1)->file, backups / "one(2).cnf");
    ASSERT_EQ(lib.QueryHistory("").size(), 1u);
    EXPECT_EQ(lib.QueryHistory("")[0].message, "one(2).cnf");
}

}  // namespace
}  // namespace fleetdesk
