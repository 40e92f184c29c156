// Identification, backup, restore and restore-to-defaults against units
// played by `fleetsim` on this test's loopback addresses.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <sys/stat.h>
#include <memory>
#include <ostream>
#include <sstream>
#include <vector>

#include "fleetdesk/device/config_tables.h"
#include "fleetdesk/device/snmp_config.h"
#include "fleetdesk/device/snmp_identify.h"
#include "fleetdesk/device/snmp_session.h"
#include "fleetdesk/vocabulary/device_types.h"
#include "tests/support/fleetsim_fleet.h"

namespace fleetdesk {
namespace {

using test::FleetsimFleet;

// The function-local static is built once, on the first call, and lives until the program ends, so
// the reference stays valid for whoever holds it. The silence test scales its time limit with this
// same object, which keeps its limit in step with the sessions.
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
        // Set before each test that is not skipped, so sessions opened in the test body already
        // use the short time-outs.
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
    // A null name skips the text checks. Unit 7 is silent yet still comes out as kind 1, so that
    // kind alone does not prove that a unit answered; its failed write test shows the difference.
    // Unit 8 has a model that yields a negative code instead of a kind, although writing to it
    // works.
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
        // Without an answer the write test reports kSnmpNoSuchName, not a time-out, so callers
        // cannot tell a silent unit from a refused object by this value.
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
    // The fixed-size header is skipped so that only the text rows are split. A file no longer than
    // the header gives an empty list, and the newline after the last row does not add an empty
    // line.
    std::istringstream in(data.size() > kConfigHeaderSize ? data.substr(kConfigHeaderSize) : "");
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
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
    // The ASSERT macros leave only this function when they fail. The calling test carries on, with
    // the failure recorded.
    ASSERT_EQ(s.Set(".1.3.6.1.2.1.1.4.0", 's', "Operator on duty"), 1);
    // The port type has to be written before the description: the same OID holds a separate text
    // for each type, and this write selects the view for type 6. The backup then shows the text
    // under the code [t6]. The mode write for port 0 below does the same for the value 77, which
    // appears under [d0].
    ASSERT_EQ(s.SetInteger(PortTypeOid(1), 6), 1);
    ASSERT_EQ(s.Set(E("18.1.1.1"), 's', "Back door"), 1);
    ASSERT_EQ(s.SetInteger(PortModeOid(0), 0), 1);
    ASSERT_EQ(s.SetInteger(E("16.1.8.0"), 77), 1);
    ASSERT_EQ(s.SetUnsigned(E("91.0"), 8443), 1);
    ASSERT_EQ(s.Set(E("25.1"), 'a', "10.1.2.3"), 1);
    // Two blanks in a row show whether a value survives being written to a text line and parsed
    // back without being split or squeezed.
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
        // Failed objects are reported through this callback, so an empty log after a walk means
        // that no row was reported as failed.
        CSnmpConfig config({}, [&](const std::string& text) { log += text; });
        const mode_t umask_before = ::umask(022);  // a common umask: backups stay private anyway
        ASSERT_EQ(config.BackupToFile(ip[0], "pw", static_cast<DeviceKind>(kind), dir / "a.cnf"),
                  1);
        ::umask(umask_before);
        // An ordinary file created with mode 0666 under umask 022 would end up as 0644. Expecting
        // 0600 shows that the backup restricts access itself and does not lean on the caller's
        // umask.
        EXPECT_EQ(std::filesystem::status(dir / "a.cnf").permissions(),
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        EXPECT_EQ(log, "");
        EXPECT_EQ(CSnmpConfig::CheckConfigurationFile(dir / "a.cnf", kind), 1);
        const auto a_lines = BodyLines(dir / "a.cnf");
        EXPECT_EQ(a_lines.size(), ConfigTable(kind).size());

        // The backup put the port configuration back.
        int port_type = 0;
        int port_mode = 0;
        // The coded rows make the walk switch port types and modes on the unit itself. Type 13 on
        // port 0 and mode 1 on port 1 are what Customise wrote last, so reading them back shows
        // that the backup undid its own switching.
        ASSERT_EQ(SnmpGetInteger(ip[0], "pw", PortTypeOid(0), &port_type), 1);
        ASSERT_EQ(SnmpGetInteger(ip[0], "pw", PortModeOid(1), &port_mode), 1);
        EXPECT_EQ(port_type, 13);
        EXPECT_EQ(port_mode, 1);

        std::string b_address;
        {
            // The target's address is read before the restore, because the file carries the
            // source's address and the restore must not apply it.
            CSnmpSession s;
            s.Init();
            s.SetPeer(ip[1]);
            s.SetCommunity("pw");
            ASSERT_EQ(s.GetIpAddress(E("27.0"), &b_address), 1);
        }
        // A complete restore returns 0, whereas a backup, a file check and a restore to defaults
        // return 1 on success.
        ASSERT_EQ(config.RestoreFromFile(dir / "a.cnf", ip[1], static_cast<DeviceKind>(kind), "pw"),
                  0);
        EXPECT_EQ(log, "");
        ASSERT_EQ(config.BackupToFile(ip[1], "pw", static_cast<DeviceKind>(kind), dir / "b.cnf"),
                  1);
        const auto b_lines = BodyLines(dir / "b.cnf");
        // Fatal on a mismatch, since the loop below pairs the two files by index.
        ASSERT_EQ(b_lines.size(), a_lines.size());
        std::size_t compared = 0;
        for (std::size_t i = 0; i < a_lines.size(); ++i) {
            if (CarriedOver(a_lines[i])) {
                EXPECT_EQ(b_lines[i], a_lines[i]) << "line " << i;
                ++compared;
            }
        }
        // At most seven rows may be left out of the comparison. Without this bound, a CarriedOver
        // that rejected too much would let the loop pass while comparing next to nothing.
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
        // This index only moves forward through the recorded writes, so finding a match for each
        // coded line in turn also proves that the restore kept the order of the file.
        std::size_t at = 0;
        std::size_t coded = 0;
        for (const auto& line : a_lines) {
            // Lines without a code need no particular port view, and the [b] and [o] codes do not
            // stand for a port type or mode, so no port write is expected before any of these.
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
            // Writes that belong to uncoded lines lie between the pairs and are stepped over.
            while (at < sets.size() && sets[at] != port_write) {
                ++at;
            }
            // Checks at + 1, not at, because the write after the port write is read next. It also
            // stops the test if the search ran off the end.
            ASSERT_LT(at + 1, sets.size()) << "no port write for " << line;
            // The space after the OID is part of the comparison, so an OID ending in .1 is not
            // taken for one ending in .10.
            EXPECT_EQ(sets[at + 1].substr(0, oid.size() + 1), oid + " ") << line;
            at += 2;
            ++coded;
        }
        // Lower bounds on the lines checked, so the loop cannot pass merely because it recognised
        // few or no coded lines.
        EXPECT_GT(coded, kind == 1 ? 100u : 500u);
    }
}

// The type and mode of every sensor port of a unit, read over SNMP.
struct PortSettings {
    std::vector<int> types;
    std::vector<int> modes;
    bool operator==(const PortSettings&) const = default;
};

// Lets a failed comparison print readable settings, such as "types 13 6, modes 1 0", in place of
// raw bytes.
std::ostream& operator<<(std::ostream& os, const PortSettings& p) {
    os << "types";
    for (int t : p.types) {
        os << ' ' << t;
    }
    os << ", modes";
    for (int m : p.modes) {
        os << ' ' << m;
    }
    return os;
}

// Uses EXPECT because a function that returns a value cannot use ASSERT. A port whose read fails
// still gets an entry in both vectors, so index p stays port p.
PortSettings ReadPorts(const std::string& host, int ports) {
    PortSettings out;
    for (int p = 0; p < ports; ++p) {
        int type = -1;
        int mode = -1;
        EXPECT_EQ(SnmpGetInteger(host, "pw", PortTypeOid(p), &type), 1) << host << " port " << p;
        EXPECT_EQ(SnmpGetInteger(host, "pw", PortModeOid(p), &mode), 1) << host << " port " << p;
        out.types.push_back(type);
        out.modes.push_back(mode);
    }
    return out;
}

// The number of types decides how many ports are written, so modes must hold at least as many
// entries.
void WritePorts(const std::string& host, const PortSettings& settings) {
    CSnmpSession s;
    s.Init();
    s.SetPeer(host);
    s.SetCommunity("pw");
    for (std::size_t p = 0; p < settings.types.size(); ++p) {
        ASSERT_EQ(s.SetInteger(PortTypeOid(static_cast<int>(p)), settings.types[p]), 1);
        ASSERT_EQ(s.SetInteger(PortModeOid(static_cast<int>(p)), settings.modes[p]), 1);
    }
}

TEST_F(FleetsimTest, BackupCarriesEachPortsTypeAndModeToAnotherUnit) {
    // Types and modes that differ from port to port and from where the coded
    // rows of the walk leave a port (the last type and mode codes of the table).
    const struct {
        const char* kind_name;
        DeviceKind kind;
        PortSettings source;
    } cases[] = {
        {"vardabox2", DeviceKind::VardaBox2, {{13, 6}, {1, 0}}},
        {"vardabox8",
         DeviceKind::VardaBox8,
         {{4, 12, 6, 9, 13, 14, 10, 8}, {1, 0, 0, 1, 1, 0, 1, 0}}},
    };
    // Each case uses two neighbouring addresses: the source at 2 * i and the target at 2 * i + 1,
    // so the second case runs on ip[2] and ip[3].
    test::LoopbackBlock ip(2 * std::size(cases));
    std::vector<std::string> units;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        for (std::size_t u = 0; u < 2; ++u) {
            units.push_back(std::string(cases[i].kind_name) + "@" + ip[2 * i + u] + ",password=pw");
        }
    }
    FleetsimFleet fleet(units);
    ASSERT_TRUE(fleet.ready()) << fleet.output();

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.kind_name);
        const std::string& source = ip[2 * i];
        const std::string& target = ip[2 * i + 1];
        const int ports = SensorPortCount(c.kind);
        // The loops below index types by port number, so a table entry of the wrong length has to
        // stop the test here.
        ASSERT_EQ(c.source.types.size(), static_cast<std::size_t>(ports));
        // The target starts out configured unlike the source on every port.
        PortSettings before = c.source;
        for (int p = 0; p < ports; ++p) {
            // No source port uses type 15, and 1 - mode turns 0 into 1 and 1 into 0. Each port
            // therefore differs in both values, and a port that the restore skipped would show up
            // in the final comparison.
            before.types[p] = 15;
            before.modes[p] = 1 - c.source.modes[p];
        }
        WritePorts(source, c.source);
        WritePorts(target, before);
        // Confirms both starting states first, so a later mismatch can be blamed on the backup or
        // the restore and not on the preparation.
        ASSERT_EQ(ReadPorts(source, ports), c.source);
        ASSERT_EQ(ReadPorts(target, ports), before);

        test::TempDir dir;
        std::string log;
        CSnmpConfig config({}, [&](const std::string& text) { log += text; });
        ASSERT_EQ(config.BackupToFile(source, "pw", c.kind, dir / "ports.cnf"), 1);
        EXPECT_EQ(log, "");
        EXPECT_EQ(CSnmpConfig::CheckConfigurationFile(dir / "ports.cnf", static_cast<int>(c.kind)),
                  1);
        const auto lines = BodyLines(dir / "ports.cnf");
        EXPECT_EQ(lines.size(), ConfigTable(static_cast<int>(c.kind)).size());
        for (int p = 0; p < ports; ++p) {
            // The file must hold the settings from before the walk. Reading a port after a coded
            // row had switched it would record the walk's own value instead.
            const std::string type_line =
                PortTypeOid(p) + " i " + std::to_string(c.source.types[p]);
            const std::string mode_line =
                PortModeOid(p) + " i " + std::to_string(c.source.modes[p]);
            EXPECT_TRUE(HasLine(lines, type_line)) << type_line;
            EXPECT_TRUE(HasLine(lines, mode_line)) << mode_line;
        }
        EXPECT_EQ(ReadPorts(source, ports), c.source) << "the backup changed the source unit";

        ASSERT_EQ(config.RestoreFromFile(dir / "ports.cnf", target, c.kind, "pw"), 0);
        EXPECT_EQ(log, "");
        EXPECT_EQ(ReadPorts(target, ports), c.source);
    }
}

// Reaches a real unit, except that the first read of each object in `fail`
// gets no answer: a unit that misses a request now and then.
class MissFirstReads : public SnmpAccess {
  public:
    MissFirstReads(const std::string& host, std::vector<std::string> fail)
        : fail_(std::move(fail)) {
        session_.Init();
        session_.SetPeer(host);
        session_.SetCommunity("pw");
    }
    int GetInteger(const std::string& oid, int* out) override {
        // Each entry in the list swallows one read and is then removed, so naming an object twice
        // makes two reads fail. Only GetInteger looks at the list, so an object read through
        // another method cannot be made to fail this way.
        if (auto it = std::find(fail_.begin(), fail_.end(), oid); it != fail_.end()) {
            fail_.erase(it);
            // Returned at once, without sending anything or waiting for a real time-out.
            return err::kSnmpTimeout;
        }
        return session_.GetInteger(oid, out);
    }
    int GetUnsigned(const std::string& oid, int* out) override {
        return session_.GetUnsigned(oid, out);
    }
    int GetString(const std::string& oid, std::string* out, std::size_t capacity) override {
        return session_.GetString(oid, out, capacity);
    }
    int GetIpAddress(const std::string& oid, std::string* out) override {
        return session_.GetIpAddress(oid, out);
    }
    int Set(const std::string& oid, char type, const std::string& value) override {
        return session_.Set(oid, type, value);
    }

  private:
    CSnmpSession session_;
    std::vector<std::string> fail_;
};

TEST_F(FleetsimTest, BackupLeavesOutThePortRowWhoseSettingCouldNotBeRead) {
    test::LoopbackBlock ip(1);
    FleetsimFleet fleet({"vardabox2@" + ip[0] + ",password=pw"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    WritePorts(ip[0], PortSettings{{13, 6}, {1, 1}});

    test::TempDir dir;
    std::string log;
    CSnmpConfig config({}, [&](const std::string& text) { log += text; });
    // The backup's first reads of this object are the ones it takes before
    // the walk; a read that timed out is asked once more, so both tries are
    // missed.
    config.SetSessionFactory([](const std::string& host, const std::string&) {
        return std::make_unique<MissFirstReads>(
            host, std::vector<std::string>{PortModeOid(0), PortModeOid(0)});
    });
    // A missing object does not make the backup fail: it still returns 1, and the gap shows only
    // in the log and in MissingObjects.
    ASSERT_EQ(config.BackupToFile(ip[0], "pw", DeviceKind::VardaBox2, dir / "miss.cnf"), 1);
    EXPECT_EQ(log, "failed: OID " + PortModeOid(0) + " 0\n");
    EXPECT_EQ(config.MissingObjects(), 1);
    EXPECT_EQ(CSnmpConfig::CheckConfigurationFile(dir / "miss.cnf", 1), 1);
    const auto lines = BodyLines(dir / "miss.cnf");
    // One row fewer than the table. The file still passes the check above, so a row may be absent
    // without making the file invalid.
    EXPECT_EQ(lines.size(), ConfigTable(1).size() - 1);
    // No line at all for the object; the other lines of the ports as the unit has them.
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.rfind(PortModeOid(0) + " ", 0) == 0;
    }));
    EXPECT_TRUE(HasLine(lines, PortTypeOid(0) + " i 13"));
    EXPECT_TRUE(HasLine(lines, PortTypeOid(1) + " i 6"));
    EXPECT_TRUE(HasLine(lines, PortModeOid(1) + " i 1"));
}

// One late or lost answer does not cost the backup an object: the read that
// timed out is asked again.
TEST_F(FleetsimTest, BackupAsksAgainForAnObjectWhoseFirstReadTimedOut) {
    test::LoopbackBlock ip(1);
    FleetsimFleet fleet({"vardabox2@" + ip[0] + ",password=pw"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    WritePorts(ip[0], PortSettings{{13, 6}, {1, 1}});

    test::TempDir dir;
    std::string log;
    CSnmpConfig config({}, [&](const std::string& text) { log += text; });
    config.SetSessionFactory([](const std::string& host, const std::string&) {
        // Each object is listed once, so its first read fails and the repeat reaches the unit. The
        // previous test lists the same object twice and loses the row.
        return std::make_unique<MissFirstReads>(
            host, std::vector<std::string>{PortTypeOid(1), PortModeOid(0)});
    });
    ASSERT_EQ(config.BackupToFile(ip[0], "pw", DeviceKind::VardaBox2, dir / "whole.cnf"), 1);
    EXPECT_EQ(log, "");
    EXPECT_EQ(config.MissingObjects(), 0);
    const auto lines = BodyLines(dir / "whole.cnf");
    EXPECT_EQ(lines.size(), ConfigTable(1).size());
    for (const std::string& line : {PortTypeOid(0) + " i 13", PortModeOid(0) + " i 1",
                                    PortTypeOid(1) + " i 6", PortModeOid(1) + " i 1"}) {
        EXPECT_TRUE(HasLine(lines, line)) << line;
    }
}

// True when every thread of process `pid` is stopped (state T in its stat).
bool AllThreadsStopped(int pid) {
    std::error_code ec;
    // Stays false when no thread is found, for instance because the process has gone, so an empty
    // listing does not count as stopped.
    bool any = false;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        const std::string stat = test::ReadFile((task.path() / "stat").string());
        // The command name in parentheses may itself contain spaces or a closing parenthesis, so
        // the last one is searched for. The state letter comes two characters later: in "42 (sim)
        // T 1" the parenthesis is at index 7 and the T at index 9.
        const auto paren = stat.rfind(')');
        if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'T') {
            return false;
        }
        any = true;
    }
    return any;
}

// What a unit that fell silent was asked, and since when.
struct Silence {
    std::size_t unanswered = 0;  // requests sent after the unit fell silent
    std::chrono::steady_clock::time_point since{};
};

// A real session to a fleetsim unit that falls silent for good just before
// request number `answered` + 1: the whole simulator is stopped (SIGSTOP), so
// requests reach its socket and get no answer, as with a unit that has been
// switched off. The simulator continues when the walk closes the session.
// `pid` 0: nothing is stopped (a unit that is silent anyway).
class FallsSilent : public SnmpAccess {
  public:
    FallsSilent(const std::string& host, std::size_t answered, int pid, Silence* silence)
        : answered_(answered), pid_(pid), silence_(silence) {
        session_.Init();
        session_.SetPeer(host);
        session_.SetCommunity("pw");
    }
    ~FallsSilent() override {
        // Only the session that stopped the simulator wakes it. Without this the process would
        // stay stopped, since SIGSTOP holds until a SIGCONT arrives.
        if (stopped_) {
            ::kill(pid_, SIGCONT);
        }
    }
    int GetInteger(const std::string& oid, int* out) override {
        // Runs before the real request, here and in the other methods, so that the unit is already
        // stopped when the first unanswered request goes out.
        Next();
        return session_.GetInteger(oid, out);
    }
    int GetUnsigned(const std::string& oid, int* out) override {
        Next();
        return session_.GetUnsigned(oid, out);
    }
    int GetString(const std::string& oid, std::string* out, std::size_t capacity) override {
        Next();
        return session_.GetString(oid, out, capacity);
    }
    int GetIpAddress(const std::string& oid, std::string* out) override {
        Next();
        return session_.GetIpAddress(oid, out);
    }
    int Set(const std::string& oid, char type, const std::string& value) override {
        Next();
        return session_.Set(oid, type, value);
    }

  private:
    void Next() {
        // The counter is compared before it is raised. With answered_ at 150, calls 1 to 150 see 0
        // to 149 and pass, and call 151 is the first to count as unanswered. With 0, the very
        // first call does.
        if (requests_++ < answered_) {
            return;
        }
        // True only for the first unanswered request, so the clock starts and the signal is sent
        // once, while later requests just add to the count.
        if (silence_->unanswered++ == 0) {
            silence_->since = std::chrono::steady_clock::now();
            if (pid_ > 0) {
                stopped_ = ::kill(pid_, SIGSTOP) == 0;
                // The signal takes effect a moment later: a request sent
                // before every thread has stopped could still be answered.
                EXPECT_TRUE(test::WaitFor([&] { return AllThreadsStopped(pid_); }))
                    << "the simulator did not stop";
            }
        }
    }

    CSnmpSession session_;
    std::size_t requests_ = 0;
    std::size_t answered_;
    int pid_;
    bool stopped_ = false;
    Silence* silence_;
};

TEST_F(FleetsimTest, WalkEndsWithinAFewTimeOutsWhenTheUnitFallsSilent) {
    test::TempDir dir;
    const std::string replay = dir / "replay.cnf";
    {
        // The inner scope shuts this simulator down once the replay file exists. The rows below
        // each start a fleet of their own.
        test::LoopbackBlock ip(1);
        FleetsimFleet source({"vardabox2@" + ip[0] + ",password=pw"});
        ASSERT_TRUE(source.ready()) << source.output();
        CSnmpConfig config;
        ASSERT_EQ(config.BackupToFile(ip[0], "pw", DeviceKind::VardaBox2, replay), 1);
    }
    enum class Walk { Backup, Restore, Defaults };
    // Zero serves both as the marker for a silent unit and as the true number of requests such a
    // unit answers, so FallsSilent needs no special case for it.
    constexpr std::size_t kSilentUnit = 0;
    struct Row {
        const char* name;
        Walk walk;
        std::size_t answered;  // requests answered before silence; kSilentUnit: variant=silent
    };
    const Row rows[] = {
        {"backup of a silent unit", Walk::Backup, kSilentUnit},
        {"restore onto a silent unit", Walk::Restore, kSilentUnit},
        {"defaults onto a silent unit", Walk::Defaults, kSilentUnit},
        {"backup of a unit switched off part-way", Walk::Backup, 150},
        {"restore onto a unit switched off part-way", Walk::Restore, 150},
        {"defaults onto a unit switched off part-way", Walk::Defaults, 150},
    };
    const auto timeout = SimPacing().Scaled(kSnmpTimeout);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::LoopbackBlock ip(1);
        const bool silent_unit = row.answered == kSilentUnit;
        FleetsimFleet fleet(
            {"vardabox2@" + ip[0] + ",password=pw" + (silent_unit ? ",variant=silent" : "")});
        ASSERT_TRUE(fleet.ready()) << fleet.output();
        Silence silence;
        std::vector<int> progress;
        CSnmpConfig config([&](int percent, int) { progress.push_back(percent); });
        config.SetSessionFactory([&](const std::string& host, const std::string&) {
            // Pid 0 for the silent variant makes FallsSilent count and time the requests without
            // stopping anything.
            return std::make_unique<FallsSilent>(host, row.answered, silent_unit ? 0 : fleet.pid(),
                                                 &silence);
        });
        const std::string file = dir / "backup.cnf";
        int result = 0;
        switch (row.walk) {
            case Walk::Backup:
                result = config.BackupToFile(ip[0], "pw", DeviceKind::VardaBox2, file);
                break;
            case Walk::Restore:
                result = config.RestoreFromFile(replay, ip[0], DeviceKind::VardaBox2, "pw");
                break;
            case Walk::Defaults:
                result = config.RestoreDefaultConfiguration(DeviceKind::VardaBox2, ip[0], "pw");
                break;
        }
        const auto silent_for = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - silence.since);
        RecordProperty(std::string(row.name) + " (ms of silence)",
                       static_cast<int>(silent_for.count()));
        EXPECT_EQ(result, err::kSnmpTimeout);
        // A few time-outs, not one per row; a backup that had switched ports
        // spends as many again trying to put them back.
        const bool put_back = row.walk == Walk::Backup && !silent_unit;
        const std::size_t budget = kConfigUnansweredLimit * (put_back ? 2 : 1);
        EXPECT_GE(silence.unanswered, static_cast<std::size_t>(kConfigUnansweredLimit));
        EXPECT_LE(silence.unanswered, budget);
        // Each unanswered request may cost one scaled time-out, and three more are allowed as
        // slack. With 200 ms time-outs the limit is 200 ms times the budget plus three, far below
        // one time-out for each row of the table.
        EXPECT_LT(silent_for, timeout * static_cast<long>(budget + 3));
        // A walk that fails at the start may report no progress at all, but one that was cut short
        // must not end on 100.
        EXPECT_TRUE(progress.empty() || progress.back() < 100);
        if (row.walk == Walk::Backup) {
            // The rows share this file name, so a backup that left a partial file behind would
            // also be seen by the backup rows after it.
            EXPECT_FALSE(std::filesystem::exists(file));
            EXPECT_EQ(CSnmpConfig::CheckConfigurationFile(file, 1), err::kFileNotFound);
        }
    }
}

TEST_F(FleetsimTest, RestoreDefaultsPutsFactoryValuesBack) {
    test::LoopbackBlock ip(1);
    FleetsimFleet fleet({"vardabox8@" + ip[0] + ",password=pw"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    // Moves the unit away from its factory values first; otherwise the checks below could pass
    // without the walk writing anything.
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
    // Leaves out the last report, so 100 may appear only at the very end. If there were just one
    // report, the range would be empty and its value of 100 would fail the test, so at least one
    // earlier report is required.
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
    // Selects type 6 on port 1 again before reading, because the OID returns the text of whichever
    // type is selected. Without it, the read could return another type's text and not the one
    // Customise had changed.
    ASSERT_EQ(s.SetInteger(PortTypeOid(1), 6), 1);
    ASSERT_EQ(s.GetString(E("18.1.1.1"), &text, kSnmpValueCapacity), 1);
    EXPECT_EQ(text, "Security2 Description");
    // The unit's own address is not a factory value to restore.
    ASSERT_EQ(s.GetIpAddress(E("27.0"), &text), 1);
    EXPECT_EQ(text, "10.77.0.2");
    // Only the test's own write of it reached the unit.
    const auto sets = fleet.Requests(ip[0], "set");
    // Customise accounts for the single write of the address, so a count of 1 means the walk sent
    // none. Reading the address alone would not reveal a write of the same value.
    EXPECT_EQ(
        std::count_if(sets.begin(), sets.end(),
                      [](const std::string& set) { return set.rfind(E("27.0") + " ", 0) == 0; }),
        1);
}

}  // namespace
}  // namespace fleetdesk
