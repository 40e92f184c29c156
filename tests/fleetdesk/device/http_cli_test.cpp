// fleetdesk-cli web and firmware commands as a user runs them: the real
// program against a canned unit on a loopback address, and firmware files
// made by the test.
#include <signal.h>
#include <atomic>

#include <gtest/gtest.h>

#include <memory>

#include "fleetdesk/device/http_session.h"
#include "tests/support/http_canned_server.h"
#include "tests/support/linux_backup.h"
#include "tests/support/test_support.h"

namespace fleetdesk {
namespace {

using test::Answer;
using test::CannedAnswer;
using test::CannedHttpServer;

// The path comes from the build directory macro, so the program must already be built when these
// tests run.
const std::string kCli = std::string(FLEETDESK_BINARY_DIR) + "/fleetdesk/cli/fleetdesk-cli";
const std::string kCommand = "/cgi-bin/command-firmware.cgi";

// Waits of minutes (unit restarts) and 10 s polls become milliseconds.
const std::map<std::string, std::string> kEnv = {{"FLEETDESK_TIME_SCALE", "0.0001"},
                                                 {"FLEETDESK_DEVICE_PASSWORD", "s3cret&more"}};

// Each test gets its own server and addresses. A test queues the unit's answers first, then runs
// the program to its end, then compares the output, the exit code and the requests the server
// recorded.
class HttpCliTest : public ::testing::Test {
  protected:
    // A skip or a failed assertion here keeps the test body from running, but gtest still calls
    // TearDown.
    void SetUp() override {
        if (!test::IsRoot()) {
            GTEST_SKIP() << "the unit URLs use port 80, which needs root";
        }
        server_ = std::make_unique<CannedHttpServer>(net_[0]);
        ASSERT_TRUE(server_->Listening());
    }
    void TearDown() override {
        // The pointer is null when SetUp skipped before making the server. Otherwise a request the
        // test did not plan for fails it here, even if its own checks passed.
        if (server_) {
            EXPECT_EQ(server_->Unexpected(), std::vector<std::string>{});
        }
    }
    const std::string& host() const { return net_[0]; }

    // Status 200 on the first page makes the program see normal mode, and the 302 is what counts
    // as an accepted login; a 200 from the login page means a refused one.
    void QueueNormalModeLogin() {
        server_->Queue("/phpinfo.php", Answer(200));
        server_->Queue("/login.php", Answer(302));
    }

    // A Linux image for a given architecture digit, and its data digest.
    std::string MakeImage(char arch, bool good_digest) {
        std::string data;
        for (int i = 0; i < 50000; ++i) {
            // A fixed pattern, so each run builds the same image and digest. It covers all 256
            // byte values, since 13 is odd: i = 20 gives 260 & 0xff = 4.
            data += static_cast<char>((i * 13) & 0xff);
        }
        const std::string data_file = dir_ / "data";
        test::WriteFile(data_file, data);
        // The digest covers the data alone, because it is written into the header that is put in
        // front afterwards.
        std::string md5 = test::Run({"md5sum", data_file}).out.substr(0, 32);
        if (!good_digest) {
            // Changing one digit to another hex digit keeps the field well formed, so only the
            // comparison can fail: "3a..." becomes "0a...", "0f..." becomes "1f...".
            md5[0] = md5[0] == '0' ? '1' : '0';
        }
        // The positions matter: 15 characters of magic and 5 zeros put the digest at offsets 20 to
        // 51, and three more zeros put the architecture digit at offset 55. Changing the length of
        // any part moves all that follow it.
        std::string header = std::string(kLinuxMagic) + "00000" + md5 + "000" + arch;
        // Padding with NUL bytes makes the data start at offset 4096, for a file of 54096 bytes.
        header.resize(4096, '\0');
        // The name carries the digit and the digest's state, so one test can hold image-2.bin and
        // image-2-bad.bin side by side.
        const std::string file =
            dir_ / (std::string("image-") + arch + (good_digest ? "" : "-bad") + ".bin");
        test::WriteFile(file, header + data);
        return file;
    }

    static constexpr std::string_view kLinuxMagic = "PCKA0002QORN000";
    // The server listens on the first address only; the second is there for the test of a unit
    // that does not answer.
    test::LoopbackBlock net_{2};
    test::TempDir dir_;
    std::unique_ptr<CannedHttpServer> server_;
};

TEST_F(HttpCliTest, WebModeReportsTheUnitsMode) {
    struct Row {
        int status;
        int exit_code;
        const char* json;
    };
    const Row rows[] = {
        {200, 0, R"("result":1,"mode":1,"mode_text":"normal")"},
        {501, 0, R"("result":1,"mode":2,"mode_text":"safe")"},
        {404, 1, R"("result":-2,"mode":0,"mode_text":"unknown")"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status);
        server_->Queue("/phpinfo.php", Answer(row.status));
        const auto r = test::Run({kCli, "web", "mode", host(), "--json"});
        EXPECT_EQ(r.exit_code, row.exit_code) << r.err;
        EXPECT_NE(r.out.find(row.json), std::string::npos) << r.out;
    }
    // Without --json the reason appears as plain text, still on standard output.
    const auto r = test::Run({kCli, "web", "mode", net_[1]});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("Could not connect to host"), std::string::npos) << r.out;
}

TEST_F(HttpCliTest, WebBackupLogsInWithTheDevicePasswordAndSavesTheFile) {
    QueueNormalModeLogin();
    const std::string backup = test::LinuxBackupFile("config=1\nname=unit\n");
    server_->Queue("/system.php", Answer(200, backup));
    const std::string file = dir_ / "unit.cnf";
    const auto r = test::Run({kCli, "web", "backup", host(), file}, {}, kEnv);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(test::ReadFile(file) == backup);
    const auto requests = server_->Requests();
    // This has to stop the test on a wrong count, because the lines below index into the list.
    ASSERT_EQ(requests.size(), 3u);
    // The password from the environment holds an ampersand, which must arrive as %26; sent raw, it
    // would end the pass field after "s3cret".
    EXPECT_EQ(requests[1].body, "userLogin=2&pass=s3cret%26more");
    EXPECT_EQ(requests[2].body, "formType=maintenance&maintenance_cmd=6");
}

TEST_F(HttpCliTest, WebBackupWithWrongPasswordFailsWithLoginFailed) {
    server_->Queue("/phpinfo.php", Answer(200));
    // No answer is queued for /system.php, so the run has to end at the login.
    server_->Queue("/login.php", Answer(200, "wrong password"));
    const std::string file = dir_ / "unit.cnf";
    const auto r = test::Run({kCli, "web", "backup", host(), file, "--json"}, {}, kEnv);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find(R"("result":-3,"message":"Login failed")"), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(HttpCliTest, WebDefaultsRebootsASafeModeUnitToNormalFirst) {
    // The mode is asked twice: 501 first, which leads to the reboot, then the 200 queued by
    // QueueNormalModeLogin once the unit is back.
    server_->Queue("/phpinfo.php", Answer(501));
    server_->Queue("//cgi-bin/reboot.cgi", Answer(200));
    QueueNormalModeLogin();
    server_->Queue("/system.php", Answer(200));
    const auto r = test::Run({kCli, "web", "defaults", host()}, {}, kEnv);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(server_->Lines(), (std::vector<std::string>{
                                    "HEAD /phpinfo.php", "POST //cgi-bin/reboot.cgi",
                                    "HEAD /phpinfo.php", "POST /login.php", "POST /system.php"}));
    EXPECT_EQ(server_->Requests().back().body,
              "formType=maintenance&maintenance_cmd=4&keep_network1=1");
}

// The whole upgrade: normal mode, login, safe mode switch, then the
// installation. on_upload runs while the image arrives.
void QueueUpgrade(CannedHttpServer& server, const std::string& md5,
                  std::function<void()> on_upload) {
    server.Queue("/phpinfo.php", Answer(200));
    server.Queue("/login.php", Answer(302));
    server.Queue("/safemode.php", Answer(200));
    // The second answer for this page shows the unit in safe mode after the switch; the first one
    // showed normal mode.
    server.Queue("/phpinfo.php", Answer(501));
    server.Queue(kCommand, Answer(200, "bin\n"));
    server.Queue(kCommand, Answer(200, "No such file or directory"));
    server.Queue("//cgi-bin/retry.cgi", Answer(200));
    auto upload = Answer(200, md5);
    // Calling an empty std::function throws, so the hook is set only when the caller gave one. It
    // captures a copy because it runs after this function has returned.
    if (on_upload) {
        upload.on_request = [on_upload](const test::CannedRequest&) { on_upload(); };
    }
    server.Queue("/cgi-bin/upload-firmware.cgi", upload);
}

TEST_F(HttpCliTest, WebUpgradeRunsEveryStep) {
    const std::string image = MakeImage('1', true);
    // This is the digest of the whole image file, header included, unlike the one MakeImage stores
    // in the header. The unit returns it as its answer to the upload.
    const std::string md5 = test::Run({"md5sum", image}).out.substr(0, 32);
    QueueUpgrade(*server_, md5, {});
    // These four answers serve the steps after the upload. With the eight from QueueUpgrade they
    // make the twelve requests listed below, five of them to the command page.
    server_->Queue(kCommand, Answer(200, ">Upgrade status<"));
    server_->Queue(kCommand, Answer(200));
    server_->Queue("/cgi-bin/complete.cgi", Answer(200, "COMPLETE"));
    server_->Queue(kCommand, Answer(200, "installed\n"));
    const auto r = test::Run({kCli, "web", "upgrade", host(), image, "--json"}, {}, kEnv);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(R"("result":1,"message":"done")"), std::string::npos) << r.out;
    const std::vector<std::string> lines = {
        "HEAD /phpinfo.php",         "POST /login.php",
        "GET /safemode.php",         "HEAD /phpinfo.php",
        "POST " + kCommand,          "POST " + kCommand,
        "GET //cgi-bin/retry.cgi",   "POST /cgi-bin/upload-firmware.cgi",
        "POST " + kCommand,          "POST " + kCommand,
        "GET /cgi-bin/complete.cgi", "POST " + kCommand};
    EXPECT_EQ(server_->Lines(), lines);
}

TEST_F(HttpCliTest, WebUpgradeCtrlCBeforeTheImageIsInRebootsTheUnit) {
    const std::string image = MakeImage('1', true);
    const std::string md5 = test::Run({"md5sum", image}).out.substr(0, 32);
    // The server's thread holds its answer until the CLI has taken the
    // Ctrl-C; only this thread touches the process object, the two threads
    // meet through the atomics.
    std::atomic<pid_t> cli_pid{0};
    std::atomic<bool> cancel_seen{false};
    std::atomic<bool> saw_cancel{false};
    QueueUpgrade(*server_, md5, [&] {
        // The upload may arrive before the main thread has stored the process id. Going on with 0
        // would send the signal to the test's own process group.
        if (!test::WaitFor([&] { return cli_pid.load() != 0; })) {
            return;
        }
        ::kill(cli_pid.load(), SIGINT);
        // Holding the answer here keeps the upload unfinished until the program has reported the
        // cancel, so the test does not depend on which of the two is faster.
        saw_cancel = test::WaitFor([&] { return cancel_seen.load(); });
    });
    server_->Queue("//cgi-bin/reboot.cgi", Answer(200));
    std::map<std::string, std::string> env = kEnv;
    auto cli = std::make_unique<test::Process>(
        std::vector<std::string>{kCli, "web", "upgrade", host(), image, "--json"}, env);
    cli_pid = cli->pid();
    ASSERT_TRUE(test::WaitFor(
        [&] {
            // The flag must be set inside this polling loop: the server's thread waits for it
            // before it answers, so waiting for the exit alone would leave that thread blocked
            // until its own wait runs out.
            if (cli->Stderr().find("cancel requested") != std::string::npos) {
                cancel_seen = true;
            }
            return !cli->Running();
        },
        std::chrono::seconds(30)));
    EXPECT_TRUE(saw_cancel) << cli->Stderr();
    EXPECT_EQ(cli->Stop(), 1);
    EXPECT_NE(cli->Stdout().find(R"("result":-29,"message":"Cancelled by user")"),
              std::string::npos)
        << cli->Stdout();
    EXPECT_EQ(server_->Lines().back(), "POST //cgi-bin/reboot.cgi");
}

TEST_F(HttpCliTest, FirmwareCheckTable) {
    const std::string tiri = MakeImage('1', true);
    const std::string kelma = MakeImage('2', true);
    const std::string broken = MakeImage('2', false);
    struct Row {
        std::vector<std::string> args;
        int exit_code;
        // Rows with exit code 2 are rejected arguments and leave this empty; find("") returns 0,
        // so the output check below passes for them and only the exit code counts.
        std::string text;
    };
    // Digit 1 fits kind 3 and digit 2 fits kind 4, so the same intact image passes or fails with
    // the kind given. Kinds may be numbers or names, and "kelmabox" shows that a lower-case name
    // is accepted.
    const Row rows[] = {
        {{tiri, "--kind", "3"}, 0, "Firmware file is valid (1)"},
        {{tiri, "--kind", "TiriBox"}, 0, "Firmware file is valid (1)"},
        {{kelma, "--kind", "3"}, 1, "Invalid firmware architecture (-24)"},
        {{kelma, "--kind", "kelmabox"}, 0, "Firmware file is valid (1)"},
        {{broken, "--kind", "4"}, 1, "Invalid MD5 code (-25)"},
        {{dir_ / "none.bin", "--kind", "4"}, 1, "File not found (-21)"},
        {{tiri, "--kind", "5"}, 1, "No check exists for this kind of unit (0)"},
        {{tiri, "--kind", "Toaster"}, 2, ""},
        {{tiri}, 2, ""},
        {{tiri, "--kind", "3", "--md5", "xyz"}, 2, ""},
    };
    for (const Row& row : rows) {
        std::vector<std::string> argv = {kCli, "firmware", "check"};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        SCOPED_TRACE(row.text);
        const auto r = test::Run(argv);
        EXPECT_EQ(r.exit_code, row.exit_code) << r.err;
        EXPECT_NE(r.out.find(row.text), std::string::npos) << r.out;
    }
}

}  // namespace
}  // namespace fleetdesk
