// CHttpSession against Linux units played by `fleetsim` on this test's
// loopback addresses: a unit's own backup goes back onto it, and a file the
// unit refuses is a failed restore.
#include <gtest/gtest.h>

#include <string>

#include "fleetdesk/device/http_session.h"
#include "fleetdesk/device/snmp_config.h"
#include "fleetdesk/vocabulary/device_types.h"
#include "tests/support/fleetsim_fleet.h"
#include "tests/support/linux_backup.h"

namespace fleetdesk {
namespace {

using test::FleetsimFleet;

// Normal mode and a login, as the jobs do before a maintenance command.
void LogIn(CHttpSession& session, const std::string& host) {
    ASSERT_EQ(session.DetectMode(host), 1);
    ASSERT_EQ(session.GetMode(), http_mode::kNormal);
    ASSERT_EQ(session.Login(host, "pw"), 1);
    ASSERT_EQ(session.GetPhase(), http_phase::kLoggedIn);
}

TEST(HttpSessionSim, RestoreSucceedsOnlyWhenTheUnitTakesTheFile) {
    if (!test::IsRoot()) {
        GTEST_SKIP() << "simulated units listen on TCP port 80";
    }
    test::LoopbackBlock ip(1);
    // A restart of 1 s: the unit restarts after it took a file.
    FleetsimFleet fleet({"--reboot-seconds", "1", "tiribox@" + ip[0] + ",password=pw"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    test::TempDir dir;

    const std::string own = dir / "own.cnf";
    {
        CHttpSession session;
        LogIn(session, ip[0]);
        ASSERT_EQ(session.GetBackup(ip[0], own), 1);
        ASSERT_EQ(CSnmpConfig::CheckConfigurationFile(own, 3), 1);
    }
    std::string damaged = test::ReadFile(own);
    damaged[damaged.size() - 2] ^= 0x01;
    test::WriteFile(dir / "damaged.cnf", damaged);
    // Passes the console's own file check, yet holds not one setting.
    std::string junk;
    for (int i = 0; i < 200; ++i) {
        junk += "\x7f\x45 junk " + std::to_string(i * 7919) + "\n";
    }
    test::WriteFile(dir / "junk.cnf", test::LinuxBackupFile(junk));
    ASSERT_EQ(CSnmpConfig::CheckConfigurationFile(dir / "junk.cnf", 3), 1);
    test::WriteFile(dir / "other.cnf", "PCKAPCKA" + std::string(200, '\0'));

    struct Row {
        const char* name;
        std::string file;
        int result;
    };
    // The file it takes last: a TiriBox restarts once it has taken one.
    const Row rows[] = {
        {"junk with a valid digest", dir / "junk.cnf", err::kRestoreFailed},
        {"a damaged backup", dir / "damaged.cnf", err::kRestoreFailed},
        {"a VardaBox configuration file", dir / "other.cnf", err::kRestoreFailed},
        {"the unit's own backup", own, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CHttpSession session;
        LogIn(session, ip[0]);
        EXPECT_EQ(session.RestoreBackup(ip[0], row.file), row.result);
        EXPECT_EQ(session.GetPercent(), row.result > 0 ? 100 : 0);
    }

    EXPECT_NE(test::ReadFile(fleet.events_path())
                  .find("\"operation\":\"reboot\",\"object\":\"configuration restored\""),
              std::string::npos);
    ASSERT_TRUE(
        test::WaitFor([&] { return CheckWebServer(ip[0]) == 1; }, std::chrono::seconds(30)));

    // Restore to defaults: the unit restarts and drops the connection, which
    // is how it says yes.
    CHttpSession session;
    LogIn(session, ip[0]);
    EXPECT_EQ(session.RestoreDefaults(ip[0]), 1);
    EXPECT_EQ(session.GetPercent(), 100);
}

}  // namespace
}  // namespace fleetdesk
