// The fleetsim program against real clients on loopback: net-snmp's own
// snmpget, snmpset and snmpwalk, and the console's Code Update upload.
// As root the units use the real ports (SNMP 161, Code Update 69); otherwise
// high ports, so the protocol checks still run.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <future>
#include <thread>

#include "codeupdate/code_update.h"
#include "fleetdesk/device/config_tables.h"
#include "tests/codeupdate/image_builder.h"
#include "tests/support/test_support.h"

namespace fleetdesk::test {
namespace {

// FLEETDESK_BINARY_DIR is a string literal macro, joined to the rest of the path at compile time,
// so the tests start the program from that build directory.
const std::string kFleetsim = FLEETDESK_BINARY_DIR "/sim/fleetsim/fleetsim";

// The program's command line and the clients' targets both take the port from this function, so
// the two cannot disagree. Ports below 1024 normally need root, hence the second value.
int SnmpPort() {
    return IsRoot() ? 161 : 16161;
}
int CodeUpdatePort() {
    return IsRoot() ? 69 : 16969;
}

// A fleetsim process with its event log and dump directory in a temp dir.
class Fleetsim {
  public:
    // Starts the program and waits up to ten seconds for its ready line on stdout. A fatal gtest
    // assertion cannot be used in a constructor, so the outcome is only stored; each test that
    // builds a Fleetsim has to assert ready() before it sends anything.
    Fleetsim(const std::vector<std::string>& units, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {kFleetsim,
                                         "--snmp-port",
                                         std::to_string(SnmpPort()),
                                         "--codeupdate-port",
                                         std::to_string(CodeUpdatePort()),
                                         "--http-port",
                                         IsRoot() ? "80" : "18080",
                                         "--event-log",
                                         log_path(),
                                         "--dump-dir",
                                         dump_dir()};
        // Extra options go in before the units, so an option and its value, such as --time-scale
        // 0.01, stay together ahead of the first unit text.
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.insert(argv.end(), units.begin(), units.end());
        process_ = std::make_unique<Process>(argv);
        ready_ =
            WaitFor([&] { return process_->Stdout().find("fleetsim: ready") != std::string::npos; },
                    std::chrono::seconds(10));
    }

    bool ready() const { return ready_; }
    Process& process() { return *process_; }
    std::string log_path() const { return dir_ / "events.jsonl"; }
    std::string dump_dir() const { return dir_ / "dump"; }
    // Reads the file afresh on each call. A string taken earlier does not grow, so a test that
    // waits for an event has to call this again.
    std::string Log() const { return ReadFile(log_path()); }

    // Asks for a dump and returns the unit's file once it is there.
    std::string Dump(const std::string& address) {
        const std::string path = dump_dir() + "/" + address + ".cfg";
        // The old file has to go before the signal is sent. Otherwise the wait below would succeed
        // at once on an earlier dump and the test would read settings from before its last write.
        std::filesystem::remove(path);
        kill(process_->pid(), SIGUSR1);
        EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(path); }));
        return ReadFile(path);
    }

  private:
    // Declared before process_ on purpose: members are destroyed in reverse order, so the Process
    // object goes first and the directory it writes to goes last. The constructor also needs the
    // directory for the paths in the command line.
    TempDir dir_;
    std::unique_ptr<Process> process_;
    bool ready_ = false;
};

// The host:port form in which the net-snmp tools take an agent's address.
std::string Target(const std::string& address) {
    return address + ":" + std::to_string(SnmpPort());
}

// One net-snmp tool run: SNMPv1, no retries, a short time-out, numeric OIDs.
RunResult Snmp(const std::string& tool, const std::string& community, const std::string& address,
               std::vector<std::string> args, const char* timeout = "1") {
    // With -r 0 a single request is sent, so the time-out is also the longest wait for an answer.
    // That lets a test which expects silence pass 0.3 and lose only a fraction of a second. The
    // target has to follow the options, and the caller's OIDs follow the target.
    std::vector<std::string> argv = {
        FindProgram(tool), "-v1", "-c",           community, "-r", "0", "-t",
        timeout,           "-On", Target(address)};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::Run(argv, {}, {{"MIBS", ""}});
}

// The value of one object as snmpget prints it with -Oqv, quotes removed.
std::string Value(const RunResult& r) {
    // Line ends are cut first because the closing quote is the last character only after that: a
    // printed "Hall" with quotes and a line feed becomes Hall. The exit code is not looked at, so
    // callers that need to tell a failed run from a value check it themselves.
    std::string v = r.out;
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) {
        v.pop_back();
    }
    // The length test keeps a lone quote from counting as both the opening and the closing one.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        v = v.substr(1, v.size() - 2);
    }
    return v;
}

RunResult GetValue(const std::string& community, const std::string& address,
                   const std::string& oid) {
    return Snmp("snmpget", community, address, {"-Oqv", oid});
}

class FleetsimPeerTest : public ::testing::Test {
  protected:
    // A skip raised in SetUp also keeps the test body from running. Finding snmpget is taken as a
    // sign that snmpset and snmpwalk are there too.
    void SetUp() override {
        if (FindProgram("snmpget").empty()) {
            GTEST_SKIP() << "net-snmp tools are not installed";
        }
    }
};

// One object read from all the units. The index into expected is also the index of the unit's
// address and the number in its password, so a new unit needs one more entry in every row.
struct IdentityRow {
    std::string object;
    std::vector<std::string> expected;  // per unit; "" = noSuchName
};

// Runs six units in one process, each with its own address and password. Every read uses the
// password of the unit it is meant for, so a request handled by the wrong unit would show up as a
// time-out or a wrong value.
TEST_F(FleetsimPeerTest, NetSnmpToolsReadTheIdentityOfEveryKind) {
    LoopbackBlock a(6);
    // A comma separates the settings in a unit text, so a comma inside a value is escaped. The C++
    // literal puts a single backslash before it, and the unit reports the description as "Hall,
    // north".
    Fleetsim sim({"vardabox2@" + a[0] + ",password=pw0,name=Cellar",
                  "vardabox8@" + a[1] + ",password=pw1",
                  "vardabox8@" + a[2] + ",password=pw2,variant=old-firmware",
                  "tiribox@" + a[3] + ",password=pw3,firmware=1.7.0",
                  "kelmabox@" + a[4] + ",password=pw4,description=Hall\\, north",
                  "linux@" + a[5] + ",password=pw5"});
    ASSERT_TRUE(sim.ready()) << sim.process().Stderr();
    const std::vector<IdentityRow> rows = {
        {UnitOid("109.0"), {"1", "2", "", "3", "5", ""}},
        {".1.3.6.1.4.1.2021.10.1.3.1", {"", "", "", "0.08", "0.08", "0.08"}},
        {UnitOid("16.1.4.2"), {"", "23", "23", "", "", ""}},
        {".1.3.6.1.2.1.1.5.0",
         {"Cellar", "VardaBox8-" + a[1].substr(a[1].rfind('.') + 1),
          "VardaBox8-" + a[2].substr(a[2].rfind('.') + 1),
          "TiriBox-" + a[3].substr(a[3].rfind('.') + 1),
          "KelmaBox-" + a[4].substr(a[4].rfind('.') + 1),
          "LinuxUnit-" + a[5].substr(a[5].rfind('.') + 1)}},
        {UnitOid("108.0"), {"v3.12.4", "v3.12.4", "v2.08.1", "1.7.0", "2.3.0", "1.0.7"}},
        {".1.3.6.1.2.1.1.1.0",
         {"VardaBox2 environmental monitoring unit", "VardaBox8 environmental monitoring unit",
          "VardaBox8 environmental monitoring unit", "TiriBox environmental monitoring unit",
          "Hall, north", "Linux environmental monitoring unit"}},
    };
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < a.size(); ++i) {
            SCOPED_TRACE(row.object + " of unit " + std::to_string(i));
            const RunResult r = GetValue("pw" + std::to_string(i), a[i], row.object);
            // An SNMPv1 agent reports a missing object as an error status, which snmpget turns
            // into a non-zero exit code and a message on stderr. Checking the message as well
            // tells this apart from a time-out.
            if (row.expected[i].empty()) {
                EXPECT_NE(r.exit_code, 0);
                EXPECT_NE(r.err.find("noSuchName"), std::string::npos) << r.err;
            } else {
                ASSERT_EQ(r.exit_code, 0) << r.err;
                EXPECT_EQ(Value(r), row.expected[i]);
            }
        }
    }
}

TEST_F(FleetsimPeerTest, WrongCommunityGetsNoAnswerAndIsLogged) {
    LoopbackBlock a(1);
    Fleetsim sim({"vardabox2@" + a[0] + ",password=right"});
    ASSERT_TRUE(sim.ready()) << sim.process().Stderr();
    // The refusal is silent on the wire, so the client can only report a time-out. The event log
    // is what shows that the request arrived and why it was dropped.
    const RunResult wrong = Snmp("snmpget", "wrong", a[0], {".1.3.6.1.2.1.1.5.0"}, "0.3");
    EXPECT_NE(wrong.exit_code, 0);
    EXPECT_NE(wrong.err.find("Timeout"), std::string::npos) << wrong.err;
    EXPECT_NE(sim.Log().find("\"result\":\"badCommunity\""), std::string::npos);
    // SNMPv2c with the right community is not answered by a v1 agent either.
    const RunResult v2 = test::Run({FindProgram("snmpget"), "-v2c", "-c", "right", "-r", "0", "-t",
                                    "0.3", Target(a[0]), ".1.3.6.1.2.1.1.5.0"});
    EXPECT_NE(v2.exit_code, 0);
    // The last read shows that the unit is still answering, so the two failures above come from
    // the community and the protocol version and not from a dead process.
    EXPECT_EQ(GetValue("right", a[0], ".1.3.6.1.2.1.1.5.0").exit_code, 0);
}

// A unit whose write community differs answers reads with its password and
// drops a SET that carries the password; the write community sets.
TEST_F(FleetsimPeerTest, WritePasswordIsTheCommunityOfSets) {
    LoopbackBlock a(1);
    Fleetsim sim({"tiribox@" + a[0] + ",password=right,write-password=w"});
    ASSERT_TRUE(sim.ready()) << sim.process().Stderr();
    EXPECT_EQ(GetValue("right", a[0], ".1.3.6.1.2.1.1.5.0").exit_code, 0);
    // The same SET is sent twice, first with the read password and then with the write one, so the
    // community is the only difference between the refused and the accepted run.
    const RunResult refused =
        Snmp("snmpset", "right", a[0], {".1.3.6.1.2.1.1.5.0", "s", "Hall"}, "0.3");
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_NE(refused.err.find("Timeout"), std::string::npos) << refused.err;
    EXPECT_NE(sim.Log().find("\"result\":\"badCommunity\""), std::string::npos);
    const RunResult set = Snmp("snmpset", "w", a[0], {".1.3.6.1.2.1.1.5.0", "s", "Hall"}, "0.3");
    EXPECT_EQ(set.exit_code, 0) << set.err;
    // Reading back with the read password shows that both communities lead to the same object.
    const RunResult read = GetValue("right", a[0], ".1.3.6.1.2.1.1.5.0");
    ASSERT_EQ(read.exit_code, 0) << read.err;
    EXPECT_EQ(Value(read), "Hall");
}

// One snmpset call. The type is snmpset's own letter: i for integer, u for unsigned, s for string
// and a for an IP address. For an accepted row the value is also the text expected from the
// read-back, so it has to be written the way snmpget prints it.
struct SetRow {
    const char* label;
    std::string object;
    const char* type;
    const char* value;
    const char* error;  // nullptr: accepted
};

TEST_F(FleetsimPeerTest, SnmpsetGetsTheUnitsErrorStatuses) {
    LoopbackBlock a(1);
    Fleetsim sim({"vardabox8@" + a[0]});
    ASSERT_TRUE(sim.ready()) << sim.process().Stderr();
    // The rows for 22.0 and 22.1 belong together: the same object refuses a string, accepts an
    // integer, and is unknown under another instance number. Each error therefore has one cause.
    // The unit is given no password, and the requests use the community public.
    const SetRow rows[] = {
        {"model is read only", UnitOid("109.0"), "i", "1", "readOnly"},
        {"sysDescr is read only", ".1.3.6.1.2.1.1.1.0", "s", "x", "readOnly"},
        {"wrong type", UnitOid("22.0"), "s", "1", "badValue"},
        {"unknown object", UnitOid("22.1"), "i", "1", "noSuchName"},
        {"write test object", UnitOid("22.0"), "i", "7", nullptr},
        {"IP address", UnitOid("25.2"), "a", "10.9.8.7", nullptr},
        {"unsigned", UnitOid("70.0"), "u", "515", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const RunResult r = Snmp("snmpset", "public", a[0], {row.object, row.type, row.value});
        if (row.error) {
            EXPECT_NE(r.exit_code, 0);
            EXPECT_NE(r.err.find(row.error), std::string::npos) << r.err;
        } else {
            ASSERT_EQ(r.exit_code, 0) << r.err;
            // The exit code shows only that the SET was answered without an error. The read-back
            // shows that the value was stored, for example 515 written as unsigned and printed as
            // 515.
            EXPECT_EQ(Value(GetValue("public", a[0], row.object)), row.value);
        }
    }
}

// Six clients each send five reads at the same time, thirty in all, to units in a single process.
// Each unit has its own name, so an answer that reached the wrong client would be noticed.
TEST_F(FleetsimPeerTest, SeveralUnitsAnswerAtOnce) {
    LoopbackBlock a(6);
    std::vector<std::string> units;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Even indexes become vardabox8 and odd ones kelmabox, so both kinds are served at once.
        // Index 3, for instance, is a kelmabox named unit3.
        units.push_back((i % 2 ? "kelmabox@" : "vardabox8@") + a[i] + ",name=unit" +
                        std::to_string(i));
    }
    Fleetsim sim(units);
    ASSERT_TRUE(sim.ready()) << sim.process().Stderr();
    std::vector<std::future<std::vector<std::string>>> clients;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The launch policy forces a thread of its own; the default could defer the work until
        // get() and run the clients one after another. The index is captured by value because the
        // loop changes it, while the addresses may be captured by reference since they outlive the
        // futures.
        clients.push_back(std::async(std::launch::async, [&, i] {
            std::vector<std::string> seen;
            for (int n = 0; n < 5; ++n) {
                // The threads only collect names, and the comparison happens in the main thread. A
                // read without an answer yields no matching name and fails there.
                seen.push_back(Value(GetValue("public", a[i], ".1.3.6.1.2.1.1.5.0")));
            }
            return seen;
        }));
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        for (const auto& name : clients[i].get()) {
            EXPECT_EQ(name, "unit" + std::to_string(i));
        }
    }
}

TEST_F(FleetsimPeerTest, WalkReturnsEveryTableObjectInOrder) {
    LoopbackBlock a(1);
    Fleetsim sim({"vardabox2@" + a[0]});
    ASSERT_TRUE(sim.ready()) << sim.process().Stderr();
    // The time-out applies to one request, not to the whole walk. By default snmpwalk stops with
    // an error when an OID is not greater than the one before it, so the exit code check below
    // also covers the order of the objects.
    const RunResult r = Snmp("snmpwalk", "public", a[0], {"-Oq", ".1"}, "2");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::set<std::string> oids;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        // With -Oq a line is the OID, a space and the value, so the text up to the first space is
        // the OID. A value that runs over several lines only adds entries that nothing looks up.
        oids.insert(line.substr(0, line.find(' ')));
    }
    // The check goes one way: every OID of the table must have been walked, while further objects
    // in the answer are accepted.
    for (const auto& row : ConfigTable(1)) {
        EXPECT_TRUE(oids.count(row.oid)) << row.oid;
    }
}

TEST_F(FleetsimPeerTest, DumpAndLogShowTheViewsThatWritesLandIn) {
    LoopbackBlock a(1);
    Fleetsim sim({"vardabox2@" + a[0]});
    ASSERT_TRUE(sim.ready()) << sim.process().Stderr();
    // This one OID has a separate value for each port type. The port's current type picks the view
    // that a write lands in, and the dump marks the views as [t4] and [t12].
    const std::string desc = UnitOid("18.1.1.1");
    // The right way: port type 4 first, then the water description...
    ASSERT_EQ(Snmp("snmpset", "public", a[0], {PortTypeOid(1), "i", "4"}).exit_code, 0);
    ASSERT_EQ(Snmp("snmpset", "public", a[0], {desc, "s", "Leak"}).exit_code, 0);
    // ...then a write that forgets to switch the port back to type 12.
    ASSERT_EQ(Snmp("snmpset", "public", a[0], {desc, "s", "Mains"}).exit_code, 0);
    // Both descriptions were written while the port had type 4, so "Mains" has replaced "Leak" in
    // that view. The type 12 view still holds its default text, and the port still reports type 4.
    const std::string dump = sim.Dump(a[0]);
    EXPECT_NE(dump.find("[t4] " + desc + " s \"Mains\"\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("[t12] " + desc + " s \"AC Voltage2 Description\"\n"), std::string::npos);
    EXPECT_NE(dump.find(PortTypeOid(1) + " i 4\n"), std::string::npos);
    const std::string log = sim.Log();
    // The search strings span several neighbouring fields, so they depend on the order in which
    // the log writes object, value, view and result.
    const auto type_write = log.find("\"object\":\"" + PortTypeOid(1) + "\",\"value\":\"4\"");
    const auto leak = log.find("\"value\":\"Leak\",\"view\":\"[t4]\",\"result\":\"ok\"");
    const auto mains = log.find("\"value\":\"Mains\",\"view\":\"[t4]\",\"result\":\"ok\"");
    // These must be fatal and come before the comparisons. A missing entry gives npos, the largest
    // possible offset, and the last comparison would then pass although the write of "Mains" was
    // never logged.
    ASSERT_NE(type_write, std::string::npos) << log;
    ASSERT_NE(leak, std::string::npos) << log;
    ASSERT_NE(mains, std::string::npos) << log;
    // Later events stand further down in the log, so comparing offsets compares the order of the
    // writes.
    EXPECT_LT(type_write, leak);
    EXPECT_LT(leak, mains);
}

TEST_F(FleetsimPeerTest, SilentUnitTimesOutAndTheProgramStopsCleanly) {
    LoopbackBlock a(2);
    Fleetsim sim({"vardabox2@" + a[0] + ",variant=silent", "linux@" + a[1]});
    ASSERT_TRUE(sim.ready()) << sim.process().Stderr();
    const RunResult r = Snmp("snmpget", "public", a[0], {".1.3.6.1.2.1.1.5.0"}, "0.3");
    EXPECT_NE(r.err.find("Timeout"), std::string::npos) << r.err;
    // A silent unit still records what it receives, with a result that differs from the one for a
    // wrong community.
    EXPECT_NE(sim.Log().find("\"result\":\"offline\""), std::string::npos);
    // Stop yields the exit code here, and the test expects 0 within five seconds. The second unit
    // is there so that the final dump can be checked on one that is not silent.
    EXPECT_EQ(sim.process().Stop(std::chrono::seconds(5)), 0);
    EXPECT_NE(sim.process().Stdout().find("fleetsim: stopped"), std::string::npos);
    // Stopping writes the final dump.
    EXPECT_TRUE(std::filesystem::exists(sim.dump_dir() + "/" + a[1] + ".cfg"));
}

TEST_F(FleetsimPeerTest, BadUsageIsRefusedWithAReason) {
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{}, "no units"},
        {{"toaster"}, "unknown kind"},
        {{"--snmp-port", "0", "linux"}, "--snmp-port"},
        {{"--frobnicate"}, "unknown option"},
        {{"--time-scale", "inf", "linux"}, "--time-scale: \"inf\" is not a positive number"},
        {{"--time-scale", "nan", "linux"}, "--time-scale: \"nan\" is not a positive number"},
        {{"--time-scale", "0", "linux"}, "--time-scale: \"0\" is not a positive number"},
        {{"--time-scale", "-0.5", "linux"}, "--time-scale: \"-0.5\" is not a positive number"},
        {{"--time-scale", "1e999", "linux"}, "--time-scale: \"1e999\" is not a positive number"},
        {{"--reboot-seconds", "inf", "linux"}, "--reboot-seconds"},
        {{"--install-seconds", "nan", "linux"}, "--install-seconds"},
        {{"linux@127.0.9.250,count=6"},
         "count=6 from 127.0.9.250 runs past 127.0.9.254, the last address of its /24"},
        {{"vardabox8,fault=busy"}, "fault=busy is a fault of the web upgrade of the Linux kinds"},
        // --fleet takes one file: the next word is a unit again.
        {{"--fleet", "/dev/null", "toaster"}, "unit \"toaster\": unknown kind"},
        {{"--fleet"}, "--fleet"},
        {{"--http-port", "65536", "linux"}, "--http-port"},
        {{"--event-log"}, "--event-log"},
    };
    for (const auto& [args, reason] : cases) {
        // The program is run directly because the Fleetsim class adds options of its own and waits
        // for a ready line that must not appear in these cases.
        std::vector<std::string> argv = {kFleetsim};
        argv.insert(argv.end(), args.begin(), args.end());
        const RunResult r = test::Run(argv);
        EXPECT_EQ(r.exit_code, 2) << reason;
        EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("fleetsim: ready"), std::string::npos);
    }
    // A malformed environment value is refused as the other programs refuse it.
    for (const char* scale : {"inf", "0", "fast"}) {
        // No --time-scale option is passed, so the value can only come from the environment.
        const RunResult r = test::Run({kFleetsim, "linux"}, {}, {{"FLEETDESK_TIME_SCALE", scale}});
        EXPECT_EQ(r.exit_code, 2) << scale;
        EXPECT_NE(r.err.find("FLEETDESK_TIME_SCALE='" + std::string(scale) +
                             "' is not a positive number"),
                  std::string::npos)
            << r.err;
    }
    const RunResult help = test::Run({kFleetsim, "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("--demo"), std::string::npos);
    EXPECT_NE(help.out.find("vardabox8,variant=old-firmware"), std::string::npos);
    EXPECT_NE(help.out.find("write-firmware KIND FILE"), std::string::npos);
    const RunResult short_help = test::Run({kFleetsim, "-h"});
    EXPECT_EQ(short_help.exit_code, 0);
    EXPECT_EQ(short_help.out, help.out);
    const RunResult command_help = test::Run({kFleetsim, "write-firmware", "--help"});
    EXPECT_EQ(command_help.exit_code, 0);
    EXPECT_EQ(command_help.out, help.out);
}

TEST_F(FleetsimPeerTest, MicrocodeUploadRebootsTheUnitIntoItsNextFirmware) {
    LoopbackBlock a(1);
    // Reboots last 100 s scaled by 0.01: one second offline.
    Fleetsim sim({"vardabox8@" + a[0] + ",password=flash,next-firmware=v4.0.1"},
                 {"--time-scale", "0.01", "--reboot-seconds", "100"});
    ASSERT_TRUE(sim.ready()) << sim.process().Stderr();
    // The uploader is paced by the same factor as the program, so both sides scale their time
    // alike.
    const Pacing fast(0.01);
    CCodeUpdate upload(CodeUpdateProfile::Console, fast);
    upload.SetDeviceAddress(a[0]);
    upload.SetPassword("flash");
    // The port has to be set explicitly because a run without root uses the high one.
    upload.SetDevicePort(static_cast<std::uint16_t>(CodeUpdatePort()));
    upload.SetEncoded(true);
    const auto image = Microcode(4096, 1);  // a VardaBox8 answers model 1
    // An accepted upload returns 1. The refused one at the end of this test is recognised by a
    // negative result.
    ASSERT_EQ(upload.Upload(image, 2), 1);

    // This has to follow the upload at once, since the unit is away for only about one second. The
    // 0.2 second time-out fits well inside that gap.
    const RunResult during = Snmp("snmpget", "flash", a[0], {UnitOid("108.0")}, "0.2");
    EXPECT_NE(during.err.find("Timeout"), std::string::npos) << during.out;
    std::string version;
    // The version is declared outside the lambda so that a failure prints the last one seen. Reads
    // during the restart time out and simply lead to another round.
    EXPECT_TRUE(WaitFor(
        [&] {
            version = Value(GetValue("flash", a[0], UnitOid("108.0")));
            return version == "v4.0.1";
        },
        std::chrono::seconds(5), std::chrono::milliseconds(50)))
        << version;
    const std::string log = sim.Log();
    EXPECT_NE(log.find("\"protocol\":\"codeupdate\",\"operation\":\"reboot\""), std::string::npos);
    EXPECT_NE(log.find("\"protocol\":\"codeupdate\",\"operation\":\"model\""), std::string::npos);

    // A wrong password is refused by the unit.
    CCodeUpdate intruder(CodeUpdateProfile::Console, fast);
    // The second client differs from the first only in its password. It runs after the unit has
    // been seen with its new firmware, so the refusal cannot be mistaken for a unit that is still
    // restarting.
    intruder.SetDeviceAddress(a[0]);
    intruder.SetPassword("guess");
    intruder.SetDevicePort(static_cast<std::uint16_t>(CodeUpdatePort()));
    intruder.SetEncoded(true);
    EXPECT_LT(intruder.Upload(image, 2), 0);
}

}  // namespace
}  // namespace fleetdesk::test
