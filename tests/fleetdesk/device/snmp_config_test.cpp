// The configuration walk driven through the SNMP seam by an in-process unit
// that records every request, plus the file format and the file check.
// (Whole backups and restores against simulated units: snmp_config_sim_test.)
#include "fleetdesk/device/snmp_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include "fleetdesk/device/config_tables.h"
#include "fleetdesk/vocabulary/device_types.h"
#include "tests/support/test_support.h"

namespace fleetdesk {
namespace {

// A unit as a flat object store; every request is appended to `events` as
// "get OID" or "set OID TYPE VALUE". A request to an object in `time_out`, and
// every request after the first `answer_limit` ones, gets no answer.
struct UnitState {
    // An SNMP type letter: 'i' integer, 'u' unsigned, 's' string, 'a' address. The getters compare
    // it with the type they were asked for, while Set ignores it and leaves it as it was.
    struct Object {
        char type;
        // Every type is held as text, so a Set can store its value unchanged and the tests can
        // compare values without converting them.
        std::string value;
    };
    // Keyed by full identifier, so a table that lists one identifier in several rows still has a
    // single object here, and the last write to it wins.
    std::map<std::string, Object> objects;
    // Shared by all sessions opened on this unit. Its size also serves as the request counter for
    // answer_limit, so a request must be appended before Unanswered is asked.
    std::vector<std::string> events;
    std::set<std::string> time_out;
    // The default is the largest size_t, which the event count can't exceed, so the unit answers
    // forever unless a test lowers it.
    std::size_t answer_limit = std::numeric_limits<std::size_t>::max();

    // Relies on the current request already being in events. With answer_limit 200 the 200th
    // request sees a size of 200 and is answered, and the 201st sees 201 and is not. With 0 even
    // the first one fails.
    bool Unanswered(const std::string& oid) const {
        return events.size() > answer_limit || time_out.count(oid) > 0;
    }
};

// Stands in for a live SNMP session. It holds nothing but a pointer to the shared state, so what
// was recorded outlives the session and the test can read it after the walk has closed it.
class RecordingUnit : public SnmpAccess {
  public:
    explicit RecordingUnit(std::shared_ptr<UnitState> state) : state_(std::move(state)) {}

    // Accepts unsigned objects too, whereas GetUnsigned insists on 'u'. A walk that asks with the
    // wrong getter for an integer row therefore shows up as a type error.
    int GetInteger(const std::string& oid, int* out) override {
        return GetNumber(oid, {'i', 'u'}, out);
    }
    int GetUnsigned(const std::string& oid, int* out) override {
        return GetNumber(oid, {'u'}, out);
    }
    int GetString(const std::string& oid, std::string* out, std::size_t capacity) override {
        // Find comes before the time-out check because it records the request, and Unanswered
        // counts what is recorded. Swapping the two would shift answer_limit by one.
        const auto* o = Find(oid);
        if (state_->Unanswered(oid)) {
            return err::kSnmpTimeout;
        }
        // A silent object is reported as a time-out even if it doesn't exist. Only an answered
        // request can tell that the name is unknown.
        if (o == nullptr) {
            return err::kSnmpNoSuchName;
        }
        if (o->type != 's') {
            return err::kSnmpWrongType;
        }
        *out = o->value.substr(0, capacity - 1);
        // The getters and Set return 1 for success, and an error code otherwise, in which case the
        // output is left untouched.
        return 1;
    }
    int GetIpAddress(const std::string& oid, std::string* out) override {
        const auto* o = Find(oid);
        if (state_->Unanswered(oid)) {
            return err::kSnmpTimeout;
        }
        if (o == nullptr) {
            return err::kSnmpNoSuchName;
        }
        if (o->type != 'a') {
            return err::kSnmpWrongType;
        }
        *out = o->value;
        return 1;
    }
    // Recorded with type and value before any check, so refused and unanswered writes appear in
    // events as well. Tests use this to prove that a write was attempted.
    int Set(const std::string& oid, char type, const std::string& value) override {
        state_->events.push_back("set " + oid + " " + type + " " + value);
        if (state_->Unanswered(oid)) {
            return err::kSnmpTimeout;
        }
        // Writing never creates an object: an unknown identifier is refused, which is how the
        // tests provoke a failed port switch or a failed line.
        auto it = state_->objects.find(oid);
        if (it == state_->objects.end()) {
            return err::kSnmpNoSuchName;
        }
        // Reached only when the write is answered, so a timed-out write leaves the old value in
        // place.
        it->second.value = value;
        return 1;
    }

  private:
    // Records the read and looks the object up, returning null when it is absent. The pointer goes
    // into the map and is valid as long as that object isn't erased.
    const UnitState::Object* Find(const std::string& oid) {
        state_->events.push_back("get " + oid);
        auto it = state_->objects.find(oid);
        return it == state_->objects.end() ? nullptr : &it->second;
    }
    int GetNumber(const std::string& oid, std::initializer_list<char> types, int* out) {
        const auto* o = Find(oid);
        if (state_->Unanswered(oid)) {
            return err::kSnmpTimeout;
        }
        if (o == nullptr) {
            return err::kSnmpNoSuchName;
        }
        // Checked before the conversion below, so the text of a string object never reaches stoll,
        // which would throw on something like "not a number".
        if (std::find(types.begin(), types.end(), o->type) == types.end()) {
            return err::kSnmpWrongType;
        }
        *out = static_cast<int>(std::stoll(o->value));
        return 1;
    }
    std::shared_ptr<UnitState> state_;
};

std::string E(const std::string& suffix) {
    return UnitOid(suffix);
}

// A unit holding every object of the kind's table with values that differ
// from the defaults, plus port configuration objects and "[o]" siblings.
std::shared_ptr<UnitState> MakeUnit(int kind, const std::string& flavour, int offset = 1000) {
    // Values are built from the row number n and the offset. Two units made with different offsets
    // and flavours hold different values, which lets a restore test see that a value really moved
    // from one to the other.
    auto state = std::make_shared<UnitState>();
    int n = 0;
    for (const auto& row : ConfigTable(kind)) {
        // Counted from 1, so the row behind line index 475 of a complete backup is n = 476 and an
        // unsigned object there holds 476 + 1000 = 1476.
        ++n;
        switch (row.type) {
            case 's':
                state->objects[row.oid] = {'s', flavour + " text " + std::to_string(n)};
                break;
            case 'a':
                // With offset 1000 the third part is 1000 % 250 = 0, and row 488 gives 488 % 250 =
                // 238, hence 10.0.0.238. The remainders keep both parts below 250 and so valid in
                // an address.
                state->objects[row.oid] = {
                    'a', "10.0." + std::to_string(offset % 250) + "." + std::to_string(n % 250)};
                break;
            default:
                state->objects[row.oid] = {row.type, std::to_string(n + offset)};
                break;
        }
        // The backup reads the sibling for such a row, so the sibling must exist too. It gets a
        // small value from 0 to 2 instead of the row's own number.
        if (row.code == "[o]") {
            state->objects[SiblingOid(row.oid)] = {'i', std::to_string(n % 3)};
        }
    }
    // Runs after the table loop on purpose, replacing whatever that loop gave the port objects:
    // every port starts as type 10, mode 1. It covers one port more than SensorPortCount reports.
    for (int p = 0; p < SensorPortCount(static_cast<DeviceKind>(kind)) + 1; ++p) {
        state->objects[PortTypeOid(p)] = {'i', "10"};
        state->objects[PortModeOid(p)] = {'i', "1"};
    }
    return state;
}

// Bundles a CSnmpConfig with the progress and log it reports. The callbacks capture this, so a
// Recorder must stay where it was built and not be copied or moved.
struct Recorder {
    // Declared before config, along with log, so that both exist before the callbacks can run and
    // are still there when config is destroyed.
    std::vector<int> progress;
    std::string log;
    CSnmpConfig config{[this](int percent, int step) {
                           EXPECT_EQ(step, 0);
                           progress.push_back(percent);
                       },
                       [this](const std::string& text) { log += text; }};

    explicit Recorder(std::shared_ptr<UnitState> unit) {
        // Host and password are ignored. Each session is a new RecordingUnit on the same state, so
        // requests from several sessions end up in one ordered list.
        config.SetSessionFactory([unit](const std::string&, const std::string&) {
            return std::make_unique<RecordingUnit>(unit);
        });
    }

    // Pins the contract of the progress callback: values never fall, stay at 99 or below until the
    // end, and 100 comes exactly once, as the last report.
    void ExpectProgressEndsAtHundred() const {
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back(), 100);
        for (std::size_t i = 0; i + 1 < progress.size(); ++i) {
            EXPECT_LE(progress[i], 99) << "report " << i;
            if (i > 0) {
                EXPECT_GE(progress[i], progress[i - 1]);
            }
        }
    }
};

std::vector<std::string> TextLines(const std::string& file) {
    const std::string data = test::ReadFile(file);
    std::vector<std::string> lines;
    // substr throws when its start lies beyond the end, so the start is clamped to the file size.
    // A file shorter than the header then yields no lines.
    std::istringstream in(data.substr(std::min<std::size_t>(data.size(), kConfigHeaderSize)));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A configuration file with the given text part; the replay does not check
// the header, so its digest field stays empty.
std::string MakeVardaFile(const std::string& body, int kind) {
    // The header is filled with zero bytes and only the magic and the kind are set. The kind goes
    // to byte 72, the place where the backup test finds it.
    std::string file(kConfigHeaderSize, '\0');
    file.replace(0, 8, "PCKAPCKA");
    file[72] = static_cast<char>(kind);
    return file + body;
}

// ------------------------------------------------------------------ backup

TEST(SnmpConfigBackup, WritesHeaderLinesAndVerifiableDigest) {
    test::TempDir dir;
    auto unit = MakeUnit(1, "alpha");
    Recorder rec(unit);
    const std::string file = dir / "unit.cnf";
    // A finished backup returns 1, unlike a restore, which returns 0 when it succeeds.
    ASSERT_EQ(rec.config.BackupToFile("10.1.1.1", "pw", DeviceKind::VardaBox2, file), 1);

    const std::string data = test::ReadFile(file);
    ASSERT_GT(data.size(), kConfigHeaderSize);
    EXPECT_EQ(data.substr(0, 8), "PCKAPCKA");
    // Header layout checked here: magic in bytes 0 to 7, zeros in 8 to 39, the digest as 32
    // upper-case hex digits in 40 to 71, and the kind in 72 to 79.
    EXPECT_EQ(data.substr(8, 32), std::string(32, '\0'));
    // The explicit length 8 is needed because the literal contains zero bytes, and a plain C
    // string would end after the first byte.
    EXPECT_EQ(data.substr(72, 8), std::string("\x01\0\0\0\0\0\0\0", 8));
    for (char c : data.substr(40, 32)) {
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << c;
    }

    const auto lines = TextLines(file);
    // One line for each row of the kind 1 table, since MakeUnit provides an object for each and
    // none fails.
    ASSERT_EQ(lines.size(), 488u);
    EXPECT_EQ(lines[0], "[b] .1.3.6.1.2.1.1.1.0 s \"alpha text 1\"");
    // One identifier under several codes: this store keeps one value for it.
    EXPECT_EQ(lines[1],
              "[t4] " + E("18.1.1.0") + " s \"" + unit->objects[E("18.1.1.0")].value + "\"");
    EXPECT_EQ(lines[3],
              "[t12] " + E("18.1.1.0") + " s \"" + unit->objects[E("18.1.1.0")].value + "\"");
    EXPECT_EQ(lines[15], E("18.1.1.2") + " s \"alpha text 16\"");
    // "[o]": the value comes from the sibling (…18.1.5.x -> …18.1.5.x with '5').
    EXPECT_EQ(lines[25], "[o] " + E("18.1.5.0") + " i " + unit->objects[E("18.1.5.0")].value);
    EXPECT_EQ(lines[475], E("70.0") + " u 1476");
    EXPECT_EQ(lines[487], E("27.0") + " a 10.0.0.238");
    EXPECT_EQ(lines[486], E("28.0") + " a 10.0.0.237");

    EXPECT_EQ(CSnmpConfig::CheckConfigurationFile(file, 1), 1);
    EXPECT_EQ(CSnmpConfig::CheckConfigurationFile(file, 2), err::kInvalidArchitecture);
    std::string changed = data;
    // Flipping one bit in the text part, past the header, must be enough to make the digest check
    // fail.
    changed[kConfigHeaderSize + 5] ^= 1;
    test::WriteFile(file, changed);
    EXPECT_EQ(CSnmpConfig::CheckConfigurationFile(file, 1), err::kInvalidMd5);
    rec.ExpectProgressEndsAtHundred();
    // One report for each of the 488 rows plus the closing 100.
    EXPECT_EQ(rec.progress.size(), 489u);
    EXPECT_TRUE(rec.log.empty()) << rec.log;
}

TEST(SnmpConfigBackup, SwitchesPortsBeforeCodedRowsAndPutsThemBack) {
    test::TempDir dir;
    auto unit = MakeUnit(2, "beta");
    // Port 3's type and port 5's mode differ from the 10 and 1 that MakeUnit sets, so the checks
    // at the end can tell a saved reading from a common starting value.
    unit->objects[PortTypeOid(3)] = {'i', "6"};
    unit->objects[PortModeOid(5)] = {'i', "0"};
    Recorder rec(unit);
    ASSERT_EQ(rec.config.BackupToFile("h", "pw", DeviceKind::VardaBox8, dir / "b.cnf"), 1);

    const auto& ev = unit->events;
    std::size_t coded = 0;
    // Every coded row: the port write immediately before the read of the row.
    std::size_t at = 0;
    // Follows the table and the recorded events side by side. Since at only moves forward, the
    // reads must come in table order, and any requests between them, such as port writes, are
    // skipped over.
    for (const auto& row : ConfigTable(2)) {
        const ConfigCode code = ParseConfigCode(row.code);
        // Asked for every row, including those that belong to no port. The comparison below with
        // the port's own identifiers decides whether the row really is a port object.
        const int row_port = PortOfOid(row.oid);
        if (code.kind == ConfigCodeKind::Plain &&
            (row.oid == PortTypeOid(row_port) || row.oid == PortModeOid(row_port))) {
            continue;  // written from the reading taken before the walk
        }
        // A sibling row is read from the sibling's identifier rather than its own, so the search
        // must look for that one.
        const std::string read =
            "get " + (code.kind == ConfigCodeKind::Sibling ? SiblingOid(row.oid) : row.oid);
        while (at < ev.size() && ev[at] != read) {
            ++at;
        }
        ASSERT_LT(at, ev.size()) << "no read of " << row.oid;
        if (code.kind == ConfigCodeKind::PortType || code.kind == ConfigCodeKind::PortMode) {
            const int port = PortOfOid(row.oid);
            const std::string port_oid =
                code.kind == ConfigCodeKind::PortType ? PortTypeOid(port) : PortModeOid(port);
            ASSERT_GT(at, 0u);
            // The port must be switched directly before the read: one identifier serves several
            // codes, and a switch in between for another row would make the reading belong to the
            // wrong type or mode.
            EXPECT_EQ(ev[at - 1], "set " + port_oid + " i " + std::to_string(code.number))
                << row.code << " " << row.oid;
            ++coded;
        }
        // Steps past the matched read, so a following row with the same identifier needs a read of
        // its own and can't be satisfied by this one.
        ++at;
    }
    std::size_t coded_rows = 0;
    for (const auto& row : ConfigTable(2)) {
        const auto kind = ParseConfigCode(row.code).kind;
        coded_rows += kind == ConfigCodeKind::PortType || kind == ConfigCodeKind::PortMode;
    }
    EXPECT_EQ(coded, coded_rows);
    // A lower bound that keeps the test from passing on a table that has lost its coded rows.
    EXPECT_GT(coded, 600u);
    // Each port's type and mode are read once, before the walk, and the file
    // holds those readings, not what the coded rows left on the ports.
    for (int p = 0; p < SensorPortCount(DeviceKind::VardaBox8); ++p) {
        EXPECT_EQ(std::count(ev.begin(), ev.end(), "get " + PortTypeOid(p)), 1) << p;
        EXPECT_EQ(std::count(ev.begin(), ev.end(), "get " + PortModeOid(p)), 1) << p;
    }
    const auto lines = TextLines(dir / "b.cnf");
    ASSERT_EQ(lines.size(), 2083u);
    EXPECT_EQ(lines[1480], PortModeOid(0) + " i 1");
    EXPECT_EQ(lines[1485], PortModeOid(5) + " i 0");
    EXPECT_EQ(lines[2016], PortTypeOid(0) + " i 10");
    EXPECT_EQ(lines[2019], PortTypeOid(3) + " i 6");
    // The ports end as they began (the backup puts them back).
    EXPECT_EQ(unit->objects[PortTypeOid(3)].value, "6");
    EXPECT_EQ(unit->objects[PortModeOid(5)].value, "0");
    EXPECT_EQ(unit->objects[PortTypeOid(0)].value, "10");
}

TEST(SnmpConfigBackup, LeavesOutRowsThatFailAndLogsThem) {
    test::TempDir dir;
    auto unit = MakeUnit(1, "gamma");
    // A missing object, a wrong answer type and a port that can't be switched are three different
    // ways for a row to fail. Each must cost that row alone while the walk goes on and still
    // returns 1.
    unit->objects.erase(E("91.0"));
    unit->objects[E("23.0")] = {'s', "not a number"};  // answer of the wrong type
    unit->objects.erase(PortTypeOid(1));               // "[tN]" rows of port 1 fail
    unit->objects[".1.3.6.1.2.1.1.6.0"].value = "line one\nline two \"quoted\"";
    Recorder rec(unit);
    const std::string file = dir / "g.cnf";
    ASSERT_EQ(rec.config.BackupToFile("h", "pw", DeviceKind::VardaBox2, file), 1);

    // No value could be read, so the text after the identifier doesn't come from the unit. For
    // 91.0 it is 8080, the value the defaults test sees written to that object.
    EXPECT_NE(rec.log.find("failed: OID " + E("91.0") + " 8080\n"), std::string::npos);
    EXPECT_NE(rec.log.find("failed: OID " + E("23.0") + " 60\n"), std::string::npos);
    EXPECT_NE(rec.log.find("failed: OID " + E("18.1.1.1") + " Water2 Description\n"),
              std::string::npos);
    const auto lines = TextLines(file);
    std::size_t coded_port1 = 0;
    for (const auto& row : ConfigTable(1)) {
        const ConfigCode code = ParseConfigCode(row.code);
        // Adding the boolean counts the rows that need port 1 switched. Their own objects still
        // exist, but the port write ahead of them is refused, so they are left out as well.
        coded_port1 += code.kind == ConfigCodeKind::PortType && PortOfOid(row.oid) == 1;
    }
    // Missing: 91.0, 23.0, the plain row of the port-1 type object itself and
    // every "[tN]" row of port 1.
    EXPECT_EQ(lines.size(), 488u - 3u - coded_port1);
    // A line end inside a value would have split the line.
    const std::string location_line = ".1.3.6.1.2.1.1.6.0 s \"line one line two \"quoted\"\"";
    EXPECT_NE(std::find(lines.begin(), lines.end(), location_line), lines.end());
    // The digest covers the lines actually written, so a backup with rows left out is still a
    // valid file.
    EXPECT_EQ(CSnmpConfig::CheckConfigurationFile(file, 1), 1);
    rec.ExpectProgressEndsAtHundred();
}

TEST(SnmpConfigBackup, LongStringsNeverBreakTheLineStructure) {
    test::TempDir dir;
    auto unit = MakeUnit(1, "delta");
    // Far longer than a usual contact text. Whatever is cut from the value, the line must still
    // have its closing quote and its line end.
    unit->objects[".1.3.6.1.2.1.1.4.0"].value = std::string(2000, 'x');
    Recorder rec(unit);
    const std::string file = dir / "d.cnf";
    ASSERT_EQ(rec.config.BackupToFile("h", "pw", DeviceKind::VardaBox2, file), 1);
    const auto lines = TextLines(file);
    ASSERT_EQ(lines.size(), 488u);
    for (const auto& line : lines) {
        // The added 1 is the line end that getline removed, as the limit applies to the line with
        // it.
        EXPECT_LE(line.size() + 1, kConfigLineLimit);
        EXPECT_EQ(line.find('\r'), std::string::npos);
    }
    // The identifier takes 18 characters, and the blank, type letter, blank and opening quote take
    // 4, which makes the 22 compared here.
    EXPECT_EQ(lines[435].substr(0, 22), ".1.3.6.1.2.1.1.4.0 s \"");
    EXPECT_EQ(lines[435].back(), '"');
}

TEST(SnmpConfigBackup, RefusesOtherKindsAndUnwritableFiles) {
    test::TempDir dir;
    auto unit = MakeUnit(1, "e");
    Recorder rec(unit);
    // An unsupported kind gives 0, not an error code. No events are recorded in either case, so
    // the kind and the output file are settled before the unit is contacted.
    EXPECT_EQ(rec.config.BackupToFile("h", "pw", DeviceKind::TiriBox, dir / "x.cnf"), 0);
    EXPECT_EQ(rec.config.BackupToFile("h", "pw", DeviceKind::VardaBox2, dir / "no/such/dir/x.cnf"),
              err::kFileError);
    EXPECT_TRUE(unit->events.empty());
}

// ------------------------------------------------------------------ restore

struct ReplayCase {
    const char* name;
    std::string body;                 // text after the header
    std::vector<std::string> events;  // expected requests, in order
    std::string log;                  // expected log text
};

TEST(SnmpConfigRestore, ReplaysLinesByTheirCodes) {
    // 301 characters, too long for the parser's identifier field. The failure is logged with the
    // first 255 of them, and nothing may be sent, since a shortened identifier could name a
    // different object.
    const std::string long_oid = "." + std::string(300, '1');
    // Bodies use the backup's line form: optional code, identifier, type, value. In the zero byte
    // case the literal has an explicit length of 5 so that the zero survives; the value is then 4,
    // zero, 2, which fails and is logged as 42.
    const std::vector<ReplayCase> cases = {
        {"port type first",
         "[t4] " + E("18.1.1.1") + " s \"Leak\"\n",
         {"set " + PortTypeOid(1) + " i 4", "set " + E("18.1.1.1") + " s Leak"},
         ""},
        {"port mode first",
         "[d0] " + E("16.1.7.1") + " i 80\n",
         {"set " + PortModeOid(1) + " i 0", "set " + E("16.1.7.1") + " i 80"},
         ""},
        {"sibling code writes the row's own object",
         "[o] " + E("16.1.6.0") + " i 2\n",
         {"set " + E("16.1.6.0") + " i 2"},
         ""},
        {"plain integer, unsigned printed signed, address",
         E("22.0") + " i -7\n" + E("70.0") + " u -1\n" + E("69.0") + " a 10.2.3.4\n",
         {"set " + E("22.0") + " i -7", "set " + E("70.0") + " u 4294967295",
          "set " + E("69.0") + " a 10.2.3.4"},
         ""},
        {"blanks kept, quotes dropped, CR LF line end",
         ".1.3.6.1.2.1.1.6.0 s \"rack \"7\" row 2\"\r\n",
         {"set .1.3.6.1.2.1.1.6.0 s rack 7 row 2"},
         ""},
        {"protected settings and backup-only rows are skipped silently",
         E("27.0") + " a 10.9.9.9\n" + E("57.0") + " i 0\n" + E("90.0") + " a 1.1.1.1\n" +
             "[b] .1.3.6.1.2.1.1.1.0 s \"descr\"\n",
         {},
         ""},
        {"unknown selector, bad number, bad type fail with the value",
         "[x3] " + E("18.1.1.0") + " s \"a\"\n" + E("22.0") + " i 12abc\n" + E("23.0") + " q 5\n" +
             E("24.0") + " ii 5\n",
         {},
         "failed: OID " + E("18.1.1.0") + " a\nfailed: OID " + E("22.0") + " 12abc\nfailed: OID " +
             E("23.0") + " 5\nfailed: OID " + E("24.0") + " 5\n"},
        {"overlong code and identifier fail, never truncated into another object",
         "[t4444444444] " + E("18.1.1.0") + " s \"a\"\n" + long_oid + " i 1\n",
         {},
         "failed: OID " + E("18.1.1.0") + " a\nfailed: OID " + long_oid.substr(0, 255) + " 1\n"},
        {"zero byte and unterminated last line fail",
         E("22.0") + std::string(" i 4\0", 5) + "2\n" + E("23.0") + " i 9",
         {},
         "failed: OID " + E("22.0") + " 42\nfailed: OID " + E("23.0") + " 9\n"},
        // (A unit that refuses every line: SnmpConfigSilence.)
        {"unit refusal is logged per line",
         E("999.0") + " i 1\n" + E("22.0") + " i 5\n",
         {"set " + E("999.0") + " i 1", "set " + E("22.0") + " i 5"},
         "failed: OID " + E("999.0") + " 1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string file = dir / "r.cnf";
        test::WriteFile(file, MakeVardaFile(c.body, 1));
        auto unit = MakeUnit(1, "r");
        Recorder rec(unit);
        // Lines that fail don't change the result: the restore returns 0 and the log alone tells
        // which ones were refused.
        EXPECT_EQ(rec.config.RestoreFromFile(file, "h", DeviceKind::VardaBox2, "pw"), 0);
        // Comparing the whole list also proves that nothing extra is sent. A restore neither reads
        // the ports beforehand nor puts them back afterwards; it replays what the file says.
        EXPECT_EQ(unit->events, c.events);
        EXPECT_EQ(rec.log, c.log);
        rec.ExpectProgressEndsAtHundred();
    }
}

TEST(SnmpConfigRestore, ProgressStaysBelowHundredWithMoreLinesThanRows) {
    test::TempDir dir;
    std::string body;
    // 1200 lines against 488 table rows, so a percentage worked out from the table size would run
    // past 100 unless it is held down.
    for (int i = 0; i < 1200; ++i) {
        body += E("22.0") + " i " + std::to_string(i) + "\n";
    }
    const std::string file = dir / "many.cnf";
    test::WriteFile(file, MakeVardaFile(body, 1));
    auto unit = MakeUnit(1, "p");
    Recorder rec(unit);
    EXPECT_EQ(rec.config.RestoreFromFile(file, "h", DeviceKind::VardaBox2, "pw"), 0);
    EXPECT_EQ(rec.progress.size(), 1201u);
    // 244 * 100 / 489 is 49.9, cut to 49.
    EXPECT_EQ(rec.progress[243], 49);  // 244 lines of 489
    rec.ExpectProgressEndsAtHundred();
}

TEST(SnmpConfigRestore, MissingFileAndOtherKinds) {
    test::TempDir dir;
    auto unit = MakeUnit(1, "m");
    Recorder rec(unit);
    EXPECT_EQ(rec.config.RestoreFromFile(dir / "absent.cnf", "h", DeviceKind::VardaBox2, "pw"),
              err::kFileError);
    test::WriteFile(dir / "f.cnf", MakeVardaFile(E("22.0") + " i 1\n", 1));
    // An unsupported kind also returns 0, the same number as a successful restore, so the empty
    // event list is what shows that nothing was sent.
    EXPECT_EQ(rec.config.RestoreFromFile(dir / "f.cnf", "h", DeviceKind::KelmaBox, "pw"), 0);
    EXPECT_TRUE(unit->events.empty());
    // A file shorter than its header holds no lines.
    test::WriteFile(dir / "short.cnf", "PCKA");
    EXPECT_EQ(rec.config.RestoreFromFile(dir / "short.cnf", "h", DeviceKind::VardaBox2, "pw"), 0);
    EXPECT_TRUE(unit->events.empty());
    EXPECT_TRUE(rec.log.empty());
}

TEST(SnmpConfigRestore, BackupRestoresOntoAnotherUnit) {
    test::TempDir dir;
    auto source = MakeUnit(1, "source", 1000);
    // Offset 2100 makes numbers differ by 1100 and gives addresses 2100 % 250 = 100 in the third
    // part where the source has 0, so no such value matches by accident.
    auto target = MakeUnit(1, "target", 2100);
    // MakeUnit gives all units the same port types and modes, so two are changed here. Otherwise
    // the comparison of port objects would hold even if the restore never wrote them.
    source->objects[PortTypeOid(0)] = {'i', "13"};
    source->objects[PortModeOid(1)] = {'i', "0"};
    Recorder from(source);
    ASSERT_EQ(from.config.BackupToFile("a", "pw", DeviceKind::VardaBox2, dir / "s.cnf"), 1);
    Recorder to(target);
    ASSERT_EQ(to.config.RestoreFromFile(dir / "s.cnf", "b", DeviceKind::VardaBox2, "pw"), 0);
    EXPECT_TRUE(to.log.empty()) << to.log;
    for (const auto& row : ConfigTable(1)) {
        // A "[b]" row is never written back. For an "[o]" row the file holds the sibling's value,
        // so the row's own object isn't expected to match the source.
        if (row.code == "[b]" || row.code == "[o]") {
            continue;
        }
        // The restore must leave these alone, so the target keeps its own value, which differs
        // from the source's thanks to the offset.
        if (IsProtectedSetting(row.oid)) {
            EXPECT_NE(target->objects[row.oid].value, source->objects[row.oid].value);
        } else {
            EXPECT_EQ(target->objects[row.oid].value, source->objects[row.oid].value) << row.oid;
        }
    }
}

// ------------------------------------------------------------------ defaults

TEST(SnmpConfigDefaults, WritesEveryDefaultWithItsTypeLetter) {
    auto unit = MakeUnit(2, "z");
    Recorder rec(unit);
    rec.config.SetHelpPageAddress("http://help.invalid/unit");
    EXPECT_EQ(rec.config.RestoreDefaultConfiguration(DeviceKind::VardaBox8, "h", "pw"), 1);
    const auto& ev = unit->events;
    // Counts exact matches of a whole event, identifier, type letter and value together, so an
    // expected 1 rules out both a missing and a repeated write.
    auto count = [&](const std::string& event) { return std::count(ev.begin(), ev.end(), event); };
    for (int p = 0; p < 8; ++p) {
        EXPECT_EQ(count("set " + E("17.1.27." + std::to_string(p)) + " s Volts"), 1) << p;
    }
    EXPECT_EQ(count("set " + E("91.0") + " u 8080"), 1);
    EXPECT_EQ(count("set " + E("28.0") + " a 255.255.255.0"), 1);
    // The help page object gets the address set on the config object above, not a value from the
    // table.
    EXPECT_EQ(count("set " + HelpPageOid() + " s http://help.invalid/unit"), 1);
    // The same identifier takes one default text for each port type it serves, so several writes
    // to it are expected, each with its own text.
    EXPECT_EQ(count("set " + E("18.1.1.0") + " s Water1 Description"), 1);
    EXPECT_EQ(count("set " + E("18.1.1.0") + " s Dry Contact Switch1 Description"), 1);
    // Skipped: protected settings and backup-only rows.
    for (const auto& e : ev) {
        EXPECT_EQ(e.find("set " + E("27.0")), std::string::npos);
        EXPECT_EQ(e.find("set " + E("20.0")), std::string::npos);
        EXPECT_EQ(e.find("set .1.3.6.1.2.1.1.1.0"), std::string::npos);
    }
    // The port type is written before each coded switch description.
    for (std::size_t i = 1; i < ev.size(); ++i) {
        if (ev[i] == "set " + E("18.1.1.0") + " s Siren1 Description") {
            EXPECT_EQ(ev[i - 1], "set " + PortTypeOid(0) + " i 9");
        }
    }
    EXPECT_TRUE(rec.log.empty()) << rec.log;
    rec.ExpectProgressEndsAtHundred();
    // The 2083 rows of this table plus the closing 100. Skipped rows are reported as progress too.
    EXPECT_EQ(rec.progress.size(), 2084u);
    EXPECT_EQ(rec.config.RestoreDefaultConfiguration(DeviceKind::LinuxUnit, "h", "pw"), 0);
}

// ------------------------------------------------------------------ silence

enum class Walk { Backup, Restore, Defaults };

// Identifiers of every fourth plain row of the table (port type and mode
// objects and protected settings left out): single objects that never answer,
// never three requests in a row, and each requested by all three walks.
std::set<std::string> EveryFourthPlainObject(int kind) {
    std::set<std::string> out;
    int plain = 0;
    for (const auto& row : ConfigTable(kind)) {
        const int port = PortOfOid(row.oid);
        // Coded rows are left out because they depend on a port switch, and port objects because
        // their loss would drag coded rows along. That keeps each silent object a failure of its
        // own.
        if (!row.code.empty() || row.oid == PortTypeOid(port) || row.oid == PortModeOid(port) ||
            IsProtectedSetting(row.oid)) {
            continue;
        }
        // Counts only the rows that got past the filter, taking the 1st, 5th, 9th and so on.
        if (plain++ % 4 == 0) {
            out.insert(row.oid);
        }
    }
    return out;
}

// Runs all three walks against a unit that is silent, partly silent or ignorant of every object.
// Single failures are tolerated and logged, but a unit that has stopped answering or knows nothing
// must end the walk with the matching error.
TEST(SnmpConfigSilence, WalkEndsWithTimeOutWhenTheUnitStopsAnswering) {
    test::TempDir dir;
    const std::string replay = dir / "replay.cnf";
    {
        // The restore cases need a complete file, so it is made once from a healthy unit. The
        // inner scope ends that recorder before the cases start.
        Recorder source(MakeUnit(1, "source"));
        ASSERT_EQ(source.config.BackupToFile("a", "pw", DeviceKind::VardaBox2, replay), 1);
    }
    constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();
    struct Row {
        const char* name;
        Walk walk;
        std::size_t answer_limit;  // requests answered before the unit falls silent
        bool patchy;               // single objects never answer (EveryFourthPlainObject)
        bool knows_nothing;        // "no such name" for every object
        int result;
    };
    const Row rows[] = {
        {"backup, silent from the start", Walk::Backup, 0, false, false, err::kSnmpTimeout},
        {"backup, falls silent part-way", Walk::Backup, 200, false, false, err::kSnmpTimeout},
        {"backup, some objects never answer", Walk::Backup, kNever, true, false, 1},
        {"backup, no object known", Walk::Backup, kNever, false, true, err::kSnmpNoSuchName},
        {"restore, silent from the start", Walk::Restore, 0, false, false, err::kSnmpTimeout},
        {"restore, falls silent part-way", Walk::Restore, 200, false, false, err::kSnmpTimeout},
        {"restore, some objects never answer", Walk::Restore, kNever, true, false, 0},
        {"restore, no object known", Walk::Restore, kNever, false, true, err::kSnmpNoSuchName},
        {"defaults, silent from the start", Walk::Defaults, 0, false, false, err::kSnmpTimeout},
        {"defaults, falls silent part-way", Walk::Defaults, 200, false, false, err::kSnmpTimeout},
        {"defaults, some objects never answer", Walk::Defaults, kNever, true, false, 1},
        {"defaults, no object known", Walk::Defaults, kNever, false, true, err::kSnmpNoSuchName},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto unit = MakeUnit(1, "target", 3000);
        unit->answer_limit = row.answer_limit;
        if (row.patchy) {
            unit->time_out = EveryFourthPlainObject(1);
        }
        if (row.knows_nothing) {
            // Every request is now answered, but with "no such name". This is a different case
            // from silence, and the walk must return that error instead of a time-out.
            unit->objects.clear();
        }
        Recorder rec(unit);
        const std::string file = dir / "backup.cnf";
        // Put there before every case so that a failed backup can be shown to remove an earlier
        // file as well as its own partial one.
        test::WriteFile(file, "an older backup");
        int result = 0;
        switch (row.walk) {
            case Walk::Backup:
                result = rec.config.BackupToFile("h", "pw", DeviceKind::VardaBox2, file);
                break;
            case Walk::Restore:
                result = rec.config.RestoreFromFile(replay, "h", DeviceKind::VardaBox2, "pw");
                break;
            case Walk::Defaults:
                result = rec.config.RestoreDefaultConfiguration(DeviceKind::VardaBox2, "h", "pw");
                break;
        }
        EXPECT_EQ(result, row.result);
        // Success is 0 or 1 depending on the walk, and the error codes count as negative here. The
        // cases that succeed are the patchy ones.
        if (row.result >= 0) {
            rec.ExpectProgressEndsAtHundred();
            // Each object that did not answer is logged, and only those.
            std::size_t failed = 0;
            // Searching again from at + 1 finds the next entry, so failed ends up as the number of
            // logged failures.
            for (std::size_t at = rec.log.find("failed: "); at != std::string::npos;
                 at = rec.log.find("failed: ", at + 1)) {
                ++failed;
            }
            // Not an equality: time_out holds distinct identifiers, while a row that shares one of
            // them, under a code or as a sibling, may fail on it too.
            EXPECT_GE(failed, unit->time_out.size());
            EXPECT_GT(unit->time_out.size(), 20u);
            for (const auto& oid : unit->time_out) {
                EXPECT_NE(rec.log.find("failed: OID " + oid + " "), std::string::npos) << oid;
            }
            if (row.walk == Walk::Backup) {
                EXPECT_EQ(CSnmpConfig::CheckConfigurationFile(file, 1), 1);
                // Each failed row costs exactly one line, so the log and the file must account for
                // all 488 rows between them.
                EXPECT_EQ(TextLines(file).size(), 488u - failed);
            }
            continue;
        }
        // A failed walk never reports completion.
        EXPECT_TRUE(rec.progress.empty() || rec.progress.back() < 100) << rec.progress.back();
        if (row.answer_limit != kNever) {
            // A silent unit costs a few time-outs, not one per row; a backup
            // that had switched ports spends as many again putting them back.
            const bool put_back = row.walk == Walk::Backup && row.answer_limit > 0;
            // The first answer_limit events were answered, so the rest are the requests spent on a
            // silent unit. They bound how long a user waits before the walk gives up.
            const std::size_t unanswered = unit->events.size() - row.answer_limit;
            EXPECT_GE(unanswered, static_cast<std::size_t>(kConfigUnansweredLimit));
            EXPECT_LE(unanswered,
                      static_cast<std::size_t>(kConfigUnansweredLimit * (put_back ? 2 : 1)));
            if (put_back) {
                const std::string first_put_back = "set " + PortTypeOid(0) + " i 10";
                // The search starts at the first unanswered request, index 200 in the 200 case, so
                // an earlier switch of port 0 to type 10 during the walk can't be taken for the
                // attempt to put it back.
                EXPECT_NE(std::find(unit->events.begin() + static_cast<long>(row.answer_limit),
                                    unit->events.end(), first_put_back),
                          unit->events.end());
                EXPECT_NE(rec.log.find("failed: OID " + PortTypeOid(0) + " 10\n"),
                          std::string::npos)
                    << rec.log;
            }
        }
        if (row.walk == Walk::Backup) {
            // Nothing is left that could pass for a backup, not even the old file.
            EXPECT_FALSE(std::filesystem::exists(file));
        }
    }
}

// ------------------------------------------------------------------ file check

TEST(CheckConfigurationFile, TellsEveryOutcome) {
    test::TempDir dir;
    auto unit = MakeUnit(2, "c");
    Recorder rec(unit);
    const std::string good8 = dir / "good8.cnf";
    // A real backup is the base for the damaged files below, each of which changes one thing about
    // it.
    ASSERT_EQ(rec.config.BackupToFile("h", "pw", DeviceKind::VardaBox8, good8), 1);
    const std::string backup = test::ReadFile(good8);

    // A Linux unit's backup: magic, then at 16 the digest of what follows 4096.
    auto make_linux = [&](std::size_t size, bool lower) {
        std::string data(size, 'q');
        for (std::size_t i = 0; i < size; ++i) {
            data[i] = static_cast<char>('a' + i % 23);
        }
        // The magic takes 15 bytes and the blank fills byte 15, so the digest field starts at 16.
        data.replace(0, 15, "ABAK0001QORNCP8");
        data[15] = ' ';
        // The digest covers the bytes after 4096 (or the whole file), computed
        // by an independent tool.
        const std::string tmp = dir / "tmp.bin";
        const std::string part = size > 4096 ? data.substr(4096) : data;
        test::WriteFile(tmp, part);
        auto r = test::Run({test::FindProgram("md5sum"), tmp});
        std::string hex = r.out.substr(0, 32);
        if (!lower) {
            for (auto& ch : hex) {
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            }
        }
        // Writing the digest into bytes 16 to 47 after computing it is possible because the bytes
        // it covers start at 4096 and aren't changed by it.
        if (size > 4096) {
            data.replace(16, 32, hex);
        }
        return data;
    };
    const std::string linux_big = dir / "linux_big.bak";
    test::WriteFile(linux_big, make_linux(9000, true));
    const std::string linux_upper = dir / "linux_upper.bak";
    test::WriteFile(linux_upper, make_linux(5000, false));
    std::string linux_bad = make_linux(9000, true);
    // Byte 8000 lies in the part covered by the digest, so one flipped bit must be noticed.
    linux_bad[8000] ^= 1;
    test::WriteFile(dir / "linux_bad.bak", linux_bad);
    // A short file's digest covers the whole file, its own digest field
    // included, so it cannot verify unless it is crafted; it must not crash.
    test::WriteFile(dir / "linux_short.bak", make_linux(100, true));

    test::WriteFile(dir / "magic_only.cnf", "PCKAPCKA");
    test::WriteFile(dir / "text.cnf",
                    "just some text that is long enough for any header check ...");
    test::WriteFile(dir / "empty.cnf", "");
    std::string wrong_digest = backup;
    wrong_digest[kConfigHeaderSize + 100] ^= 1;
    test::WriteFile(dir / "wrong_digest.cnf", wrong_digest);
    std::string lower_digest = backup;
    // Bytes 40 to 71 hold the digest, which a backup writes in upper case. The check must accept
    // lower case as well.
    for (std::size_t i = 40; i < 72; ++i) {
        lower_digest[i] =
            static_cast<char>(std::tolower(static_cast<unsigned char>(lower_digest[i])));
    }
    test::WriteFile(dir / "lower_digest.cnf", lower_digest);
    // 60 bytes end in the middle of the digest field, so the magic is right but the header is
    // incomplete.
    test::WriteFile(dir / "header_only.cnf", backup.substr(0, 60));

    // Kinds 1 and 2 are checked against the port unit format and kinds 3 and 4 against the Linux
    // one. Kinds 0 and 5 give 0 even for a good file. A wrong kind within the first pair is an
    // architecture error, a file of the other format a header error.
    const struct {
        std::string path;
        int kind;
        int expected;
    } cases[] = {
        {good8, 2, 1},
        {good8, 1, err::kInvalidArchitecture},
        {good8, 3, err::kHeaderError},
        {good8, 5, 0},
        {good8, 0, 0},
        {dir / "lower_digest.cnf", 2, 1},
        {dir / "wrong_digest.cnf", 2, err::kInvalidMd5},
        {dir / "header_only.cnf", 2, err::kHeaderError},
        {dir / "magic_only.cnf", 1, err::kHeaderError},
        {dir / "text.cnf", 1, err::kHeaderError},
        {dir / "empty.cnf", 2, err::kHeaderError},
        {dir / "absent.cnf", 1, err::kFileNotFound},
        {dir / "absent.cnf", 4, err::kFileNotFound},
        {linux_big, 3, 1},
        {linux_big, 4, 1},
        {linux_upper, 4, 1},
        {linux_big, 1, err::kHeaderError},
        {dir / "linux_bad.bak", 3, err::kInvalidMd5},
        {dir / "linux_short.bak", 3, err::kInvalidMd5},
        {dir / "text.cnf", 3, err::kHeaderError},
        {dir / "magic_only.cnf", 4, err::kHeaderError},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CSnmpConfig::CheckConfigurationFile(c.path, c.kind), c.expected)
            << c.path << " kind " << c.kind;
    }
}

// ------------------------------------------------------------------ parser

TEST(ConfigLineParser, SplitsFieldsWithinCapacities) {
    // Feeds the parser one character at a time, as a file reader would. Feed returns true when a
    // character completes a line, and Finish hands out a last line that had no line end.
    auto parse = [](const std::string& text) {
        ConfigLineParser parser;
        std::vector<ConfigLine> lines;
        ConfigLine line;
        for (char c : text) {
            if (parser.Feed(c, &line)) {
                // The same ConfigLine is filled again for the next line, so a copy is stored.
                lines.push_back(line);
            }
        }
        if (parser.Finish(&line)) {
            lines.push_back(line);
        }
        return lines;
    };
    auto one = parse("[t4] .1.2.3 s \"two  blanks\"\n");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].code, "[t4]");
    EXPECT_EQ(one[0].oid, ".1.2.3");
    // Both blanks inside the value are kept; a blank separates fields only up to the start of the
    // value.
    EXPECT_EQ(one[0].type, "s");
    EXPECT_EQ(one[0].value, "two  blanks");

    auto quotes_outside = parse("\".1 i 5\n");  // a quote in the identifier stays
    ASSERT_EQ(quotes_outside.size(), 1u);
    EXPECT_EQ(quotes_outside[0].oid, "\".1");

    auto big = parse(std::string(".1 s \"") + std::string(5000, 'v') + "\"\n");
    ASSERT_EQ(big.size(), 1u);
    // A value that is too long is cut to its capacity without being flagged, so such a line can
    // still be replayed. A code that is too long is flagged overlong, as the last case shows.
    EXPECT_EQ(big[0].value.size(), kConfigValueCapacity);
    EXPECT_FALSE(big[0].overlong);

    // Three lines: an empty one, one with just CR LF that also counts as empty, and one that ends
    // without LF. In the last the CR stays in the value, because it is dropped only when LF
    // follows.
    auto empties = parse("\n\r\n.1 i 1\r");
    ASSERT_EQ(empties.size(), 3u);
    EXPECT_TRUE(empties[0].empty);
    EXPECT_TRUE(empties[1].empty);
    EXPECT_TRUE(empties[2].unterminated);
    EXPECT_EQ(empties[2].value, "1\r");

    // A CR followed by something other than LF belongs to the value and must not be lost.
    auto cr_inside = parse(".1 s a\rb\n");
    ASSERT_EQ(cr_inside.size(), 1u);
    EXPECT_EQ(cr_inside[0].value, "a\rb");

    // The code has 12 characters with its brackets. It is cut to its capacity and flagged, so the
    // caller can refuse the line instead of acting on a shortened code.
    auto code_overflow = parse("[1234567890] .1 i 1\n");
    ASSERT_EQ(code_overflow.size(), 1u);
    EXPECT_TRUE(code_overflow[0].overlong);
    EXPECT_EQ(code_overflow[0].code.size(), kConfigCodeCapacity);
}

}  // namespace
}  // namespace fleetdesk
