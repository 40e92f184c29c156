// UpgradeFirmware, current and legacy procedure, against a canned unit on a
// loopback address: the requests in order, the progress and log reports, the
// cancel point and every way an installation can end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "fleetdesk/device/http_session.h"
#include "fleetdesk/vocabulary/device_types.h"
#include "tests/support/http_canned_server.h"
#include "tests/support/test_support.h"

namespace fleetdesk {
namespace {

using test::Answer;
using test::CannedAnswer;
using test::CannedHttpServer;

const std::string kCommand = "/cgi-bin/command-firmware.cgi";
const std::string kComplete = "/cgi-bin/complete.cgi";
const std::string kStatus2 = "/cgi-bin/status2.cgi";
// The leftovers of a failed attempt are cleared first, so that they cannot pass for a running
// installation. After that the answer of ls decides: the path itself means an installer is
// running, "No such file or directory" means the unit is free. The request body is compared with
// this text character by character, double blank included.
const std::string kIsInstallingCmd =
    "if [ -f  /tmp/install_failed ] ; then rm -rf /tmp/*; fi; ls /tmp/installing";
const std::string kInstallCmd = "/var/www/cgi-script/upgrade.cgi /tmp/firmware.bin";
const std::string kDaemonCmd = "touch /tmp/.dirty &>/dev/null; /opt/dedezav -w3600 &>/dev/null;";
const std::string kLogCmd = "cat /tmp/upgrade.log 2>/dev/null";

// The number follows the marker directly and ends at a blank, so 40 appears as the marker, then
// "40 %".
std::string PercentPage(int percent) {
    return "<td style='" + std::string(kPercentMarker) + std::to_string(percent) + " %</td>";
}

// The word ERROR marks the failure, and the two markers enclose the text that the session should
// pass on through its log callback.
std::string ErrorPage(const std::string& text) {
    return "<b>ERROR</b><table>" + std::string(kErrorTextStart) + text +
           std::string(kErrorTextEnd) + "</table>";
}

CannedAnswer Closing() {
    CannedAnswer a;
    a.action = CannedAnswer::Action::Close;
    return a;
}

// Progress and log reports of a session, in order.
struct Reports {
    // Guards both lists, because the upgrade may run on a thread of its own, as it does in the
    // stop test.
    std::mutex mutex;
    std::vector<std::pair<int, int>> progress;
    std::vector<std::string> logs;

    // Both sinks capture this, so a Reports object has to outlive the session that calls them.
    CHttpSession::ProgressCallback ProgressSink() {
        return [this](int p, int s) {
            std::lock_guard g(mutex);
            progress.emplace_back(p, s);
        };
    }
    CHttpSession::LogCallback LogSink() {
        return [this](const std::string& t) {
            std::lock_guard g(mutex);
            logs.push_back(t);
        };
    }
    // The reports with only the first of the upload (step 3) reports.
    std::vector<std::pair<int, int>> Steps() {
        // How many upload reports arrive depends on the transfer, so only the first is kept:
        // (0,3), (50,3), (99,3), (0,4), (40,4) becomes (0,3), (0,4), (40,4).
        std::lock_guard g(mutex);
        std::vector<std::pair<int, int>> out;
        bool upload_seen = false;
        for (const auto& r : progress) {
            if (r.second != 3 || !upload_seen) {
                out.push_back(r);
            }
            upload_seen = upload_seen || r.second == 3;
        }
        return out;
    }
};

// Gives each test a listening canned unit, an image file with its digest, and a session that has
// already found the unit in safe mode. Tests queue the unit's answers before the request that
// needs them. Answers for one target are used in the order they were queued, so the queue spells
// out the expected dialogue.
class FirmwareUpgradeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // GTEST_SKIP leaves SetUp, but googletest still calls TearDown, which therefore has to
        // cope with an empty server_.
        if (!test::IsRoot()) {
            GTEST_SKIP() << "the unit URLs use port 80, which needs root";
        }
        server_ = std::make_unique<CannedHttpServer>(net_[0]);
        ASSERT_TRUE(server_->Listening());
        // A small image with a header block and data.
        std::string image = "PCKA0002QORN000";
        // Only the magic is filled in, without a digest or an architecture digit, and the tests
        // still expect the upgrade to succeed. Judging the image is not something these tests ask
        // of UpgradeFirmware.
        image.resize(4096, ' ');
        for (int i = 0; i < 300000; ++i) {
            image += static_cast<char>((i * 7) & 0xff);
        }
        test::WriteFile(image_, image);
        image_bytes_ = image;
        // The external tool gives a digest that does not depend on the program's own MD5 code. Its
        // first 32 characters are the hex digits; the file name follows them.
        const auto md5 = test::Run({"md5sum", image_});
        ASSERT_EQ(md5.exit_code, 0);
        md5_ = md5.out.substr(0, 32);  // lower case, as md5sum prints it
        session_ =
            std::make_unique<CHttpSession>(reports_.ProgressSink(), reports_.LogSink(), pacing_);
        // The job has put the unit into safe mode before the upgrade.
        server_->Queue("/phpinfo.php", Answer(501));
        // This probe is the HEAD request at the front of the server's record, so an index into the
        // whole record has to allow for it.
        ASSERT_EQ(session_->DetectMode(host()), 1);
        ASSERT_EQ(session_->GetMode(), http_mode::kSafe);
    }
    void TearDown() override {
        if (server_) {
            // Requests without a queued answer end up here, so a test also fails on traffic that
            // it did not foresee.
            EXPECT_EQ(server_->Unexpected(), std::vector<std::string>{});
        }
    }

    const std::string& host() const { return net_[0]; }

    // The preparation of a current unit, up to the running installer.
    // on_install runs while the unit receives the install command.
    void QueueCurrentUntilInstall(std::function<void()> on_install = {}) {
        // A listing of / shows that the unit runs commands, which makes it a current one. The
        // legacy tests answer 404 at this point.
        server_->Queue(kCommand, Answer(200, "drwxr-xr-x 2 root root bin\n"));
        server_->Queue(kCommand, Answer(200, "ls: /tmp/installing: No such file or directory\n"));
        server_->Queue("//cgi-bin/retry.cgi", Answer(200));
        // The unit replies with the digest of what it received. It has to match the file's digest;
        // otherwise the upgrade ends with -10 and no install command is sent.
        server_->Queue("/cgi-bin/upload-firmware.cgi", Answer(200, md5_ + "  firmware.bin\n"));
        // The words "Upgrade status" tell the session that the install script has started. An
        // answer without them leads to -11.
        auto install = Answer(200, "<td>>Upgrade status<</td>");
        // Calling an empty std::function throws, so the hook is attached only when the test
        // supplied one.
        if (on_install) {
            install.on_request = [on_install](const test::CannedRequest&) { on_install(); };
        }
        server_->Queue(kCommand, install);
        server_->Queue(kCommand, Answer(200));
    }
    // One poll of a current unit still installing at `percent`.
    void QueueRunningPoll(int percent, const std::string& log) {
        // A running poll takes three requests in this order: completion, percentage, log. The poll
        // that finds COMPLETE skips the percentage and reads the log one last time.
        server_->Queue(kComplete, Answer(200, "<b>installing</b>"));
        server_->Queue(kStatus2, Answer(200, PercentPage(percent)));
        server_->Queue(kCommand, Answer(200, log));
    }

    // The shell commands share one target and differ only in the body, so the request lines alone
    // cannot tell them apart.
    std::vector<std::string> CommandBodies() const {
        std::vector<std::string> out;
        for (const auto& r : server_->Requests()) {
            if (r.target == kCommand) {
                out.push_back(r.body);
            }
        }
        return out;
    }

    test::LoopbackBlock net_{1};
    test::TempDir dir_;
    std::string image_ = dir_ / "tiri-2.4.bin";
    std::string image_bytes_;
    std::string md5_;
    Pacing pacing_{0.001};  // 10 s polls become 10 ms
    // Declared before session_: members are destroyed in reverse order, so the object behind the
    // callbacks is still there while the session goes away.
    Reports reports_;
    std::unique_ptr<CannedHttpServer> server_;
    std::unique_ptr<CHttpSession> session_;
};

TEST_F(FirmwareUpgradeTest, CurrentUnitInstallsWithEveryRequestInOrder) {
    QueueCurrentUntilInstall();
    QueueRunningPoll(40, "unpacking\n");
    server_->Queue(kComplete, Answer(200, "<b>COMPLETE</b>"));
    server_->Queue(kCommand, Answer(200, "unpacking\nwriting\ndone\n"));

    EXPECT_EQ(session_->UpgradeFirmware(host(), image_), 1);

    const std::vector<std::string> lines = {
        "HEAD /phpinfo.php",
        "POST " + kCommand,
        "POST " + kCommand,
        "GET //cgi-bin/retry.cgi",
        "POST /cgi-bin/upload-firmware.cgi",
        "POST " + kCommand,
        "POST " + kCommand,
        "GET " + kComplete,
        "GET " + kStatus2,
        "POST " + kCommand,
        "GET " + kComplete,
        "POST " + kCommand,
    };
    EXPECT_EQ(server_->Lines(), lines);
    EXPECT_EQ(CommandBodies(), (std::vector<std::string>{"ls -l /", kIsInstallingCmd, kInstallCmd,
                                                         kDaemonCmd, kLogCmd, kLogCmd}));
    // Index 4 is the upload, after the mode probe, two commands and the retry request. A current
    // unit gets the image as the raw body, while a legacy unit gets it as a form part.
    const auto upload = server_->Requests()[4];
    // Comparing inside EXPECT_TRUE keeps a failure from printing some 300 kB of binary data.
    EXPECT_TRUE(upload.body == image_bytes_);
    // With "Expect: 100-continue" a client may hold the body back until the server agrees to take
    // it. The session must send the image without that exchange.
    EXPECT_FALSE(upload.Header("Expect").has_value());

    // Completion brings no progress report of its own; the 100 shows up only in GetPercent. Each
    // log report carries the whole log read so far, not just the new lines.
    EXPECT_EQ(reports_.Steps(), (std::vector<std::pair<int, int>>{{0, 3}, {0, 4}, {40, 4}}));
    EXPECT_EQ(reports_.logs,
              (std::vector<std::string>{"unpacking\n", "unpacking\nwriting\ndone\n"}));
    EXPECT_EQ(session_->GetPhase(), http_phase::kInstall);
    EXPECT_EQ(session_->GetPercent(), 100);
    EXPECT_FALSE(session_->IsLegacy());
    // The phase stays at installation after the end, so a late cancel is still refused.
    EXPECT_EQ(session_->RequestCancel(), -1);
}

// Each row queues one dialogue and runs it with a new session on the same server. The request
// count matters as much as the result: an answer that was never fetched would stay queued and
// could be served to the next row.
TEST_F(FirmwareUpgradeTest, CurrentUnitEndings) {
    struct Row {
        const char* name;
        std::function<void()> queue;
        int max_polls;
        int result;
        std::vector<std::string> logs;
        std::size_t requests;  // including the mode probe
    };
    const std::string md5 = md5_;
    const Row rows[] = {
        {"installation already running",
         [&] {
             server_->Queue(kCommand, Answer(200, "bin\n"));
             server_->Queue(kCommand, Answer(200, "/tmp/installing\n"));
         },
         10,
         -8,
         {},
         3},
        {"unit gives no answer to the probe",
         [&] {
             server_->Queue(kCommand, Answer(200, "bin\n"));
             // An empty answer is neither the path nor the error of ls, so the session cannot tell
             // whether an installer is running. It gives up with -1 before it sends the image.
             server_->Queue(kCommand, Answer(200, ""));
         },
         10,
         -1,
         {},
         3},
        {"checksum mismatch",
         [&] {
             server_->Queue(kCommand, Answer(200, "bin\n"));
             server_->Queue(kCommand, Answer(200, "No such file or directory"));
             server_->Queue("//cgi-bin/retry.cgi", Answer(200));
             server_->Queue("/cgi-bin/upload-firmware.cgi",
                            Answer(200, "d41d8cd98f00b204e9800998ecf8427e  firmware.bin\n"));
         },
         10,
         -10,
         {},
         5},
        {"upload cut off",
         [&] {
             server_->Queue(kCommand, Answer(200, "bin\n"));
             server_->Queue(kCommand, Answer(200, "No such file or directory"));
             server_->Queue("//cgi-bin/retry.cgi", Answer(200));
             server_->Queue("/cgi-bin/upload-firmware.cgi", Closing());
         },
         10,
         -9,
         {},
         5},
        {"install script refuses the image",
         [&] {
             server_->Queue(kCommand, Answer(200, "bin\n"));
             server_->Queue(kCommand, Answer(200, "No such file or directory"));
             server_->Queue("//cgi-bin/retry.cgi", Answer(200));
             server_->Queue("/cgi-bin/upload-firmware.cgi", Answer(200, md5));
             // Without "Upgrade status" in the answer the upgrade ends with -11, but not at once:
             // the log is read and reported, and one more command follows. Four requests up to the
             // upload, three commands and the mode probe make 8.
             server_->Queue(kCommand, Answer(200, "bad magic"));
             server_->Queue(kCommand, Answer(200, "header check failed\n"));
             server_->Queue(kCommand, Answer(200));
         },
         10,
         -11,
         {"header check failed\n"},
         8},
        {"install error with its text",
         [&] {
             QueueCurrentUntilInstall();
             QueueRunningPoll(10, "erasing\n");
             // The error text is taken from the completion page itself and reported as a log,
             // without another log request. That gives 6 requests of preparation, 3 for the
             // running poll, 1 here and the probe: 11.
             server_->Queue(kComplete, Answer(200, ErrorPage("flash write failed at 0x40000\n")));
         },
         10,
         -13,
         {"erasing\n", "flash write failed at 0x40000\n"},
         11},
        {"percentage request fails",
         [&] {
             QueueCurrentUntilInstall();
             server_->Queue(kComplete, Answer(200, "running"));
             // A lost percentage answer ends the upgrade with -13, though the log is still fetched
             // first. A lost completion answer is tolerated instead, as the last row shows.
             server_->Queue(kStatus2, Closing());
             server_->Queue(kCommand, Answer(200, "x\n"));
         },
         10,
         -13,
         {"x\n"},
         10},
        {"polling limit",
         [&] {
             QueueCurrentUntilInstall();
             // The probe, six requests of preparation and three polls of three requests: 1 + 6 + 9
             // = 16. The empty log text causes no log report.
             for (int i = 0; i < 3; ++i) {
                 QueueRunningPoll(50, "");
             }
         },
         3,
         -12,
         {},
         16},
        {"completion on the last poll counts",
         [&] {
             QueueCurrentUntilInstall();
             QueueRunningPoll(50, "");
             server_->Queue(kComplete, Answer(200, "COMPLETE"));
             server_->Queue(kCommand, Answer(200, ""));
         },
         2,
         1,
         {},
         12},
        {"a failed completion poll keeps polling",
         [&] {
             QueueCurrentUntilInstall();
             // After the closed connection neither percentage nor log is asked for; the next
             // request is another completion poll. That page contains both words, and COMPLETE
             // wins over ERROR.
             server_->Queue(kComplete, Closing());
             server_->Queue(kComplete, Answer(200, "ERROR and COMPLETE"));
             server_->Queue(kCommand, Answer(200, "ok\n"));
         },
         10,
         1,
         {"ok\n"},
         10},
    };
    const auto before = server_->Requests().size();
    // Only the probe from SetUp has been sent so far. The sessions in the loop send none, so the +
    // 1 in the count below stands for it.
    ASSERT_EQ(before, 1u);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Reports reports;
        CHttpSession session(reports.ProgressSink(), reports.LogSink(), pacing_);
        session.SetPolling({std::chrono::seconds(10), row.max_polls});
        const auto start = server_->Requests().size();
        row.queue();
        EXPECT_EQ(session.UpgradeFirmware(host(), image_), row.result);
        EXPECT_EQ(reports.logs, row.logs);
        EXPECT_EQ(server_->Requests().size() - start + 1, row.requests);
        // A value of 100 is never reported, not even by the rows that succeed, so a receiver has
        // to take the end from the return value.
        for (const auto& [percent, step] : reports.progress) {
            EXPECT_TRUE(step == 3 || step == 4);
            EXPECT_GE(percent, 0);
            EXPECT_LE(percent, 99);
        }
    }
}

TEST_F(FirmwareUpgradeTest, CancelDuringUploadRebootsInsteadOfInstalling) {
    server_->Queue(kCommand, Answer(200, "bin\n"));
    server_->Queue(kCommand, Answer(200, "No such file or directory"));
    server_->Queue("//cgi-bin/retry.cgi", Answer(200));
    int cancel_result = 0;
    auto upload = Answer(200, md5_);
    // The hook runs while UpgradeFirmware is still waiting for the answer to its upload, the last
    // request during which a cancel is accepted here. The answer carries the right digest, so only
    // the cancel can keep the installation from starting.
    upload.on_request = [&](const test::CannedRequest&) {
        EXPECT_EQ(session_->GetPhase(), http_phase::kUpload);
        cancel_result = session_->RequestCancel();
    };
    server_->Queue("/cgi-bin/upload-firmware.cgi", upload);
    server_->Queue("//cgi-bin/reboot.cgi", Answer(200));

    EXPECT_EQ(session_->UpgradeFirmware(host(), image_), -29);
    EXPECT_EQ(cancel_result, 1);
    const auto requests = server_->Requests();
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests.back().Line(), "POST //cgi-bin/reboot.cgi");
    EXPECT_EQ(requests.back().body, "AutoCancelUpgrade=");
    // No installation step was ever reported.
    for (const auto& [percent, step] : reports_.progress) {
        EXPECT_EQ(step, 3);
    }
}

TEST_F(FirmwareUpgradeTest, CancelOnceUploadedIsRefusedAndInstallationEnds) {
    int cancel_result = 0;
    // The hook fires on the install command, right after the upload. A refused cancel must leave
    // no trace: the flag stays false, the installation runs to its end and no reboot is requested.
    QueueCurrentUntilInstall([&] { cancel_result = session_->RequestCancel(); });
    server_->Queue(kComplete, Answer(200, "COMPLETE"));
    server_->Queue(kCommand, Answer(200, ""));

    EXPECT_EQ(session_->UpgradeFirmware(host(), image_), 1);
    EXPECT_EQ(cancel_result, -1);
    EXPECT_FALSE(session_->CancelRequested());
    EXPECT_NE(server_->Lines().back(), "POST //cgi-bin/reboot.cgi");
}

TEST_F(FirmwareUpgradeTest, LegacyUnitUploadsThroughUpgradeScript) {
    const std::string status_marker(kLegacyStatusMarker);
    // The 404 for the command script marks the unit as a legacy one. The session then neither asks
    // for a running installer nor compares a digest, but goes straight to the retry request and
    // the upload.
    server_->Queue(kCommand, Answer(404, "<html>Not Found</html>"));
    server_->Queue("//cgi-bin/retry.cgi", Answer(200));
    server_->Queue("/cgi-bin/upgrade.cgi", Answer(200, "<h2>Upgrade status</h2>"));
    int cancel_result = 0;
    auto first_poll = Answer(200, "installing");
    first_poll.on_request = [&](const test::CannedRequest&) {
        cancel_result = session_->RequestCancel();
    };
    server_->Queue(kComplete, first_poll);
    server_->Queue(kStatus2, Answer(200, PercentPage(30)));
    server_->Queue("/cgi-bin/status.cgi", Answer(200, "<tr>" + status_marker + "Erasing\n</td>"));
    server_->Queue(kComplete, Answer(200, "installing"));
    server_->Queue(kStatus2, Answer(200, PercentPage(60)));
    // The same text as in the poll before, so nothing is added and no log is reported. The next
    // page brings "Writing", and the collected text goes out as a whole: three polls, two log
    // reports.
    server_->Queue("/cgi-bin/status.cgi", Answer(200, "<tr>" + status_marker + "Erasing\n</td>"));
    server_->Queue(kComplete, Answer(200, "installing"));
    server_->Queue(kStatus2, Answer(200, PercentPage(90)));
    server_->Queue("/cgi-bin/status.cgi", Answer(200, "<tr>" + status_marker + "Writing\n</td>"));
    server_->Queue(kComplete, Answer(200, "COMPLETE"));

    EXPECT_EQ(session_->UpgradeFirmware(host(), image_), 1);
    EXPECT_TRUE(session_->IsLegacy());
    EXPECT_EQ(cancel_result, -1);  // refused while installing
    EXPECT_EQ(reports_.logs, (std::vector<std::string>{"Erasing\n", "Erasing\nWriting\n"}));
    EXPECT_EQ(reports_.Steps(),
              (std::vector<std::pair<int, int>>{{0, 3}, {0, 4}, {30, 4}, {60, 4}, {90, 4}}));

    const auto requests = server_->Requests();
    // Four requests up to the upload with the probe included, three polls of three requests, and
    // the completion poll: 4 + 9 + 1 = 14. Unlike a current unit, a legacy one is not asked for
    // its log after COMPLETE.
    ASSERT_EQ(requests.size(), 14u);
    EXPECT_EQ(requests[1].body, "ls -l /");
    EXPECT_EQ(requests[2].Line(), "GET //cgi-bin/retry.cgi");
    const auto& upload = requests[3];
    EXPECT_EQ(upload.Line(), "POST /cgi-bin/upgrade.cgi");
    EXPECT_FALSE(upload.Header("Expect").has_value());
    // The upgrade script takes a form with a single file part. The part names only the last
    // component of the path, not the local directory.
    const auto parts = test::ParseMultipart(upload);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].name, "filename");
    EXPECT_EQ(parts[0].filename.value_or(""), "tiri-2.4.bin");
    EXPECT_TRUE(parts[0].data == image_bytes_);
    EXPECT_EQ(requests[6].Line(), "GET /cgi-bin/status.cgi");
}

TEST_F(FirmwareUpgradeTest, LegacyUploadAnswers) {
    struct Row {
        const char* name;
        CannedAnswer upload;
        bool asks_error_text;
        int result;
        std::vector<std::string> logs;
    };
    const Row rows[] = {
        {"error page", Answer(200, "<b>ERROR</b>"), true, -13, {"image rejected\n"}},
        {"neither status nor error", Answer(200, "<html>hello</html>"), false, -9, {}},
        {"empty answer", Answer(200, ""), false, -9, {}},
        {"cut off", Closing(), false, -9, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Reports reports;
        CHttpSession session(reports.ProgressSink(), reports.LogSink(), pacing_);
        const auto start = server_->Requests().size();
        server_->Queue(kCommand, Answer(404));
        server_->Queue("//cgi-bin/retry.cgi", Answer(200));
        server_->Queue("/cgi-bin/upgrade.cgi", row.upload);
        // Only the error page makes the session ask the completion page for the reason, which is
        // the fourth request and turns the result into -13. The other answers end with -9 after
        // three requests.
        if (row.asks_error_text) {
            server_->Queue(kComplete, Answer(200, ErrorPage("image rejected\n")));
        }
        EXPECT_EQ(session.UpgradeFirmware(host(), image_), row.result);
        EXPECT_EQ(reports.logs, row.logs);
        EXPECT_EQ(server_->Requests().size() - start, row.asks_error_text ? 4u : 3u);
    }
}

TEST_F(FirmwareUpgradeTest, LegacyCancelBeforeUploadReboots) {
    server_->Queue(kCommand, Answer(404));
    int cancel_result = 0;
    auto retry = Answer(200);
    retry.on_request = [&](const test::CannedRequest&) {
        cancel_result = session_->RequestCancel();
    };
    // No answer is queued for the upload, so an image sent in spite of the cancel would show up as
    // an unexpected request in TearDown.
    server_->Queue("//cgi-bin/retry.cgi", retry);
    server_->Queue("//cgi-bin/reboot.cgi", Answer(200));

    EXPECT_EQ(session_->UpgradeFirmware(host(), image_), -29);
    EXPECT_EQ(cancel_result, 1);
    EXPECT_EQ(server_->Lines().back(), "POST //cgi-bin/reboot.cgi");
}

// A stop requested while the installation runs ends UpgradeFirmware with -29
// promptly, whether the session is waiting for its next poll (an hour here)
// or inside a request that the unit never answers; nothing else is sent.
TEST_F(FirmwareUpgradeTest, StopEndsTheInstallationPollingPromptly) {
    struct Row {
        const char* name;
        bool stall;  // the first completion poll gets no answer
        std::chrono::milliseconds period;
    };
    // The fixture's pacing scales these periods by 0.001. The 1000 hours become one hour, far
    // beyond the time limit checked below, and the 10 ms become 10 microseconds, so the second row
    // reaches its completion poll almost at once.
    const Row rows[] = {{"WaitingForThePoll", false, std::chrono::hours(1000)},
                        {"InsideAStalledRequest", true, std::chrono::milliseconds(10)}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Compares addresses: true for every row but the first, which uses the unit and session
        // that SetUp has already made.
        if (&row != rows) {
            // A fresh unit and session for each further row.
            session_.reset();
            // The old server has to be gone before SetUp runs. The assignment there builds the new
            // server first and only then drops the old one, and both would want the same address
            // and port.
            server_.reset();
            SetUp();
        }
        std::stop_source stop;
        session_->SetStopToken(stop.get_token());
        session_->SetPolling({row.period, 3600});
        QueueCurrentUntilInstall();
        CannedAnswer stalled;
        stalled.action = CannedAnswer::Action::Stall;
        if (row.stall) {
            server_->Queue(kComplete, stalled);
        }
        std::atomic<int> result{0};
        // UpgradeFirmware blocks until it ends, so it needs its own thread while the test asks for
        // the stop from outside.
        std::thread upgrade([&] { result = session_->UpgradeFirmware(host(), image_); });
        // The installer runs: the session waits for its poll or its answer.
        const std::size_t requests = row.stall ? 8 : 7;
        // Seven requests are the probe and the six of the preparation; the stalled completion poll
        // is the eighth. Waiting for the exact number makes sure that the stop meets the session
        // in the intended place.
        ASSERT_TRUE(test::WaitFor([&] { return server_->Lines().size() == requests; }));
        const auto asked = std::chrono::steady_clock::now();
        stop.request_stop();
        upgrade.join();
        const auto took = std::chrono::steady_clock::now() - asked;
        std::printf("%s: the upgrade ended %lld ms after the stop\n", row.name,
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        // The code is the same as after an accepted cancel, but a stop also works during the
        // installation, where RequestCancel is refused, and it sends no reboot request.
        EXPECT_EQ(result.load(), err::kCancelledByUser);
        EXPECT_LT(took, std::chrono::milliseconds(row.stall ? 1000 : 200));
        EXPECT_EQ(server_->Lines().size(), requests);  // nothing sent after the stop
        // TearDown sees only the server of the last row, so each row checks its own before it is
        // replaced.
        EXPECT_EQ(server_->Unexpected(), std::vector<std::string>{});
    }
}

// A plain TEST without the fixture: no unit is contacted, so it also runs without root.
TEST(FirmwareUpgradeCancel, RefusedWhereItCannotTakeEffect) {
    // A fresh session (no upgrade yet): the job may still cancel before it
    // starts the upgrade.
    CHttpSession session;
    EXPECT_EQ(session.RequestCancel(), 1);
    EXPECT_TRUE(session.CancelRequested());
    // While installing, never.
    CHttpSession installing;
    // Puts the session straight into the installation phase, without an upgrade, so that the phase
    // alone decides about the cancel.
    installing.SetProgress(10, http_phase::kInstall);
    EXPECT_EQ(installing.RequestCancel(), -1);
    EXPECT_FALSE(installing.CancelRequested());
}

}  // namespace
}  // namespace fleetdesk
