// SNMP exchanges with different units at the same time: sessions of two
// threads do not wait for each other, a late answer is never taken for the
// next request's, and the refresher's pass asks its hosts side by side (a
// pass over ten silent units lasts about one time-out) without mixing up the
// texts of different units.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <vector>

#include "fleetdesk/device/snmp_identify.h"
#include "fleetdesk/device/snmp_session.h"
#include "fleetdesk/jobs/qorn_device.h"
#include "fleetdesk/jobs/update_device_thread.h"
#include "fleetdesk/vocabulary/device_types.h"
#include "tests/support/fleetsim_fleet.h"
#include "tests/support/test_support.h"

namespace fleetdesk {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Request time-out of these tests: 500 ms.
const Pacing& HalfPacing() {
    static const Pacing pacing(0.5);
    return pacing;
}
constexpr milliseconds kTimeout{500};

// One command line to a fleet's control socket; its reply line.
std::string Control(const std::string& path, const std::string& line) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    std::string reply;
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string text = line + "\n";
        if (write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
            char buffer[256];
            for (ssize_t n; reply.find('\n') == std::string::npos &&
                            (n = read(fd, buffer, sizeof buffer)) > 0;) {
                reply.append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    if (fd >= 0) {
        close(fd);
    }
    return reply.substr(0, reply.find('\n'));
}

class HistorySink : public HistoryWriter {
  public:
    int AddHistory(int, const std::string&, HistoryAction, int, std::int32_t,
                   const std::string&) override {
        return 1;
    }
    void HistoryAdded(int) override {}
};

class SnmpConcurrency : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::IsRoot()) {
            GTEST_SKIP() << "simulated units listen on UDP port 161";
        }
        SetSnmpPacing(HalfPacing());
    }
    test::TempDir dir_;
    std::string control() const { return dir_ / "control"; }
};

TEST_F(SnmpConcurrency, ASlowUnitDoesNotHoldUpTheSessionsOfOtherThreads) {
    test::LoopbackBlock ip(2);
    test::FleetsimFleet fleet({"--control", control(), "vardabox2@" + ip[0] + ",latency=400",
                               "vardabox8@" + ip[1] + ",name=quick"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    auto slow = std::async(std::launch::async, [&] {
        std::string text;
        const auto start = Clock::now();
        const int rc = SnmpGetString(ip[0], "public", kSysNameOid, &text);
        return std::make_pair(rc, Clock::now() - start);
    });
    // Asked repeatedly while the slow unit's answer is on its way.
    const auto start = Clock::now();
    for (int i = 0; i < 5; ++i) {
        std::string text;
        ASSERT_EQ(SnmpGetString(ip[1], "public", kSysNameOid, &text), 1);
        EXPECT_EQ(text, "quick");
    }
    const auto quick = Clock::now() - start;
    const auto [rc, slow_time] = slow.get();
    EXPECT_EQ(rc, 1);
    EXPECT_GE(slow_time, milliseconds(400));
    EXPECT_LT(quick, slow_time - milliseconds(200));
}

TEST_F(SnmpConcurrency, ALateAnswerIsNeverTakenForTheNextRequests) {
    test::LoopbackBlock ip(1);
    test::FleetsimFleet fleet(
        {"--control", control(), "vardabox2@" + ip[0] + ",name=late-unit,description=late-descr"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    CSnmpSession session;
    session.Init();
    session.SetPeer(ip[0]);
    session.SetCommunity("public");
    std::string text;
    ASSERT_EQ(session.GetString(kSysNameOid, &text, kSnmpTextCapacity), 1);
    // The answer to sysDescr arrives after the time-out, while the next
    // request (sysName) is under way.
    ASSERT_EQ(Control(control(), "latency " + ip[0] + " 700"), "ok");
    EXPECT_EQ(session.GetString(kSysDescrOid, &text, kSnmpTextCapacity), err::kSnmpTimeout);
    ASSERT_EQ(Control(control(), "latency " + ip[0] + " 0"), "ok");
    for (int i = 0; i < 3; ++i) {
        text.clear();
        ASSERT_EQ(session.GetString(kSysNameOid, &text, kSnmpTextCapacity), 1);
        EXPECT_EQ(text, "late-unit");
    }
    session.Cleanup();
}

TEST_F(SnmpConcurrency, APassOverTenSilentUnitsLastsAboutOneTimeOutAndKeepsUnitsApart) {
    constexpr int kSilent = 10;
    constexpr int kLive = 4;
    test::LoopbackBlock ip(kSilent + kLive);
    std::vector<std::string> units = {"--control", control()};
    for (int i = 0; i < kSilent; ++i) {
        units.push_back("vardabox2@" + ip[i] + ",variant=silent");
    }
    for (int i = 0; i < kLive; ++i) {
        // Different latencies: answers of different units cross each other.
        units.push_back("vardabox8@" + ip[kSilent + i] + ",name=live-" + std::to_string(i) +
                        ",description=descr-" + std::to_string(i) + ",firmware=fw-" +
                        std::to_string(i) + ",latency=" + std::to_string(40 * (kLive - i)));
    }
    test::FleetsimFleet fleet(units);
    ASSERT_TRUE(fleet.ready()) << fleet.output();

    HistorySink sink;
    JobSettings settings;
    std::vector<std::shared_ptr<CQornDevice>> devices;
    for (int i = 0; i < kSilent + kLive; ++i) {
        devices.push_back(std::make_shared<CQornDevice>(&sink, i + 1, ip[i], "public",
                                                        DeviceKind::VardaBox8, nullptr, settings));
    }
    std::atomic<int> callbacks{0};
    CUpdateDeviceThread refresher([&] { return devices; }, [&] { callbacks++; });
    const auto start = Clock::now();
    refresher.RunPass();
    const auto took = Clock::now() - start;
    // Asked one after the other, the silent units alone would take ten.
    EXPECT_LT(took, 3 * kTimeout);
    EXPECT_GE(took, kTimeout);
    EXPECT_EQ(callbacks.load(), 1);
    for (int i = 0; i < kSilent; ++i) {
        EXPECT_FALSE(devices[i]->system_name()) << ip[i];
        // A silent unit is asked once per pass, not three times.
        EXPECT_EQ(fleet.Requests(ip[i], "get").size(), 1u) << ip[i];
    }
    for (int i = 0; i < kLive; ++i) {
        const auto& d = *devices[kSilent + i];
        const std::string n = std::to_string(i);
        EXPECT_EQ(d.system_name().value_or("none"), "live-" + n);
        EXPECT_EQ(d.description().value_or("none"), "descr-" + n);
        EXPECT_EQ(d.firmware_version().value_or("none"), "fw-" + n);
        // Each live unit got its three requests, in their order.
        const auto asked = fleet.Requests(ip[kSilent + i], "get");
        ASSERT_EQ(asked.size(), 3u);
        EXPECT_EQ(asked[0].rfind(std::string(kSysDescrOid) + " ", 0), 0u) << asked[0];
        EXPECT_EQ(asked[1].rfind(std::string(kSysNameOid) + " ", 0), 0u) << asked[1];
        EXPECT_EQ(asked[2].rfind(FirmwareVersionOid() + " ", 0), 0u) << asked[2];
    }

    // Units taken offline in a running fleet: the next pass clears them and
    // still ends within the same bound.
    ASSERT_EQ(Control(control(), "offline " + ip[kSilent]), "ok");
    const auto again = Clock::now();
    refresher.RunPass();
    EXPECT_LT(Clock::now() - again, 3 * kTimeout);
    EXPECT_FALSE(devices[kSilent]->system_name());
    EXPECT_EQ(devices[kSilent + 1]->system_name().value_or("none"), "live-1");
    EXPECT_EQ(callbacks.load(), 2);
}

TEST_F(SnmpConcurrency, WhileAPassWaitsForSilentUnitsItTellsWhatTheOthersSaid) {
    constexpr int kSilent = 2;
    constexpr int kLive = 2;
    test::LoopbackBlock ip(kSilent + kLive);
    std::vector<std::string> units;
    for (int i = 0; i < kSilent; ++i) {
        units.push_back("vardabox2@" + ip[i] + ",variant=silent");
    }
    for (int i = 0; i < kLive; ++i) {
        units.push_back("vardabox8@" + ip[kSilent + i] + ",name=live-" + std::to_string(i));
    }
    test::FleetsimFleet fleet(units);
    ASSERT_TRUE(fleet.ready()) << fleet.output();

    HistorySink sink;
    JobSettings settings;
    std::vector<std::shared_ptr<CQornDevice>> devices;
    for (int i = 0; i < kSilent + kLive; ++i) {
        devices.push_back(std::make_shared<CQornDevice>(&sink, i + 1, ip[i], "public",
                                                        DeviceKind::VardaBox8, nullptr, settings));
    }
    // What each call saw: the pass's end, and how many live units were named.
    std::mutex lock;
    bool passEnded = false;
    std::vector<int> namedAtProgress;
    bool progressAfterEnd = false;
    CUpdateDeviceThread refresher([&] { return devices; },
                                  [&] {
                                      std::lock_guard<std::mutex> hold(lock);
                                      passEnded = true;
                                  },
                                  HalfPacing());
    refresher.SetProgressCallback([&] {
        std::lock_guard<std::mutex> hold(lock);
        progressAfterEnd = progressAfterEnd || passEnded;
        int named = 0;
        for (int i = 0; i < kLive; ++i) {
            named += devices[kSilent + i]->system_name() ? 1 : 0;
        }
        namedAtProgress.push_back(named);
    });
    refresher.RunPass();
    {
        std::lock_guard<std::mutex> hold(lock);
        EXPECT_TRUE(passEnded);
        EXPECT_FALSE(progressAfterEnd);
        // The live units answer at once; the silent ones take a time-out:
        // what the live ones said is told before the pass ends.
        ASSERT_FALSE(namedAtProgress.empty());
        EXPECT_EQ(namedAtProgress.back(), kLive);
        namedAtProgress.clear();
    }
    // A pass that changes nothing tells nothing before its end.
    refresher.RunPass();
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_TRUE(namedAtProgress.empty());
}

}  // namespace
}  // namespace fleetdesk
