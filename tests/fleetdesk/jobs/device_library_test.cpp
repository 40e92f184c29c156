// The device library facade over a workspace and a mixed `fleetsim` fleet:
// adding hosts, the four operations with their history records, the
// VardaBox firmware upgrade, the status refresher, the unit's own upgrade
// log, and closing a workspace or removing a host while jobs run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "fleetdesk/device/firmware_check.h"
#include "fleetdesk/device/http_session.h"
#include "fleetdesk/jobs/update_device_thread.h"
#include "fleetdesk/storage/credentials.h"
#include "fleetdesk/storage/data_directories.h"
#include "fleetdesk/storage/workspace_store.h"
#include "tests/support/device_test_support.h"
#include "tests/support/fleetsim_fleet.h"

namespace fleetdesk {
namespace {

using test::FleetsimFleet;
using test::TestWorkspace;
using test::WaitIdle;

class DeviceLibraryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::IsRoot()) {
            GTEST_SKIP() << "simulated units listen on UDP port 161 and 69";
        }
        SetSnmpPacing(test::SnmpTestPacing());
    }

    // Records of one host, in table order.
    static std::vector<HistoryRecord> HistoryOf(CDeviceLibrary& lib, int id) {
        return lib.QueryHistory("host_id=" + std::to_string(id) + " ORDER BY log_id");
    }
};

TEST_F(DeviceLibraryTest, AddHostIdentifiesKindsAndReaddedHostKeepsItsId) {
    test::LoopbackBlock ip(5);
    FleetsimFleet fleet({
        "vardabox2@" + ip[0] + ",password=pw,name=two,description=Two port,firmware=v3.1",
        "vardabox8@" + ip[1] + ",password=pw,variant=old-firmware,name=old",
        "kelmabox@" + ip[2] + ",password=pw,name=kelma",
        "linux@" + ip[3] + ",password=pw,name=penguin",
        "tiribox@" + ip[4] + ",password=pw,model=7",
    });
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    TestWorkspace ws;
    auto lib = ws.Open(true);

    EXPECT_EQ(lib->FirstHost(), err::kDeviceNotFound);
    EXPECT_EQ(lib->AddHost("", "pw"), 0);
    const struct {
        int unit;
        int kind;  // or the result for a refused unit
        const char* name;
    } cases[] = {{0, 1, "two"}, {1, 2, "old"}, {2, 4, "kelma"}, {3, 5, "penguin"}, {4, -38, ""}};
    std::vector<int> ids;
    for (const auto& c : cases) {
        SCOPED_TRACE(ip[c.unit]);
        const int id = lib->AddHost(ip[c.unit], "pw");
        if (c.kind < 0) {
            EXPECT_EQ(id, c.kind);
            continue;
        }
        ASSERT_GT(id, 0);
        ids.push_back(id);
        EXPECT_EQ(lib->GetModel(id), c.kind);
        EXPECT_EQ(lib->GetState(id), 1);
        EXPECT_EQ(lib->GetUpgradeStep(id), 1);
        char buffer[64];
        EXPECT_EQ(lib->GetSystemName(id, buffer, sizeof buffer), 1);
        EXPECT_STREQ(buffer, c.name);
        EXPECT_EQ(lib->GetHostName(id, buffer, sizeof buffer), 1);
        EXPECT_EQ(buffer, ip[c.unit]);
    }
    ASSERT_EQ(ids, (std::vector<int>{1, 2, 3, 4}));
    char text[8];
    EXPECT_EQ(lib->GetFirmwareVersion(1, text, sizeof text), 1);
    EXPECT_STREQ(text, "v3.1");
    EXPECT_EQ(lib->GetDescription(1, text, 4), 1);
    EXPECT_STREQ(text, "Two");  // cut to the capacity

    EXPECT_EQ(lib->AddHost(ip[0], "pw"), err::kHostNameExists);
    EXPECT_EQ(lib->RemoveHost(2), 2);
    EXPECT_EQ(lib->GetModel(2), err::kDeviceNotFound);
    EXPECT_EQ(lib->RemoveHost(2), err::kDeviceNotFound);
    std::vector<int> listed;
    for (int id = lib->FirstHost(); id > 0; id = lib->NextHost()) {
        listed.push_back(id);
    }
    EXPECT_EQ(listed, (std::vector<int>{1, 3, 4}));
    EXPECT_EQ(lib->AddHost(ip[1], "pw"), 2);  // the old id again
    EXPECT_EQ(lib->SetHostPassword(3, "newpw"), 1);
    EXPECT_EQ(lib->SetHostPassword(99, "x"), err::kDeviceNotFound);

    // A row whose password was stored under another master password.
    std::string foreign;
    ASSERT_EQ(EncryptSecret("pw", "another master", foreign), 1);
    ASSERT_EQ(test::Registry(*lib).store().AddHost("10.9.9.9", 1, foreign), 5);
    lib.reset();

    int rc = 0;
    auto wrong = ws.Open(false, "not the master", &rc);
    EXPECT_EQ(rc, err::kMasterLoginFailed);
    EXPECT_EQ(wrong->FirstHost(), err::kDeviceNotFound);
    wrong.reset();

    auto reopened = ws.Open(false);
    listed.clear();
    for (int id = reopened->FirstHost(); id > 0; id = reopened->NextHost()) {
        listed.push_back(id);
    }
    EXPECT_EQ(listed, (std::vector<int>{1, 2, 3, 4}));  // 5 does not decrypt
    char password[16];
    ASSERT_EQ(reopened->GetPassword(3, password, sizeof password), 1);
    EXPECT_STREQ(password, "newpw");
    // Until the refresher's first pass, nothing is known of the texts.
    auto fresh = std::make_unique<CDeviceLibrary>(ws.path(), std::nullopt, test::JobPacing());
    ASSERT_EQ(fresh->Open(), 0);
    ASSERT_EQ(fresh->VerifyMasterPassword(test::kMaster), 1);
    std::string root;
    EXPECT_EQ(fresh->GetOption(option::kFirmwareDirectory, root), 1);
    EXPECT_EQ(root, DataSubdirectory(ws.root(), "firmware"));
    EXPECT_TRUE(std::filesystem::is_directory(root));
}

TEST_F(DeviceLibraryTest, VardaBoxOperationsEndWithTheirHistoryRecords) {
    test::LoopbackBlock ip(2);
    FleetsimFleet fleet({"vardabox2@" + ip[0] + ",password=pw,name=two",
                         "vardabox8@" + ip[1] + ",password=pw,name=eight"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    TestWorkspace ws;
    auto lib = ws.Open(true);
    std::atomic<int> notified{0}, history_added{0};
    lib->SetDeviceCallback([&](int) { notified++; });
    lib->SetHistoryCallback([&](int) { history_added++; });
    const int two = lib->AddHost(ip[0], "pw");
    const int eight = lib->AddHost(ip[1], "pw");
    ASSERT_GT(two, 0);
    ASSERT_GT(eight, 0);
    const std::string backup = ws.file(ip[1] + "_backup.cnf");
    const std::string unwritable = ws.file("no/such/dir/x.cnf");
    const struct {
        const char* what;
        int id;
        int op;
        std::string file;
        int action;
        int status;
        std::string message;
    } cases[] = {
        {"backup", eight, 0, backup, 3, 100, ip[1] + "_backup.cnf"},
        {"restore", eight, 1, backup, 4, 100, ip[1] + "_backup.cnf"},
        {"defaults", two, 3, "", 5, 100, "-"},
        {"backup into a missing folder", two, 0, unwritable, 3, err::kFileError, "x.cnf"},
        {"restore of a missing file", two, 1, ws.file("gone.cnf"), 4, err::kFileError, "gone.cnf"},
    };
    int records = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int before = notified.load();
        int rc = 0;
        switch (c.op) {
            case 0:
                rc = lib->StartGetConfiguration(c.id, c.file);
                break;
            case 1:
                rc = lib->StartSendConfiguration(c.id, c.file);
                break;
            case 3:
                rc = lib->StartRestoreDefaults(c.id);
                break;
        }
        ASSERT_EQ(rc, 1);
        ASSERT_TRUE(WaitIdle(*lib, c.id));
        EXPECT_EQ(lib->PollProgress(c.id), c.status);
        EXPECT_EQ(lib->GetState(c.id), c.status < 0 ? 5 : 1);
        EXPECT_GT(notified.load(), before);
        const auto history = HistoryOf(*lib, c.id);
        ASSERT_FALSE(history.empty());
        const HistoryRecord& last = history.back();
        EXPECT_EQ(last.action, c.action);
        EXPECT_EQ(last.status, c.status);
        EXPECT_EQ(last.message, c.message);
        EXPECT_EQ(last.host_name, ip[c.id == two ? 0 : 1]);
        ++records;
        EXPECT_EQ(history_added.load(), records);
    }
    EXPECT_EQ(CDeviceLibrary::CheckConfigurationFile(backup, 2), 1);
    EXPECT_EQ(lib->ClearError(two), 1);
    EXPECT_EQ(lib->GetState(two), 1);
    EXPECT_EQ(lib->StartGetConfiguration(two, backup), 1);
    EXPECT_EQ(lib->StartGetConfiguration(two, backup), err::kDeviceBusy);
    ASSERT_TRUE(WaitIdle(*lib, two));
    EXPECT_EQ(lib->StartGetConfiguration(77, backup), err::kDeviceNotFound);
    EXPECT_EQ(lib->CancelUpgrade(two), -1);
}

// The (value, step) pairs a host went through, as the device callback saw them.
struct ProgressTrace {
    std::mutex lock;
    std::vector<std::pair<int, int>> seen;
};

struct UpgradeCase {
    const char* what;
    bool logo;
    bool only_one_member;
    int result;
};

class VardaBoxUpgradeTest : public DeviceLibraryTest,
                            public ::testing::WithParamInterface<UpgradeCase> {};

TEST_P(VardaBoxUpgradeTest, StepsPercentagesHistoryAndLog) {
    const UpgradeCase& c = GetParam();
    test::LoopbackBlock ip(1);
    FleetsimFleet fleet(
        {"--time-scale", "0.005", "vardabox2@" + ip[0] + ",password=pw,firmware=v1"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    test::TempDir files;
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> members = {
        // A VardaBox2 answers Code Update model 2, the model of its images.
        {"main.enc", test::Microcode(3000, 2)}};
    if (!c.only_one_member) {
        members.push_back({"web.bin", test::Pattern(1500, 3)});
    }
    if (c.logo) {
        members.push_back({"logo.gif", test::Pattern(700, 5)});
    }
    const std::string package = test::MakePackage(files, "fw", members);

    TestWorkspace ws;
    ProgressTrace trace;
    auto lib = ws.Open(true);
    // Runs on the job's thread: only getters of the device, as a receiver may.
    lib->SetDeviceCallback([&trace, &lib](int id) {
        auto device = test::Registry(*lib).Find(id);
        std::lock_guard<std::mutex> hold(trace.lock);
        trace.seen.emplace_back(device->result(), device->UpgradeStep());
    });
    const int id = lib->AddHost(ip[0], "pw");
    ASSERT_EQ(id, 1);

    for (int run = 0; run < 2; ++run) {  // the second run's log starts afresh
        {
            std::lock_guard<std::mutex> hold(trace.lock);
            trace.seen.clear();
        }
        ASSERT_EQ(lib->StartSendFirmware(id, package), 1);
        EXPECT_EQ(lib->CancelUpgrade(id), -1);  // VardaBox upgrades cannot be cancelled
        ASSERT_TRUE(WaitIdle(*lib, id, std::chrono::seconds(60)));
        EXPECT_EQ(lib->PollProgress(id), c.result);
        const auto history = HistoryOf(*lib, id);
        ASSERT_EQ(history.size(), static_cast<std::size_t>(run + 1));
        EXPECT_EQ(history.back().action, 2);
        EXPECT_EQ(history.back().status, c.result);
        EXPECT_EQ(history.back().message, "fw.zip");

        const std::string log = lib->LogText(id, 2).value_or("");
        EXPECT_EQ(log.find(" > "), 8u) << log;  // "HH:MM:SS > " then the date line
        std::istringstream lines(log);
        int count = 0;
        for (std::string line; std::getline(lines, line); ++count) {
            EXPECT_TRUE(std::regex_search(line, std::regex("^\\d\\d:\\d\\d:\\d\\d > "))) << line;
        }
        EXPECT_GT(count, 1);
        if (c.result < 0) {
            EXPECT_NE(
                log.find("Unzip Failed, This is not an QORN microcode update file: " + package),
                std::string::npos)
                << log;
            continue;
        }
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n') >= 3, true);
        EXPECT_NE(log.find("*** Upgrade mega code ***"), std::string::npos);
        EXPECT_NE(log.find("*** Upgrade html code ***"), std::string::npos);
        EXPECT_EQ(log.find("*** Upgrade logo ***") != std::string::npos, c.logo);
        EXPECT_NE(log.find("***** Upgrade Firmware Complete *****"), std::string::npos);

        std::lock_guard<std::mutex> hold(trace.lock);
        const auto& seen = trace.seen;
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.front(), std::make_pair(0, 7));
        // After the final report the host is ready: the step reads 1 again.
        EXPECT_EQ(seen.back(), std::make_pair(100, 1));
        auto has = [&](int value, int step) {
            return std::find(seen.begin(), seen.end(), std::make_pair(value, step)) != seen.end();
        };
        EXPECT_TRUE(has(70, 8));
        EXPECT_EQ(has(99, 9), c.logo);
        for (int p = 50; p < 70; ++p) {
            EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const auto& s) {
                return s.first == p && s.second >= 6;
            })) << p;
        }
        for (std::size_t i = 1; i + 1 < seen.size(); ++i) {
            EXPECT_GE(seen[i].first, 0);
            EXPECT_LT(seen[i].first, 100);
        }
    }
    EXPECT_TRUE(std::filesystem::exists(ws.root() + "firmware/fw.zip"));
}

INSTANTIATE_TEST_SUITE_P(Packages, VardaBoxUpgradeTest,
                         ::testing::Values(UpgradeCase{"WithLogo", true, false, 100},
                                           UpgradeCase{"WithoutLogo", false, false, 100},
                                           UpgradeCase{"OneMember", false, true, -81}),
                         [](const auto& info) { return std::string(info.param.what); });

// A Linux firmware image with a correct header digest for architecture `arch`.
std::string WriteLinuxImage(const std::string& path, char arch) {
    std::string data(30000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 17 + 5);
    }
    std::string header(4096, '\0');
    header.replace(0, 15, "PCKA0002QORN000");
    const std::string digest =
        Md5Hex(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    header.replace(20, 32, digest);
    header[55] = arch;
    test::WriteFile(path, header + data);
    return path;
}

// Linux units restart in 0.1 s and install in 0.2 s.
std::vector<std::string> LinuxFleetOptions() {
    return {"--time-scale",      "0.005", "--reboot-seconds",  "20",
            "--install-seconds", "40",    "--codeupdate-port", "0"};
}

TEST_F(DeviceLibraryTest, LinuxKindsRunEveryOperationThroughTheirWebServer) {
    test::LoopbackBlock ip(3);
    auto units = LinuxFleetOptions();
    units.push_back("tiribox@" + ip[0] + ",password=pw");
    units.push_back("kelmabox@" + ip[1] + ",password=pw");
    units.push_back("linux@" + ip[2] + ",password=pw");
    FleetsimFleet fleet(units);
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    TestWorkspace ws;
    auto lib = ws.Open(true);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(lib->AddHost(ip[i], "pw"), i + 1);
    }
    for (int id = 1; id <= 3; ++id) {
        SCOPED_TRACE(id);
        const std::string backup = ws.file("linux" + std::to_string(id) + ".cnf");
        ASSERT_EQ(lib->StartGetConfiguration(id, backup), 1);
        ASSERT_TRUE(WaitIdle(*lib, id));
        ASSERT_EQ(lib->PollProgress(id), 100);
        EXPECT_EQ(CDeviceLibrary::CheckConfigurationFile(
                      backup, lib->GetModel(id) == 5 ? 3 : lib->GetModel(id)),
                  1);
        ASSERT_EQ(lib->StartSendConfiguration(id, backup), 1);
        ASSERT_TRUE(WaitIdle(*lib, id));
        EXPECT_EQ(lib->PollProgress(id), 100);
        if (lib->GetModel(id) != 5) {
            // A TiriBox or KelmaBox restarts to apply the file: the next
            // operation waits until it serves again.
            EXPECT_NE(test::ReadFile(fleet.events_path())
                          .find("\"unit\":\"" + ip[id - 1] +
                                "\",\"protocol\":\"http\",\"operation\":\"reboot\","
                                "\"object\":\"configuration restored\""),
                      std::string::npos);
            ASSERT_TRUE(
                test::WaitFor([&] { return CDeviceLibrary::CheckWebServer(ip[id - 1]) == 1; },
                              std::chrono::seconds(30)));
        }
        ASSERT_EQ(lib->StartRestoreDefaults(id), 1);
        ASSERT_TRUE(WaitIdle(*lib, id));
        EXPECT_EQ(lib->PollProgress(id), 100);
        const auto history = HistoryOf(*lib, id);
        ASSERT_EQ(history.size(), 3u);
        EXPECT_EQ(history[0].action, 3);
        EXPECT_EQ(history[1].action, 4);
        EXPECT_EQ(history[2].action, 5);
        EXPECT_EQ(history[2].message, "-");
        for (const auto& r : history) {
            EXPECT_EQ(r.status, 100);
        }
    }
}

TEST_F(DeviceLibraryTest, LinuxUpgradeSwitchesToSafeModeAndCanBeCancelledWhileSwitching) {
    test::LoopbackBlock ip(2);
    auto units = LinuxFleetOptions();
    units.push_back("kelmabox@" + ip[0] + ",password=pw");
    units.push_back("kelmabox@" + ip[1] + ",password=pw");
    FleetsimFleet fleet(units);
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    test::TempDir files;
    const std::string image = WriteLinuxImage(files / "kelma.bin", '2');
    TestWorkspace ws;
    ProgressTrace trace;
    auto lib = ws.Open(true);
    lib->SetDeviceCallback([&trace, &lib](int id) {
        auto device = test::Registry(*lib).Find(id);
        std::lock_guard<std::mutex> hold(trace.lock);
        if (id == 1) {
            trace.seen.emplace_back(device->result(), device->UpgradeStep());
        }
    });
    ASSERT_EQ(lib->AddHost(ip[0], "pw"), 1);
    ASSERT_EQ(lib->AddHost(ip[1], "pw"), 2);

    ASSERT_EQ(lib->StartSendFirmware(1, image), 1);
    ASSERT_EQ(lib->StartSendFirmware(2, image), 1);
    ASSERT_TRUE(test::WaitFor([&] { return lib->GetUpgradeStep(2) == 2; }));
    EXPECT_EQ(lib->CancelUpgrade(2), 1);
    EXPECT_EQ(lib->GetUpgradeStep(2), 5);
    ASSERT_TRUE(WaitIdle(*lib, 1));
    ASSERT_TRUE(WaitIdle(*lib, 2));
    EXPECT_EQ(lib->PollProgress(1), 100);
    EXPECT_EQ(lib->PollProgress(2), err::kCancelledByUser);
    EXPECT_EQ(lib->GetState(2), 5);
    EXPECT_EQ(HistoryOf(*lib, 2).back().status, err::kCancelledByUser);
    EXPECT_EQ(HistoryOf(*lib, 1).back().message, "kelma.bin");

    std::lock_guard<std::mutex> hold(trace.lock);
    const auto& seen = trace.seen;
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), std::make_pair(0, 2));  // "Go to Upgrade Mode"
    auto step_seen = [&](int step) {
        return std::any_of(seen.begin(), seen.end(),
                           [&](const auto& s) { return s.second == step; });
    };
    EXPECT_TRUE(step_seen(3));
    EXPECT_TRUE(step_seen(4));
    EXPECT_EQ(seen.back().first, 100);
}

// The firmware log that a KelmaBox keeps itself, asked for in a later
// session (no log stored): the getter answers at once, the device callback
// says when the unit's text has arrived.
TEST_F(DeviceLibraryTest, UnitsOwnUpgradeLogArrivesWithoutTheGetterWaiting) {
    test::LoopbackBlock ip(1);
    auto units = LinuxFleetOptions();
    units.push_back("kelmabox@" + ip[0] + ",password=pw,install-error=flash write error");
    FleetsimFleet fleet(units);
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    test::TempDir files;
    const std::string image = WriteLinuxImage(files / "kelma.bin", '2');
    TestWorkspace ws;
    {
        auto lib = ws.Open(true);
        ASSERT_EQ(lib->AddHost(ip[0], "pw"), 1);
        ASSERT_EQ(lib->StartSendFirmware(1, image), 1);
        ASSERT_TRUE(WaitIdle(*lib, 1));
        ASSERT_EQ(lib->PollProgress(1), err::kUpgradeFailed);
    }
    auto lib = ws.Open(false);
    std::atomic<int> announced{0};
    lib->SetDeviceCallback([&](int id) {
        EXPECT_EQ(id, 1);
        announced++;
    });
    char buffer[512];
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(lib->GetLogText(1, 2, buffer, sizeof buffer), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(100));
    // The getter starts the fetch and answers with what it holds: "n/a",
    // or the unit's text when the fetch beat it.
    const std::string first(buffer);
    EXPECT_TRUE(first == "n/a" || first.find("ERROR: flash write error") != std::string::npos)
        << first;
    ASSERT_TRUE(test::WaitFor([&] { return announced.load() > 0; }));
    EXPECT_NE(lib->LogText(1, 2).value_or("").find("ERROR: flash write error"), std::string::npos);
    EXPECT_EQ(announced.load(), 1);
    EXPECT_EQ(lib->GetLogText(1, 4, buffer, sizeof buffer), -1);
    EXPECT_EQ(lib->GetLogText(9, 2, buffer, sizeof buffer), err::kDeviceNotFound);
    EXPECT_EQ(lib->LogText(1, 0), "n/a");  // other logs are never fetched
}

TEST_F(DeviceLibraryTest, RefresherClearsTextsOfAnOfflineUnitAndRestoresThem) {
    test::LoopbackBlock ip(1);
    const std::vector<std::string> unit = {"vardabox8@" + ip[0] +
                                           ",password=pw,name=eight,firmware=v8"};
    auto fleet = std::make_unique<FleetsimFleet>(unit);
    ASSERT_TRUE(fleet->ready()) << fleet->output();
    TestWorkspace ws;
    {
        auto lib = ws.Open(true);
        ASSERT_EQ(lib->AddHost(ip[0], "pw"), 1);
    }
    std::atomic<int> passes{0};
    auto lib = std::make_unique<CDeviceLibrary>(ws.path(), ws.root(), test::JobPacing());
    lib->SetStatusCallback([&] { passes++; });
    ASSERT_EQ(lib->Open(), 0);
    ASSERT_EQ(lib->VerifyMasterPassword(test::kMaster), 1);
    EXPECT_EQ(lib->SystemName(1), std::nullopt);  // nothing read yet
    ASSERT_TRUE(test::WaitFor([&] { return lib->SystemName(1) == "eight"; }));
    EXPECT_EQ(lib->FirmwareVersion(1), "v8");

    fleet.reset();  // the unit goes offline
    // A pass that read the description just before the unit went away keeps
    // it until the next pass: wait for a pass that found the unit gone.
    ASSERT_TRUE(test::WaitFor(
        [&] { return !lib->SystemName(1).has_value() && !lib->Description(1).has_value(); }));
    char buffer[8];
    EXPECT_EQ(lib->GetFirmwareVersion(1, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "n/a");
    EXPECT_EQ(lib->Description(1), std::nullopt);

    fleet = std::make_unique<FleetsimFleet>(unit);
    ASSERT_TRUE(fleet->ready()) << fleet->output();
    ASSERT_TRUE(test::WaitFor([&] { return lib->SystemName(1) == "eight"; }));
    EXPECT_EQ(lib->FirmwareVersion(1), "v8");
    EXPECT_GE(passes.load(), 3);
}

// The write test runs inside the status passes only for a front end that
// asks for it: a unit that takes reads but refuses writes gets the verdict
// "refused", one that takes both "accepted"; without the request no pass
// sends a single SET. An asked pass starts before the pass interval ends.
TEST_F(DeviceLibraryTest, StatusPassesWriteTestPasswordsOnlyWhenAsked) {
    test::LoopbackBlock ip(2);
    FleetsimFleet fleet({"vardabox8@" + ip[0] + ",password=pw",
                         "vardabox8@" + ip[1] + ",password=pw,write-password=other"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    TestWorkspace ws;
    {
        auto lib = ws.Open(true);
        ASSERT_EQ(lib->AddHost(ip[0], "pw"), 1);
        ASSERT_EQ(lib->AddHost(ip[1], "pw"), 2);
    }
    const std::size_t sets_before =
        fleet.Requests(ip[0], "set").size() + fleet.Requests(ip[1], "set").size();

    // Without write tests (a command-line run): texts, no verdicts, no SET.
    {
        auto lib = ws.Open(false);
        ASSERT_TRUE(test::WaitFor([&] { return lib->StatusPasses() >= 2; }));
        EXPECT_EQ(lib->SystemName(1).has_value(), true);
        EXPECT_EQ(lib->PasswordVerdict(1), std::nullopt);
        EXPECT_EQ(lib->PasswordVerdict(2), std::nullopt);
    }
    EXPECT_EQ(fleet.Requests(ip[0], "set").size() + fleet.Requests(ip[1], "set").size(),
              sets_before);

    // With them, at a pace whose pass interval (7 s) outlasts the waits
    // below: the second pass comes only because it was asked for.
    static const Pacing slow(1.0);
    CDeviceLibrary lib(ws.path(), ws.root(), slow);
    lib.SetStatusWriteTests(true);
    ASSERT_EQ(lib.Open(), 0);
    ASSERT_EQ(lib.VerifyMasterPassword(test::kMaster), 1);
    ASSERT_TRUE(test::WaitFor([&] { return lib.StatusPasses() >= 1; }));
    EXPECT_EQ(lib.PasswordVerdict(1), std::optional<bool>(true));
    EXPECT_EQ(lib.PasswordVerdict(2), std::optional<bool>(false));
    EXPECT_GT(fleet.Requests(ip[0], "set").size(), sets_before);

    // A new password has no verdict until a pass tests it; the asked pass
    // comes long before the interval is over. With "other" the unit's reads
    // are refused, so it is silent and stays untested.
    ASSERT_EQ(lib.SetHostPassword(2, "other"), 1);
    EXPECT_EQ(lib.PasswordVerdict(2), std::nullopt);
    EXPECT_EQ(lib.PasswordVerdict(1), std::optional<bool>(true));
    const auto passes = lib.StatusPasses();
    lib.RequestStatusPass();
    ASSERT_TRUE(
        test::WaitFor([&] { return lib.StatusPasses() > passes; }, std::chrono::seconds(5)));
    EXPECT_EQ(lib.SystemName(2), std::nullopt);
    EXPECT_EQ(lib.PasswordVerdict(2), std::nullopt);
}

// Threads of this process. The first call starts and ends a thread first,
// so that a helper thread that a sanitizer's runtime starts along with a
// process's first thread is in every count.
int ThreadCount() {
    [[maybe_unused]] static const bool warmed_up = [] {
        std::thread([] {}).join();
        return true;
    }();
    int count = 0;
    for ([[maybe_unused]] const auto& task :
         std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

// Puts a simulated Linux unit into safe mode over its web server, as a
// firmware job would, and waits until it answers in that mode again.
bool PutIntoSafeMode(const std::string& host) {
    CHttpSession session;
    if (session.DetectMode(host) != 1 || session.Login(host, "pw") != 1 ||
        session.EnterSafeMode(host) <= 0) {
        return false;
    }
    return test::WaitFor(
        [&] { return session.DetectMode(host) == 1 && session.GetMode() == http_mode::kSafe; },
        std::chrono::seconds(20), std::chrono::milliseconds(20));
}

// Linux units in safe mode restart in 0.2 s and install for an hour.
std::vector<std::string> LongInstallFleetOptions() {
    return {"--time-scale", "0.1", "--reboot-seconds", "2", "--install-seconds", "36000"};
}

// A library on the production waits (1 s retries, 10 s polls, 18 s flash
// waits, 180 s restarts): whatever a job below has left to do would take
// minutes or hours. Code Update receive periods stay short.
std::unique_ptr<CDeviceLibrary> OpenWithProductionWaits(const TestWorkspace& ws) {
    static const Pacing production(1.0);
    auto lib = std::make_unique<CDeviceLibrary>(ws.path(), ws.root(), production);
    test::Registry(*lib).job_settings().receive_pacing = &test::ReceivePacing();
    EXPECT_GE(lib->Open(), 0);
    EXPECT_EQ(lib->SetMasterPassword(test::kMaster), 1);
    return lib;
}

// Closing the workspace while a Linux upgrade polls its installation, a
// VardaBox upgrade waits for the unit's flash, ten VardaBox backups walk
// units that no longer answer and ten Linux backups wait for their units to
// restart: the library is gone within a second, every job wrote exactly one
// record (-29, written after closing began, so announced to nobody), no
// unfinished backup file is left and no thread of the library is left.
TEST_F(DeviceLibraryTest, ClosingWithJobsInTheirLongWaitsReturnsWithinASecond) {
    constexpr int kSilent = 10;
    constexpr int kRestarting = 10;
    constexpr int kHosts = 2 + kSilent + kRestarting;
    test::LoopbackBlock ip(kHosts);
    // Host i + 1 is unit i: 0 KelmaBox upgrade, 1 VardaBox2 upgrade, then the
    // silent VardaBox8 units, then the KelmaBox units backed up from safe mode.
    const auto silent = [](int i) { return i >= 2 && i < 2 + kSilent; };
    auto units = LongInstallFleetOptions();
    for (int i = 0; i < kHosts; ++i) {
        units.push_back(i == 1      ? "vardabox2@" + ip[i] + ",password=pw"
                        : silent(i) ? "vardabox8@" + ip[i] + ",password=pw,variant=silent"
                                    : "kelmabox@" + ip[i] + ",password=pw");
    }
    FleetsimFleet fleet(units);
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    for (int i = 0; i < kHosts; ++i) {
        if (i != 1 && !silent(i)) {
            ASSERT_TRUE(PutIntoSafeMode(ip[i])) << ip[i];
        }
    }
    test::TempDir files;
    const std::string image = WriteLinuxImage(files / "kelma.bin", '2');
    const std::string package = test::MakePackage(
        files, "fw", {{"main.enc", test::Microcode(3000, 2)}, {"web.bin", test::Pattern(1500, 3)}});

    const int threads_before = ThreadCount();
    TestWorkspace ws;
    auto lib = OpenWithProductionWaits(ws);
    std::atomic<int> announced{0};
    lib->SetHistoryCallback([&](int) { announced++; });
    lib->SetDeviceCallback([](int) {});
    lib->SetStatusCallback([] {});
    for (int i = 0; i < kHosts; ++i) {
        // Stored without identification: silent units would only time out.
        const DeviceKind kind = i == 1      ? DeviceKind::VardaBox2
                                : silent(i) ? DeviceKind::VardaBox8
                                            : DeviceKind::KelmaBox;
        ASSERT_EQ(test::Registry(*lib).AddHost(ip[i], "pw", kind), i + 1);
    }
    auto backup = [&](int id) { return ws.file("host" + std::to_string(id) + ".cnf"); };
    ASSERT_EQ(lib->StartSendFirmware(1, image), 1);
    ASSERT_EQ(lib->StartSendFirmware(2, package), 1);
    for (int id = 3; id <= kHosts; ++id) {
        ASSERT_EQ(lib->StartGetConfiguration(id, backup(id)), 1);
    }
    // Each job has reached its long wait.
    ASSERT_TRUE(
        test::WaitFor([&] { return lib->GetUpgradeStep(1) == 4; }, std::chrono::seconds(60)))
        << "the Linux installation does not run";
    ASSERT_TRUE(test::WaitFor([&] { return lib->PollProgress(2) >= 15; }, std::chrono::seconds(60)))
        << "the VardaBox upgrade does not wait for the flash";
    for (int i = 2 + kSilent; i < kHosts; ++i) {
        ASSERT_TRUE(test::WaitFor([&] {
            for (const auto& request : fleet.Requests(ip[i], "POST")) {
                if (request.find("reboot.cgi") != std::string::npos) {
                    return true;
                }
            }
            return false;
        })) << ip[i];
    }
    for (int id = 1; id <= kHosts; ++id) {
        ASSERT_TRUE(lib->HasRunningJob(id)) << id;
    }

    const auto closing = std::chrono::steady_clock::now();
    lib.reset();
    const auto took = std::chrono::steady_clock::now() - closing;
    const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    RecordProperty("close_ms", static_cast<int>(took_ms));
    std::printf("closing with %d jobs running took %lld ms\n", kHosts,
                static_cast<long long>(took_ms));
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_EQ(ThreadCount(), threads_before);
    EXPECT_EQ(announced.load(), 0);

    WorkspaceStore store(ws.path());
    const auto records = store.QueryHistory("");
    ASSERT_EQ(records.size(), static_cast<std::size_t>(kHosts));
    std::set<int> hosts;
    for (const auto& r : records) {
        SCOPED_TRACE(r.host_id);
        hosts.insert(r.host_id);
        EXPECT_EQ(r.status, err::kCancelledByUser);
        EXPECT_EQ(r.action, r.host_id <= 2 ? 2 : 3);
        EXPECT_EQ(r.message, r.host_id == 1   ? "kelma.bin"
                             : r.host_id == 2 ? "fw.zip"
                                              : BaseFileName(backup(r.host_id)));
        EXPECT_FALSE(std::filesystem::exists(backup(r.host_id)));
    }
    EXPECT_EQ(hosts.size(), static_cast<std::size_t>(kHosts));
}

// Removing a host whose firmware job polls the unit's installation returns
// within a second; the job has recorded -29 once and announced it.
TEST_F(DeviceLibraryTest, RemovingAHostStopsItsJobWhichRecordsOnce) {
    test::LoopbackBlock ip(2);
    auto units = LongInstallFleetOptions();
    units.push_back("kelmabox@" + ip[0] + ",password=pw");
    units.push_back("kelmabox@" + ip[1] + ",password=pw");
    FleetsimFleet fleet(units);
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    ASSERT_TRUE(PutIntoSafeMode(ip[0]));
    test::TempDir files;
    const std::string image = WriteLinuxImage(files / "kelma.bin", '2');
    TestWorkspace ws;
    auto lib = OpenWithProductionWaits(ws);
    std::mutex lock;
    std::vector<int> announced;
    lib->SetHistoryCallback([&](int id) {
        std::lock_guard<std::mutex> hold(lock);
        announced.push_back(id);
    });
    ASSERT_EQ(lib->AddHost(ip[0], "pw"), 1);
    ASSERT_EQ(lib->AddHost(ip[1], "pw"), 2);
    ASSERT_EQ(lib->StartSendFirmware(1, image), 1);
    ASSERT_TRUE(
        test::WaitFor([&] { return lib->GetUpgradeStep(1) == 4; }, std::chrono::seconds(60)));

    const auto removing = std::chrono::steady_clock::now();
    EXPECT_EQ(lib->RemoveHost(1), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - removing, std::chrono::seconds(1));
    EXPECT_FALSE(lib->HasRunningJob(1));
    EXPECT_EQ(lib->GetModel(1), err::kDeviceNotFound);
    const auto history = HistoryOf(*lib, 1);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].status, err::kCancelledByUser);
    EXPECT_EQ(history[0].action, 2);
    EXPECT_EQ(history[0].message, "kelma.bin");
    {
        std::lock_guard<std::mutex> hold(lock);
        EXPECT_EQ(announced, std::vector<int>{1});
    }
    // The other host is untouched and still works.
    ASSERT_EQ(lib->StartGetConfiguration(2, ws.file("two.cnf")), 1);
    ASSERT_TRUE(WaitIdle(*lib, 2));
    EXPECT_EQ(lib->PollProgress(2), 100);
}

}  // namespace
}  // namespace fleetdesk
