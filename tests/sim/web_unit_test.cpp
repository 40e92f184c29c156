// The Linux units' web server without a network: the command shell, modes and
// login, the backup file, restore, and an installation driven by a test clock.
#include <gtest/gtest.h>

#include <chrono>

#include "fleetdesk/device/config_tables.h"
#include "fleetdesk/device/firmware_check.h"
#include "fleetdesk/device/snmp_config.h"
#include "sim/fleetsim/web_shell.h"
#include "sim/fleetsim/web_unit.h"
#include "tests/support/test_support.h"

namespace fleetdesk::sim {
namespace {

using std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// With a factor of 1.0 the periods set in Make are exactly the milliseconds that the tests add to
// their clock.
const Pacing kRealTime(1.0);
// A writable text that the tests change to see whether a restore or a reset really reached the
// unit's settings.
constexpr const char* kSysLocation = ".1.3.6.1.2.1.1.6.0";

// --- the shell ---------------------------------------------------------------

struct ShellCase {
    const char* label;
    std::vector<std::string> files;  // present before the command
    const char* command;
    const char* output;              // exact combined output
    std::vector<std::string> after;  // files that must exist afterwards
    std::vector<std::string> gone;   // files that must not
};

// Runs command lines through the small shell and compares the complete output, error messages
// included. Where an error is sent to /dev/null, nothing may be printed. The clean-up line empties
// /tmp only if /tmp/install_failed exists, and its final ls runs in either case, so its output
// tells whether an installation is under way. The log under /flash/user must outlive that
// clean-up.
TEST(WebShell, RunsTheConsolesCommandLines) {
    const ShellCase cases[] = {
        {"installing flag absent",
         {},
         "if [ -f  /tmp/install_failed ] ; then rm -rf /tmp/*; fi; ls /tmp/installing",
         "ls: /tmp/installing: No such file or directory\n",
         {},
         {}},
        {"installing flag present",
         {"/tmp/installing", "/tmp/firmware.bin"},
         "if [ -f  /tmp/install_failed ] ; then rm -rf /tmp/*; fi; ls /tmp/installing",
         "/tmp/installing\n",
         {"/tmp/installing", "/tmp/firmware.bin"},
         {}},
        {"failed leftovers are removed",
         {"/tmp/install_failed", "/tmp/upgrade.log", "/flash/user/upgrade.log"},
         "if [ -f  /tmp/install_failed ] ; then rm -rf /tmp/*; fi; ls /tmp/installing",
         "ls: /tmp/installing: No such file or directory\n",
         {"/flash/user/upgrade.log"},
         {"/tmp/install_failed", "/tmp/upgrade.log"}},
        {"missing log is silent", {}, "cat /tmp/upgrade.log 2>/dev/null", "", {}, {}},
        {"missing log without redirect",
         {},
         "cat /tmp/upgrade.log",
         "cat: can't open '/tmp/upgrade.log': No such file or directory\n",
         {},
         {}},
        {"touch and watchdog fully redirected",
         {},
         "touch /tmp/.dirty &>/dev/null; /opt/nothing -w3600 &>/dev/null;",
         "",
         {"/tmp/.dirty"},
         {}},
        {"unknown program", {}, "frobnicate now", "sh: frobnicate: not found\n", {}, {}},
        {"else branch", {}, "if [ -e /tmp/x ]; then echo yes; else echo no; fi", "no\n", {}, {}},
        {"redirect into a file",
         {},
         "echo hello >/tmp/greeting; cat /tmp/greeting",
         "hello\n",
         {"/tmp/greeting"},
         {}},
        {"unterminated if",
         {},
         "if true; then echo x",
         "sh: syntax error: unexpected end of file (expecting \"fi\")\n",
         {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each row starts with a new shell, so files made by one command can't satisfy the checks
        // of another.
        WebShell shell;
        for (const auto& f : c.files) {
            // The content doesn't matter, since the rows that prepare files only test for, list or
            // remove them.
            shell.Write(f, "x");
        }
        EXPECT_EQ(shell.Run(c.command), c.output);
        for (const auto& f : c.after) {
            EXPECT_TRUE(shell.IsFile(f)) << f;
        }
        for (const auto& f : c.gone) {
            EXPECT_FALSE(shell.IsFile(f)) << f;
        }
    }
}

TEST(WebShell, ListsTheRootAndFileSizes) {
    WebShell shell;
    // Gives the file a length without supplying that many bytes, which is enough for a listing.
    shell.SetSize("/tmp/firmware.bin", 123456);
    const std::string root = shell.Run("ls -l /");
    EXPECT_NE(root.find("drwxr-xr-x"), std::string::npos);
    EXPECT_NE(root.find(" tmp\n"), std::string::npos);
    EXPECT_NE(shell.Run("ls -l /tmp").find("123456 Jan  1 00:00 firmware.bin"), std::string::npos);
    // An empty answer also shows that /tmp itself is still there: had the directory been removed
    // with its files, ls would have printed an error.
    EXPECT_EQ(shell.Run("rm -rf /tmp/*; ls /tmp"), "");
}

// --- a unit and its web server on a test clock -------------------------------

class WebUnitTest : public ::testing::Test {
  protected:
    // Builds the unit first and the web server second, because the server works on the unit
    // through a plain pointer. A test may call this more than once to start over, but the clock
    // and the cookie are not reset by it.
    void Make(int kind, UnitSetup::Web web = {}, bool never_returns = false) {
        UnitSetup setup = UnitSetup::Defaults(kind, "127.0.9.9");
        setup.password = "secret";
        setup.web = std::move(web);
        setup.never_returns = never_returns;
        // The unit and the server share this clock, so a single step of now_ moves both of them
        // together.
        auto clock = [this] { return now_; };
        unit_ = std::make_unique<Unit>(setup, kRealTime, clock);
        WebUnit::Timing t;
        t.reboot = milliseconds(15000);
        // An installation of 100000 ms makes the progress easy to predict: each second on the test
        // clock is one percent.
        t.install = milliseconds(100000);
        t.restart_after_complete = milliseconds(10000);
        t.unasked_restart = milliseconds(300000);
        web_ = std::make_unique<WebUnit>(unit_.get(), kRealTime, t, clock);
    }

    // Sends the current cookie but doesn't move the clock, so several pages can be read at the
    // same moment of an installation.
    WebResponse Get(const std::string& path) {
        WebRequest r;
        r.method = "GET";
        r.path = path;
        r.cookie = cookie_;
        return web_->Handle(r);
    }
    WebResponse Post(const std::string& path, const std::string& body) {
        WebRequest r;
        r.method = "POST";
        r.path = path;
        r.cookie = cookie_;
        r.body = body;
        // Only the .php pages take form fields. The .cgi scripts get the body as raw bytes, a
        // command line or a firmware image, which must not be split up as a form.
        if (path.find(".php") != std::string::npos) {
            r.form = ParseForm(body);
        }
        return web_->Handle(r);
    }
    // Hands back the status, 302 for an accepted login and 200 for a refused one. As a side effect
    // it stores the cookie that later Get and Post calls send.
    int LoginStatus(const std::string& body) {
        const WebResponse r = Post("/login.php", body);
        for (const auto& [k, v] : r.headers) {
            if (k == "Set-Cookie") {
                // Keeps just the name=value part; attributes after the first semicolon belong to
                // the browser and are not sent back.
                cookie_ = v.substr(0, v.find(';'));
            }
        }
        return r.status;
    }
    std::string Command(const std::string& line) {
        return Post("/cgi-bin/command-firmware.cgi", line).body;
    }
    // The clock has to move before Tick, so that the server acts on steps that have just fallen
    // due. A test that changed now_ alone would leave the installation where it was.
    void Advance(milliseconds d) {
        now_ += d;
        web_->Tick();
    }
    // Steps the clock until the unit is online again (at most `limit`).
    bool WaitOnline(milliseconds limit = milliseconds(60000)) {
        // The state is checked before each step, so a unit that is already online costs no time.
        // Going second by second lets the server tick during the wait and not just at its end.
        for (milliseconds t{0}; t <= limit; t += milliseconds(1000)) {
            if (unit_->Online()) {
                return true;
            }
            Advance(milliseconds(1000));
        }
        return unit_->Online();
    }
    // Takes a unit from normal to safe mode as a client would: log in, ask for safemode.php, and
    // wait out the restart. Tests that install firmware begin here. A failed ASSERT leaves only
    // this helper, and the calling test goes on.
    void EnterSafeMode() {
        ASSERT_EQ(LoginStatus("userLogin=2&pass=secret"), 302);
        ASSERT_EQ(Get("/safemode.php").status, 200);
        ASSERT_FALSE(unit_->Online());
        ASSERT_TRUE(WaitOnline());
        // In safe mode the PHP pages answer 501, so this status proves that the unit came back in
        // the other mode and didn't merely restart.
        ASSERT_EQ(Get("/phpinfo.php").status, 501);
    }
    // A Linux image for `arch` ('1' TiriBox, '2' KelmaBox) with its digest.
    static std::string Image(char arch, bool good_digest = true) {
        std::string data(10000, '\0');
        for (std::size_t i = 0; i < data.size(); ++i) {
            // Fills the data with a changing byte pattern, which makes the digest depend on real
            // content.
            data[i] = static_cast<char>(i * 7 + 3);
        }
        std::string header(4096, '\0');
        // Each replacement has the same length as the part it covers, so the header stays at 4096
        // bytes: 15 characters at 0, the 32 digits of the digest at 20 to 51, and the architecture
        // at 55.
        header.replace(0, 15, "PCKA0002QORN000");
        // The digest covers the data alone and not the header, which couldn't contain a digest of
        // itself.
        std::string md5 = Md5Hex(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
        if (!good_digest) {
            // Swaps the first digit for a different one that is still a hexadecimal digit, so the
            // digest stays well formed and only the comparison can fail.
            md5[0] = md5[0] == 'A' ? 'B' : 'A';
        }
        header.replace(20, 32, md5);
        header[55] = arch;
        return header + data;
    }
    std::string Upload(const std::string& image) {
        return Post("/cgi-bin/upload-firmware.cgi", image).body;
    }

    TimePoint now_ = TimePoint{} + std::chrono::hours(1);
    std::unique_ptr<Unit> unit_;
    // Declared after unit_ and therefore destroyed before it, so the server's pointer to the unit
    // stays valid for the server's whole life.
    std::unique_ptr<WebUnit> web_;
    std::string cookie_;
};

// Sends the same requests in both modes. The PHP pages work in mode 1 and answer 501 in mode 2,
// whatever the password, while the scripts under cgi-bin answer alike in both. Status 302 appears
// with two meanings: a request without a login is sent away, and a correct login is sent on.
TEST_F(WebUnitTest, ModesAndLoginDecideWhatAnswers) {
    Make(4);
    struct Row {
        const char* label;
        const char* method;
        const char* path;
        const char* body;
        int normal_status;
        int safe_status;
    };
    const Row rows[] = {
        {"mode probe", "HEAD", "/phpinfo.php", "", 200, 501},
        {"maintenance without cookie", "POST", "/system.php",
         "formType=maintenance&maintenance_cmd=6", 302, 501},
        {"wrong password", "POST", "/login.php", "userLogin=2&pass=wrong", 200, 501},
        {"user type 1", "POST", "/login.php", "userLogin=1&pass=secret", 200, 501},
        {"right password", "POST", "/login.php", "userLogin=2&pass=secret", 302, 501},
        {"completion page", "GET", "//cgi-bin/complete.cgi", "", 200, 200},
        {"missing script", "GET", "/cgi-bin/nothing.cgi", "", 404, 404},
        {"legacy upload on a current unit", "POST", "/cgi-bin/upgrade.cgi", "", 404, 404},
    };
    for (int mode : {1, 2}) {
        // Sets the mode directly, without the restart that a client would have to go through.
        unit_->set_mode(mode);
        for (const auto& r : rows) {
            SCOPED_TRACE(std::string(r.label) + " in mode " + std::to_string(mode));
            // The request is built by hand because the fixture's helpers send only GET and POST.
            // It also carries no cookie, so the row with the right password can't log in the rows
            // after it.
            WebRequest q;
            q.method = r.method;
            q.path = r.path;
            q.body = r.body;
            q.form = ParseForm(r.body);
            EXPECT_EQ(web_->Handle(q).status, mode == 1 ? r.normal_status : r.safe_status);
        }
    }
}

// A separate web password replaces the unit's own password for the login page, so "secret" no
// longer works there. The last line shows that the accepted login counts: without its cookie the
// same request would be answered with 302.
TEST_F(WebUnitTest, WebPasswordFaultRefusesTheCommunity) {
    UnitSetup::Web web;
    web.password = "other";
    Make(3, web);
    EXPECT_EQ(LoginStatus("userLogin=2&pass=secret"), 200);
    EXPECT_EQ(LoginStatus("userLogin=2&pass=other"), 302);
    EXPECT_EQ(Post("/system.php", "formType=maintenance&maintenance_cmd=6").status, 200);
}

// Stores a location, takes a backup, changes the location, and then offers three files. The
// damaged and the foreign file have to be refused; the untouched one has to bring the old text
// back.
TEST_F(WebUnitTest, BackupCarriesMagicAndDigestAndRestoresSettings) {
    Make(4);
    ASSERT_EQ(LoginStatus("userLogin=2&pass=secret"), 302);
    SimValue v{'s', 0, "Server room"};
    Unit::SetItem item{ParseOid(kSysLocation), v};
    int index = 0;
    ASSERT_EQ(unit_->Set(std::span(&item, 1), &index), SnmpStatus::NoError);

    const WebResponse backup = Post("/system.php", "formType=maintenance&maintenance_cmd=6");
    ASSERT_EQ(backup.status, 200);
    ASSERT_GT(backup.body.size(), 4096u);
    EXPECT_EQ(backup.body.substr(0, 15), "ABAK0001QORNCP8");
    EXPECT_NE(backup.body.find("\"Server room\""), std::string::npos);
    // The console's own check accepts it.
    test::TempDir dir;
    test::WriteFile(dir / "unit.cnf", backup.body);
    EXPECT_EQ(CSnmpConfig::CheckConfigurationFile(dir / "unit.cnf", 4), 1);

    // Without this change the restored value would equal the current one, and a restore that did
    // nothing would pass.
    item.value.text = "Changed";
    ASSERT_EQ(unit_->Set(std::span(&item, 1), &index), SnmpStatus::NoError);

    // Needed beside Post because a restore sends the backup as an uploaded file next to its form
    // fields, and Post has no way to attach one.
    auto restore = [&](const std::string& file) {
        WebRequest r;
        r.method = "POST";
        r.path = "/system.php";
        r.cookie = cookie_;
        r.form = {{"formType", "maintenance"}, {"maintenance_cmd", "7"}, {"keep_network3", "1"}};
        r.files = {{"restore_file", file}};
        return web_->Handle(r);
    };
    std::string damaged = backup.body;
    // Flips one bit near the end of the file. The magic at the front stays intact, so the refusal
    // has to come from the digest.
    damaged[damaged.size() - 3] ^= 0x20;
    EXPECT_NE(restore(damaged).body.find("checksum mismatch"), std::string::npos);
    // A refused file must leave the settings as they were.
    EXPECT_EQ(unit_->Stored(kSysLocation)->text, "Changed");
    std::string foreign = backup.body;
    // Breaks the magic instead. The different message shows that a file of another sort is told
    // apart from a damaged backup.
    foreign[0] = 'X';
    EXPECT_NE(restore(foreign).body.find("not a configuration backup"), std::string::npos);

    EXPECT_NE(restore(backup.body).body.find("Configuration restored"), std::string::npos);
    EXPECT_EQ(unit_->Stored(kSysLocation)->text, "Server room");
}

TEST_F(WebUnitTest, RestoreDefaultsResetsDropsAndRestarts) {
    Make(5);
    ASSERT_EQ(LoginStatus("userLogin=2&pass=secret"), 302);
    SimValue v{'s', 0, "Attic"};
    Unit::SetItem item{ParseOid(kSysLocation), v};
    int index = 0;
    ASSERT_EQ(unit_->Set(std::span(&item, 1), &index), SnmpStatus::NoError);
    const WebResponse r =
        Post("/system.php", "formType=maintenance&maintenance_cmd=4&keep_network1=1");
    // The connection is dropped without an answer, so a client must not take the missing response
    // for a failed reset.
    EXPECT_TRUE(r.drop);
    EXPECT_FALSE(unit_->Online());
    // The default text is already back while the unit is still offline, so the reset doesn't wait
    // for the restart to end.
    EXPECT_EQ(unit_->Stored(kSysLocation)->text, "Sys Location");
    ASSERT_TRUE(WaitOnline());
    EXPECT_EQ(web_->sessions(), 0);  // a restart forgets every login
    // The helper still sends the old cookie, but the restarted unit no longer knows it and
    // redirects to the login.
    EXPECT_EQ(Post("/system.php", "formType=maintenance&maintenance_cmd=6").status, 302);
}

// Follows a complete upgrade on the test clock: upload, start, progress, completion, restart and
// new version. The order matters, since the install command works on the file that the upload left
// in /tmp, and the restart follows only after completion.
TEST_F(WebUnitTest, InstallationProgressesCompletesAndRestartsWithNewFirmware) {
    Make(4);
    const std::string before = unit_->firmware();
    EnterSafeMode();
    const std::string image = Image('2');
    EXPECT_EQ(Command("ls -l /").find("Not Found"), std::string::npos);
    // The script's answer carries the digest of the whole upload with its header, so it differs
    // from the digest that Image writes into the header.
    std::string md5 = Md5Hex(reinterpret_cast<const std::uint8_t*>(image.data()), image.size());
    for (auto& c : md5) {
        // Md5Hex yields capital letters and the script answers in small ones. The cast is needed
        // because tolower is undefined for negative char values.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(Upload(image), md5 + "  /tmp/firmware.bin\n");
    EXPECT_NE(Command("/var/www/cgi-script/upgrade.cgi /tmp/firmware.bin").find(">Upgrade status<"),
              std::string::npos);
    EXPECT_EQ(Command("ls /tmp/installing"), "/tmp/installing\n");
    // Reads the number that directly follows the blue bar's style text. The marker must match the
    // page byte for byte, odd spelling included.
    auto percent = [&] {
        const std::string page = Get("/cgi-bin/status2.cgi").body;
        const std::string marker =
            "white-space:nowrap;text-align:center;font-waight:bold;color:#FFFFFF;background-color:#"
            "0000FF;'>";
        const auto at = page.find(marker);
        EXPECT_NE(at, std::string::npos);
        return std::atoi(page.c_str() + at + marker.size());
    };
    EXPECT_EQ(percent(), 0);
    Advance(milliseconds(40000));
    // 40000 ms of 100000 ms give 40 percent. The log read just after this has already passed its
    // 25 percent line.
    EXPECT_EQ(percent(), 40);
    EXPECT_EQ(Get("/cgi-bin/complete.cgi").body.find("COMPLETE"), std::string::npos);
    EXPECT_NE(Command("cat /tmp/upgrade.log").find("Writing flash 25%"), std::string::npos);
    // Brings the total to 100000 ms, the exact length of the installation, so completion must show
    // at the limit itself and not a step later.
    Advance(milliseconds(60000));
    EXPECT_NE(Get("/cgi-bin/complete.cgi").body.find("COMPLETE"), std::string::npos);
    EXPECT_EQ(percent(), 100);
    EXPECT_TRUE(unit_->Online());  // still there for the console's last poll
    // The 10000 ms between completion and restart are now over, and the unit goes offline.
    Advance(milliseconds(10000));
    EXPECT_FALSE(unit_->Online());
    ASSERT_TRUE(WaitOnline());
    EXPECT_EQ(unit_->mode(), 1);
    EXPECT_NE(unit_->firmware(), before);
    EXPECT_EQ(unit_->firmware(), "2.3.1");
    // The log is read through a page of the normal mode after the restart, so it has to be kept
    // somewhere that survives one.
    EXPECT_NE(Get("/upgradelog.php").body.find("Upgrade completed successfully"),
              std::string::npos);
}

struct InstallFault {
    const char* label;
    char arch;
    bool good_digest;
    UnitSetup::Web web;
    const char* install_output;  // what upgrade.cgi must print (a part of it)
    const char* complete_error;  // text inside the error block, "" = none expected
};

// The first two images are refused as soon as the install command runs, one for its architecture
// and one for its digest. The third is sound, so the installation starts normally and the error
// appears later on the completion page.
TEST_F(WebUnitTest, InstallFaultsShowOnTheUnitsPages) {
    UnitSetup::Web install_error;
    install_error.install_error = "flash write error at 0x0040";
    const InstallFault faults[] = {
        {"wrong architecture", '1', true, {}, "ERROR: firmware image is not for this hardware", ""},
        {"bad image digest",
         '2',
         false,
         {},
         "ERROR: invalid firmware image (checksum mismatch)",
         ""},
        {"install error half-way", '2', true, install_error, ">Upgrade status<",
         "flash write error at 0x0040"},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.label);
        // Builds a new unit and server for each fault, so a failure flag left in /tmp by one can't
        // show up in the next.
        Make(4, f.web);
        EnterSafeMode();
        Upload(Image(f.arch, f.good_digest));
        EXPECT_NE(
            Command("/var/www/cgi-script/upgrade.cgi /tmp/firmware.bin").find(f.install_output),
            std::string::npos);
        if (*f.complete_error != '\0') {
            // At 60 of 100 seconds the installation is past its middle, where the third fault
            // strikes.
            Advance(milliseconds(60000));
            const std::string page = Get("/cgi-bin/complete.cgi").body;
            EXPECT_NE(page.find(std::string("<tr><td class='ctrtext'><pre>\n") + f.complete_error +
                                "\n</pre></td></tr>\n"),
                      std::string::npos)
                << page;
        }
        // Either way the unit keeps its failure and its log until /tmp is cleared.
        EXPECT_EQ(Command("ls /tmp/install_failed"), "/tmp/install_failed\n");
        EXPECT_NE(Command("cat /tmp/upgrade.log 2>/dev/null").find("ERROR: "), std::string::npos);
        // A failed installation causes no restart: the unit stays reachable in safe mode.
        EXPECT_TRUE(unit_->Online());
        EXPECT_EQ(unit_->mode(), 2);
    }
}

// The flag is present although no installation was started and the unit has just restarted. The
// clean-up in the command line doesn't help, as it acts only when /tmp/install_failed exists, so a
// client goes on seeing a busy unit.
TEST_F(WebUnitTest, BusyFaultKeepsTheInstallingFlagAcrossRestarts) {
    UnitSetup::Web web;
    web.busy = true;
    Make(3, web);
    EnterSafeMode();
    EXPECT_EQ(
        Command("if [ -f  /tmp/install_failed ] ; then rm -rf /tmp/*; fi; ls /tmp/installing"),
        "/tmp/installing\n");
}

// The older units lack the command script and answer 404 for it. Their upgrade.cgi takes the image
// as an uploaded file and starts the installation in the same request. Current units are the
// reverse, as the mode test expects 404 from them for that script.
TEST_F(WebUnitTest, OlderGenerationUsesUpgradeCgiAndStatusLines) {
    UnitSetup::Web web;
    web.old_generation = true;
    Make(3, web);
    EnterSafeMode();
    EXPECT_EQ(Post("/cgi-bin/command-firmware.cgi", "ls -l /").status, 404);
    WebRequest r;
    r.method = "POST";
    r.path = "/cgi-bin/upgrade.cgi";
    // The image must be of architecture '1', because kind 3 is a TiriBox; the other one would be
    // refused.
    r.files = {{"filename", Image('1')}};
    const WebResponse answer = web_->Handle(r);
    EXPECT_NE(answer.body.find("Upgrade status"), std::string::npos);
    EXPECT_EQ(answer.body.find("ERROR"), std::string::npos);
    // After 35 of 100 seconds the status page must show the 25 percent line as its current text.
    Advance(milliseconds(35000));
    EXPECT_NE(Get("/cgi-bin/status.cgi")
                  .body.find("<td class='text' style='text-align:center;'>\nWriting flash 25%\n"),
              std::string::npos);
    // The total of 105 seconds lies after the end of the installation at 100, but before the
    // restart that follows 10 seconds later, so the completion page can still be read.
    Advance(milliseconds(70000));
    EXPECT_NE(Get("/cgi-bin/complete.cgi").body.find("COMPLETE"), std::string::npos);
}

// The wait of 600 seconds is forty times the normal reboot of 15 seconds, so a unit that was only
// slow would be noticed. Requests to it are dropped without an answer.
TEST_F(WebUnitTest, NeverReturningUnitStaysOffline) {
    Make(4, {}, /*never_returns=*/true);
    ASSERT_EQ(LoginStatus("userLogin=2&pass=secret"), 302);
    ASSERT_EQ(Get("/safemode.php").status, 200);
    EXPECT_FALSE(WaitOnline(milliseconds(600000)));
    EXPECT_TRUE(Get("/phpinfo.php").drop);
}

}  // namespace
}  // namespace fleetdesk::sim
