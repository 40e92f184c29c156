/*
 * Pins the configuration row tables of unit kinds 1 and 2 and the helpers that interpret their
 * codes and OIDs. The table tests check sizes, hand-picked rows, and then the form of every row;
 * the last two tests feed the code parser and OID helpers literal input, some of it malformed. The
 * tests share no mutable state and can run in any order.
 */
#include "fleetdesk/device/config_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "build_constants.h"

namespace fleetdesk {
namespace {

// E("27.0") gives .1.3.6.1.4.1, the vendor number from the build constants, then .1.2.2.1.27.0, so
// expected OIDs follow the build.
std::string E(const std::string& suffix) {
    return ".1.3.6.1.4.1." + std::string(build::kVendorPenText) + ".1.2.2.1." + suffix;
}

// The divisor is the row count plus one: 488 rows give 489. Other kinds yield an empty table and
// divisor 0, so code that divides by it must rule out 0 first.
TEST(ConfigTables, CountsAndDivisorsIncludeTheTerminator) {
    EXPECT_EQ(ConfigTable(1).size(), 488u);
    EXPECT_EQ(ConfigTable(2).size(), 2083u);
    EXPECT_EQ(ConfigTableDivisor(1), 489);
    EXPECT_EQ(ConfigTableDivisor(2), 2084);
    for (int other : {0, 3, 4, 5, -1}) {
        EXPECT_TRUE(ConfigTable(other).empty()) << other;
        EXPECT_EQ(ConfigTableDivisor(other), 0) << other;
    }
}

TEST(ConfigTables, SampleRowsMatchTheirPositions) {
    const struct {
        int kind;
        std::size_t pos;
        const char* code;
        std::string oid;
        char type;
        std::string value;
    } cases[] = {
        {1, 0, "[b]", ".1.3.6.1.2.1.1.1.0", 's', ""},
        {1, 1, "[t4]", E("18.1.1.0"), 's', "Water1 Description"},
        {1, 2, "[t4]", E("18.1.1.1"), 's', "Water2 Description"},
        {1, 3, "[t12]", E("18.1.1.0"), 's', "AC Voltage1 Description"},
        {1, 15, "", E("18.1.1.2"), 's', "Dry Contact Switch3 Description"},
        {1, 24, "", E("18.1.1.11"), 's', "Dry Contact Switch12 Description"},
        {1, 25, "[o]", E("18.1.5.0"), 'i', "2"},
        {1, 279, "[d1]", E("16.1.7.0"), 'i', "40"},
        {1, 289, "[d0]", E("16.1.7.0"), 'i', "80"},
        {1, 333, "[t2]", E("17.1.1.0"), 's', "4-20mAmp1 Description"},
        {1, 410, "", E("17.1.27.1"), 's', "Volts"},
        {1, 435, "", ".1.3.6.1.2.1.1.4.0", 's', "Sys Contact"},
        {1, 438, "", HelpPageOid(), 's', std::string(kDefaultHelpPageAddress)},
        {1, 440, "[b]", E("20.0"), 'i', "0"},
        {1, 448, "", E("25.2"), 'a', "192.168.0.1"},
        {1, 475, "", E("70.0"), 'u', "514"},
        {1, 486, "", E("28.0"), 'a', "255.255.255.0"},
        {1, 487, "", E("27.0"), 'a', "192.168.0.1"},
        {2, 0, "[b]", ".1.3.6.1.2.1.1.1.0", 's', ""},
        {2, 8, "[t4]", E("18.1.1.7"), 's', "Water8 Description"},
        {2, 57, "[t10]", E("18.1.1.8"), 's', "Dry Contact Switch9 Description"},
        {2, 58, "", E("18.1.1.9"), 's', "Dry Contact Switch10 Description"},
        {2, 115, "", E("18.1.1.66"), 's', "Dry Contact Switch67 Description"},
        {2, 183, "[o]", E("18.1.5.67"), 'i', "2"},
        {2, 300, "[t10]", E("18.1.11.0"), 'i', "0"},
        {2, 308, "[t4]", E("18.1.12.0"), 's', "0000000000000000000000000000"},
        {2, 1439, "[d1]", E("16.1.11.7"), 'i', "1"},
        {2, 1472, "[d0]", E("16.1.11.0"), 'i', "2"},
        {2, 1639, "[t3]", E("17.1.1.7"), 's', "Humidity8 Description"},
        {2, 2027, "", HelpPageOid(), 's', std::string(kDefaultHelpPageAddress)},
        {2, 2058, "", E("55.7"), 'i', "1"},
        {2, 2076, "", E("91.0"), 'u', "8080"},
        {2, 2082, "", E("27.0"), 'a', "192.168.0.1"},
    };
    for (const auto& c : cases) {
        const auto table = ConfigTable(c.kind);
        // Ends the test before the index below could run past a shortened table.
        ASSERT_LT(c.pos, table.size());
        const ConfigRow& row = table[c.pos];
        SCOPED_TRACE("kind " + std::to_string(c.kind) + " row " + std::to_string(c.pos));
        EXPECT_EQ(row.code, c.code);
        EXPECT_EQ(row.oid, c.oid);
        EXPECT_EQ(row.type, c.type);
        EXPECT_EQ(row.default_value, c.value);
    }
}

TEST(ConfigTables, SwitchDescriptionOccursOncePerSwitchType) {
    std::set<std::string> codes;
    for (const auto& row : ConfigTable(1)) {
        if (row.oid == E("18.1.1.0")) {
            // A set would hide a repeated code, so the result of insert catches duplicates; the
            // comparison after the loop catches missing or extra codes.
            EXPECT_TRUE(codes.insert(row.code).second) << row.code;
        }
    }
    EXPECT_EQ(codes,
              (std::set<std::string>{"[t4]", "[t12]", "[t6]", "[t9]", "[t13]", "[t14]", "[t10]"}));
}

TEST(ConfigTables, EveryRowIsWellFormed) {
    for (int kind : {1, 2}) {
        const int ports = kind == 1 ? 2 : 8;
        for (const auto& row : ConfigTable(kind)) {
            SCOPED_TRACE(row.oid);
            EXPECT_TRUE(row.type == 'i' || row.type == 'u' || row.type == 's' || row.type == 'a');
            const ConfigCode code = ParseConfigCode(row.code);
            EXPECT_NE(code.kind, ConfigCodeKind::Invalid);
            if (code.kind == ConfigCodeKind::PortType || code.kind == ConfigCodeKind::PortMode) {
                // Coded rows address the unit's ports (the eight-port table
                // carries one dry-contact row for a ninth).
                EXPECT_LE(PortOfOid(row.oid), ports);
                // PortOfOid gives -1 for text that does not end in a number, which the upper bound
                // alone would let pass.
                EXPECT_GE(PortOfOid(row.oid), 0);
            }
            if (row.type == 'i' || row.type == 'u') {
                EXPECT_FALSE(row.default_value.empty());
                // all_of is true for an empty string, hence the separate check above. Digits alone
                // pass, so a sign or a space fails.
                EXPECT_TRUE(std::all_of(row.default_value.begin(), row.default_value.end(),
                                        [](char ch) { return ch >= '0' && ch <= '9'; }));
            }
        }
    }
}

// Malformed text must give Invalid with number 0. [d0] is valid with that same number, so callers
// must look at the kind before using the number. The long digit run exceeds a 32-bit int and must
// be refused, not wrapped.
TEST(ConfigCodes, ParseTable) {
    const struct {
        const char* text;
        ConfigCodeKind kind;
        int number;
    } cases[] = {
        {"", ConfigCodeKind::Plain, 0},
        {"[b]", ConfigCodeKind::BackupOnly, 0},
        {"[o]", ConfigCodeKind::Sibling, 0},
        {"[t4]", ConfigCodeKind::PortType, 4},
        {"[t14]", ConfigCodeKind::PortType, 14},
        {"[d0]", ConfigCodeKind::PortMode, 0},
        {"[t]", ConfigCodeKind::Invalid, 0},
        {"[x4]", ConfigCodeKind::Invalid, 0},
        {"[u4]", ConfigCodeKind::Invalid, 0},
        {"[t4", ConfigCodeKind::Invalid, 0},
        {"[tx]", ConfigCodeKind::Invalid, 0},
        {"[t-1]", ConfigCodeKind::Invalid, 0},
        {"[t99999999999]", ConfigCodeKind::Invalid, 0},
        {"[", ConfigCodeKind::Invalid, 0},
        {"[b", ConfigCodeKind::Invalid, 0},
    };
    for (const auto& c : cases) {
        const ConfigCode code = ParseConfigCode(c.text);
        EXPECT_EQ(code.kind, c.kind) << c.text;
        EXPECT_EQ(code.number, c.number) << c.text;
    }
}

TEST(ConfigOids, HelpersDerivePortsSiblingsAndProtectedSettings) {
    EXPECT_EQ(PortTypeOid(3), E("18.1.9.3"));
    EXPECT_EQ(PortModeOid(0), E("16.1.12.0"));
    EXPECT_EQ(PortOfOid(E("18.1.1.7")), 7);
    EXPECT_EQ(PortOfOid("abc"), -1);
    EXPECT_EQ(PortOfOid("1.2."), -1);
    EXPECT_EQ(SiblingOid(E("16.1.6.1")), E("16.1.5.1"));
    EXPECT_EQ(SiblingOid(E("18.1.5.11")), E("18.1.5.11"));
    EXPECT_EQ(SiblingOid("nodot"), "nodot");
    EXPECT_EQ(SiblingOid(".x"), ".x");
    EXPECT_TRUE(IsProtectedSetting(E("27.0")));
    EXPECT_TRUE(IsProtectedSetting(E("57.0")));
    EXPECT_TRUE(IsProtectedSetting(E("90.0")));
    EXPECT_FALSE(IsProtectedSetting(E("28.0")));
    EXPECT_FALSE(IsProtectedSetting(E("2.0")));
}

}  // namespace
}  // namespace fleetdesk
