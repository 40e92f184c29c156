// Upgrades of Linux units that fail once the unit is in safe mode, against
// `fleetsim`: the unit is brought back to normal mode before the failure is
// reported, and the host's firmware log says so. An image without data after
// its header never gets as far as the unit.
#include <gtest/gtest.h>

#include "fleetdesk/core/bulk_operation.h"
#include "fleetdesk/device/http_session.h"
#include "tests/fleetdesk/core/core_test_files.h"
#include "tests/support/device_test_support.h"
#include "tests/support/fleetsim_fleet.h"

namespace fleetdesk::core {
namespace {

using test::CoreWorkspace;
using test::FleetsimFleet;

// Linux units restart in 0.1 s and install in 0.2 s.
std::vector<std::string> LinuxFleet(const std::string& unit) {
    return {"--time-scale",
            "0.005",
            "--reboot-seconds",
            "20",
            "--install-seconds",
            "40",
            "--codeupdate-port",
            "0",
            unit};
}

bool RunToEnd(BulkOperation& run) {
    return test::WaitFor([&] { return !run.Poll(); }, std::chrono::seconds(60),
                         std::chrono::milliseconds(10));
}

// The mode the unit's web server reports now (http_mode).
int UnitMode(const std::string& address) {
    CHttpSession session({}, {}, test::JobPacing());
    return session.DetectMode(address) == 1 ? session.GetMode() : -1;
}

class UpgradeRecoveryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::IsRoot()) {
            GTEST_SKIP() << "simulated units listen on UDP port 161 and TCP port 80";
        }
        SetSnmpPacing(test::SnmpTestPacing());
    }
};

TEST_F(UpgradeRecoveryTest, AUnitThatRefusesTheImageEndsInNormalMode) {
    const struct {
        const char* name;
        const char* fault;
        int expect;
    } rows[] = {
        {"the unit's digest of the upload differs", "fault=bad-upload", err::kChecksumFailed},
        {"the installation fails", "install-error=flash write error", err::kUpgradeFailed},
        {"an older unit's installation fails", "variant=old-firmware,install-error=bad image",
         err::kUpgradeFailed},
        {"the upload is cut off", "fault=drop-upload", err::kFirmwareUploadFailed},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::LoopbackBlock ip(1);
        FleetsimFleet fleet(LinuxFleet("kelmabox@" + ip[0] + ",password=pw," + row.fault));
        ASSERT_TRUE(fleet.ready()) << fleet.output();
        test::TempDir files;
        const std::string image = test::LinuxImage(files, "kelma.bin", '2');
        CoreWorkspace ws(test::JobPacing());
        CDeviceLibrary& lib = ws.lib();
        ASSERT_EQ(lib.AddHost(ip[0], "pw"), 1);
        ASSERT_EQ(UnitMode(ip[0]), http_mode::kNormal);

        BulkOperation run(lib, {DeviceOp::SendFirmware, image, {}, {}});
        ASSERT_TRUE(run.Prepare({1}).ready());
        ASSERT_TRUE(run.Check().passed());
        run.Start();
        ASSERT_TRUE(RunToEnd(run));
        EXPECT_EQ(run.hosts()[0].FinalCode(), row.expect);

        // Back in normal mode by the time the failure is reported.
        EXPECT_EQ(UnitMode(ip[0]), http_mode::kNormal);
        const std::string log = lib.LogText(1, 2).value_or("");
        const auto leaving =
            log.find("> The upgrade failed: the unit is brought back to normal mode\n");
        const auto back = log.find("> The unit is back in normal mode\n");
        ASSERT_NE(leaving, std::string::npos) << log;
        ASSERT_NE(back, std::string::npos) << log;
        EXPECT_LT(leaving, back);
        // The record keeps the upgrade's own failure.
        const auto records = lib.QueryHistory("");
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().status, row.expect);
    }
}

// A unit that was in safe mode before the upgrade is left as it was found.
TEST_F(UpgradeRecoveryTest, AUnitFoundInSafeModeIsLeftThere) {
    test::LoopbackBlock ip(1);
    FleetsimFleet fleet(LinuxFleet("kelmabox@" + ip[0] + ",password=pw,fault=bad-upload"));
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    test::TempDir files;
    const std::string image = test::LinuxImage(files, "kelma.bin", '2');
    CoreWorkspace ws(test::JobPacing());
    CDeviceLibrary& lib = ws.lib();
    ASSERT_EQ(lib.AddHost(ip[0], "pw"), 1);
    {
        CHttpSession session({}, {}, test::JobPacing());
        ASSERT_EQ(session.DetectMode(ip[0]), 1);
        ASSERT_EQ(session.Login(ip[0], "pw"), 1);
        ASSERT_GT(session.EnterSafeMode(ip[0]), 0);
    }
    ASSERT_TRUE(test::WaitFor([&] { return UnitMode(ip[0]) == http_mode::kSafe; },
                              std::chrono::seconds(20), std::chrono::milliseconds(20)));

    BulkOperation run(lib, {DeviceOp::SendFirmware, image, {}, {}});
    ASSERT_TRUE(run.Prepare({1}).ready());
    run.Start();
    ASSERT_TRUE(RunToEnd(run));
    EXPECT_EQ(run.hosts()[0].FinalCode(), err::kChecksumFailed);
    EXPECT_EQ(UnitMode(ip[0]), http_mode::kSafe);
    EXPECT_EQ(lib.LogText(1, 2).value_or("").find("normal mode"), std::string::npos);
}

// A valid header with no image behind it: refused by the check that every
// front end runs before it starts a job, so the unit is never put into safe
// mode for it.
TEST_F(UpgradeRecoveryTest, AHeaderWithoutImageIsRefusedBeforeTheUnitIsAsked) {
    test::TempDir files;
    std::string header = "PCKA0002QORN000" + std::string("00000") +
                         "D41D8CD98F00B204E9800998ECF8427E" + "000" + "2";  // MD5 of nothing
    header.resize(4096, '\0');
    const std::string image = files / "header.bin";
    test::WriteFile(image, header);
    CoreWorkspace ws(test::JobPacing());
    CDeviceLibrary& lib = ws.lib();
    ASSERT_EQ(test::Registry(lib).AddHost("127.0.0.1", "pw", DeviceKind::KelmaBox), 1);
    BulkOperation run(lib, {DeviceOp::SendFirmware, image, {}, {}});
    ASSERT_TRUE(run.Prepare({1}).ready());
    testing::internal::CaptureStderr();
    const CheckResult check = run.Check();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(check.passed());
    EXPECT_EQ(check.code, err::kFileError);
    EXPECT_EQ(check.message, "Firmware file validation failed.\nError message: File error");
    EXPECT_NE(said.find("no image data after its 4096-byte header"), std::string::npos) << said;
}

}  // namespace
}  // namespace fleetdesk::core
