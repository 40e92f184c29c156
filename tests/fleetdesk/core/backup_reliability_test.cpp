// A bulk backup in which one host's file name is longer than the file
// system allows: that host fails with "File error" (nothing is asked of its
// unit, nothing is left behind) and the others go on.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "fleetdesk/core/bulk_operation.h"
#include "fleetdesk/device/snmp_session.h"
#include "tests/fleetdesk/core/core_test_files.h"
#include "tests/support/device_test_support.h"
#include "tests/support/fleetsim_fleet.h"

namespace fleetdesk::core {
namespace {

namespace fs = std::filesystem;

TEST(BulkBackupNames, ANameTooLongForTheFileSystemFailsOnlyItsHost) {
    if (!test::IsRoot()) {
        GTEST_SKIP() << "simulated units listen on UDP port 161";
    }
    SetSnmpPacing(test::SnmpTestPacing());
    test::TempDir runtime;
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    test::LoopbackBlock ip(2);
    test::FleetsimFleet fleet(
        {"vardabox2@" + ip[0] + ",password=pw", "vardabox2@" + ip[1] + ",password=pw"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    test::CoreWorkspace ws(test::JobPacing());
    CDeviceLibrary& lib = ws.lib();
    ASSERT_EQ(lib.AddHost(ip[0], "pw"), 1);
    // A stored host text that no check would let in today (a workspace of
    // an older version): it names a file of 300 characters and more.
    const std::string long_name = ip[1] + std::string(300, '0');
    ASSERT_EQ(test::Registry(lib).AddHost(long_name, "pw", DeviceKind::VardaBox2), 2);
    ASSERT_EQ(lib.AddHost(ip[1], "pw"), 3);
    test::TempDir backups;

    BulkOperation run(lib, {DeviceOp::GetConfiguration, {}, backups.path().string(), {}});
    ASSERT_TRUE(run.PrepareAll().ready());
    run.Start();
    ASSERT_TRUE(test::WaitFor([&] { return !run.Poll(); }, std::chrono::seconds(60)));
    const auto& hosts = run.hosts();
    ASSERT_EQ(hosts.size(), 3u);
    EXPECT_EQ(hosts[0].FinalCode(), 100);
    EXPECT_EQ(hosts[1].FinalCode(), err::kFileError);
    EXPECT_EQ(hosts[2].FinalCode(), 100);
    EXPECT_NE(lib.LogText(2, 0).value_or("").find("File name too long"), std::string::npos)
        << lib.LogText(2, 0).value_or("");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(backups.path())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{fs::path(hosts[0].file).filename().string(),
                                               fs::path(hosts[2].file).filename().string()}));
    const auto history = lib.QueryHistory("");
    ASSERT_EQ(history.size(), 3u);
    for (const auto& record : history) {
        EXPECT_EQ(record.status, record.host_id == 2 ? err::kFileError : 100);
    }
}

}  // namespace
}  // namespace fleetdesk::core
