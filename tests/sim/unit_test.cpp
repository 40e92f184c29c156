// The simulated units without a network: identification objects per kind,
// the sensor-port views behind the configuration codes, access and type
// checks, reboots, the dump, and the fleet descriptions.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include <set>
#include <sstream>

#include "fleetdesk/device/config_tables.h"
#include "sim/fleetsim/event_log.h"
#include "sim/fleetsim/fleet_config.h"
#include "sim/fleetsim/unit.h"

namespace fleetdesk::sim {
namespace {

// The factor scales the unit's simulated periods. The reboot test below shows the arithmetic with
// 0.1, where 15000 ms become 1500 ms; with 0.0 they shrink to nothing.
const Pacing kNoDelays(0.0);

// Each call builds a new unit from the defaults of its kind, so what one test or table row stores
// can't reach the next one.
std::unique_ptr<Unit> MakeUnit(int kind, bool old_firmware = false) {
    return std::make_unique<Unit>(UnitSetup::Defaults(kind, "127.0.9.9", old_firmware), kNoDelays);
}

// The view argument is for tests that must know which stored copy of a port object answered, such
// as "[t12]". It stays null where the value alone is checked.
SnmpStatus GetText(Unit& u, const std::string& oid, SimValue* out, std::string* view = nullptr) {
    return u.Get(ParseOid(oid), out, view);
}

// Sends a set request with a single item and hands back its status. The error index is dropped
// here, since with one item it adds nothing; the all-or-nothing test calls Set itself to look at
// the index.
SnmpStatus SetOne(Unit& u, const std::string& oid, char type, const std::string& text) {
    SimValue v;
    // A text that doesn't parse is recorded as a failure, but the set still goes out. Values that
    // a unit must refuse, such as a string of 256 characters, have to pass this step, so that the
    // refusal under test comes from Set.
    EXPECT_TRUE(SimValue::FromText(type, text, &v)) << oid << " " << text;
    const Unit::SetItem item{ParseOid(oid), v};
    int index = 0;
    return u.Set(std::span(&item, 1), &index);
}

// These objects lie outside the branch that UnitOid builds on, so their identifiers are written
// out in full.
constexpr const char* kSysDescr = ".1.3.6.1.2.1.1.1.0";
constexpr const char* kSysName = ".1.3.6.1.2.1.1.5.0";
constexpr const char* kUcdLoad = ".1.3.6.1.4.1.2021.10.1.3.1";

// What identification reads from each kind (Part of the console's AddHost):
// the model object decides, else the UCD load object, else the port-2 attribute.
struct IdentityCase {
    const char* label;
    int kind;
    bool old_firmware;
    // When false, object 109.0 must answer NoSuchName and the model column is not looked at.
    bool has_model;
    // The model number is not the kind: kind 4 answers model 5. Code that takes one for the other
    // works for kinds 1 to 3 and fails here.
    int model;
    bool has_load;
    bool has_port2;
};

// The rows pin down which objects are absent as much as which are present. Kinds 3 and 4 answer
// both the model and the load object, so the model has to be consulted first. A VardaBox8 with old
// firmware has neither, which leaves the port-2 object as the only one of the three that
// identifies it.
TEST(UnitIdentity, EachKindAnswersItsIdentificationObjects) {
    const IdentityCase cases[] = {
        {"VardaBox2", 1, false, true, 1, false, false},
        {"VardaBox8", 2, false, true, 2, false, true},
        {"VardaBox8 old firmware", 2, true, false, 0, false, true},
        {"TiriBox", 3, false, true, 3, true, false},
        {"KelmaBox", 4, false, true, 5, true, false},
        {"Linux unit", 5, false, false, 0, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto u = MakeUnit(c.kind, c.old_firmware);
        SimValue v;
        // This has to be an ASSERT, because the type and number checked next mean something only
        // if the status was the expected one.
        ASSERT_EQ(GetText(*u, UnitOid("109.0"), &v),
                  c.has_model ? SnmpStatus::NoError : SnmpStatus::NoSuchName);
        if (c.has_model) {
            EXPECT_EQ(v.type, 'i');
            EXPECT_EQ(v.number, c.model);
        }
        EXPECT_EQ(GetText(*u, kUcdLoad, &v),
                  c.has_load ? SnmpStatus::NoError : SnmpStatus::NoSuchName);
        // Only the two VardaBox8 rows expect an answer here. A VardaBox2 must refuse the object,
        // or a probe of port 2 could no longer tell the two apart.
        EXPECT_EQ(GetText(*u, UnitOid("16.1.4.2"), &v),
                  c.has_port2 ? SnmpStatus::NoError : SnmpStatus::NoSuchName);
        ASSERT_EQ(GetText(*u, kSysDescr, &v), SnmpStatus::NoError);
        EXPECT_EQ(v.type, 's');
        EXPECT_FALSE(v.text.empty());
        ASSERT_EQ(GetText(*u, kSysName, &v), SnmpStatus::NoError);
        EXPECT_EQ(v.text, u->name());
        ASSERT_EQ(GetText(*u, UnitOid("108.0"), &v), SnmpStatus::NoError);
        EXPECT_EQ(v.text, u->firmware());
        ASSERT_EQ(GetText(*u, UnitOid("22.0"), &v), SnmpStatus::NoError);
        EXPECT_EQ(v.type, 'i');
    }
}

// Kind 3 answers model 3 by default, so reading 7 shows that the setup's model field decides the
// answer and not the kind.
TEST(UnitIdentity, ModelOverrideIsAnswered) {
    UnitSetup setup = UnitSetup::Defaults(3, "127.0.9.9");
    setup.model = 7;
    Unit u(setup, kNoDelays);
    SimValue v;
    ASSERT_EQ(GetText(u, UnitOid("109.0"), &v), SnmpStatus::NoError);
    EXPECT_EQ(v.number, 7);
}

// Applies a row's code the way the console does before it reads or writes.
void ApplyCode(Unit& u, const ConfigRow& row) {
    // The port number comes from the row's own identifier, so the selector is written for the port
    // that the row belongs to. Codes of other kinds write nothing. A failed ASSERT leaves only
    // this helper, and the calling test goes on with the row.
    const ConfigCode code = ParseConfigCode(row.code);
    if (code.kind == ConfigCodeKind::PortType) {
        ASSERT_EQ(SetOne(u, PortTypeOid(PortOfOid(row.oid)), 'i', std::to_string(code.number)),
                  SnmpStatus::NoError)
            << row.code << " " << row.oid;
    } else if (code.kind == ConfigCodeKind::PortMode) {
        ASSERT_EQ(SetOne(u, PortModeOid(PortOfOid(row.oid)), 'i', std::to_string(code.number)),
                  SnmpStatus::NoError)
            << row.code << " " << row.oid;
    }
}

// Every row of both tables must be readable with its type after its code is
// applied, and writable unless it is backup-only: otherwise a backup or a
// restore of a simulated unit fails rows that a real unit takes.
TEST(UnitConfiguration, EveryTableRowReadsAndWritesWithItsType) {
    for (int kind : {1, 2}) {
        SCOPED_TRACE(kind);
        // One unit serves the whole table, so port types, modes and values carry over from row to
        // row. That is why the code is applied before each row and not once per port.
        auto u = MakeUnit(kind);
        for (const ConfigRow& row : ConfigTable(kind)) {
            SCOPED_TRACE(row.code + " " + row.oid);
            ApplyCode(*u, row);
            const ConfigCode code = ParseConfigCode(row.code);
            // With a sibling code, the value written to the row's object shows up in another
            // object. Both reads must therefore go to the sibling, while the write further down
            // still goes to the row's own identifier.
            const std::string read_oid =
                code.kind == ConfigCodeKind::Sibling ? SiblingOid(row.oid) : row.oid;
            SimValue v;
            ASSERT_EQ(GetText(*u, read_oid, &v), SnmpStatus::NoError);
            EXPECT_EQ(v.type, row.type);
            // A backup-only row ends after the read check, because a set on such an object is
            // refused; the access test below expects ReadOnly for 20.0.
            if (code.kind == ConfigCodeKind::BackupOnly) {
                continue;
            }
            ASSERT_EQ(SetOne(*u, row.oid, row.type, row.default_value), SnmpStatus::NoError);
            ASSERT_EQ(GetText(*u, read_oid, &v), SnmpStatus::NoError);
            // Comparing as text lets one line cover all value types, since the table keeps its
            // defaults as text.
            EXPECT_EQ(v.ToText(), row.default_value);
        }
    }
}

// One identifier stands for several stored values, and the port's type object picks which of them
// is seen. The test stores "Leak" under type 4, switches to 12 and finds that view's own default,
// then switches back and finds "Leak" again. Switching must therefore neither copy nor clear a
// value.
TEST(UnitConfiguration, SwitchPortTypeSelectsTheView) {
    auto u = MakeUnit(1);
    const std::string desc = UnitOid("18.1.1.1");
    ASSERT_EQ(SetOne(*u, PortTypeOid(1), 'i', "4"), SnmpStatus::NoError);
    ASSERT_EQ(SetOne(*u, desc, 's', "Leak"), SnmpStatus::NoError);
    SimValue v;
    std::string view;
    ASSERT_EQ(SetOne(*u, PortTypeOid(1), 'i', "12"), SnmpStatus::NoError);
    ASSERT_EQ(GetText(*u, desc, &v, &view), SnmpStatus::NoError);
    // Ports count from 0 in identifiers but from 1 in the default texts, so port 1 reads "AC
    // Voltage2".
    EXPECT_EQ(v.text, "AC Voltage2 Description");
    EXPECT_EQ(view, "[t12]");
    // Port 0 is not affected by port 1's type.
    ASSERT_EQ(GetText(*u, UnitOid("18.1.1.0"), &v, &view), SnmpStatus::NoError);
    EXPECT_NE(v.text, "Leak");
    ASSERT_EQ(SetOne(*u, PortTypeOid(1), 'i', "4"), SnmpStatus::NoError);
    ASSERT_EQ(GetText(*u, desc, &v, &view), SnmpStatus::NoError);
    EXPECT_EQ(v.text, "Leak");
    EXPECT_EQ(view, "[t4]");
    // The analogue port table follows the same port type object.
    ASSERT_EQ(SetOne(*u, PortTypeOid(1), 'i', "3"), SnmpStatus::NoError);
    ASSERT_EQ(GetText(*u, UnitOid("17.1.1.1"), &v, &view), SnmpStatus::NoError);
    EXPECT_EQ(v.text, "Humidity2 Description");
}

// Shows why a restore must write the port type before the values that depend on it. The set
// succeeds without any error, yet the text lands in whatever view is current, here "[t12]" and not
// "[t4]".
TEST(UnitConfiguration, RestoreWithoutSwitchingStoresIntoTheWrongView) {
    auto u = MakeUnit(2);
    const std::string desc = UnitOid("18.1.1.3");
    ASSERT_EQ(SetOne(*u, PortTypeOid(3), 'i', "12"), SnmpStatus::NoError);
    // A "[t4]" line replayed without writing the port type first.
    ASSERT_EQ(SetOne(*u, desc, 's', "Basement leak"), SnmpStatus::NoError);
    // Stored looks into a named view directly, whatever the port type is at the moment. This lets
    // the test compare both views without switching, which would change the state it is checking.
    EXPECT_EQ(u->Stored(desc, "[t12]")->text, "Basement leak");
    EXPECT_EQ(u->Stored(desc, "[t4]")->text, "Water4 Description");
    // An unnamed port type has its own "other" view.
    ASSERT_EQ(SetOne(*u, PortTypeOid(3), 'i', "7"), SnmpStatus::NoError);
    ASSERT_EQ(SetOne(*u, desc, 's', "Stray"), SnmpStatus::NoError);
    // Type 7 has no view of its own, so its values go to "[t*]". The check after this one makes
    // sure that they did not overwrite the text kept under type 12.
    EXPECT_EQ(u->Stored(desc, "[t*]")->text, "Stray");
    EXPECT_EQ(u->Stored(desc, "[t12]")->text, "Basement leak");
}

// The mode object works for temperature ports as the type object does for switch ports. Mode 1
// starts with a high limit of 40 and mode 0 with 80. The 45 written under mode 1 must survive the
// change to mode 0, which the last line confirms by reading "[d1]" directly.
TEST(UnitConfiguration, TemperatureModeSelectsTheView) {
    auto u = MakeUnit(1);
    const std::string high = UnitOid("16.1.7.0");
    SimValue v;
    ASSERT_EQ(SetOne(*u, PortModeOid(0), 'i', "1"), SnmpStatus::NoError);
    ASSERT_EQ(GetText(*u, high, &v), SnmpStatus::NoError);
    EXPECT_EQ(v.number, 40);
    ASSERT_EQ(SetOne(*u, high, 'i', "45"), SnmpStatus::NoError);
    ASSERT_EQ(SetOne(*u, PortModeOid(0), 'i', "0"), SnmpStatus::NoError);
    ASSERT_EQ(GetText(*u, high, &v), SnmpStatus::NoError);
    EXPECT_EQ(v.number, 80);
    EXPECT_EQ(u->Stored(high, "[d1]")->number, 45);
}

// Writing and reading are split over two columns: a value written to .6.5 appears in .5.5, while
// .6.5 itself goes on reading 0. The status object refuses sets, so the writer is the only way to
// change it. Both port tables, 16.1 and 17.1, must behave alike.
TEST(UnitConfiguration, SiblingObjectShowsWhatItsWriterStored) {
    auto u = MakeUnit(2);
    for (const char* column : {"16.1", "17.1"}) {
        SCOPED_TRACE(column);
        const std::string writer = UnitOid(std::string(column) + ".6.5");
        const std::string status = UnitOid(std::string(column) + ".5.5");
        ASSERT_EQ(SetOne(*u, writer, 'i', "1"), SnmpStatus::NoError);
        SimValue v;
        ASSERT_EQ(GetText(*u, status, &v), SnmpStatus::NoError);
        EXPECT_EQ(v.number, 1);
        ASSERT_EQ(GetText(*u, writer, &v), SnmpStatus::NoError);
        EXPECT_EQ(v.number, 0) << "a backup that ignores [o] must read something else";
        EXPECT_EQ(SetOne(*u, status, 'i', "2"), SnmpStatus::ReadOnly);
    }
}

struct SetCase {
    const char* label;
    const char* oid_suffix;  // below the unit branch; "" for sysDescr
    char type;
    // A std::string, unlike the other texts, because two rows build values of 255 and 256
    // characters at run time.
    std::string value;
    SnmpStatus expected;
};

// Each refused row breaks one rule only, so its status has a single cause. The read-only rows send
// the type that the object really has, and the type rows aim at writable objects. For example, 514
// is sent to 70.0 as an integer although the object is unsigned: the number is fine, the type is
// not.
TEST(UnitAccess, SetIsCheckedForAccessTypeAndExistence) {
    const SetCase cases[] = {
        {"model is read only", "109.0", 'i', "1", SnmpStatus::ReadOnly},
        {"firmware is read only", "108.0", 's', "x", SnmpStatus::ReadOnly},
        {"backup-only object", "20.0", 'i', "1", SnmpStatus::ReadOnly},
        {"sysDescr", "", 's', "x", SnmpStatus::ReadOnly},
        {"integer given a string", "22.0", 's', "1", SnmpStatus::BadValue},
        {"ip address given an integer", "28.0", 'i', "1", SnmpStatus::BadValue},
        {"unsigned given an integer", "70.0", 'i', "514", SnmpStatus::BadValue},
        {"string too long", "31.0", 's', std::string(256, 'x'), SnmpStatus::BadValue},
        {"unknown object", "999.0", 'i', "1", SnmpStatus::NoSuchName},
        {"writable integer", "22.0", 'i', "2", SnmpStatus::NoError},
        {"ip address", "28.0", 'a', "255.255.0.0", SnmpStatus::NoError},
        {"unsigned", "91.0", 'u', "8081", SnmpStatus::NoError},
        {"string of 255", "31.0", 's', std::string(255, 'x'), SnmpStatus::NoError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new unit per row, so an accepted value can't influence the rows after it.
        auto u = MakeUnit(1);
        const std::string oid = *c.oid_suffix ? UnitOid(c.oid_suffix) : kSysDescr;
        EXPECT_EQ(SetOne(*u, oid, c.type, c.value), c.expected);
        // An accepted set must also have stored the value, so it is read back. For the string of
        // 255 characters this shows that nothing was cut off.
        if (c.expected == SnmpStatus::NoError) {
            SimValue v;
            ASSERT_EQ(GetText(*u, oid, &v), SnmpStatus::NoError);
            EXPECT_EQ(v.ToText(), c.value);
        }
    }
}

// The first item would be accepted by itself and the second is read-only. A unit that stored items
// while checking them would already have changed the name when it reached the second, so the whole
// request has to be checked before anything is written.
TEST(UnitAccess, SetOfSeveralObjectsIsAllOrNothing) {
    auto u = MakeUnit(1);
    SimValue name, bad;
    SimValue::FromText('s', "Changed", &name);
    SimValue::FromText('i', "3", &bad);
    const Unit::SetItem items[] = {{ParseOid(kSysName), name}, {ParseOid(UnitOid("109.0")), bad}};
    int index = 0;
    EXPECT_EQ(u->Set(items, &index), SnmpStatus::ReadOnly);
    // The error index counts from 1, as in SNMP, so the second item is reported as 2. A zero-based
    // index would blame the wrong object.
    EXPECT_EQ(index, 2);
    SimValue v;
    ASSERT_EQ(GetText(*u, kSysName, &v), SnmpStatus::NoError);
    EXPECT_EQ(v.text, u->name());
}

// Walks a whole unit as an SNMP walk does, feeding each returned identifier back in as the next
// start. The empty identifier at the beginning sorts before all others, so the walk covers
// everything. Two of the three units have no model object, and it must be missing from their walk
// just as it is from a direct get.
TEST(UnitAccess, GetNextWalksInOrderAndSkipsHiddenObjects) {
    for (auto [kind, old] : {std::pair{1, false}, {2, true}, {5, false}}) {
        SCOPED_TRACE(kind);
        auto u = MakeUnit(kind, old);
        Oid at;
        Oid next;
        SimValue v;
        int count = 0;
        std::set<Oid> seen;
        while (u->GetNext(at, &next, &v) == SnmpStatus::NoError) {
            // Must stop the test at once: if an identifier repeated or went backwards, the loop
            // could run for ever.
            ASSERT_LT(at, next);
            if (kind != 1) {
                EXPECT_NE(next, ParseOid(UnitOid("109.0"))) << "model object of a unit without one";
            }
            seen.insert(next);
            at = next;
            ++count;
        }
        EXPECT_EQ(static_cast<int>(seen.size()), count);
        const auto table = ConfigTable(kind);
        for (const auto& row : table) {
            // Each configuration object has to turn up in the walk under its plain identifier,
            // whichever view its port currently shows.
            EXPECT_TRUE(seen.count(ParseOid(row.oid))) << row.oid;
        }
        if (kind == 5) {
            EXPECT_TRUE(seen.count(ParseOid(kUcdLoad)));
        }
    }
}

// Checks both edges of the offline period. At a factor of 0.1, 15000 ms become 1500 ms, so the
// unit is still away after 1499 ms and back one millisecond later. Until then it reports the old
// version; the new one takes effect when the period ends and not when the reboot begins.
TEST(UnitLife, RebootIsOfflineForTheScaledPeriodThenNewFirmware) {
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    const Pacing tenth(0.1);
    // The unit reads its time through this lambda, which refers to the local variable. Adding to
    // now moves the unit's clock, and no real waiting is needed.
    Unit u(UnitSetup::Defaults(2, "127.0.9.9"), tenth, [&] { return now; });
    ASSERT_TRUE(u.Online());
    const std::string next = u.NextFirmware();
    EXPECT_EQ(next, "v3.12.5");
    u.Reboot(Millis(15000), next);
    EXPECT_FALSE(u.Online());
    now += Millis(1499);
    EXPECT_FALSE(u.Online());
    EXPECT_EQ(u.firmware(), "v3.12.4");
    now += Millis(1);
    EXPECT_TRUE(u.Online());
    EXPECT_EQ(u.firmware(), next);
    EXPECT_EQ(u.reboots(), 1);
    SimValue v;
    ASSERT_EQ(GetText(u, UnitOid("108.0"), &v), SnmpStatus::NoError);
    // The object must follow the reboot too, since a console sees the version only through it and
    // not through firmware().
    EXPECT_EQ(v.text, next);
}

// No reboot is involved here; a silent unit is offline from the moment it is built.
TEST(UnitLife, SilentUnitIsNeverOnline) {
    UnitSetup setup = UnitSetup::Defaults(1, "127.0.9.9");
    setup.silent = true;
    Unit u(setup, kNoDelays);
    EXPECT_FALSE(u.Online());
}

// The last run of digits is counted up as a whole number, not as a single digit, so "1.9" gives
// "1.10" and not "2.0". Text after the digits stays, as in "2.0.99b" to "2.0.100b". A version
// without digits gets ".1" appended, so the result still differs from the old one.
TEST(UnitLife, NextFirmwareCountsTheLastNumberUp) {
    const std::pair<const char*, const char*> cases[] = {
        {"v3.12.4", "v3.12.5"},  {"1.9", "1.10"},  {"v9", "v10"},
        {"2.0.99b", "2.0.100b"}, {"abc", "abc.1"},
    };
    for (const auto& [from, to] : cases) {
        UnitSetup setup = UnitSetup::Defaults(1, "127.0.9.9");
        setup.firmware = from;
        Unit u(setup, kNoDelays);
        EXPECT_EQ(u.NextFirmware(), to) << from;
    }
    UnitSetup setup = UnitSetup::Defaults(1, "127.0.9.9");
    // A version given in the setup wins over the counted one.
    setup.next_firmware = "v4.0.0";
    EXPECT_EQ(Unit(setup, kNoDelays).NextFirmware(), "v4.0.0");
}

TEST(UnitDump, DumpListsEveryViewInConfigurationFileFormat) {
    auto u = MakeUnit(1);
    ASSERT_EQ(SetOne(*u, PortTypeOid(0), 'i', "4"), SnmpStatus::NoError);
    ASSERT_EQ(SetOne(*u, UnitOid("18.1.1.0"), 's', "Leak \"A\""), SnmpStatus::NoError);
    ASSERT_EQ(SetOne(*u, UnitOid("25.1"), 'a', "10.1.2.3"), SnmpStatus::NoError);
    const std::string dump = u->DumpConfiguration();
    // Quotes inside a string are written as they are, without escaping, so the value runs up to
    // the last quote on the line.
    EXPECT_NE(dump.find("[t4] " + UnitOid("18.1.1.0") + " s \"Leak \"A\"\"\n"), std::string::npos);
    // Port 0 is on type 4 at this point, yet its type 12 text is listed too. The dump covers the
    // views that are not selected, each marked with its own code.
    EXPECT_NE(dump.find("[t12] " + UnitOid("18.1.1.0") + " s \"AC Voltage1 Description\"\n"),
              std::string::npos);
    // The leading line break in the search text proves that the identifier begins its line, so an
    // object without views carries no code in front.
    EXPECT_NE(dump.find("\n" + UnitOid("25.1") + " a 10.1.2.3\n"), std::string::npos);
    EXPECT_NE(dump.find("\n" + UnitOid("70.0") + " u 514\n"), std::string::npos);
    // One line per slot, each with an identifier of the unit's branches.
    std::istringstream lines(dump);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        // Accepts the two line forms: a view code, a space and the identifier, or the identifier
        // right at the start.
        EXPECT_TRUE(line.find(" .1.3.6.1.") != std::string::npos || line.rfind(".1.3.6.1.", 0) == 0)
            << line;
    }
    // Only a lower bound, so adding objects to the unit doesn't break the test.
    EXPECT_GT(count, 488);
}

struct FleetTextCase {
    const char* text;
    bool ok;
    // Looked at only for refused texts; a short part is enough, so the rest of the message can be
    // reworded freely.
    const char* error_part;
};

TEST(FleetConfigText, UnitTextsAreParsedOrRefusedWithAReason) {
    // A backslash keeps a comma inside a value, as in "Hall\, east". An explicit address plus its
    // count must end at .254: from .250, five units use .250 to .254, while a sixth would need
    // .255 and is refused. Some options depend on the kind: fault=busy is taken for tiribox and
    // linux but not for vardabox2, while fault=no-return is also valid for a vardabox8.
    const FleetTextCase cases[] = {
        {"vardabox2", true, ""},
        {"VardaBox8@127.0.3.4,password=s3cret,name=Hall\\, east", true, ""},
        {"tiribox,model=4,count=3", true, ""},
        {"linux,model=none", true, ""},
        {"vardabox8,variant=old-firmware", true, ""},
        {"toaster", false, "unknown kind"},
        {"vardabox2@300.1.1.1", false, "not an IPv4"},
        {"vardabox2,colour=red", false, "unknown key"},
        {"vardabox2,model=seven", false, "model"},
        {"vardabox2,count=0", false, "count"},
        {"vardabox2,password=", false, "password"},
        {"tiribox,password=pw,write-password=other", true, ""},
        {"tiribox,write-password=", false, "write-password"},
        {"vardabox2,variant=old-firmware", false, "vardabox8 and the Linux kinds only"},
        {"tiribox,variant=old-firmware,fault=busy,fault=no-return", true, ""},
        {"kelmabox,fault=sleepy", false, "unknown fault"},
        {"vardabox2,variant=purple", false, "variant"},
        {"vardabox2,name", false, "KEY=VALUE"},
        // Explicit addresses with a count stay inside their /24.
        {"linux@127.0.4.250,count=5", true, ""},
        {"linux@127.0.4.250,count=6", false, "runs past 127.0.4.254"},
        {"linux@127.0.4.255,count=2", false, "at most 0 units"},
        {"linux,count=600", true, ""},  // automatic addresses go on past .254
        // The web upgrade's faults need a Linux unit's web server.
        {"vardabox2,fault=busy", false, "fault=busy is a fault of the web upgrade"},
        {"vardabox8,fault=bad-upload", false, "fault=bad-upload"},
        {"vardabox8,fault=drop-upload", false, "fault=drop-upload"},
        {"vardabox2,install-error=boom", false, "install-error is a fault"},
        {"vardabox8,fault=no-return", true, ""},
        {"vardabox2,web-password=login", true, ""},
        {"linux,fault=busy", true, ""},
        {"vardabox2,web=off", true, ""},
        {"kelmabox,web=ON", true, ""},
        {"vardabox2,web=maybe", false, "web must be on or off"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A new configuration per row keeps one text from affecting how the next is judged.
        FleetConfig config;
        std::string error;
        EXPECT_EQ(config.AddUnitText(c.text, &error), c.ok);
        if (!c.ok) {
            EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
        }
    }
}

// Automatic addresses count up from the given start and step around those that are taken. The pair
// gets .5.253 and .5.254, then .5.255 and .6.0 are skipped, .6.1 belongs to the fixed unit, and so
// the Linux unit gets .6.2. The result keeps the order in which units were added, whichever way
// they got their address.
TEST(FleetConfigText, AddressesAreAssignedAroundExplicitOnes) {
    FleetConfig config("127.0.5.253");
    std::string error;
    ASSERT_TRUE(config.AddUnitText("vardabox2,count=2", &error));
    ASSERT_TRUE(config.AddUnitText("kelmabox@127.0.6.1,name=Fixed\\,one,password=pw", &error));
    ASSERT_TRUE(config.AddUnitText("linux", &error));
    std::vector<UnitSetup> setups;
    ASSERT_TRUE(config.Resolve(&setups, &error)) << error;
    ASSERT_EQ(setups.size(), 4u);
    EXPECT_EQ(setups[0].address, "127.0.5.253");
    EXPECT_EQ(setups[1].address, "127.0.5.254");  // .255 and .0 are skipped
    EXPECT_EQ(setups[2].address, "127.0.6.1");
    EXPECT_EQ(setups[2].name, "Fixed,one");
    EXPECT_EQ(setups[2].password, "pw");
    EXPECT_EQ(setups[3].address, "127.0.6.2");
    // A unit without a name is called after its kind and the last number of its address, so this
    // name can be formed only once the address is known.
    EXPECT_EQ(setups[3].name, "LinuxUnit-2");
    EXPECT_EQ(setups[0].name, "VardaBox2-253");

    FleetConfig twice;
    // Both texts are accepted one by one. The clash is found only in Resolve, where all addresses
    // are known, so callers have to check its result as well.
    ASSERT_TRUE(twice.AddUnitText("vardabox2@127.0.7.1", &error));
    ASSERT_TRUE(twice.AddUnitText("vardabox8@127.0.7.1", &error));
    EXPECT_FALSE(twice.Resolve(&setups, &error));
    EXPECT_NE(error.find("twice"), std::string::npos);
}

TEST(FleetConfigText, DemoHoldsEveryKindAndVariant) {
    FleetConfig config;
    config.AddDemo();
    std::vector<UnitSetup> setups;
    std::string error;
    ASSERT_TRUE(config.Resolve(&setups, &error));
    std::map<int, int> per_kind;
    bool old_vb8 = false, silent = false, model4 = false;
    for (const auto& s : setups) {
        ++per_kind[s.kind];
        // An old VardaBox8 is recognised by its missing model, the same trait that the
        // identification test relies on.
        old_vb8 |= s.kind == 2 && !s.model;
        silent |= s.silent;
        // None of the kinds has model 4 by default in the identification test, so this one has to
        // come from an explicit setting in the demo fleet.
        model4 |= s.model == 4;
        EXPECT_EQ(s.address.rfind("127.0.0.", 0), 0u) << s.address;
    }
    for (int kind = 1; kind <= 5; ++kind) {
        // A kind that the demo lacks is created in the map with a count of 0 here, and so fails
        // the check instead of being passed over.
        EXPECT_GE(per_kind[kind], 2) << kind;
    }
    EXPECT_TRUE(old_vb8 && silent && model4);
    EXPECT_EQ(setups.front().address, "127.0.0.2");
}

}  // namespace
}  // namespace fleetdesk::sim

namespace fleetdesk::sim {
namespace {

// Each event is one line of valid JSON with its fields in a fixed order,
// whatever bytes a client sent; the view appears only when there is one.
TEST(EventLogLine, IsValidJsonInFieldOrderForAnyBytes) {
    // Mixes characters that JSON must escape, a control byte, a valid two-byte UTF-8 character,
    // and three bytes that are not valid UTF-8.
    const std::string hostile = "q\"b\\s\nl\tt\x01 \x7f \xC3\xA9 \xFF\xC0\xAF end";
    const struct {
        Event event;
        // The first field, "time", is not part of the event; Format adds it. The second case has
        // an empty value but still lists it, whereas its empty view must leave no key behind.
        std::vector<std::string> keys;
    } cases[] = {
        {Event{"127.0.0.2", "snmp", "set", ".1.3.6.1.2.1.1.5.0", hostile, "ok", "[t4]"},
         {"time", "unit", "protocol", "operation", "object", "value", "view", "result"}},
        {Event{"127.0.0.3", "http", "POST", hostile, "", "200", ""},
         {"time", "unit", "protocol", "operation", "object", "value", "result"}},
    };
    for (const auto& c : cases) {
        const std::string line = EventLog::Format(c.event);
        SCOPED_TRACE(line);
        // The line break inside the hostile text has to be escaped, or one event would spread over
        // two lines of the log.
        EXPECT_EQ(line.find('\n'), std::string::npos);
        // The ordered variant is needed because the plain json type sorts its keys, which would
        // hide the order that the next check is about.
        const auto parsed = nlohmann::ordered_json::parse(line);  // throws when invalid
        std::vector<std::string> keys;
        for (const auto& item : parsed.items()) {
            keys.push_back(item.key());
        }
        EXPECT_EQ(keys, c.keys);
        EXPECT_EQ(parsed["unit"], std::string(c.event.unit));
        EXPECT_EQ(parsed["result"], std::string(c.event.result));
        // Only the shape is compared, such as 09:05:07.123, because the time itself differs from
        // run to run.
        EXPECT_TRUE(std::regex_match(parsed["time"].get<std::string>(),
                                     std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d)")));
    }
    // Well-formed text comes back as it was; each stray byte as U+FFFD.
    const auto parsed = nlohmann::json::parse(EventLog::Format(cases[0].event));
    // The bytes FF, C0 and AF each become their own U+FFFD, three in all, and are not merged into
    // one. The valid pair C3 A9 before them is kept.
    EXPECT_EQ(
        parsed["value"],
        std::string("q\"b\\s\nl\tt\x01 \x7f \xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD end"));
    EXPECT_EQ(parsed["view"], "[t4]");
}

}  // namespace
}  // namespace fleetdesk::sim
