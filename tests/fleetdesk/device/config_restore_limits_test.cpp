// A VardaBox configuration file whose values exceed their field, replayed to
// a `fleetsim` unit: the value goes out cut to its field's capacity, and the
// log says so before the object's own outcome.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fleetdesk/device/snmp_config.h"
#include "fleetdesk/device/snmp_session.h"
#include "tests/support/fleetsim_fleet.h"

namespace fleetdesk {
namespace {

const Pacing& SimPacing() {
    static const Pacing pacing(0.2);
    return pacing;
}

constexpr const char* kLocation = ".1.3.6.1.2.1.1.6.0";  // sysLocation: a string the unit keeps
constexpr const char* kContact = ".1.3.6.1.2.1.1.4.0";

// 80 header bytes (not read by a replay) and the lines.
std::string ConfigFile(const std::vector<std::string>& lines) {
    std::string file(kConfigHeaderSize, '\0');
    for (const std::string& line : lines) {
        file += line + "\n";
    }
    return file;
}

std::string Location(const std::string& address) {
    CSnmpSession s;
    s.Init();
    s.SetPeer(address);
    s.SetCommunity("pw");
    std::string text;
    return s.GetString(kLocation, &text, 1024) == 1 ? text : "(unread)";
}

TEST(ConfigRestoreLimits, AValueBeyondItsFieldIsSentCutAndTheLogSaysSo) {
    if (!test::IsRoot()) {
        GTEST_SKIP() << "simulated units listen on UDP port 161";
    }
    SetSnmpPacing(SimPacing());
    test::LoopbackBlock ip(1);
    test::FleetsimFleet fleet({"vardabox2@" + ip[0] + ",password=pw"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    const std::string cut_note = std::string("cut: OID ") + kLocation + " value of ";
    const struct {
        const char* name;
        std::size_t length;  // of the location value in the file
        bool cut;
        bool unit_takes;  // the unit keeps strings of at most 255 characters
    } rows[] = {
        {"one line of 10 MB", 10u << 20, true, false},
        {"a value one beyond its field", kConfigValueCapacity + 1, true, false},
        {"a value that fills its field", kConfigValueCapacity, false, false},
        {"a value the unit keeps", 200, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        const std::string value(row.length, 'w');
        const std::string path = dir / "big.cnf";
        test::WriteFile(path, ConfigFile({std::string(kContact) + " s \"Ops desk\"",
                                          std::string(kLocation) + " s \"" + value + "\""}));
        std::string log;
        CSnmpConfig config({}, [&](const std::string& text) { log += text; });
        ASSERT_EQ(config.RestoreFromFile(path, ip[0], DeviceKind::VardaBox2, "pw"), 0);
        const std::string sent = value.substr(0, kConfigValueCapacity);
        const std::string failed = std::string("failed: OID ") + kLocation + " " + sent + "\n";
        if (row.cut) {
            EXPECT_EQ(log.substr(0, log.find('\n') + 1),
                      cut_note + std::to_string(row.length) + " characters sent as its first " +
                          std::to_string(kConfigValueCapacity) + "\n");
        } else {
            EXPECT_EQ(log.find(cut_note), std::string::npos) << log.substr(0, 200);
        }
        if (row.unit_takes) {
            EXPECT_EQ(log, "");
            EXPECT_EQ(Location(ip[0]), value);
        } else {
            // What the unit refused is the cut value, and the log names it.
            EXPECT_EQ(log, (row.cut ? log.substr(0, log.find('\n') + 1) : "") + failed);
            EXPECT_NE(Location(ip[0]), sent);
        }
    }
}

}  // namespace
}  // namespace fleetdesk
