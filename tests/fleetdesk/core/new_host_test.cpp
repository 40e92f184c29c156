// Adding a host through the core: the address rules, the already-added
// check, and the connection and write test against real peers - fleetsim
// units, net-snmp's snmpd and an address where nothing listens - with the
// status and the console's text of each outcome.
#include <gtest/gtest.h>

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
