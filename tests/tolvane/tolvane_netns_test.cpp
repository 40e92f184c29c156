// The tool's network services against real peers in network namespaces made
// by the test (root only): pings, the routing view, the neighbour and route
// commands, the network watcher and the whole "Set" sequence with a
// simulated unit that adopts the address of the first echo sent to its MAC.
// Every 192.168.x address lives only inside these namespaces.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/pacing.h"
#include "tests/support/test_support.h"
#include "tests/tolvane/netns.h"
#include "tolvane/net/adapters.h"
#include "tolvane/net/icmp_ping.h"
#include "tolvane/net/manual_assignment.h"
#include "tolvane/net/net_commands.h"
#include "tolvane/net/network_watcher.h"
#include "tolvane/net/status_log.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using fleetdesk::test::Process;
using fleetdesk::test::WaitFor;
using test::EnterNamespace;
using test::Link;
using test::NetNamespace;

const fleetdesk::Pacing kFast(0.3);     // ping time-out 330 ms
const fleetdesk::Pacing kRunner(0.05);  // command runner polls every 5 ms

// The tool's namespace joined to a peer namespace by one veth pair: v0 in the
// tool's namespace holds kToolCidr, e0 in the peer's holds no address (as on
// a factory-fresh unit's link) unless a test gives it one. The test's thread
// runs inside the tool's namespace from SetUp to TearDown, so the code under
// test and the commands it starts see only these links. Each test process
// names its own namespaces, so every test may use the same addresses.
class TolvaneNamespaces : public ::testing::Test {
  protected:
    static constexpr const char* kToolCidr = "192.168.70.1/24";

    void SetUp() override {
        if (!fleetdesk::test::IsRoot()) {
            GTEST_SKIP() << "network namespaces need root";
        }
        tool_ = std::make_unique<NetNamespace>("tool");
        if (!tool_->ok()) {
            GTEST_SKIP() << "ip netns add failed: " << tool_->why();
        }
        peer_ = std::make_unique<NetNamespace>("peer");
        ASSERT_TRUE(peer_->ok()) << peer_->why();
        ASSERT_TRUE(Link(*tool_, "v0", kToolCidr, *peer_, "e0", ""));
        inside_ = std::make_unique<EnterNamespace>(*tool_);
        ASSERT_TRUE(inside_->ok());
    }

    void TearDown() override {
        // The thread leaves the tool's namespace before the namespaces go.
        inside_.reset();
        others_.clear();
        peer_.reset();
        tool_.reset();
    }

    // Gives the peer's e0 `cidr`.
    bool PeerAddress(const std::string& cidr) {
        return peer_->Run({"addr", "add", cidr, "dev", "e0"}).exit_code == 0;
    }

    // A further namespace joined to the tool's by `near` (with `near_cidr`) and
    // its own e0 (no address); nullptr when that failed.
    NetNamespace* AddNamespace(const std::string& tag, const std::string& near,
                               const std::string& near_cidr) {
        auto ns = std::make_unique<NetNamespace>(tag);
        if (!ns->ok() || !Link(*tool_, near, near_cidr, *ns, "e0", "")) {
            ADD_FAILURE() << "namespace " << tag << " could not be linked: " << ns->why();
            return nullptr;
        }
        others_.push_back(std::move(ns));
        return others_.back().get();
    }

    // A simulated unit waiting on e0 of `ns` for its address.
    std::unique_ptr<Process> StartUnit(const NetNamespace& ns) {
        auto unit = test::StartUnit(ns, "e0", TOLVANE_UNIT_PEER);
        EXPECT_NE(unit, nullptr) << "the simulated unit did not start";
        return unit;
    }

    std::unique_ptr<NetNamespace> tool_;
    std::unique_ptr<NetNamespace> peer_;
    std::vector<std::unique_ptr<NetNamespace>> others_;
    std::unique_ptr<EnterNamespace> inside_;
};

// What a "Set" run logged, and its result.
struct SetRun {
    AssignmentResult result;
    std::vector<std::string> log;
};

SetRun RunSet(const MacFields& mac, const IpFields& ip, NetCommands& commands) {
    AdapterList adapters;
    const CPing ping(IcmpSocketPolicy::DatagramThenRaw, kFast);
    SetRun run;
    AssignmentServices services{adapters, commands, ping,
                                [&](const std::string& text) { run.log.push_back(text); }};
    run.result = RunManualAssignment(mac, ip, services);
    return run;
}

MacFields SplitMac(const std::string& mac) {
    MacFields fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        fields[i] = mac.substr(i * 3, 2);
    }
    return fields;
}

std::string PermanentNeighbours(const NetNamespace& ns) {
    return ns.Run({"-4", "neigh", "show", "nud", "permanent"}).out;
}

std::string HostRoute(const NetNamespace& ns, const std::string& address) {
    return ns.Run({"-4", "route", "show", "exact", address + "/32"}).out;
}

TEST_F(TolvaneNamespaces, PingAnswersAndTimesOut) {
    ASSERT_TRUE(PeerAddress("192.168.70.2/24"));

    // A fresh namespace refuses unprivileged ICMP datagram sockets; the raw
    // socket is the fallback.
    const CPing datagram_refused(IcmpSocketPolicy::DatagramOnly, kFast);
    EXPECT_FALSE(datagram_refused.available());
    const CPing ping(IcmpSocketPolicy::DatagramThenRaw, kFast);
    ASSERT_TRUE(ping.available());
    EXPECT_EQ(ping.kind(), IcmpSocketKind::Raw);

    for (const int size : {32, 89, 96, 1400}) {
        PingReply reply;
        PingError error = PingError::Socket;
        PingOptions options;
        options.data_size = size;
        EXPECT_TRUE(ping.PingUsingICMP("192.168.70.2", reply, options, &error)) << size;
        EXPECT_EQ(error, PingError::None);
        EXPECT_EQ(reply.address, "192.168.70.2");
    }

    // Nobody holds .9: the attempt ends after its (scaled) time-out.
    PingReply reply;
    PingError error = PingError::None;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ping.PingUsingICMP("192.168.70.9", reply, PingOptions{}, &error));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error, PingError::TimedOut);
    EXPECT_GE(took, kFast.Scaled(1100ms));
    EXPECT_LT(took, kFast.Scaled(1100ms) + 1s);
    EXPECT_FALSE(ping.Ping("192.168.70.9", 2, 32));

    // Once the namespace allows ICMP datagram sockets to root's group, the
    // datagram socket is used.
    ASSERT_EQ(
        fleetdesk::test::Run({fleetdesk::test::FindProgram("ip"), "netns", "exec", tool_->name(),
                              "sh", "-c", "echo '0 0' > /proc/sys/net/ipv4/ping_group_range"})
            .exit_code,
        0);
    const CPing datagram(IcmpSocketPolicy::DatagramOnly, kFast);
    ASSERT_TRUE(datagram.available());
    EXPECT_TRUE(datagram.Ping("192.168.70.2", 1, 96));
    EXPECT_FALSE(datagram.Ping("192.168.70.9", 1, 32));
}

TEST_F(TolvaneNamespaces, RoutingViewReadsRealIpJsonRouteOutput) {
    ASSERT_TRUE(PeerAddress("192.168.70.2/24"));
    ASSERT_EQ(tool_->Run({"route", "add", "10.50.0.0/16", "via", "192.168.70.2"}).exit_code, 0);
    ASSERT_EQ(
        tool_->Run({"route", "add", "default", "via", "192.168.70.2", "metric", "7"}).exit_code, 0);
    NetCommands commands(kRunner);
    const auto output = commands.RoutingTableOutput();
    ASSERT_TRUE(output.has_value());
    const auto read = ReadIpRoutes(*output);
    ASSERT_EQ(read.error, "") << *output;
    const auto& routes = read.entries;
    ASSERT_EQ(routes.size(), 3u) << *output;
    EXPECT_EQ(routes[0], (RouteEntry{"unicast", "default", "192.168.70.2", "v0", "", "7", "", ""}))
        << *output;
    EXPECT_EQ(routes[1],
              (RouteEntry{"unicast", "10.50.0.0/16", "192.168.70.2", "v0", "", "", "", ""}))
        << *output;
    EXPECT_EQ(routes[2], (RouteEntry{"unicast", "192.168.70.0/24", "", "v0", "192.168.70.1", "",
                                     "kernel", "link"}))
        << *output;
    const std::string text = FormatRoutingTable(routes);
    EXPECT_NE(text.find("10.50.0.0/16\t192.168.70.2\tv0\t-\t0\n"), std::string::npos) << text;
    EXPECT_EQ(RoutingViewOf(output).text, text);
}

TEST_F(TolvaneNamespaces, NeighbourAndRouteCommandsLeaveNothingBehind) {
    {
        NetCommands commands(kRunner);
        ASSERT_TRUE(commands.ArpAdd("192.168.70.50", "02-4E-57-01-02-03", "192.168.70.1"));
        ASSERT_TRUE(commands.RouteAdd("192.168.70.50", "192.168.70.1"));
        EXPECT_NE(PermanentNeighbours(*tool_).find("192.168.70.50 dev v0 lladdr 02:4e:57:01:02:03"),
                  std::string::npos)
            << PermanentNeighbours(*tool_);
        const auto listed = commands.StaticNeighbours();
        ASSERT_EQ(listed.error, "");
        EXPECT_EQ(listed.entries,
                  (std::vector<NeighbourEntry>{
                      {"192.168.70.50", "v0", "02:4e:57:01:02:03", {"PERMANENT"}}}));
        EXPECT_NE(HostRoute(*tool_, "192.168.70.50").find("dev v0"), std::string::npos);
        EXPECT_NE(HostRoute(*tool_, "192.168.70.50").find("src 192.168.70.1"), std::string::npos);
        ASSERT_TRUE(commands.ArpDelete("192.168.70.50"));
        ASSERT_TRUE(commands.RouteDelete("192.168.70.50"));
        EXPECT_EQ(PermanentNeighbours(*tool_), "");
        EXPECT_EQ(commands.StaticNeighbours().entries, std::vector<NeighbourEntry>{});
        EXPECT_EQ(HostRoute(*tool_, "192.168.70.50"), "");

        // What is still there when the tool ends is taken back.
        commands.ArpAdd("192.168.70.51", "02-4E-57-01-02-04", "192.168.70.1");
        commands.RouteAdd("192.168.70.51", "192.168.70.1");
        ASSERT_NE(PermanentNeighbours(*tool_), "");
    }
    EXPECT_EQ(PermanentNeighbours(*tool_), "");
    EXPECT_EQ(HostRoute(*tool_, "192.168.70.51"), "");
}

TEST_F(TolvaneNamespaces, WatcherNoticesAnAdapterAddedAndRemoved) {
    StatusLog log;
    log.set_mode(Mode::Automatic);
    AdapterList adapters;
    ASSERT_TRUE(adapters.RefreshNicList());
    ASSERT_EQ(adapters.Addresses(), std::vector<std::string>{"192.168.70.1"});
    std::mutex mutex;
    std::vector<std::size_t> changes;
    const fleetdesk::Pacing pacing(0.02);  // the one-second wait becomes 20 ms
    NetworkWatcher watcher(log, adapters, pacing, nullptr, [&](Mode mode, std::size_t count) {
        EXPECT_EQ(mode, Mode::Automatic);
        std::lock_guard lock(mutex);
        changes.push_back(count);
    });
    watcher.Start();
    const auto seen = [&](std::vector<std::size_t> expected) {
        return WaitFor([&] {
            std::lock_guard lock(mutex);
            return changes == expected;
        });
    };
    ASSERT_TRUE(Link(*tool_, "v1", "192.168.71.1/24", *peer_, "e1", ""));
    EXPECT_TRUE(seen({2}));
    EXPECT_EQ(adapters.Addresses(), (std::vector<std::string>{"192.168.70.1", "192.168.71.1"}));
    ASSERT_EQ(tool_->Run({"link", "del", "v1"}).exit_code, 0);
    EXPECT_TRUE(seen({2, 1}));

    // Manual mode ends the watcher by itself.
    log.set_mode(Mode::Manual);
    EXPECT_TRUE(WaitFor([&] { return watcher.running() == 0; }));
    watcher.Stop();
}

TEST_F(TolvaneNamespaces, SetGivesAWaitingUnitItsAddress) {
    const std::string mac = test::MacOf(*peer_, "e0");
    ASSERT_EQ(mac.size(), 17u);
    auto unit = StartUnit(*peer_);
    ASSERT_NE(unit, nullptr);
    NetCommands commands(kRunner);
    const SetRun run = RunSet(SplitMac(mac), {"192", "168", "70", "50"}, commands);
    EXPECT_EQ(run.result.outcome, AssignmentOutcome::Assigned);
    EXPECT_EQ(run.log, (std::vector<std::string>{
                           "Checking for an existing IP at 192.168.70.50\r\n",
                           "> Using Ethernet adapter: 192.168.70.1\r\n",
                           "> Successfully assigned the new address\r\n",
                           ">     MAC: " + mac + "\r\n",
                           ">     IP: 192.168.70.50\r\n",
                           "> Ready\r\n\r\n",
                       }));
    EXPECT_TRUE(WaitFor([&] { return !unit->Running(); }));
    EXPECT_NE(unit->Stdout().find("adopted 192.168.70.50"), std::string::npos);
    const CPing ping(IcmpSocketPolicy::DatagramThenRaw, kFast);
    EXPECT_TRUE(ping.Ping("192.168.70.50", 3, 32));
    // The static entry is gone at once; the host route stays while the tool runs.
    EXPECT_EQ(PermanentNeighbours(*tool_), "");
    EXPECT_NE(HostRoute(*tool_, "192.168.70.50"), "");
    commands.RemoveLeftovers();
    EXPECT_EQ(HostRoute(*tool_, "192.168.70.50"), "");
}

TEST_F(TolvaneNamespaces, SetTriesEachAdapterAndCleansUpTheOnesThatFailed) {
    // The fixture's peer on v0 stays empty; the unit waits behind v1.
    const NetNamespace* peer = AddNamespace("unit", "v1", "192.168.71.1/24");
    ASSERT_NE(peer, nullptr);
    const std::string mac = test::MacOf(*peer, "e0");
    auto unit = StartUnit(*peer);
    ASSERT_NE(unit, nullptr);
    NetCommands commands(kRunner);
    const SetRun run = RunSet(SplitMac(mac), {"192", "168", "71", "50"}, commands);
    EXPECT_EQ(run.result.outcome, AssignmentOutcome::Assigned);
    ASSERT_GE(run.log.size(), 3u);
    EXPECT_EQ(run.log[1], "> Using Ethernet adapter: 192.168.70.1\r\n");
    EXPECT_EQ(run.log[2], "> Using Ethernet adapter: 192.168.71.1\r\n");
    EXPECT_EQ(PermanentNeighbours(*tool_), "");
    const std::string route = HostRoute(*tool_, "192.168.71.50");
    EXPECT_NE(route.find("dev v1"), std::string::npos) << route;
    EXPECT_EQ(route.find("dev v0"), std::string::npos) << route;
}

TEST_F(TolvaneNamespaces, SetReportsAnAddressAlreadyInUse) {
    ASSERT_TRUE(PeerAddress("192.168.70.60/24"));
    NetCommands commands(kRunner);
    const SetRun run =
        RunSet({"02", "4E", "57", "00", "00", "01"}, {"192", "168", "70", "60"}, commands);
    EXPECT_EQ(run.result.outcome, AssignmentOutcome::InUse);
    EXPECT_EQ(run.log, (std::vector<std::string>{
                           "Checking for an existing IP at 192.168.70.60\r\n",
                           "> 192.168.70.60 is already in used\r\n",
                           "> Ready\r\n\r\n",
                       }));
    EXPECT_EQ(PermanentNeighbours(*tool_), "");
    EXPECT_EQ(HostRoute(*tool_, "192.168.70.60"), "");
}

TEST_F(TolvaneNamespaces, SetFailsCleanlyWhenNoUnitAdoptsTheAddress) {
    NetCommands commands(kRunner);
    const SetRun run =
        RunSet({"02", "4E", "57", "AA", "BB", "CC"}, {"192", "168", "70", "50"}, commands);
    EXPECT_EQ(run.result.outcome, AssignmentOutcome::Failed);
    EXPECT_EQ(run.log, (std::vector<std::string>{
                           "Checking for an existing IP at 192.168.70.50\r\n",
                           "> Using Ethernet adapter: 192.168.70.1\r\n",
                           "> Error: Setting IP failed\r\n",
                           "> Ready\r\n\r\n",
                       }));
    EXPECT_EQ(PermanentNeighbours(*tool_), "");
    EXPECT_EQ(HostRoute(*tool_, "192.168.70.50"), "");
}

TEST_F(TolvaneNamespaces, SetRefusesBadEntriesAndMissingPrerequisites) {
    NetCommands commands(kRunner);
    const struct {
        MacFields mac;
        IpFields ip;
        AssignmentOutcome outcome;
        std::vector<std::string> log;
    } cases[] = {
        {{"FF", "00", "00", "00", "00", "01"},
         {"192", "168", "70", "50"},
         AssignmentOutcome::InvalidMac,
         {"> Error: Invalid MAC address\r\n", "> Ready\r\n\r\n"}},
        {{"00", "00", "00", "00", "00", "00"},
         {"192", "168", "70", "50"},
         AssignmentOutcome::InvalidMac,
         {"> Error: Invalid MAC address\r\n", "> Ready\r\n\r\n"}},
        {{"02", "4E", "57", "00", "00", "01"},
         {"127", "0", "0", "5"},
         AssignmentOutcome::InvalidIp,
         {"> Error: Invalid IP address\r\n", "> Ready\r\n\r\n"}},
        {{"02", "4E", "57", "00", "00", "01"},
         {"192", "168", "70", "0"},
         AssignmentOutcome::InvalidIp,
         {"> Error: Invalid IP address\r\n", "> Ready\r\n\r\n"}},
    };
    for (const auto& c : cases) {
        const SetRun run = RunSet(c.mac, c.ip, commands);
        EXPECT_EQ(run.result.outcome, c.outcome);
        EXPECT_EQ(run.log, c.log);
    }

    // No `ip`: the neighbour command is missing.
    NetCommands no_tool(kRunner, {"/nonexistent"});
    const SetRun missing =
        RunSet({"02", "4E", "57", "00", "00", "01"}, {"192", "168", "70", "50"}, no_tool);
    EXPECT_EQ(missing.result.outcome, AssignmentOutcome::NoTool);
    EXPECT_EQ(missing.log, (std::vector<std::string>{"> Error: ARP command not found\r\n",
                                                     "> Try using the automatic mode\r\n"}));

    // No ICMP socket: ping is unavailable.
    AdapterList adapters;
    const CPing no_ping(IcmpSocketPolicy::None, kFast);
    std::vector<std::string> log;
    AssignmentServices services{adapters, commands, no_ping,
                                [&](const std::string& text) { log.push_back(text); }};
    EXPECT_EQ(RunManualAssignment({"02", "4E", "57", "00", "00", "01"}, {"192", "168", "70", "50"},
                                  services)
                  .outcome,
              AssignmentOutcome::PingUnavailable);
    EXPECT_EQ(log, (std::vector<std::string>{"> Error: A usable ICMP socket not found\r\n",
                                             "> Try using the automatic mode\r\n"}));

    // No adapter at all (the link goes down).
    ASSERT_EQ(tool_->Run({"link", "set", "v0", "down"}).exit_code, 0);
    const SetRun none =
        RunSet({"02", "4E", "57", "00", "00", "01"}, {"192", "168", "70", "50"}, commands);
    EXPECT_EQ(none.result.outcome, AssignmentOutcome::NoAdapter);
    EXPECT_EQ(none.log, (std::vector<std::string>{"> Error: No NIC found on this machine\r\n"}));
}

}  // namespace
}  // namespace tolvane
