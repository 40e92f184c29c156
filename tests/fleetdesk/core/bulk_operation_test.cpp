// BulkOperation over a workspace whose hosts are `fleetsim` units: a backup
// of a mixed fleet to its end, the checks that stop a run before anything
// starts, cancelling upgrades, a busy host, and waiting for status passes.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "fleetdesk/core/backup_file_name.h"
#include "fleetdesk/core/bulk_operation.h"
#include "fleetdesk/core/status_wait.h"
#include "fleetdesk/device/firmware_check.h"
#include "fleetdesk/device/snmp_session.h"
#include "fleetdesk/storage/workspace_store.h"
#include "tests/codeupdate/image_builder.h"
#include "tests/fleetdesk/core/core_test_files.h"
#include "tests/support/device_test_support.h"
#include "tests/support/fleetsim_fleet.h"

namespace fleetdesk::core {
namespace {

namespace fs = std::filesystem;
using test::CoreWorkspace;
using test::FleetsimFleet;

// Linux units restart in 0.1 s and install in 0.2 s.
std::vector<std::string> LinuxFleet(std::vector<std::string> units, int install_seconds = 40) {
    std::vector<std::string> argv = {"--time-scale",      "0.005",
                                     "--reboot-seconds",  "20",
                                     "--install-seconds", std::to_string(install_seconds),
                                     "--codeupdate-port", "0"};
    argv.insert(argv.end(), units.begin(), units.end());
    return argv;
}

// The job pacing (0.001) would leave a restarting unit 0.3 s to be seen
// gone and back; a loaded machine or a sanitizer build needs more. Nominal
// seconds, scaled by the job pacing to 60 s.
constexpr std::chrono::seconds kRestartLimit{60'000};

// Polls the run as a front end does, until no host runs.
bool RunToEnd(BulkOperation& run, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    return test::WaitFor([&] { return !run.Poll(); }, timeout, std::chrono::milliseconds(10));
}

int HistoryCount(CDeviceLibrary& lib) {
    return static_cast<int>(lib.QueryHistory("").size());
}

class BulkOperationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::IsRoot()) {
            GTEST_SKIP() << "simulated units listen on UDP ports 161 and 69 and TCP port 80";
        }
        SetSnmpPacing(test::SnmpTestPacing());
    }
};

TEST_F(BulkOperationTest, BackupOfAMixedFleetNamesFilesAndEndsWithResultsAndSummary) {
    test::LoopbackBlock ip(3);
    FleetsimFleet fleet(LinuxFleet({"vardabox2@" + ip[0] + ",password=pw,name=two",
                                    "kelmabox@" + ip[1] + ",password=pw",
                                    "kelmabox@" + ip[2] + ",password=pw,web-password=other"}));
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    CoreWorkspace ws(test::JobPacing());
    CDeviceLibrary& lib = ws.lib();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(lib.AddHost(ip[i], "pw"), i + 1);
    }

    // The host list's texts come with the refresher's first pass.
    EXPECT_TRUE(
        WaitForStatusPasses(lib, 1, std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    EXPECT_EQ(lib.SystemName(1), "two");

    BulkOperation unknown(lib, {DeviceOp::GetConfiguration, {}, {}, {}});
    const PrepareResult refused = unknown.Prepare({1, 9});
    EXPECT_EQ(refused.outcome, PrepareOutcome::UnknownHost);
    EXPECT_EQ(refused.message, "host 9: Device not found");
    EXPECT_EQ(unknown.Prepare({}).outcome, PrepareOutcome::NoHosts);

    // No directory given: the workspace's configuration folder. The first
    // host's name of today is taken already.
    std::string dir;
    ASSERT_EQ(lib.GetOption(option::kConfigurationDirectory, dir), 1);
    const std::time_t today = std::time(nullptr);
    const std::string taken = BackupFileName(dir, ip[0], today);
    test::WriteFile(taken, "an earlier backup");
    BulkOperation backup(lib, {DeviceOp::GetConfiguration, {}, {}, {}});
    ASSERT_TRUE(backup.PrepareAll().ready());
    ASSERT_TRUE(backup.Check().passed());
    backup.Start();
    ASSERT_TRUE(RunToEnd(backup));

    const auto& hosts = backup.hosts();
    ASSERT_EQ(hosts.size(), 3u);
    const struct {
        DeviceKind kind;
        int result;
    } expected[] = {{DeviceKind::VardaBox2, 100},
                    {DeviceKind::KelmaBox, 100},
                    {DeviceKind::KelmaBox, err::kLoginFailed}};
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        SCOPED_TRACE(ip[i]);
        EXPECT_EQ(hosts[i].id, static_cast<int>(i + 1));
        EXPECT_EQ(hosts[i].address, ip[i]);
        EXPECT_EQ(hosts[i].kind, expected[i].kind);
        EXPECT_TRUE(hosts[i].Started());
        EXPECT_TRUE(hosts[i].done);
        EXPECT_EQ(hosts[i].FinalCode(), expected[i].result);
        EXPECT_EQ(hosts[i].file, BackupFileCandidate(dir, ip[i], today, i == 0 ? 2 : 1));
        EXPECT_EQ(fs::exists(hosts[i].file), expected[i].result == 100);
        // Done means reaped: the job's history record is there.
        EXPECT_FALSE(lib.HasRunningJob(hosts[i].id));
    }
    EXPECT_EQ(test::ReadFile(taken), "an earlier backup");
    EXPECT_EQ(CheckConfigurationFile(hosts[0].file, std::vector{DeviceKind::VardaBox2}).code, 1);
    EXPECT_EQ(CheckConfigurationFile(hosts[1].file, kWebUnitKinds).code, 1);
    EXPECT_EQ(backup.Summary().succeeded, 2);
    EXPECT_EQ(backup.Summary().failed, 1);
    EXPECT_EQ(HistoryCount(lib), 3);

    // A VardaBox2 file does not fit the KelmaBox: the check stops the run
    // and no job starts.
    BulkOperation restore(lib, {DeviceOp::SendConfiguration, hosts[0].file, {}, {}});
    ASSERT_TRUE(restore.Prepare({1, 2}).ready());
    const CheckResult check = restore.Check();
    EXPECT_EQ(check.outcome, FileCheck::ConfigurationRejected);
    EXPECT_EQ(check.code, err::kHeaderError);
    EXPECT_EQ(lib.GetState(1), static_cast<int>(DeviceState::Ready));
    EXPECT_EQ(HistoryCount(lib), 3);

    // The same file onto its own kind runs.
    BulkOperation own(lib, {DeviceOp::SendConfiguration, hosts[0].file, {}, {}});
    ASSERT_TRUE(own.Prepare({1}).ready());
    ASSERT_TRUE(own.Check().passed());
    own.Start();
    ASSERT_TRUE(RunToEnd(own));
    EXPECT_EQ(own.hosts()[0].FinalCode(), 100);
    EXPECT_EQ(own.Summary().succeeded, 1);
    EXPECT_EQ(HistoryCount(lib), 4);
}

TEST_F(BulkOperationTest, WebUpgradesCancelBeforeTheUploadButNotWhileInstalling) {
    test::LoopbackBlock ip(3);
    // An installation of 3 s leaves time to see it.
    FleetsimFleet fleet(
        LinuxFleet({"kelmabox@" + ip[0] + ",password=pw", "kelmabox@" + ip[1] + ",password=pw",
                    "kelmabox@" + ip[2] + ",password=pw"},
                   600));
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    test::TempDir files;
    const std::string image = test::LinuxImage(files, "kelma.bin", '2');
    CoreWorkspace ws(test::JobPacing());
    CDeviceLibrary& lib = ws.lib();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(lib.AddHost(ip[i], "pw"), i + 1);
    }

    BulkOperation cancelled(lib, {DeviceOp::SendFirmware, image, {}, {}});
    ASSERT_TRUE(cancelled.Prepare({1, 2}).ready());
    ASSERT_TRUE(cancelled.Check().passed());
    cancelled.Start();
    auto all_at = [](const BulkOperation& run, UpgradeStep step) {
        for (const HostRun& h : run.hosts()) {
            if (h.done || h.step != step) {
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(test::WaitFor([&] {
        cancelled.Poll();
        return all_at(cancelled, UpgradeStep::GoToUpgradeMode);
    }));
    const CancelReport report = cancelled.Cancel();
    EXPECT_EQ(report.requested, 2);
    EXPECT_TRUE(report.all_cancellable);
    EXPECT_EQ(report.message, "");
    ASSERT_TRUE(RunToEnd(cancelled));
    for (const HostRun& h : cancelled.hosts()) {
        EXPECT_EQ(h.FinalCode(), err::kCancelledByUser) << h.address;
    }
    EXPECT_EQ(cancelled.Summary().failed, 2);

    // A unit that a cancel sent back to normal mode restarts; the next
    // upgrade goes to a unit that is up.
    BulkOperation installing(lib, {DeviceOp::SendFirmware, image, {}, {}, kRestartLimit});
    ASSERT_TRUE(installing.Prepare({3}).ready());
    installing.Start();
    ASSERT_TRUE(test::WaitFor([&] {
        installing.Poll();
        return all_at(installing, UpgradeStep::InstallingFirmware);
    }));
    const CancelReport refused = installing.Cancel();
    EXPECT_EQ(refused.requested, 0);
    EXPECT_FALSE(refused.all_cancellable);
    EXPECT_EQ(refused.message,
              "Could not cancel all selected upgrades.\nUpgrade cannot be cancelled once the "
              "firmware has been uploaded to host.");

    // While it installs, the host is busy for any other operation.
    BulkOperation busy(lib, {DeviceOp::GetConfiguration, {}, files.path().string(), {}});
    ASSERT_TRUE(busy.Prepare({3}).ready());
    busy.Start();
    EXPECT_FALSE(busy.Poll());
    EXPECT_FALSE(busy.hosts()[0].Started());
    EXPECT_EQ(busy.hosts()[0].FinalCode(), err::kDeviceBusy);
    EXPECT_EQ(busy.Summary().failed, 1);

    // The installation goes through: the job ends with 100 and the run then
    // waits for the unit's restart (that wait is the restart tests' subject:
    // a restart of 0.1 s may fall between two status passes).
    ASSERT_TRUE(test::WaitFor([&] {
        installing.Poll();
        return installing.hosts()[0].phase != HostPhase::Running;
    }));
    const HostRun& installed = installing.hosts()[0];
    EXPECT_EQ(installed.operation, 100);
    EXPECT_TRUE(installed.phase == HostPhase::RebootWait ||
                (installed.phase == HostPhase::Done && installed.FinalCode() == 100))
        << installed.FinalCode() << " " << installed.failure;
}

TEST_F(BulkOperationTest, VardaBoxUpgradeCannotBeCancelledAndRunsToItsEnd) {
    test::LoopbackBlock ip(1);
    FleetsimFleet fleet({"--time-scale", "0.02", "vardabox2@" + ip[0] + ",password=pw"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    test::TempDir files;
    const std::string package = test::MakePackage(
        files, "fw2", {{"main.enc", test::Microcode(3000, 2)}, {"web.bin", test::Pattern(900, 2)}});
    // Code Update receive periods follow the job pacing: 10 ms suit loopback.
    static const Pacing pacing(0.02);
    CoreWorkspace ws(pacing);
    CDeviceLibrary& lib = ws.lib();
    ASSERT_EQ(lib.AddHost(ip[0], "pw"), 1);

    BulkOperation upgrade(lib, {DeviceOp::SendFirmware, package, {}, FileMd5Hex(package)});
    ASSERT_TRUE(upgrade.PrepareAll().ready());
    ASSERT_TRUE(upgrade.Check().passed());
    upgrade.Start();
    ASSERT_TRUE(upgrade.Poll());
    const CancelReport report = upgrade.Cancel();
    EXPECT_EQ(report.requested, 0);
    EXPECT_FALSE(report.all_cancellable);
    EXPECT_EQ(report.message, "Firmware update of vardaBox2 or vardaBox8 cannot be cancelled.");
    ASSERT_TRUE(RunToEnd(upgrade));
    EXPECT_EQ(upgrade.hosts()[0].FinalCode(), 100);
    EXPECT_NE(upgrade.LogText(upgrade.hosts()[0]).find("***** Upgrade Firmware Complete *****"),
              std::string::npos);
    const auto history = lib.QueryHistory("");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].status, 100);
    EXPECT_EQ(history[0].message, "fw2.zip");
}

// A backup file name built from a host text stays in its folder: a text
// that could lead elsewhere gets no name at all (that host fails with -22),
// and nothing is created anywhere for it.
// max_running: never more jobs of the run than that, the pending hosts
// started in list order as jobs end; Withhold ends the pending ones unstarted.
TEST_F(BulkOperationTest, MaxRunningBoundsTheJobsAndWithheldHostsNeverStart) {
    test::LoopbackBlock ip(3);
    FleetsimFleet fleet({"--time-scale", "0.02", "vardabox2@" + ip[0] + ",password=pw,web=off",
                         "vardabox2@" + ip[1] + ",password=pw,web=off",
                         "vardabox2@" + ip[2] + ",password=pw,web=off"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    CoreWorkspace ws(test::JobPacing());
    CDeviceLibrary& lib = ws.lib();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(lib.AddHost(ip[i], "pw"), i + 1);
    }
    const test::TempDir dir;
    BulkRequest request{DeviceOp::GetConfiguration, {}, dir.path().string(), {}};
    request.max_running = 1;
    BulkOperation run(lib, request);
    ASSERT_TRUE(run.PrepareAll().ready());
    run.Start();
    std::vector<int> started;  // the order in which hosts began to run
    const auto look = [&] {
        int running = 0;
        for (const HostRun& h : run.hosts()) {
            if (h.phase == HostPhase::Running) {
                ++running;
                if (std::find(started.begin(), started.end(), h.id) == started.end()) {
                    started.push_back(h.id);
                }
            }
        }
        EXPECT_LE(running, 1);
    };
    look();
    EXPECT_EQ(run.hosts()[1].phase, HostPhase::Pending);
    EXPECT_EQ(run.hosts()[1].start, 0);
    ASSERT_TRUE(test::WaitFor(
        [&] {
            const bool more = run.Poll();
            look();
            return !more;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(2)));
    EXPECT_EQ(started, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(run.Summary().succeeded, 3);

    // Withheld: only the first host runs and is recorded.
    const int before = HistoryCount(lib);
    BulkOperation cut(lib, request);
    ASSERT_TRUE(cut.PrepareAll().ready());
    cut.Start();
    EXPECT_EQ(cut.Withhold(), 2);
    ASSERT_TRUE(RunToEnd(cut));
    EXPECT_TRUE(cut.hosts()[0].Succeeded());
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(cut.hosts()[i].start, err::kCancelledByUser);
        EXPECT_EQ(cut.hosts()[i].phase, HostPhase::Done);
    }
    EXPECT_EQ(HistoryCount(lib), before + 1);
}

TEST(BackupFileNames, HostTextsThatLeaveTheFolderGetNoName) {
    test::TempDir dir;
    const std::string folder = dir / "configuration";
    fs::create_directory(folder);
    const std::time_t now = std::time(nullptr);
    struct Row {
        std::string address;
        bool confined;
    };
    const Row rows[] = {
        {"127.0.0.2", true},   {"unit-7", true},
        {"", false},           {"..", false},
        {"../outside", false}, {"a..b", false},
        {"sub/unit", false},   {"/etc/unit", false},
        {"win\\unit", false},  {std::string("unit\0/x", 7), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.address);
        EXPECT_EQ(IsConfinedNamePart(row.address), row.confined);
        const std::string name = BackupFileName(folder, row.address, now);
        if (row.confined) {
            EXPECT_EQ(fs::path(name).parent_path(), fs::path(folder));
        } else {
            EXPECT_EQ(name, "");
        }
    }
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST(StatusWait, LockedWorkspaceMakesNoPassesAndTheWaitEndsAtItsDeadline) {
    test::TempDir dir;
    CDeviceLibrary lib(dir / "locked.fdw", std::nullopt, test::JobPacing());
    ASSERT_GE(lib.Open(), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(WaitForStatusPasses(lib, 1, start + std::chrono::milliseconds(100)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace fleetdesk::core
