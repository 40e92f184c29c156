// BulkOperation's reboot wait, its firmware check after an upgrade and its
// partial backups, against `fleetsim` units: a KelmaBox restore that is done
// only once the unit was seen gone and back, a unit that never comes back, a
// unit that comes back with its old firmware, and a VardaBox that refuses
// some of its objects.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "fleetdesk/core/bulk_operation.h"
#include "fleetdesk/core/status_wait.h"
#include "fleetdesk/device/snmp_session.h"
#include "fleetdesk/storage/workspace_store.h"
#include "tests/fleetdesk/core/core_test_files.h"
#include "tests/support/device_test_support.h"
#include "tests/support/fleetsim_fleet.h"

namespace fleetdesk::core {
namespace {

namespace fs = std::filesystem;
using test::CoreWorkspace;
using test::FleetsimFleet;

// Units and library on one time scale: a status pass every 35 ms, a restart
// of 1 s, an installation of 1 s, the default reboot limit 1.5 s.
constexpr double kScale = 0.005;

std::vector<std::string> Fleet(std::vector<std::string> units,
                               const std::string& reboot_seconds = "200") {
    std::vector<std::string> argv = {
        "--time-scale",      "0.005", "--reboot-seconds",  reboot_seconds,
        "--install-seconds", "200",   "--codeupdate-port", "0"};
    argv.insert(argv.end(), units.begin(), units.end());
    return argv;
}

const Pacing& LibraryPacing() {
    static const Pacing pacing(kScale);
    return pacing;
}

// A limit of `seconds` real seconds at kScale.
std::chrono::seconds RealSeconds(int seconds) {
    return std::chrono::seconds(static_cast<long long>(seconds / kScale));
}

// Polls the run as a front end does until no host runs or waits; `seen`
// gets every host's phases and gone flags as they were polled.
struct Observed {
    bool rebooting = false;  // some poll saw a host in the reboot wait
    bool gone = false;       // ... and with its unit gone
};
bool RunToEnd(BulkOperation& run, Observed* seen = nullptr,
              std::chrono::seconds timeout = std::chrono::seconds(90)) {
    return test::WaitFor(
        [&] {
            const bool running = run.Poll();
            for (const HostRun& h : run.hosts()) {
                if (seen != nullptr && h.phase == HostPhase::RebootWait) {
                    seen->rebooting = true;
                    seen->gone = seen->gone || h.gone;
                }
            }
            return !running;
        },
        timeout, std::chrono::milliseconds(5));
}

class BulkRestartTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::IsRoot()) {
            GTEST_SKIP() << "simulated units listen on UDP port 161 and TCP port 80";
        }
        SetSnmpPacing(test::SnmpTestPacing());
    }
};

TEST(RebootWaitRule, OnlyLinuxUnitsThatTookAChangeRestart) {
    const struct {
        DeviceKind kind;
        DeviceOp op;
        int operation;
        bool restarts;
    } rows[] = {
        {DeviceKind::KelmaBox, DeviceOp::SendConfiguration, 100, true},
        {DeviceKind::TiriBox, DeviceOp::RestoreDefaults, 100, true},
        {DeviceKind::KelmaBox, DeviceOp::SendFirmware, 100, true},
        {DeviceKind::TiriBox, DeviceOp::SendFirmware, err::kCancelledByUser, true},
        {DeviceKind::KelmaBox, DeviceOp::GetConfiguration, 100, false},
        {DeviceKind::KelmaBox, DeviceOp::SendConfiguration, err::kRestoreFailed, false},
        {DeviceKind::KelmaBox, DeviceOp::RestoreDefaults, err::kCancelledByUser, false},
        {DeviceKind::TiriBox, DeviceOp::SendFirmware, err::kUpgradeFailed, false},
        {DeviceKind::LinuxUnit, DeviceOp::SendFirmware, 100, false},
        {DeviceKind::VardaBox2, DeviceOp::SendConfiguration, 100, false},
        {DeviceKind::VardaBox8, DeviceOp::SendFirmware, 100, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(static_cast<int>(row.kind)) + " op " +
                     std::to_string(static_cast<int>(row.op)) + " " +
                     std::to_string(row.operation));
        EXPECT_EQ(RestartsAfter(row.kind, row.op, row.operation), row.restarts);
    }
    EXPECT_EQ(NotBackText(std::chrono::milliseconds(300000)), "did not come back within 300 s");
    EXPECT_EQ(NotBackText(std::chrono::milliseconds(1500)), "did not come back within 2 s");
    EXPECT_EQ(NotBackText(std::chrono::milliseconds(3)), "did not come back within 1 s");
    EXPECT_EQ(MissingObjectsText(1), "1 object missing");
    EXPECT_EQ(MissingObjectsText(7), "7 objects missing");
}

TEST_F(BulkRestartTest, KelmaBoxRestoreIsDoneOnlyAfterTheUnitWasGoneAndBack) {
    test::LoopbackBlock ip(1);
    FleetsimFleet fleet(Fleet({"kelmabox@" + ip[0] + ",password=pw"}));
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    test::TempDir files;
    CoreWorkspace ws(LibraryPacing());
    CDeviceLibrary& lib = ws.lib();
    ASSERT_EQ(lib.AddHost(ip[0], "pw"), 1);

    // A backup makes no restart: done when its job is.
    BulkOperation backup(lib, {DeviceOp::GetConfiguration, {}, files.path().string(), {}});
    ASSERT_TRUE(backup.PrepareAll().ready());
    backup.Start();
    Observed backup_seen;
    ASSERT_TRUE(RunToEnd(backup, &backup_seen));
    ASSERT_EQ(backup.hosts()[0].FinalCode(), 100);
    EXPECT_FALSE(backup_seen.rebooting);
    EXPECT_FALSE(backup.hosts()[0].restarted);

    BulkRequest request{DeviceOp::SendConfiguration, backup.hosts()[0].file, {}, {}};
    request.reboot_limit = RealSeconds(30);
    BulkOperation restore(lib, request);
    ASSERT_TRUE(restore.PrepareAll().ready());
    ASSERT_TRUE(restore.Check().passed());
    restore.Start();
    Observed seen;
    ASSERT_TRUE(RunToEnd(restore, &seen));
    const HostRun& host = restore.hosts()[0];
    // Gone, or up for less time than since the job ended: either is the
    // restart (a loaded machine may let the whole restart fall between two
    // status passes).
    EXPECT_TRUE(seen.rebooting);
    EXPECT_TRUE(host.restarted);
    EXPECT_EQ(host.phase, HostPhase::Done);
    EXPECT_EQ(host.FinalCode(), 100);
    EXPECT_EQ(host.failure, "");
    EXPECT_EQ(restore.Summary().succeeded, 1);
    // The unit restarted for the restore, and the run saw it back.
    EXPECT_NE(test::ReadFile(fleet.events_path())
                  .find("\"operation\":\"reboot\",\"object\":\"configuration restored\""),
              std::string::npos);
    EXPECT_TRUE(lib.SystemName(1).has_value());
    // One record per operation: nothing was added for the wait.
    const auto history = lib.QueryHistory("1 = 1 ORDER BY log_id");
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[1].action, 4);
    EXPECT_EQ(history[1].status, 100);
    EXPECT_EQ(host.failure_record, 0);
}

// A unit that restarts, and is back, between two status passes: no pass
// finds it silent, but its uptime, which began after the job ended, tells
// the restart. The library's passes come 3.5 s apart; the unit is away for
// 0.2 s right after a pass.
TEST_F(BulkRestartTest, ARestartBetweenTwoPassesIsKnownByTheUnitsUptime) {
    test::LoopbackBlock ip(1);
    FleetsimFleet fleet(Fleet({"kelmabox@" + ip[0] + ",password=pw"}, "40"));
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    static const Pacing slow_passes(0.5);
    CoreWorkspace ws(slow_passes);
    CDeviceLibrary& lib = ws.lib();
    ASSERT_EQ(lib.AddHost(ip[0], "pw"), 1);
    const auto passes = lib.StatusPasses();
    ASSERT_TRUE(test::WaitFor([&] { return lib.StatusPasses() > passes; }));

    BulkRequest request{DeviceOp::RestoreDefaults, {}, {}, {}};
    request.reboot_limit = std::chrono::seconds(20);  // 10 s at this pace
    BulkOperation defaults(lib, request);
    ASSERT_TRUE(defaults.PrepareAll().ready());
    defaults.Start();
    Observed seen;
    ASSERT_TRUE(RunToEnd(defaults, &seen));
    const HostRun& host = defaults.hosts()[0];
    EXPECT_TRUE(seen.rebooting);
    EXPECT_FALSE(seen.gone);
    EXPECT_TRUE(host.restarted);
    EXPECT_EQ(host.FinalCode(), 100);
    EXPECT_EQ(host.failure, "");
    EXPECT_NE(test::ReadFile(fleet.events_path())
                  .find("\"operation\":\"reboot\",\"object\":\"factory defaults\""),
              std::string::npos);
}

TEST_F(BulkRestartTest, AUnitThatNeverComesBackFailsAtTheLimitAndTheHistorySaysSo) {
    test::LoopbackBlock ip(2);
    FleetsimFleet fleet(Fleet({"kelmabox@" + ip[0] + ",password=pw,fault=no-return",
                               "vardabox2@" + ip[1] + ",password=pw"}));
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    CoreWorkspace ws(LibraryPacing());
    CDeviceLibrary& lib = ws.lib();
    ASSERT_EQ(lib.AddHost(ip[0], "pw"), 1);
    ASSERT_EQ(lib.AddHost(ip[1], "pw"), 2);

    BulkRequest request{DeviceOp::RestoreDefaults, {}, {}, {}};
    request.reboot_limit = RealSeconds(3);
    BulkOperation defaults(lib, request);
    EXPECT_EQ(defaults.RebootLimit(), std::chrono::milliseconds(3000));
    ASSERT_TRUE(defaults.PrepareAll().ready());
    defaults.Start();
    Observed seen;
    ASSERT_TRUE(RunToEnd(defaults, &seen));
    const HostRun& kelma = defaults.hosts()[0];
    const HostRun& varda = defaults.hosts()[1];
    EXPECT_TRUE(seen.gone);
    EXPECT_FALSE(kelma.restarted);
    EXPECT_EQ(kelma.operation, 100);  // the job itself went well
    EXPECT_EQ(kelma.failure, "did not come back within 3 s");
    EXPECT_EQ(kelma.FinalCode(), err::kCouldNotConnect);
    EXPECT_FALSE(kelma.Succeeded());
    // A VardaBox does not restart: its host was done with its job.
    EXPECT_EQ(varda.FinalCode(), 100);
    EXPECT_FALSE(varda.restarted);
    EXPECT_EQ(defaults.Summary().succeeded, 1);
    EXPECT_EQ(defaults.Summary().failed, 1);

    // The job's record, then the run's: the last word on the host is the
    // failure.
    const auto history = lib.QueryHistory("host_id = 1 ORDER BY log_id");
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].status, 100);
    EXPECT_EQ(history[0].message, "-");
    EXPECT_EQ(history[1].action, 5);
    EXPECT_EQ(history[1].status, err::kCouldNotConnect);
    EXPECT_EQ(history[1].message, "did not come back within 3 s");
    EXPECT_EQ(kelma.failure_record, history[1].log_id);
}

TEST_F(BulkRestartTest, AnUpgradeThatComesBackWithTheOldFirmwareFails) {
    test::LoopbackBlock ip(2);
    FleetsimFleet fleet(Fleet(
        {"kelmabox@" + ip[0] + ",password=pw,firmware=4.1.7", "kelmabox@" + ip[1] +
                                                                  ",password=pw,firmware=4.1.7,"
                                                                  "fault=keeps-firmware"}));
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    test::TempDir files;
    const std::string image = test::LinuxImage(files, "kelma.bin", '2');
    CoreWorkspace ws(LibraryPacing());
    CDeviceLibrary& lib = ws.lib();
    ASSERT_EQ(lib.AddHost(ip[0], "pw"), 1);
    ASSERT_EQ(lib.AddHost(ip[1], "pw"), 2);
    ASSERT_TRUE(WaitForStatusPasses(lib, lib.StatusPasses() + 1,
                                    std::chrono::steady_clock::now() + std::chrono::seconds(30)));

    BulkRequest request{DeviceOp::SendFirmware, image, {}, {}};
    request.reboot_limit = RealSeconds(30);
    BulkOperation upgrade(lib, request);
    ASSERT_TRUE(upgrade.PrepareAll().ready());
    ASSERT_TRUE(upgrade.Check().passed());
    upgrade.Start();
    ASSERT_TRUE(RunToEnd(upgrade));
    const HostRun& taken = upgrade.hosts()[0];
    const HostRun& kept = upgrade.hosts()[1];
    EXPECT_EQ(taken.version_before, "4.1.7");
    EXPECT_EQ(taken.version_after, "4.1.8");
    EXPECT_TRUE(taken.restarted);
    EXPECT_EQ(taken.FinalCode(), 100);
    EXPECT_EQ(taken.failure, "");

    EXPECT_EQ(kept.version_before, "4.1.7");
    EXPECT_EQ(kept.version_after, "4.1.7");
    EXPECT_TRUE(kept.restarted);
    EXPECT_EQ(kept.operation, 100);
    EXPECT_EQ(kept.failure, "came back with the old firmware 4.1.7");
    EXPECT_EQ(kept.FinalCode(), err::kUpgradeFailed);
    EXPECT_EQ(upgrade.Summary().failed, 1);

    const auto history = lib.QueryHistory("host_id = 2 ORDER BY log_id");
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].status, 100);
    EXPECT_EQ(history[1].action, 2);
    EXPECT_EQ(history[1].status, err::kUpgradeFailed);
    EXPECT_EQ(history[1].message, "kelma.bin: came back with the old firmware 4.1.7");
    EXPECT_EQ(lib.QueryHistory("host_id = 1 ORDER BY log_id").size(), 1u);
}

TEST_F(BulkRestartTest, ABackupOfAUnitThatRefusesObjectsSucceedsAndCountsThem) {
    test::LoopbackBlock ip(2);
    FleetsimFleet fleet(Fleet(
        {"vardabox2@" + ip[0] + ",password=pw,refuse=3", "vardabox2@" + ip[1] + ",password=pw"}));
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    test::TempDir files;
    CoreWorkspace ws(LibraryPacing());
    CDeviceLibrary& lib = ws.lib();
    ASSERT_EQ(lib.AddHost(ip[0], "pw"), 1);
    ASSERT_EQ(lib.AddHost(ip[1], "pw"), 2);

    BulkOperation backup(lib, {DeviceOp::GetConfiguration, {}, files.path().string(), {}});
    ASSERT_TRUE(backup.PrepareAll().ready());
    backup.Start();
    ASSERT_TRUE(RunToEnd(backup));
    const HostRun& partial = backup.hosts()[0];
    const HostRun& whole = backup.hosts()[1];
    EXPECT_EQ(partial.FinalCode(), 100);
    EXPECT_TRUE(partial.Succeeded());
    EXPECT_EQ(partial.missing_objects, 3);
    EXPECT_TRUE(fs::exists(partial.file));
    EXPECT_EQ(whole.missing_objects, 0);
    EXPECT_EQ(backup.Summary().succeeded, 2);

    // The log lists each refused object and says how many are missing.
    const std::string log = backup.LogText(partial);
    const std::regex failed_line("failed: OID \\.1\\.3\\.6\\.1\\.[0-9.]+ ");
    EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), failed_line),
                            std::sregex_iterator()),
              3)
        << log;
    EXPECT_NE(log.find("3 objects missing"), std::string::npos) << log;

    const auto history = lib.QueryHistory("1 = 1 ORDER BY log_id");
    ASSERT_EQ(history.size(), 2u);
    for (const auto& record : history) {
        const HostRun* host = backup.Host(record.host_id);
        ASSERT_NE(host, nullptr);
        EXPECT_EQ(record.status, 100);
        const std::string base = fs::path(host->file).filename().string();
        EXPECT_EQ(record.message, host->id == 1 ? base + " (3 objects missing)" : base);
    }
}

}  // namespace
}  // namespace fleetdesk::core
