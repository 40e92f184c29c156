// Identification, backup, restore and restore-to-defaults against units
// played by `fleetsim` on this test's loopback addresses.
#include <gtest/gtest.h>

#include <sstream>

#include "fleetdesk/device/config_tables.h"
#include "fleetdesk/vocabulary/device_types.h"
#include "fleetdesk/device/snmp_config.h"
#include "fleetdesk/device/snmp_identify.h"
#include "fleetdesk/device/snmp_session.h"
#include "tests/support/fleetsim_fleet.h"

namespace fleetdesk {
namespace {

using test::FleetsimFleet;

const Pacing& SimPacing() {
    static const Pacing pacing(0.2);  // 200 ms time-outs: silent units stay cheap
    return pacing;
}

std::string E(const std::string& suffix) {
    return UnitOid(suffix);
}

class FleetsimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::IsRoot()) {
            GTEST_SKIP() << "simulated units listen on UDP port 161";
        }
        SetSnmpPacing(SimPacing());
    }
};

TEST_F(FleetsimTest, IdentifiesEveryKindAndVariant) {
    test::LoopbackBlock ip(9);
    FleetsimFleet fleet({
        "vardabox2@" + ip[0] + ",password=pw,name=two,description=Two port,firmware=v3.1",
        "vardabox8@" + ip[1] + ",password=pw,name=eight,description=Eight port,firmware=v3.2",
        "vardabox8@" + ip[2] + ",password=pw,variant=old-firmware,name=old",
        "tiribox@" + ip[3] + ",password=pw,name=tiri",
        "tiribox@" + ip[4] + ",password=pw,model=4,name=tiri4",
        "kelmabox@" + ip[5] + ",password=pw,name=kelma",
        "linux@" + ip[6] + ",password=pw,name=penguin",
        "vardabox2@" + ip[7] + ",password=pw,variant=silent",
        "tiribox@" + ip[8] + ",password=pw,model=7",
    });
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    const struct {
        int unit;
        int kind;
        const char* name;
        bool write_ok;
    } cases[] = {
        {0, 1, "two", true},     {1, 2, "eight", true},  {2, 2, "old", true},
        {3, 3, "tiri", true},    {4, 3, "tiri4", true},  {5, 4, "kelma", true},
        {6, 5, "penguin", true}, {7, 1, nullptr, false}, {8, -38, nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ip[c.unit]);
        EXPECT_EQ(DetectDeviceKind(ip[c.unit], "pw"), c.kind);
        if (c.name != nullptr) {
            const DeviceTexts texts = ReadDeviceTexts(ip[c.unit], "pw");
            EXPECT_EQ(texts.name, std::optional<std::string>(c.name));
            EXPECT_TRUE(texts.description.has_value());
        }
        EXPECT_EQ(SnmpWriteTest(ip[c.unit], "pw"), c.write_ok ? 1 : err::kSnmpNoSuchName);
    }
    const DeviceTexts two = ReadDeviceTexts(ip[0], "pw");
    EXPECT_EQ(two.description, std::optional<std::string>("Two port"));
    EXPECT_EQ(two.firmware_version, std::optional<std::string>("v3.1"));
    // A wrong password is silence to an SNMP agent.
    EXPECT_EQ(SnmpWriteTest(ip[1], "wrong"), err::kSnmpNoSuchName);
}

std::vector<std::string> BodyLines(const std::string& file) {
    const std::string data = test::ReadFile(file);
    std::vector<std::string> lines;
    std::istringstream in(data.size() > kConfigHeaderSize ? data.substr(kConfigHeaderSize) : "");
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Lines a restore does not carry over: the unit's own description and its
// protected settings.
bool CarriedOver(const std::string& line) {
    if (line.rfind("[b] ", 0) == 0) {
        return false;
    }
    const auto space = line.find(' ');
    const std::string oid = line.substr(0, space);
    return !IsProtectedSetting(oid);
}

// Distinct settings on a unit, each in the view its code selects.
void Customise(const std::string& host, int kind) {
    CSnmpSession s;
    s.Init();
    s.SetPeer(host);
    s.SetCommunity("pw");
    ASSERT_EQ(s.Set(".1.3.6.1.2.1.1.4.0", 's', "Operator on duty"), 1);
    ASSERT_EQ(s.SetInteger(PortTypeOid(1), 6), 1);
    ASSERT_EQ(s.Set(E("18.1.1.1"), 's', "Back door"), 1);
    ASSERT_EQ(s.SetInteger(PortModeOid(0), 0), 1);
    ASSERT_EQ(s.SetInteger(E("16.1.8.0"), 77), 1);
    ASSERT_EQ(s.SetUnsigned(E("91.0"), 8443), 1);
    ASSERT_EQ(s.Set(E("25.1"), 'a', "10.1.2.3"), 1);
    ASSERT_EQ(s.Set(E("61.2"), 's', "a value with  two blanks"), 1);
    ASSERT_EQ(s.Set(E("27.0"), 'a', "10.77.0." + std::to_string(kind)), 1);
    // Leave the ports configured differently from where the walk ends.
    ASSERT_EQ(s.SetInteger(PortTypeOid(0), 13), 1);
    ASSERT_EQ(s.SetInteger(PortModeOid(1), 1), 1);
}

TEST_F(FleetsimTest, BackupRestoredToAnotherUnitBacksUpTheSame) {
    for (int kind : {1, 2}) {
        SCOPED_TRACE("kind " + std::to_string(kind));
        test::LoopbackBlock ip(2);
        const std::string k = kind == 1 ? "vardabox2" : "vardabox8";
        FleetsimFleet fleet({k + "@" + ip[0] + ",password=pw", k + "@" + ip[1] + ",password=pw"});
        ASSERT_TRUE(fleet.ready()) << fleet.output();
        Customise(ip[0], kind);

        test::TempDir dir;
        std::string log;
        CSnmpConfig config({}, [&](const std::string& text) { log += text; });
        ASSERT_EQ(config.BackupToFile(ip[0], "pw", static_cast<DeviceKind>(kind), dir / "a.cnf"),
                  1);
        EXPECT_EQ(log, "");
        EXPECT_EQ(CSnmpConfig::CheckConfigurationFile(dir / "a.cnf", kind), 1);
        const auto a_lines = BodyLines(dir / "a.cnf");
        EXPECT_EQ(a_lines.size(), ConfigTable(kind).size());

        // The backup put the port configuration back.
        int port_type = 0;
        int port_mode = 0;
        ASSERT_EQ(SnmpGetInteger(ip[0], "pw", PortTypeOid(0), &port_type), 1);
        ASSERT_EQ(SnmpGetInteger(ip[0], "pw", PortModeOid(1), &port_mode), 1);
        EXPECT_EQ(port_type, 13);
        EXPECT_EQ(port_mode, 1);

        std::string b_address;
        {
            CSnmpSession s;
            s.Init();
            s.SetPeer(ip[1]);
            s.SetCommunity("pw");
            ASSERT_EQ(s.GetIpAddress(E("27.0"), &b_address), 1);
        }
        ASSERT_EQ(config.RestoreFromFile(dir / "a.cnf", ip[1], static_cast<DeviceKind>(kind), "pw"),
                  0);
        EXPECT_EQ(log, "");
        ASSERT_EQ(config.BackupToFile(ip[1], "pw", static_cast<DeviceKind>(kind), dir / "b.cnf"),
                  1);
        const auto b_lines = BodyLines(dir / "b.cnf");
        ASSERT_EQ(b_lines.size(), a_lines.size());
        std::size_t compared = 0;
        for (std::size_t i = 0; i < a_lines.size(); ++i) {
            if (CarriedOver(a_lines[i])) {
                EXPECT_EQ(b_lines[i], a_lines[i]) << "line " << i;
                ++compared;
            }
        }
        EXPECT_GT(compared, a_lines.size() - 8);
        // The customised settings made it across, each in its view.
        EXPECT_NE(
            std::find(b_lines.begin(), b_lines.end(), "[t6] " + E("18.1.1.1") + " s \"Back door\""),
            b_lines.end());
        EXPECT_NE(std::find(b_lines.begin(), b_lines.end(), "[d0] " + E("16.1.8.0") + " i 77"),
                  b_lines.end());
        EXPECT_NE(std::find(b_lines.begin(), b_lines.end(), E("91.0") + " u 8443"), b_lines.end());
        // The target kept its own address.
        std::string b_after;
        {
            CSnmpSession s;
            s.Init();
            s.SetPeer(ip[1]);
            s.SetCommunity("pw");
            ASSERT_EQ(s.GetIpAddress(E("27.0"), &b_after), 1);
        }
        EXPECT_EQ(b_after, b_address);

        // In the unit's event log: before each coded line, the port type or
        // mode write, in the order of the file.
        const auto sets = fleet.Requests(ip[1], "set");
        std::size_t at = 0;
        std::size_t coded = 0;
        for (const auto& line : a_lines) {
            if (line[0] != '[' || line.rfind("[b]", 0) == 0 || line.rfind("[o]", 0) == 0) {
                continue;
            }
            const std::string code = line.substr(0, line.find(' '));
            const std::string rest = line.substr(code.size() + 1);
            const std::string oid = rest.substr(0, rest.find(' '));
            const ConfigCode parsed = ParseConfigCode(code);
            const int port = PortOfOid(oid);
            const std::string port_write =
                (parsed.kind == ConfigCodeKind::PortType ? PortTypeOid(port) : PortModeOid(port)) +
                " " + std::to_string(parsed.number);
            while (at < sets.size() && sets[at] != port_write) {
                ++at;
            }
            ASSERT_LT(at + 1, sets.size()) << "no port write for " << line;
            EXPECT_EQ(sets[at + 1].substr(0, oid.size() + 1), oid + " ") << line;
            at += 2;
            ++coded;
        }
        EXPECT_GT(coded, kind == 1 ? 100u : 500u);
    }
}

TEST_F(FleetsimTest, RestoreDefaultsPutsFactoryValuesBack) {
    test::LoopbackBlock ip(1);
    FleetsimFleet fleet({"vardabox8@" + ip[0] + ",password=pw"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    Customise(ip[0], 2);
    std::vector<int> progress;
    std::string log;
    CSnmpConfig config([&](int percent, int) { progress.push_back(percent); },
                       [&](const std::string& text) { log += text; });
    config.SetHelpPageAddress("http://help.invalid/fleet");
    ASSERT_EQ(config.RestoreDefaultConfiguration(DeviceKind::VardaBox8, ip[0], "pw"), 1);
    EXPECT_EQ(log, "");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 100);
    EXPECT_LE(*std::max_element(progress.begin(), progress.end() - 1), 99);

    CSnmpSession s;
    s.Init();
    s.SetPeer(ip[0]);
    s.SetCommunity("pw");
    std::string text;
    int number = 0;
    ASSERT_EQ(s.GetString(E("17.1.27.5"), &text, kSnmpValueCapacity), 1);
    EXPECT_EQ(text, "Volts");
    ASSERT_EQ(s.GetUnsigned(E("91.0"), &number), 1);
    EXPECT_EQ(number, 8080);
    ASSERT_EQ(s.GetString(HelpPageOid(), &text, kSnmpValueCapacity), 1);
    EXPECT_EQ(text, "http://help.invalid/fleet");
    ASSERT_EQ(s.GetString(".1.3.6.1.2.1.1.4.0", &text, kSnmpValueCapacity), 1);
    EXPECT_EQ(text, "Sys Contact");
    ASSERT_EQ(s.SetInteger(PortTypeOid(1), 6), 1);
    ASSERT_EQ(s.GetString(E("18.1.1.1"), &text, kSnmpValueCapacity), 1);
    EXPECT_EQ(text, "Security2 Description");
    // The unit's own address is not a factory value to restore.
    ASSERT_EQ(s.GetIpAddress(E("27.0"), &text), 1);
    EXPECT_EQ(text, "10.77.0.2");
    // Only the test's own write of it reached the unit.
    const auto sets = fleet.Requests(ip[0], "set");
    EXPECT_EQ(
        std::count_if(sets.begin(), sets.end(),
                      [](const std::string& set) { return set.rfind(E("27.0") + " ", 0) == 0; }),
        1);
}

}  // namespace
}  // namespace fleetdesk
