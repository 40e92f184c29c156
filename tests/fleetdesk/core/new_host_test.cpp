// Adding a host through the core: the address rules, the already-added
// check, and the connection and write test against real peers - fleetsim
// units, net-snmp's snmpd and an address where nothing listens - with the
// status and the console's text of each outcome.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "fleetdesk/core/new_host.h"
#include "fleetdesk/core/unit_probe.h"
#include "fleetdesk/device/snmp_session.h"
#include "tests/fleetdesk/core/core_test_files.h"
#include "tests/support/device_test_support.h"
#include "tests/support/fleetsim_fleet.h"
#include "tests/support/http_canned_server.h"
#include "tests/support/snmpd_agent.h"

namespace fleetdesk::core {
namespace {

TEST(NewHost, AddressesAreDottedIpv4Only) {
    const struct {
        std::string text;
        std::optional<std::uint32_t> address;
    } rows[] = {
        {"127.0.50.2", 0x7F003202},
        {"0.0.0.0", 0},
        {"255.255.255.255", 0xFFFFFFFF},
        {"10.0.0.10", 0x0A00000A},
        {"127.0.50.300", std::nullopt},
        {"256.1.1.1", std::nullopt},
        {"127.0.50.2 ", std::nullopt},
        {" 127.0.50.2", std::nullopt},
        {"127.0.50.2\n", std::nullopt},
        {std::string("127.0.50.2\0x", 12), std::nullopt},
        {"127.0.050.2", std::nullopt},
        {"127.1", std::nullopt},
        {"127.0.0.1.5", std::nullopt},
        {"127.0.0.", std::nullopt},
        {"0x7f.0.0.1", std::nullopt},
        {"+1.2.3.4", std::nullopt},
        {"1..2.3", std::nullopt},
        {"1234.0.0.1", std::nullopt},
        {"localhost", std::nullopt},
        {"../../../x", std::nullopt},
        {"-1", std::nullopt},
        {"%n%s", std::nullopt},
        {"", std::nullopt},
        {std::string(10000, '1'), std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("'" + row.text.substr(0, 20) + "'");
        EXPECT_EQ(ParseIpv4Address(row.text), row.address);
        const NewHostResult check = CheckHostAddress(row.text, {});
        EXPECT_EQ(check.status,
                  row.address ? NewHostStatus::Passed : NewHostStatus::InvalidAddress);
        EXPECT_EQ(check.message, row.address ? "" : "Invalid IP address.");
    }
}

TEST(NewHost, AKnownTextForTheSameAddressCountsAsAdded) {
    const std::vector<std::string> known = {"10.0.0.5", " 10.0.0.6\t", "unit-7", "10.0.0.08"};
    const struct {
        const char* text;
        NewHostStatus status;
    } rows[] = {
        {"10.0.0.5", NewHostStatus::AlreadyAdded},
        {"10.0.0.6", NewHostStatus::AlreadyAdded},  // stored with blanks by an older program
        {"10.0.0.7", NewHostStatus::Passed},
        {"10.0.0.8", NewHostStatus::Passed},  // "08" is no address of ours
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const NewHostResult check = CheckHostAddress(row.text, known);
        EXPECT_EQ(check.status, row.status);
        if (row.status == NewHostStatus::AlreadyAdded) {
            EXPECT_EQ(check.message, std::string("Host: ") + row.text + " already added.");
        }
    }
}

// One fleet of every answer a new host can give, on addresses of its own:
// [0] a VardaBox2 without web server, [1] a KelmaBox, [2] a VardaBox2 reporting an unknown
// model number, [3] snmpd, [4] nothing at all.
class NewHostPeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::IsRoot()) {
            GTEST_SKIP() << "units listen on UDP 161 and TCP 80";
        }
        SetSnmpPacing(test::SnmpTestPacing());
        fleet_ = std::make_unique<test::FleetsimFleet>(std::vector<std::string>{
            "--time-scale", "0.01", "vardabox2@" + ip_[0] + ",password=pw,web=off",
            "kelmabox@" + ip_[1] + ",password=pw", "vardabox2@" + ip_[2] + ",password=pw,model=9"});
        ASSERT_TRUE(fleet_->ready()) << fleet_->output();
        agent_ = std::make_unique<test::SnmpdAgent>(ip_[3]);
        ASSERT_TRUE(agent_->ready()) << agent_->log();
    }

    test::LoopbackBlock ip_{5};
    std::unique_ptr<test::FleetsimFleet> fleet_;
    std::unique_ptr<test::SnmpdAgent> agent_;
};

TEST_F(NewHostPeerTest, EachAnswerHasItsStatusAndOnlyGoodUnitsAreStored) {
    test::CoreWorkspace ws(test::JobPacing());
    const std::string read_only = test::SnmpdAgent::kReadCommunity;
    const std::string read_write = test::SnmpdAgent::kWriteCommunity;
    const struct {
        const char* what;
        std::string address, password;
        bool test_unit;
        NewHostStatus status;
        std::string message;
    } rows[] = {
        // SNMPv1 ignores a wrong community: without a web server to answer,
        // the unit looks like an empty address.
        {"a unit without web server, wrong password", ip_[0], "wrong", true,
         NewHostStatus::Unreachable, "Could not connect to host: " + ip_[0]},
        {"a unit with its password", ip_[0], "pw", true, NewHostStatus::Added, ""},
        {"the same unit again", ip_[0], "pw", true, NewHostStatus::AlreadyAdded,
         "Host: " + ip_[0] + " already added."},
        {"a web unit, wrong password", ip_[1], "wrong", true, NewHostStatus::PasswordRefused,
         "Invalid host password"},
        {"an agent that only reads", ip_[3], read_only, true, NewHostStatus::PasswordRefused,
         "Invalid host password"},
        {"an agent that is no unit", ip_[3], read_write, true, NewHostStatus::PasswordRefused,
         "Invalid host password"},
        {"nothing there", ip_[4], "pw", true, NewHostStatus::Unreachable,
         "Could not connect to host: " + ip_[4]},
        {"an unknown model number", ip_[2], "pw", true, NewHostStatus::UnknownKind,
         "Unknown device"},
        {"a unit with a trailing blank", ip_[1] + " ", "pw", true, NewHostStatus::InvalidAddress,
         "Invalid IP address."},
        {"a web unit with its password", ip_[1], "pw", true, NewHostStatus::Added, ""},
        {"nothing there, staged without the test", ip_[4], "pw", false, NewHostStatus::Added, ""},
    };
    int staged = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        NewHostOptions options;
        options.test_unit = row.test_unit;
        // The web probe gets half a second: enough for a unit under a
        // sanitizer, short where nothing listens (refused at once on loopback).
        static const Pacing probe_pacing(0.05);
        options.pacing = &probe_pacing;
        const NewHostResult result = AddNewHost(ws.lib(), row.address, row.password, options);
        EXPECT_EQ(result.status, row.status) << result.message << " / " << result.detail;
        EXPECT_EQ(result.message, row.message);
        if (row.status == NewHostStatus::Added) {
            EXPECT_GT(result.code, 0);
            staged = result.code;
        }
    }
    EXPECT_EQ(HostAddresses(ws.lib()), (std::vector<std::string>{ip_[0], ip_[1], ip_[4]}));
    // A silent address is identified as the library identifies silence.
    EXPECT_EQ(ws.lib().GetModel(staged), static_cast<int>(DeviceKind::VardaBox2));
}

// A list added at once: each request gets what AddNewHost gives it, checked
// against the workspace and every request before it (the second request for
// an address is refused whether the first passed or not), and only the
// units that pass are stored, in the order of the list.
TEST_F(NewHostPeerTest, AListGetsForEachHostTheAnswerOfTheSingleAdd) {
    test::CoreWorkspace ws(test::JobPacing());
    static const Pacing probe_pacing(0.05);
    NewHostOptions options;
    options.pacing = &probe_pacing;
    const struct {
        std::string address, password;
        NewHostStatus status;
        std::string message;
    } rows[] = {
        {ip_[1], "wrong", NewHostStatus::PasswordRefused, "Invalid host password"},
        {ip_[0], "pw", NewHostStatus::Added, ""},
        {ip_[3], test::SnmpdAgent::kReadCommunity, NewHostStatus::PasswordRefused,
         "Invalid host password"},
        {ip_[4], "pw", NewHostStatus::Unreachable, "Could not connect to host: " + ip_[4]},
        {ip_[2], "pw", NewHostStatus::UnknownKind, "Unknown device"},
        {ip_[1] + " ", "pw", NewHostStatus::InvalidAddress, "Invalid IP address."},
        {ip_[1], "pw", NewHostStatus::AlreadyAdded, "Host: " + ip_[1] + " already added."},
        {ip_[0], "pw", NewHostStatus::AlreadyAdded, "Host: " + ip_[0] + " already added."},
    };
    std::vector<NewHostRequest> requests;
    for (const auto& row : rows) {
        requests.push_back({row.address, row.password});
    }
    std::vector<std::size_t> seen;
    const std::vector<NewHostResult> results =
        AddNewHosts(ws.lib(), requests, options, 0, [&](std::size_t done, std::size_t total) {
            EXPECT_EQ(total, requests.size());
            seen.push_back(done);
        });
    ASSERT_EQ(results.size(), std::size(rows));
    for (std::size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i].status, rows[i].status) << results[i].message;
        EXPECT_EQ(results[i].message, rows[i].message);
    }
    EXPECT_EQ(results[1].code, 1);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), requests.size());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(HostAddresses(ws.lib()), (std::vector<std::string>{ip_[0]}));

    // Staged, the silent address is stored; the workspace's host is not
    // stored again.
    options.test_unit = false;
    const std::vector<NewHostRequest> staged = {{ip_[4], "pw"}, {ip_[0], "pw"}, {ip_[1], "pw"}};
    const auto more = AddNewHosts(ws.lib(), staged, options);
    EXPECT_EQ(more[0].status, NewHostStatus::Added);
    EXPECT_EQ(more[1].status, NewHostStatus::AlreadyAdded);
    EXPECT_EQ(more[2].status, NewHostStatus::Added);
    EXPECT_EQ(HostAddresses(ws.lib()), (std::vector<std::string>{ip_[0], ip_[4], ip_[1]}));
    EXPECT_EQ(ws.lib().GetModel(more[0].code), static_cast<int>(DeviceKind::VardaBox2));
    EXPECT_EQ(ws.lib().GetModel(more[2].code), static_cast<int>(DeviceKind::KelmaBox));
    EXPECT_EQ(ws.lib().SystemName(more[2].code).value_or(""),
              "KelmaBox-" + ip_[1].substr(ip_[1].rfind('.') + 1));
}

// Silent addresses time out together: a list of them takes far less than
// the same list checked one at a time.
TEST_F(NewHostPeerTest, SilentAddressesAreCheckedAtTheSameTime) {
    test::CoreWorkspace ws(test::JobPacing());
    static const Pacing probe_pacing(0.05);
    NewHostOptions options;
    options.pacing = &probe_pacing;
    const test::LoopbackBlock silent(8);
    std::vector<NewHostRequest> requests;
    for (const std::string& ip : silent.addresses()) {
        requests.push_back({ip, "pw"});
    }
    const auto timed = [&](std::size_t parallel) {
        const auto start = std::chrono::steady_clock::now();
        const auto results = AddNewHosts(ws.lib(), requests, options, parallel);
        for (const auto& r : results) {
            EXPECT_EQ(r.status, NewHostStatus::Unreachable) << r.message;
        }
        return std::chrono::steady_clock::now() - start;
    };
    const auto one_at_a_time = timed(1);
    const auto together = timed(0);
    EXPECT_LT(together * 3, one_at_a_time)
        << std::chrono::duration_cast<std::chrono::milliseconds>(together).count() << " ms vs "
        << std::chrono::duration_cast<std::chrono::milliseconds>(one_at_a_time).count() << " ms";
    EXPECT_TRUE(HostAddresses(ws.lib()).empty());
}

TEST_F(NewHostPeerTest, ProbesTellASilentAddressFromAUnit) {
    EXPECT_TRUE(SnmpAnswers(ip_[0], "pw"));
    EXPECT_TRUE(SnmpAnswers(ip_[3], test::SnmpdAgent::kReadCommunity));
    EXPECT_FALSE(SnmpAnswers(ip_[0], "wrong"));
    EXPECT_FALSE(SnmpAnswers(ip_[4], "pw"));
    EXPECT_EQ(ReportedKind(ip_[1], "pw"), DeviceKind::KelmaBox);
    EXPECT_EQ(ReportedKind(ip_[0], "pw"), DeviceKind::VardaBox2);
    EXPECT_EQ(ReportedKind(ip_[2], "pw"), std::nullopt);
    EXPECT_EQ(ReportedKind(ip_[3], test::SnmpdAgent::kReadCommunity), std::nullopt);
    EXPECT_EQ(ReportedKind(ip_[4], "pw"), std::nullopt);
}

// The one order of the check: the SNMP write test first; the web server only
// when it fails, and then within the probe's limit scaled by the pacing.
// [0] a VardaBox2 whose web port is a recording server of the test's, [1] no
// unit, only a web server that never answers.
TEST(NewHostOrder, TheWebServerIsAskedOnlyAfterAFailedWriteTestWithinTheScaledLimit) {
    if (!test::IsRoot()) {
        GTEST_SKIP() << "units listen on UDP 161 and TCP 80";
    }
    SetSnmpPacing(test::SnmpTestPacing());
    test::LoopbackBlock ip(2);
    test::FleetsimFleet fleet(
        {"--time-scale", "0.01", "vardabox2@" + ip[0] + ",password=pw,web=off"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    test::CannedHttpServer web(ip[0]);
    web.Always("/phpinfo.php", test::Answer(200));
    test::CannedHttpServer stall(ip[1]);
    test::CannedAnswer silence;
    silence.action = test::CannedAnswer::Action::Stall;
    stall.Always("/phpinfo.php", silence);
    ASSERT_TRUE(web.Listening() && stall.Listening());

    const Pacing quick(0.01);
    EXPECT_EQ(TestNewHost(ip[0], "pw", quick).status, NewHostStatus::Passed);
    EXPECT_TRUE(web.Lines().empty()) << "a unit that passes the write test is asked nothing else";
    EXPECT_EQ(TestNewHost(ip[0], "wrong", quick).status, NewHostStatus::PasswordRefused);
    EXPECT_EQ(web.Lines(), std::vector<std::string>{"GET /phpinfo.php"});

    // The silent web server holds the probe for exactly its scaled limit.
    using Clock = std::chrono::steady_clock;
    for (const double scale : {0.03, 0.12}) {
        SCOPED_TRACE(scale);
        const Pacing pacing(scale);
        const Millis limit = pacing.Scaled(kWebProbeLimit);
        const auto started = Clock::now();
        const NewHostResult result = TestNewHost(ip[1], "pw", pacing);
        const auto took = Clock::now() - started;
        EXPECT_EQ(result.status, NewHostStatus::Unreachable);
        EXPECT_EQ(result.message, "Could not connect to host: " + ip[1]);
        EXPECT_GE(took, limit - Millis(20));
        EXPECT_LT(took, limit + Millis(3000));
    }
    EXPECT_EQ(stall.Lines().size(), 2u);
}

}  // namespace
}  // namespace fleetdesk::core
