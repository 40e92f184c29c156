// The fleetsim program's web servers against curl on loopback, with the
// console's exact request bodies and headers, and net-snmp's tools to see the
// SNMP side of the same unit (firmware version, settings, silence while it
// restarts). As root the units use the real ports (HTTP 80, SNMP 161).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "fleetdesk/device/config_tables.h"
#include "fleetdesk/device/firmware_check.h"
#include "fleetdesk/device/snmp_config.h"
#include "tests/support/test_support.h"

namespace fleetdesk::test {
namespace {

const std::string kFleetsim = FLEETDESK_BINARY_DIR "/sim/fleetsim/fleetsim";
constexpr const char* kSysLocation = ".1.3.6.1.2.1.1.6.0";
// The text that stands directly before the number on the status page. It is searched for byte for
// byte, so its spelling has to stay exactly as the page writes it; with any change Percent would
// find nothing and return -1.
constexpr const char* kPercentMarker =
    "white-space:nowrap;text-align:center;font-waight:bold;color:#FFFFFF;background-color:#0000FF;"
    "'>";
// curl's exit code for a refused connection. A server that accepts but never answers gives a
// different code, so a test can tell a restarting unit from a hanging one.
constexpr int kCurlCouldNotConnect = 7;

// Both the program's options and the URLs built in Curl use this port, which keeps the two in step
// for runs with and without root.
int HttpPort() {
    return IsRoot() ? 80 : 18080;
}
int SnmpPort() {
    return IsRoot() ? 161 : 16161;
}

// fleetsim at time scale 0.025: a 20 s restart takes 0.5 s, a 40 s install 1 s.
class Fleetsim {
  public:
    explicit Fleetsim(const std::vector<std::string>& units) {
        std::vector<std::string> argv = {kFleetsim,
                                         "--snmp-port",
                                         std::to_string(SnmpPort()),
                                         "--http-port",
                                         std::to_string(HttpPort()),
                                         "--codeupdate-port",
                                         "0",
                                         "--time-scale",
                                         "0.025",
                                         "--reboot-seconds",
                                         "20",
                                         "--install-seconds",
                                         "40",
                                         "--event-log",
                                         dir_ / "events.jsonl"};
        argv.insert(argv.end(), units.begin(), units.end());
        process_ = std::make_unique<Process>(argv);
        // The result is only stored, since a constructor cannot hold a fatal gtest assertion. The
        // tests assert ready() and print Errors() when the start has failed.
        ready_ = WaitFor(
            [&] { return process_->Stdout().find("fleetsim: ready") != std::string::npos; });
    }
    bool ready() const { return ready_; }
    std::string Log() const { return ReadFile(dir_ / "events.jsonl"); }
    std::string Errors() const { return process_->Stderr(); }
    // Builds a path inside the directory that also holds the event log.
    std::string Path(const std::string& name) const { return dir_ / name; }

  private:
    // Destroyed after process_, because members go in reverse order, so the directory outlives the
    // Process object that logs into it.
    TempDir dir_;
    std::unique_ptr<Process> process_;
    bool ready_ = false;
};

// What is left of one curl run. A status of 0 means that no HTTP answer came at all, and exit_code
// then tells why.
struct Http {
    int exit_code = -1;  // curl's
    int status = 0;
    std::string body;
};

// One curl run; `args` come before the URL. The body goes through a file so
// that binary answers survive.
Http Curl(const std::string& address, const std::string& path, std::vector<std::string> args,
          const std::string& cookie_jar = {}) {
    // Each call gets a directory of its own, so the body of an earlier request can never be read
    // as the answer to this one. It is removed on return, which is why the body is copied into the
    // result first.
    TempDir tmp;
    // Proxy settings of the environment are ignored for all hosts, and no run lasts longer than
    // ten seconds. Redirects are not followed, so the tests see the 302 itself.
    std::vector<std::string> argv = {
        FindProgram("curl"), "-s", "--noproxy",   "*", "--max-time", "10", "-o",
        tmp / "body",        "-w", "%{http_code}"};
    // The same file is read before the request and written after it. A login therefore leaves its
    // session cookie for the next call that is given the same jar.
    if (!cookie_jar.empty()) {
        argv.insert(argv.end(), {"-b", cookie_jar, "-c", cookie_jar});
    }
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("http://" + address + ":" + std::to_string(HttpPort()) + path);
    const RunResult r = Run(argv);
    Http h;
    h.exit_code = r.exit_code;
    // curl prints the status code as three digits: "302" becomes 302, and "000", printed when
    // there was no answer, becomes 0.
    h.status = std::atoi(r.out.c_str());
    h.body = ReadFile(tmp / "body");
    return h;
}

// The console's command-script request: the command line as the body, no
// 100-continue.
Http Command(const std::string& address, const std::string& command) {
    // A header name with nothing after the colon makes curl leave that header out. --data-binary
    // turns the request into a POST and sends the text unchanged, line breaks included, but a
    // command that began with @ would be taken as a file name.
    return Curl(address, "/cgi-bin/command-firmware.cgi",
                {"-H", "Expect:", "--data-binary", command});
}

std::string SnmpGet(const std::string& address, const std::string& community,
                    const std::string& oid) {
    const RunResult r = Run({FindProgram("snmpget"), "-v1", "-c", community, "-r", "0", "-t", "1",
                             "-Oqv", address + ":" + std::to_string(SnmpPort()), oid},
                            {}, {{"MIBS", ""}});
    // A failed read returns an empty string. Polling loops can then just compare with the value
    // they wait for, and a test can check that a unit is silent.
    std::string v = r.exit_code == 0 ? r.out : std::string();
    // Removes line feeds and quotes from the end in one go, then one quote from the front, so a
    // quoted 2.3.0 with its line feed becomes 2.3.0. It suits values that do not end in a quote
    // themselves.
    while (!v.empty() && (v.back() == '\n' || v.back() == '"')) {
        v.pop_back();
    }
    if (!v.empty() && v.front() == '"') {
        v.erase(0, 1);
    }
    return v;
}

// Reads the number that follows the marker; atoi stops at the first character that is not a digit,
// so "42%" gives 42. A page without the marker gives -1, which no real percentage can be.
int Percent(const std::string& page) {
    const auto at = page.find(kPercentMarker);
    return at == std::string::npos ? -1
                                   : std::atoi(page.c_str() + at + std::strlen(kPercentMarker));
}

// A Linux image for the architecture digit `arch` whose header digest matches.
std::string WriteImage(const std::string& path, char arch) {
    std::string data(50000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        // A fixed pattern, so every run writes the same file. For index 200 the product is 26200
        // and the shifted index 1, which leaves the low byte 89. Without the shifted part the
        // bytes would repeat every 256.
        data[i] = static_cast<char>((i * 131) ^ (i >> 7));
    }
    // The header is 4096 bytes and the data 50000, which makes the 54096 bytes that the upgrade
    // test looks for in the event log.
    std::string header(4096, '\0');
    // Each replace puts in as many characters as it takes out, 15 here and 32 for the digest, so
    // the header keeps its length and the later offsets stay right.
    header.replace(0, 15, "PCKA0002QORN000");
    header.replace(20, 32, Md5Hex(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    header[55] = arch;
    WriteFile(path, header + data);
    // The digest returned covers the whole file including the header, unlike the one stored in the
    // header, which covers the data alone. It is the one to compare with a unit's answer to an
    // upload.
    return FileMd5Hex(path);
}

bool SameNoCase(std::string a, std::string b) {
    // Works on copies, so the caller's strings stay as they are. The cast to unsigned char is
    // needed because tolower is undefined for negative values. Digests are compared this way
    // because hex digits may come in either case.
    for (auto* s : {&a, &b}) {
        for (auto& c : *s) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return a == b;
}

class FleetsimWebTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (FindProgram("curl").empty() || FindProgram("snmpget").empty()) {
            GTEST_SKIP() << "curl or net-snmp tools are not installed";
        }
    }
    // Logs in with the console's body and switches the unit to safe mode;
    // waits until it is back (and asserts that it refused connections meanwhile).
    void EnterSafeMode(const std::string& a, const std::string& password, const std::string& jar) {
        // A successful login answers 302, whereas a refused one shows the page again with 200. A
        // failed assertion in this helper returns only from the helper; the calling test goes on.
        ASSERT_EQ(
            Curl(a, "/login.php", {"--data-binary", "userLogin=2&pass=" + password}, jar).status,
            302);
        // Needs the session cookie that the login has just put into the jar.
        ASSERT_EQ(Curl(a, "/safemode.php", {}, jar).status, 200);
        // The refusal is awaited first because the restart lasts only half a second. Afterwards
        // the same HEAD request tells the modes apart: it answers 200 in normal mode and 501 in
        // safe mode, so a unit that had not switched would not pass the second wait.
        EXPECT_TRUE(WaitFor(
            [&] { return Curl(a, "/phpinfo.php", {"-I"}).exit_code == kCurlCouldNotConnect; },
            std::chrono::seconds(3)));
        ASSERT_TRUE(WaitFor([&] { return Curl(a, "/phpinfo.php", {"-I"}).status == 501; }));
    }
};

// Plays a whole upgrade in the order the unit needs: log in, enter safe mode, upload, start the
// installation, poll until it is complete, then wait for the unit to return with its next
// firmware.
TEST_F(FleetsimWebTest, CurlWalksThroughAFirmwareUpgrade) {
    LoopbackBlock a(1);
    Fleetsim sim({"kelmabox@" + a[0] + ",password=pw"});
    ASSERT_TRUE(sim.ready()) << sim.Errors();
    TempDir dir;
    const std::string jar = dir / "cookies";
    const std::string firmware_oid = UnitOid("108.0");
    EXPECT_EQ(SnmpGet(a[0], "pw", firmware_oid), "2.3.0");
    EXPECT_EQ(Curl(a[0], "/phpinfo.php", {"-I"}).status, 200);
    EnterSafeMode(a[0], "pw", jar);

    EXPECT_EQ(Command(a[0], "ls -l /").status, 200);
    // The directory listing fails because no installation is running. The busy unit in
    // FaultKnobsPlayTheirFault answers the same command with the file's name.
    EXPECT_NE(Command(a[0],
                      "if [ -f  /tmp/install_failed ] ; then rm -rf /tmp/*; fi; ls "
                      "/tmp/installing")
                  .body.find("No such file or directory"),
              std::string::npos);
    EXPECT_EQ(Curl(a[0], "//cgi-bin/retry.cgi", {"-H", "Expect:"}).status, 200);
    const std::string md5 = WriteImage(dir / "fw.bin", '2');
    const Http upload = Curl(a[0], "/cgi-bin/upload-firmware.cgi",
                             {"-H", "Expect:", "--data-binary", "@" + dir / "fw.bin"});
    // Fatal, because the next line takes the first 32 characters as the digest and a shorter body
    // could not hold one.
    ASSERT_GE(upload.body.size(), 32u);
    EXPECT_TRUE(SameNoCase(upload.body.substr(0, 32), md5)) << upload.body;
    // The upload only stores the image. This command starts the installation, and its answer is
    // the status page.
    EXPECT_NE(Command(a[0], "/var/www/cgi-script/upgrade.cgi /tmp/firmware.bin")
                  .body.find(">Upgrade status<"),
              std::string::npos);
    EXPECT_EQ(Command(a[0], "touch /tmp/.dirty &>/dev/null; /opt/dedezav -w3600 &>/dev/null;").body,
              "");

    // Poll as the console does: completion page, else percentage, then the log.
    int last = 0;
    // Lives outside the lambda so that the text from the last poll is still there after
    // completion, when it is checked for the start message.
    std::string log;
    const bool complete = WaitFor(
        [&] {
            // Completion is asked for first, which ends the polling without another look at the
            // percentage or the log. A full round makes three requests, and the 20 ms pause gives
            // many rounds within the one-second installation.
            const Http c = Curl(a[0], "/cgi-bin/complete.cgi", {});
            if (c.body.find("COMPLETE") != std::string::npos) {
                return true;
            }
            const int p = Percent(Curl(a[0], "/cgi-bin/status2.cgi", {}).body);
            // Progress may stand still but never go back. Since the first comparison is with 0, a
            // page without the percentage marker, read as -1, fails here as well.
            EXPECT_GE(p, last);
            EXPECT_LE(p, 100);  // it may finish between the two requests
            last = p;
            log = Command(a[0], "cat /tmp/upgrade.log 2>/dev/null").body;
            return false;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(20));
    ASSERT_TRUE(complete);
    EXPECT_NE(log.find("Upgrade started"), std::string::npos);
    // The finished unit still serves its status page for a moment before it restarts, so this read
    // has to come straight after the loop.
    EXPECT_EQ(Percent(Curl(a[0], "/cgi-bin/status2.cgi", {}).body), 100);

    // The unit restarts by itself into normal mode with its next firmware.
    EXPECT_TRUE(WaitFor([&] { return SnmpGet(a[0], "pw", firmware_oid) == "2.3.1"; }));
    // A status of 200 and not 501 shows that the unit came back in normal mode. The upgrade log
    // has survived the restart.
    EXPECT_EQ(Curl(a[0], "/phpinfo.php", {"-I"}).status, 200);
    EXPECT_NE(Curl(a[0], "/upgradelog.php", {}).body.find("Upgrade completed successfully"),
              std::string::npos);
    const std::string events = sim.Log();
    EXPECT_NE(events.find("\"object\":\"/cgi-bin/upload-firmware.cgi\",\"value\":\"54096 bytes"),
              std::string::npos);
    EXPECT_NE(
        events.find("\"operation\":\"reboot\",\"object\":\"firmware installed firmware 2.3.1\""),
        std::string::npos);
    EXPECT_EQ(events.find("pass=pw"), std::string::npos);  // no password in the log
}

TEST_F(FleetsimWebTest, CurlBacksUpAndRestoresTheConfiguration) {
    LoopbackBlock a(1);
    Fleetsim sim({"tiribox@" + a[0] + ",password=pw"});
    ASSERT_TRUE(sim.ready()) << sim.Errors();
    TempDir dir;
    const std::string jar = dir / "cookies";
    const std::string backup = dir / "unit.cnf";
    // Returns snmpset's exit code, so 0 means that the unit accepted the new text.
    const auto set_location = [&](const std::string& text) {
        return test::Run({FindProgram("snmpset"), "-v1", "-c", "pw", "-r", "0", "-t", "1",
                          a[0] + ":" + std::to_string(SnmpPort()), kSysLocation, "s", text},
                         {}, {{"MIBS", ""}})
            .exit_code;
    };
    const std::string get_backup = "formType=maintenance&maintenance_cmd=6";

    // The same request is sent before and after the login. Without a session it is answered with a
    // redirect instead of the file.
    EXPECT_EQ(Curl(a[0], "/system.php", {"--data-binary", get_backup}, jar).status, 302);
    ASSERT_EQ(Curl(a[0], "/login.php", {"--data-binary", "userLogin=2&pass=pw"}, jar).status, 302);
    ASSERT_EQ(set_location("Server room"), 0);
    // curl is run directly so that the answer stays in a file of this test. Curl would delete its
    // own copy on return, and the restore needs a file to upload.
    ASSERT_EQ(test::Run({FindProgram("curl"), "-s", "--noproxy", "*", "-b", jar, "-o", backup,
                         "--data-binary", get_backup,
                         "http://" + a[0] + ":" + std::to_string(HttpPort()) + "/system.php"})
                  .exit_code,
              0);
    // The backup is judged by the checker in the fleetdesk sources, so the unit's file format is
    // tested against the code that reads it.
    EXPECT_EQ(CSnmpConfig::CheckConfigurationFile(backup, 3), 1);

    // Changing the setting after the backup is what makes a restore visible: "Changed" has to turn
    // back into "Server room".
    ASSERT_EQ(set_location("Changed"), 0);
    // Sends the form as multipart data with the backup attached as a file. The session cookie
    // comes from the jar, so a login must have happened since the last restart.
    const auto restore = [&](const std::string& file) {
        return Curl(
            a[0], "/system.php",
            {"-H", "Expect:", "-F", "formType=maintenance", "-F", "maintenance_cmd=7", "-F",
             "keep_network3=1", "-F", "restore_file=@" + file + ";type=application/octet-stream"},
            jar);
    };
    std::string damaged = ReadFile(backup);
    // Flips the lowest bit of the last byte but one, so the file keeps its length and only its
    // content is wrong. The damaged file goes first because a successful restore restarts the unit
    // and ends the session.
    damaged[damaged.size() - 2] ^= 0x01;
    WriteFile(dir / "damaged.cnf", damaged);
    EXPECT_NE(restore(dir / "damaged.cnf").body.find("checksum mismatch"), std::string::npos);
    // A refused file must leave no trace: the setting is unchanged and no restart for a restored
    // configuration has been logged.
    EXPECT_EQ(SnmpGet(a[0], "pw", kSysLocation), "Changed");
    EXPECT_EQ(sim.Log().find("\"configuration restored\""), std::string::npos);
    EXPECT_NE(restore(backup).body.find("Configuration restored"), std::string::npos);
    // The unit restarts to apply the file, as a real one does: it is away
    // first, then answers with the restored settings.
    EXPECT_TRUE(WaitFor([&] {
        // The log is read anew in every round. Waiting for this event proves the restart, which
        // the setting alone would not show.
        return sim.Log().find("\"operation\":\"reboot\",\"object\":\"configuration restored\"") !=
               std::string::npos;
    })) << sim.Log();
    EXPECT_TRUE(WaitFor([&] { return SnmpGet(a[0], "pw", kSysLocation) == "Server room"; }));
    // A restart ends the web session.
    ASSERT_EQ(Curl(a[0], "/login.php", {"--data-binary", "userLogin=2&pass=pw"}, jar).status, 302);

    // Restore to defaults: the unit drops the connection and restarts.
    const Http defaults =
        Curl(a[0], "/system.php",
             {"--data-binary", "formType=maintenance&maintenance_cmd=4&keep_network1=1"}, jar);
    // With the connection cut there is no status line, so curl fails and the status stays 0. The
    // defaults are confirmed over SNMP once the unit is back.
    EXPECT_NE(defaults.exit_code, 0);
    EXPECT_EQ(defaults.status, 0);
    EXPECT_TRUE(WaitFor([&] { return SnmpGet(a[0], "pw", kSysLocation) == "Sys Location"; }));
}

TEST_F(FleetsimWebTest, OlderUnitIsUpgradedThroughUpgradeCgi) {
    LoopbackBlock a(1);
    Fleetsim sim({"tiribox@" + a[0] + ",password=pw,variant=old-firmware"});
    ASSERT_TRUE(sim.ready()) << sim.Errors();
    TempDir dir;
    EnterSafeMode(a[0], "pw", dir / "cookies");
    // Older firmware has no command script, so the whole upgrade has to go through upgrade.cgi.
    // The 501 awaited in EnterSafeMode has already shown that the unit is in safe mode.
    EXPECT_EQ(Command(a[0], "ls -l /").status, 404);
    WriteImage(dir / "fw.bin", '1');
    // One multipart request both delivers the image and starts the installation. The reply is a
    // status page and not a digest, so the value returned by WriteImage is not used.
    const Http upload =
        Curl(a[0], "/cgi-bin/upgrade.cgi", {"-H", "Expect:", "-F", "filename=@" + dir / "fw.bin"});
    EXPECT_NE(upload.body.find("Upgrade status"), std::string::npos) << upload.body;
    EXPECT_EQ(upload.body.find("ERROR"), std::string::npos);
    // The status page shows the current step only, so the steps are gathered over all polls. The
    // same one may be added several times, which does not matter to the search at the end.
    std::string lines;
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::string s = Curl(a[0], "/cgi-bin/status.cgi", {}).body;
            const std::string marker = "<td class='text' style='text-align:center;'>\n";
            if (auto at = s.find(marker); at != std::string::npos) {
                // Copies from the end of the marker up to and including the next line feed: for
                // "Writing flash" that is 13 characters plus one. If no line feed follows, the
                // length becomes huge and substr simply stops at the end of the page.
                lines += s.substr(at + marker.size(),
                                  s.find('\n', at + marker.size()) - at - marker.size() + 1);
            }
            // Completion is checked after the status was read, so the last step is still collected
            // in the round that ends the loop.
            return Curl(a[0], "/cgi-bin/complete.cgi", {}).body.find("COMPLETE") !=
                   std::string::npos;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(20)));
    EXPECT_NE(lines.find("Writing flash"), std::string::npos) << lines;
    EXPECT_TRUE(WaitFor([&] { return SnmpGet(a[0], "pw", UnitOid("108.0")) == "1.6.3"; }));
}

// Five units in one process each have a single deviation, so a fault that spilled over to a
// neighbour could upset the other checks. None of them is put through a full upgrade.
TEST_F(FleetsimWebTest, FaultKnobsPlayTheirFault) {
    LoopbackBlock a(5);
    Fleetsim sim({"kelmabox@" + a[0] + ",password=pw,web-password=webpw",
                  "kelmabox@" + a[1] + ",password=pw,fault=busy",
                  "kelmabox@" + a[2] + ",password=pw,fault=bad-upload",
                  "kelmabox@" + a[3] + ",password=pw,fault=drop-upload",
                  "kelmabox@" + a[4] + ",password=pw,fault=no-return"});
    ASSERT_TRUE(sim.ready()) << sim.Errors();
    TempDir dir;
    const std::string md5 = WriteImage(dir / "fw.bin", '2');
    const std::vector<std::string> upload_args = {"-H", "Expect:", "--data-binary",
                                                  "@" + dir / "fw.bin"};

    // Wrong password: the community still works, the web login does not.
    EXPECT_EQ(Curl(a[0], "/login.php", {"--data-binary", "userLogin=2&pass=pw"}).status, 200);
    // With a web password of its own, the unit refuses its SNMP password on the login page and
    // accepts the other one, while SNMP reads still use the first.
    EXPECT_EQ(Curl(a[0], "/login.php", {"--data-binary", "userLogin=2&pass=webpw"}).status, 302);
    EXPECT_EQ(SnmpGet(a[0], "pw", UnitOid("108.0")), "2.3.0");

    // An installation already running.
    EXPECT_EQ(Command(a[1],
                      "if [ -f  /tmp/install_failed ] ; then rm -rf /tmp/*; fi; ls "
                      "/tmp/installing")
                  .body,
              "/tmp/installing\n");

    // Upload checksum mismatch.
    const Http bad = Curl(a[2], "/cgi-bin/upload-firmware.cgi", upload_args);
    // The upload is answered with an ordinary 200. Only the digest in the body gives the fault
    // away, so the status has to be checked before the comparison means anything.
    ASSERT_EQ(bad.status, 200);
    EXPECT_FALSE(SameNoCase(bad.body.substr(0, 32), md5));

    // A connection dropped mid-upload: curl gets no answer.
    const Http dropped = Curl(a[3], "/cgi-bin/upload-firmware.cgi", upload_args);
    // This separates a cut connection from an error page: an HTTP error would leave a status other
    // than 0.
    EXPECT_NE(dropped.exit_code, 0);
    EXPECT_EQ(dropped.status, 0);
    // The server logs the cut after curl has already seen it.
    EXPECT_TRUE(
        WaitFor([&] { return sim.Log().find("\"result\":\"dropped\"") != std::string::npos; }));

    // A unit that never comes back after a restart: refused, and SNMP is silent.
    ASSERT_EQ(
        Curl(a[4], "/login.php", {"--data-binary", "userLogin=2&pass=pw"}, dir / "jar").status,
        302);
    ASSERT_EQ(Curl(a[4], "/safemode.php", {}, dir / "jar").status, 200);
    // The refusal has to be seen first. Otherwise the check below could start while the unit was
    // still up, and an answer from before the restart would count as a return.
    EXPECT_TRUE(WaitFor(
        [&] { return Curl(a[4], "/phpinfo.php", {"-I"}).exit_code == kCurlCouldNotConnect; }));
    // Three times the 0.5 s restart: still gone.
    EXPECT_FALSE(WaitFor([&] { return Curl(a[4], "/phpinfo.php", {"-I"}).status != 0; },
                         std::chrono::milliseconds(1500), std::chrono::milliseconds(100)));
    // SnmpGet returns an empty string when the read fails, so this expects no answer on the SNMP
    // side either.
    EXPECT_EQ(SnmpGet(a[4], "pw", UnitOid("108.0")), "");
}

// The login page of the VardaBox kinds: the form with the kind's field names,
// a login accepted only for user type 2 and the exact password (url-encoded
// as a browser posts it), each attempt in the event log without the password.
TEST_F(FleetsimWebTest, VardaBoxLoginPageAcceptsOnlyTheExactPassword) {
    LoopbackBlock a(3);
    // Quotes, a backslash, a script end tag, form syntax, a line break inside
    // and non-ASCII letters; "\\" and "\," are the unit text's escapes.
    const std::string hostile = "a\"b'c\\d</script>&x=1+%20;\nñé";
    Fleetsim sim({"vardabox2@" + a[0] + ",password=a\"b'c\\\\d</script>&x=1+%20;\nñé",
                  "vardabox8@" + a[1] + ",password=pw", "vardabox2@" + a[2] + ",web=off"});
    ASSERT_TRUE(sim.ready()) << sim.Errors();
    // A unit without web server refuses the connection.
    EXPECT_EQ(Curl(a[2], "/login.php", {}).exit_code, kCurlCouldNotConnect);

    const Http form = Curl(a[0], "/login.php", {});
    EXPECT_EQ(form.status, 200);
    // The kinds name their form fields differently: user and passwd on the vardabox2, userLogin on
    // the vardabox8. The cases below also post one kind's names to the other.
    EXPECT_NE(form.body.find("name='user'"), std::string::npos) << form.body;
    EXPECT_NE(form.body.find("name='passwd'"), std::string::npos) << form.body;
    EXPECT_NE(Curl(a[1], "/login.php", {}).body.find("name='userLogin'"), std::string::npos);

    struct Case {
        // Index into the address block; only units 0 and 1 are used, since the third has no web
        // server.
        int unit;
        std::string user_field, user, password_field, password;
        bool accepted;
    };
    // Each unit has one accepted login, and the refused rows are near misses. Taking two bytes off
    // the end removes just the last letter, which is two bytes long in UTF-8. An added line break
    // must not be trimmed away, and "PW" must not match "pw".
    const Case cases[] = {
        {0, "user", "2", "passwd", hostile, true},
        {0, "user", "2", "passwd", "wrong", false},
        {0, "user", "2", "passwd", hostile.substr(0, hostile.size() - 2), false},  // a prefix
        {0, "user", "2", "passwd", hostile + "\n", false},
        {0, "user", "1", "passwd", hostile, false},  // not the administrator
        {0, "user", "2", "pass", hostile, false},    // another kind's field name
        {0, "userLogin", "2", "passwd", hostile, false},
        {1, "userLogin", "2", "pass", "pw", true},
        {1, "user", "2", "passwd", "pw", false},
        {1, "userLogin", "2", "pass", "PW", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user_field + "=" + c.user + " " + c.password_field + " on " + a[c.unit]);
        // curl encodes only what follows the first equals sign, so the field name stays readable
        // while characters such as & and + in the password are escaped. The two options are joined
        // into a single form body.
        const Http h = Curl(a[c.unit], "/login.php",
                            {"--data-urlencode", c.user_field + "=" + c.user, "--data-urlencode",
                             c.password_field + "=" + c.password});
        // These kinds answer 200 whether or not the login succeeds, unlike the 302 of the Linux
        // kinds, so only the text of the page can tell.
        EXPECT_EQ(h.status, 200);
        EXPECT_EQ(h.body.find("Logged in as Administrator") != std::string::npos, c.accepted)
            << h.body;
        // The refusal message must appear exactly when the other one does not, so a page with both
        // or neither fails.
        EXPECT_EQ(h.body.find("Invalid user type or password") != std::string::npos, !c.accepted);
    }

    // Nothing else is served.
    EXPECT_EQ(Curl(a[0], "/index.php", {}).status, 404);
    // Uploads and maintenance belong to the Linux kinds. These units must answer 404 and not
    // pretend to take an image.
    EXPECT_EQ(Curl(a[0], "/cgi-bin/upload-firmware.cgi", {"--data-binary", "x"}).status, 404);
    EXPECT_EQ(Curl(a[1], "/system.php", {}).status, 404);

    // Every attempt is logged, none with its password.
    const std::string events = sim.Log();
    EXPECT_NE(events.find("\"object\":\"/login.php\",\"value\":\"user=2 logged in\""),
              std::string::npos)
        << events;
    // The log keeps the field name, the user type and the outcome, which is enough to tell the
    // attempts apart without the password.
    EXPECT_NE(events.find("\"object\":\"/login.php\",\"value\":\"user=1 refused\""),
              std::string::npos);
    EXPECT_NE(events.find("\"object\":\"/login.php\",\"value\":\"userLogin=2 logged in\""),
              std::string::npos);
    std::size_t attempts = 0;
    // Each search starts one character after the last match, so every entry is counted once. The
    // forms fetched earlier do not count because the pattern asks for POST.
    for (auto at = events.find("\"operation\":\"POST\",\"object\":\"/login.php\"");
         at != std::string::npos;
         at = events.find("\"operation\":\"POST\",\"object\":\"/login.php\"", at + 1)) {
        ++attempts;
    }
    EXPECT_EQ(attempts, std::size(cases));
    // Fragments of the posted passwords. The non-ASCII letter is looked for both as it is and as a
    // JSON escape, since a log writer could use either form.
    for (const char* secret : {"</script>", "wrong", "\\u00f1", "ñ", "%20", "pw\"", "PW"}) {
        EXPECT_EQ(events.find(secret), std::string::npos) << secret;
    }
}

}  // namespace
}  // namespace fleetdesk::test
