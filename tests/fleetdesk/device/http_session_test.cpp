// CHttpSession against a canned web server on a loopback address: the exact
// requests of every operation, how each reads the unit's answer, and the
// answer parsers on their own.
#include "fleetdesk/device/http_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <filesystem>

#include <sys/stat.h>
#include <memory>

#include "fleetdesk/device/snmp_config.h"
#include "fleetdesk/vocabulary/device_types.h"
#include "tests/support/http_canned_server.h"
#include "tests/support/linux_backup.h"
#include "tests/support/test_support.h"

namespace fleetdesk {
namespace {

using test::Answer;
using test::CannedAnswer;
using test::CannedHttpServer;

// Decodes an application/x-www-form-urlencoded value the way the unit's PHP
// does, so that a test can check what the unit will see.
std::string FormDecode(const std::string& v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        // A '+' stands for a blank in form encoding, so a password such as "1+1" sent unescaped
        // would reach the unit as "1 1". Decoding it this way lets the login test notice that.
        if (v[i] == '+') {
            // The bound i + 2 < size lets an escape at the very end through: for "%26" i is 0 and
            // 2 < 3. A cut-off escape such as "%2" fails the test and is copied as it stands. Two
            // characters that do not start with a hex number would make std::stoi throw.
            out += ' ';
        } else if (v[i] == '%' && i + 2 < v.size()) {
            out += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
            // Skips the two hex digits; the loop's own ++i then steps past them to the next
            // character.
            i += 2;
        } else {
            out += v[i];
        }
    }
    return out;
}

// Splits a form body at '&' and decodes "name=value" pairs.
std::vector<std::pair<std::string, std::string>> FormFields(const std::string& body) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t pos = 0;
    // The <= lets an empty body yield one pair of empty strings, and a trailing '&' yield one more
    // empty field. After the last field pos becomes size + 1, which ends the loop.
    while (pos <= body.size()) {
        auto amp = body.find('&', pos);
        if (amp == std::string::npos) {
            amp = body.size();
        }
        // The split comes before the decoding, so an encoded '&' stays inside its value:
        // "userLogin=2&pass=a%26pass%3Db" gives two fields, the second being "pass" with
        // "a&pass=b".
        const std::string field = body.substr(pos, amp - pos);
        const auto eq = field.find('=');
        // Without a '=' eq is npos, so substr(0, npos) takes the whole field as the name and the
        // value is left empty.
        out.emplace_back(FormDecode(field.substr(0, eq)),
                         eq == std::string::npos ? "" : FormDecode(field.substr(eq + 1)));
        pos = amp + 1;
    }
    return out;
}

// Gives each test its own canned server on the first address of a two-address loopback block, plus
// a temporary directory. Tests queue an answer for a path, call the session and then inspect the
// recorded requests. Members are destroyed in reverse order, so the server goes before the
// directory and the addresses it was built on.
class HttpSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip here, like a failed ASSERT below, keeps the test body from running, but gtest
        // still calls TearDown. server_ is then still null, which is why TearDown tests it first.
        if (!test::IsRoot()) {
            GTEST_SKIP() << "the unit URLs use port 80, which needs root";
        }
        server_ = std::make_unique<CannedHttpServer>(net_[0]);
        ASSERT_TRUE(server_->Listening());
    }
    void TearDown() override {
        if (server_) {
            // Turns requests the server was not prepared for into a failure of the test that sent
            // them, even if the test itself looks at other requests only.
            EXPECT_EQ(server_->Unexpected(), std::vector<std::string>{});
        }
    }

    // Brings a session into normal mode and logs it in.
    void LogIn(CHttpSession& session) {
        // Both answers are queued before the session makes its first call. DetectMode uses up the
        // first one and Login the second, so after this helper the server has recorded two
        // requests; tests that count requests take their baseline afterwards.
        server_->Queue("/phpinfo.php", Answer(200));
        auto login = Answer(302);
        // The cookie is what later requests must carry. They are expected to send back
        // "PHPSESSID=u7s3ss10n" alone, since "path=/" is an attribute for the client and not part
        // of the Cookie header.
        login.headers = {{"Location", "/index.php"}, {"Set-Cookie", "PHPSESSID=u7s3ss10n; path=/"}};
        server_->Queue("/login.php", login);
        // An ASSERT in a helper leaves the helper but not the calling test, so after a failure
        // here the test goes on with a session that is not logged in and reports follow-up
        // failures too.
        ASSERT_EQ(session.DetectMode(host()), 1);
        ASSERT_EQ(session.Login(host(), "admin"), 1);
        ASSERT_EQ(session.GetPhase(), http_phase::kLoggedIn);
    }

    const std::string& host() const { return net_[0]; }
    // An address of this test's block on which nothing listens.
    const std::string& silent_host() const { return net_[1]; }

    test::LoopbackBlock net_{2};
    test::TempDir dir_;
    std::unique_ptr<CannedHttpServer> server_;
};

TEST_F(HttpSessionTest, DetectModeReadsTheStatusOfPhpInfo) {
    struct Row {
        int status;
        int mode;
    };
    // Any status counts as a successful detection with result 1; the mode alone tells the answers
    // apart. 200 means normal and 501 safe, while 404 and 302 leave the mode unknown although the
    // unit did answer.
    for (const Row& row : {Row{200, http_mode::kNormal}, Row{501, http_mode::kSafe},
                           Row{404, http_mode::kUnknown}, Row{302, http_mode::kUnknown}}) {
        SCOPED_TRACE(row.status);
        CHttpSession session;
        server_->Queue("/phpinfo.php", Answer(row.status, "<html>phpinfo</html>"));
        EXPECT_EQ(session.DetectMode(host()), 1);
        EXPECT_EQ(session.GetMode(), row.mode);
        EXPECT_EQ(session.GetPhase(), http_phase::kDetectMode);
    }
    const auto requests = server_->Requests();
    ASSERT_EQ(requests.size(), 4u);
    // HEAD is enough because the status decides the mode; the page body given to Answer above is
    // not needed.
    EXPECT_EQ(requests[0].Line(), "HEAD /phpinfo.php");
}

TEST_F(HttpSessionTest, DetectModeWithoutUnitReturnsCurlCodeAndForgetsMode) {
    CHttpSession session;
    // A first, successful detection gives the session a mode to lose. Without it the final check
    // would also pass for a session that simply kept its initial mode.
    server_->Queue("/phpinfo.php", Answer(200));
    ASSERT_EQ(session.DetectMode(host()), 1);
    ASSERT_EQ(session.GetMode(), http_mode::kNormal);
    // Transfer failures come back as the negated libcurl code, here 7 as -7, which keeps them
    // apart from the positive result of an answered request.
    EXPECT_EQ(session.DetectMode(silent_host()), -7);  // CURLE_COULDNT_CONNECT
    EXPECT_EQ(session.GetMode(), http_mode::kUnknown);
}

TEST_F(HttpSessionTest, LoginPostsFormEncodedPasswordAndNeedsRedirect) {
    struct Row {
        const char* password;
        const char* body;
        int status;
        // Expected phase after the call. It is the one sign of a refused login, because Login
        // returns 1 for a 200 answer just as it does for a 302.
        int phase;
    };
    const Row rows[] = {
        {"admin", "userLogin=2&pass=admin", 302, http_phase::kLoggedIn},
        {"admin", "userLogin=2&pass=admin", 200, http_phase::kNone},
        // Ordinary passwords travel byte for byte, blanks and UTF-8 included.
        {"p\xC3\xA4ss w*rd!", "userLogin=2&pass=p\xC3\xA4ss w*rd!", 302, http_phase::kLoggedIn},
        // Characters with a meaning in form encoding must not change the password.
        {"a&pass=b", "userLogin=2&pass=a%26pass%3Db", 302, http_phase::kLoggedIn},
        {"1+1", "userLogin=2&pass=1%2B1", 302, http_phase::kLoggedIn},
        {"100%41", "userLogin=2&pass=100%2541", 302, http_phase::kLoggedIn},
        {"x;y", "userLogin=2&pass=x%3By", 302, http_phase::kLoggedIn},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.password);
        CHttpSession session;
        server_->Queue("/login.php", Answer(row.status));
        EXPECT_EQ(session.Login(host(), row.password), 1);
        EXPECT_EQ(session.GetPhase(), row.phase);
        // The server's record grows over the whole loop, so the last entry is the request of this
        // row.
        const auto req = server_->Requests().back();
        EXPECT_EQ(req.Line(), "POST /login.php");
        EXPECT_EQ(req.body, row.body);
        EXPECT_EQ(req.Header("Content-Type").value_or(""), "application/x-www-form-urlencoded");
        const auto fields = FormFields(req.body);
        // This count catches an unescaped '&': "a&pass=b" sent raw would split into three fields.
        // The decoded comparison below catches the other cases, such as "100%41" arriving as
        // "100A".
        ASSERT_EQ(fields.size(), 2u);
        EXPECT_EQ(fields[0], (std::pair<std::string, std::string>{"userLogin", "2"}));
        EXPECT_EQ(fields[1], (std::pair<std::string, std::string>{"pass", row.password}));
    }
}

TEST_F(HttpSessionTest, LoginTransferFailureLeavesPhaseZero) {
    CHttpSession session;
    // No answer needs to be queued, as nothing listens on this address. The phase must stay at
    // kNone so that the maintenance operations remain closed.
    EXPECT_EQ(session.Login(silent_host(), "admin"), -7);
    EXPECT_EQ(session.GetPhase(), http_phase::kNone);
}

TEST_F(HttpSessionTest, BackupCarriesLoginCookieAndWritesAnswerToFile) {
    CHttpSession session;
    LogIn(session);
    std::string payload;
    for (int i = 0; i < 5000; ++i) {
        payload += "param" + std::to_string(i) + "=value\n";
    }
    // The explicit length of 3 is needed because the text starts with a NUL byte; built from a
    // plain C string it would be empty. The three bytes show that the answer is written as binary
    // data and not as text.
    payload += std::string("\0\x01\xff", 3);
    const std::string backup = test::LinuxBackupFile(payload);
    server_->Queue("/system.php", Answer(200, backup));
    const std::string file = dir_ / "unit.cnf";
    const mode_t umask_before = ::umask(022);  // a common umask: backups stay private anyway
    ASSERT_EQ(session.GetBackup(host(), file), 1);
    ::umask(umask_before);
    // The comparison sits inside EXPECT_TRUE so that a mismatch does not print two long binary
    // strings.
    EXPECT_TRUE(test::ReadFile(file) == backup);
    // With umask 022 an ordinarily created file would get mode 0644. Owner read and write alone
    // therefore has to come from the session itself and not from the surroundings.
    EXPECT_EQ(std::filesystem::status(file).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(CSnmpConfig::CheckConfigurationFile(file, 3), 1);
    EXPECT_EQ(session.GetPhase(), http_phase::kBackup);
    EXPECT_EQ(session.GetPercent(), 100);
    const auto req = server_->Requests().back();
    EXPECT_EQ(req.Line(), "POST /system.php");
    EXPECT_EQ(req.body, "formType=maintenance&maintenance_cmd=6");
    // Nothing in this test hands the cookie to the session by hand: it was set by the login answer
    // in LogIn and must be carried over to this request by the session.
    EXPECT_EQ(req.Header("Cookie").value_or(""), "PHPSESSID=u7s3ss10n");
    // A request that resets the handle afterwards (under the address
    // sanitizer this also shows that the cookie engine leaks nothing).
    server_->Queue("//cgi-bin/retry.cgi", Answer(200));
    EXPECT_EQ(session.Retry(host()), 1);
}

TEST_F(HttpSessionTest, BackupCutOffMidTransferLeavesNoFile) {
    CHttpSession session;
    LogIn(session);
    CannedAnswer cut;
    cut.action = CannedAnswer::Action::Close;
    server_->Queue("/system.php", cut);
    const std::string file = dir_ / "unit.cnf";
    // An older file stands at the target on purpose. After a failed transfer neither the partial
    // answer nor this old content may remain, or a caller could take it for the backup just
    // requested.
    test::WriteFile(file, "older backup");
    EXPECT_LT(session.GetBackup(host(), file), 0);
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(HttpSessionTest, BackupIntoUncreatableFileFailsWithoutRequest) {
    CHttpSession session;
    LogIn(session);
    const auto before = server_->Requests().size();
    // The directory does not exist, so the file cannot be created. The result is -1 and the
    // request count stays the same, which means the target has to be opened before the unit is
    // asked for anything.
    EXPECT_EQ(session.GetBackup(host(), dir_ / "missing-dir/unit.cnf"), -1);
    EXPECT_EQ(server_->Requests().size(), before);
}

TEST_F(HttpSessionTest, MaintenanceWithoutLoginDoesNothing) {
    const std::string file = dir_ / "unit.cnf";
    const std::string restore = dir_ / "restore.cnf";
    // The file to restore really exists, so a missing file cannot be the reason why no request
    // goes out; the missing login is.
    test::WriteFile(restore, "a=1\n");
    struct Row {
        const char* name;
        // Wraps each operation in the same signature so that one loop can run it on both sessions.
        // The lambdas capture by reference, which is fine as they do not outlive the test.
        std::function<int(CHttpSession&)> op;
    };
    const Row rows[] = {
        {"backup", [&](CHttpSession& s) { return s.GetBackup(host(), file); }},
        {"defaults", [&](CHttpSession& s) { return s.RestoreDefaults(host()); }},
        {"restore", [&](CHttpSession& s) { return s.RestoreBackup(host(), restore); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CHttpSession fresh;
        // Zero means that the operation was not attempted. It differs from the negative results
        // for failures and from 1 for success.
        EXPECT_EQ(row.op(fresh), 0);
        // A failed login does not open the door either.
        CHttpSession refused;
        server_->Queue("/login.php", Answer(200, "wrong password"));
        // The login call itself succeeds because the unit answered; the 200 instead of a redirect
        // is what marks the password as refused.
        ASSERT_EQ(refused.Login(host(), "wrong"), 1);
        EXPECT_EQ(row.op(refused), 0);
    }
    EXPECT_FALSE(std::filesystem::exists(file));
    // The login posts of the refused sessions are the only requests allowed on the record. A
    // single post to /system.php from any of the operations would show up here.
    for (const auto& line : server_->Lines()) {
        EXPECT_EQ(line, "POST /login.php");
    }
}

TEST_F(HttpSessionTest, RestoreDefaultsKeepsNetworkSettings) {
    CHttpSession session;
    LogIn(session);
    server_->Queue("/system.php", Answer(200, "ok"));
    EXPECT_EQ(session.RestoreDefaults(host()), 1);
    EXPECT_EQ(session.GetPhase(), http_phase::kRestoreDefaults);
    EXPECT_EQ(session.GetPercent(), 100);
    const auto req = server_->Requests().back();
    EXPECT_EQ(req.Line(), "POST /system.php");
    // The network setting is kept by the third field. Without it in the body the unit would not be
    // told to keep its address settings, so the exact string is compared.
    EXPECT_EQ(req.body, "formType=maintenance&maintenance_cmd=4&keep_network1=1");
    EXPECT_EQ(req.Header("Cookie").value_or(""), "PHPSESSID=u7s3ss10n");
}

TEST_F(HttpSessionTest, RestoreBackupSendsPartsInOrderWithoutExpect) {
    CHttpSession session;
    LogIn(session);
    // Large enough that libcurl would otherwise ask for 100-continue.
    std::string contents(2 << 20, 'x');
    // Replaces every 97th byte by its index modulo 251: index 97 becomes 97, index 291 becomes 40.
    // Over 2 MiB this runs through all values from 0 to 250, so NUL, CR and LF occur in the file
    // and a multipart body built or read as text would be damaged.
    for (std::size_t i = 0; i < contents.size(); i += 97) {
        contents[i] = static_cast<char>(i % 251);
    }
    const std::string file = dir_ / "backup.cnf";
    test::WriteFile(file, contents);
    server_->Queue("/system.php", Answer(200, "restored"));
    ASSERT_EQ(session.RestoreBackup(host(), file), 1);
    EXPECT_EQ(session.GetPhase(), http_phase::kRestore);
    EXPECT_EQ(session.GetPercent(), 100);

    const auto req = server_->Requests().back();
    EXPECT_EQ(req.Line(), "POST /system.php");
    // The Expect header has to be suppressed by the session, since an upload of this size would
    // otherwise wait for an interim answer from the server first.
    EXPECT_FALSE(req.Header("Expect").has_value());
    EXPECT_EQ(req.Header("Cookie").value_or(""), "PHPSESSID=u7s3ss10n");
    const auto parts = test::ParseMultipart(req);
    ASSERT_EQ(parts.size(), 4u);
    const std::pair<const char*, const char*> fields[] = {
        {"formType", "maintenance"}, {"maintenance_cmd", "7"}, {"keep_network3", "1"}};
    // The three plain fields must come before the file and in this order. They carry no filename,
    // because a part with one would be taken by PHP as an uploaded file and not as a form value.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(parts[i].name, fields[i].first);
        EXPECT_EQ(parts[i].data, fields[i].second);
        EXPECT_FALSE(parts[i].filename.has_value());
    }
    EXPECT_EQ(parts[3].name, "restore_file");
    // The name sent is the last path component; the local directory does not travel to the unit.
    EXPECT_EQ(parts[3].filename.value_or(""), "backup.cnf");
    EXPECT_EQ(parts[3].content_type.value_or(""), "application/octet-stream");
    EXPECT_TRUE(parts[3].data == contents);
}

TEST_F(HttpSessionTest, MaintenanceTheUnitRefusesOrCutsOffIsAFailure) {
    enum class Op { Backup, Restore, Defaults };
    // INT_MIN is a marker in the table and not a value to compare with. Rows that carry it accept
    // any negative result except kRestoreFailed, as the exact libcurl code can depend on the
    // moment at which the connection breaks.
    constexpr int kAnyTransferFailure = INT_MIN;  // a negated libcurl code
    const std::string page = "<html><body><p class='errtext'>Restore failed</p></body></html>";
    // A well-formed backup, from which one row cuts the last 100 bytes. That answer still has
    // status 200, so the status cannot reveal the loss and the session has to judge the content.
    const std::string backup = test::LinuxBackupFile(std::string(6000, 'b') + "\n");
    // Builds an answer that closes the connection, either after the given number of request body
    // bytes or, with nullopt, without a byte count. The restore row uses 64 << 10, or 65536 bytes,
    // out of an upload of more than 2 MiB.
    auto drop = [](std::optional<std::size_t> after_body_bytes) {
        CannedAnswer a;
        a.action = CannedAnswer::Action::Close;
        a.close_after_body_bytes = after_body_bytes;
        return a;
    };
    struct Row {
        const char* name;
        Op op;
        CannedAnswer answer;
        int result;
    };
    const Row rows[] = {
        {"restore refused as too large", Op::Restore, Answer(413, page), err::kRestoreFailed},
        {"restore refused as a bad file", Op::Restore, Answer(400, page), err::kRestoreFailed},
        {"restore answered with a server error", Op::Restore, Answer(500, page),
         err::kRestoreFailed},
        {"restore cut off mid-upload", Op::Restore, drop(64 << 10), kAnyTransferFailure},
        {"backup answered with an error page", Op::Backup, Answer(500, page), err::kBackupFailed},
        {"backup answered with a page that is no backup", Op::Backup,
         Answer(200, "<html><body>Login</body></html>"), err::kBackupFailed},
        {"backup cut short by the unit", Op::Backup,
         Answer(200, backup.substr(0, backup.size() - 100)), err::kBackupFailed},
        {"defaults refused", Op::Defaults, Answer(500, page), err::kRestoreFailed},
        // The unit restarts as soon as it has the command: no answer at all.
        {"defaults, unit restarts without answering", Op::Defaults, drop(std::nullopt), 1},
        {"defaults answered", Op::Defaults, Answer(200, "ok"), 1},
    };
    // Large enough that the unit can cut it off half-way.
    const std::string upload = dir_ / "upload.cnf";
    // Valid in form, so the failures of the restore rows come from the unit's answers and not from
    // the file.
    test::WriteFile(upload, test::LinuxBackupFile(std::string(2 << 20, 'u')));
    const std::string file = dir_ / "unit.cnf";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CHttpSession session;
        LogIn(session);
        // Written again for each row, because a failed backup removes it and the check below needs
        // a file that could have been left behind.
        test::WriteFile(file, "older backup");
        server_->Queue("/system.php", row.answer);
        int result = 0;
        switch (row.op) {
            case Op::Backup:
                result = session.GetBackup(host(), file);
                break;
            case Op::Restore:
                result = session.RestoreBackup(host(), upload);
                break;
            case Op::Defaults:
                result = session.RestoreDefaults(host());
                break;
        }
        // The split matters to callers: kRestoreFailed says that the unit answered and refused,
        // while a broken transfer leaves open what the unit did.
        if (row.result == kAnyTransferFailure) {
            EXPECT_LT(result, 0);
            EXPECT_NE(result, err::kRestoreFailed);  // no status was received
        } else {
            EXPECT_EQ(result, row.result);
        }
        // 100 is reported for success alone. This includes the restart without an answer, where
        // the closed connection counts as 1; the INT_MIN rows fall on the 0 side.
        EXPECT_EQ(session.GetPercent(), row.result > 0 ? 100 : 0);
        if (row.op == Op::Backup) {
            // Nothing that could pass for a backup stays behind.
            EXPECT_FALSE(std::filesystem::exists(file));
        }
        // Shows that the request really went out in each row, so the result stems from the unit's
        // behaviour and not from an early return.
        const auto requests = server_->Requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back().Line(), "POST /system.php");
    }
}

TEST_F(HttpSessionTest, RestoreBackupOfMissingFileFailsWithoutRequest) {
    CHttpSession session;
    LogIn(session);
    const auto before = server_->Requests().size();
    EXPECT_EQ(session.RestoreBackup(host(), dir_ / "absent.cnf"), -1);
    EXPECT_EQ(server_->Requests().size(), before);
}

TEST_F(HttpSessionTest, ModeSwitchesActOnlyFromTheMatchingMode) {
    struct Row {
        int detect_status;  // 0: no DetectMode
        bool safe_request;
        bool reboot_request;
    };
    // From an unknown mode, whether never detected or detected as 404, neither switch may send
    // anything. A 200 opens the way to safe mode and a 501 the way back.
    for (const Row& row : {Row{0, false, false}, Row{200, true, false}, Row{501, false, true},
                           Row{404, false, false}}) {
        SCOPED_TRACE(row.detect_status);
        CHttpSession session;
        if (row.detect_status != 0) {
            server_->Queue("/phpinfo.php", Answer(row.detect_status));
            ASSERT_EQ(session.DetectMode(host()), 1);
        }
        const auto before = server_->Requests().size();
        if (row.safe_request) {
            server_->Queue("/safemode.php", Answer(200, "switching"));
        }
        // Both switches are tried on the same session, in this order. In the 501 row the refused
        // call must leave the mode alone, or the reboot after it would be refused as well.
        EXPECT_EQ(session.EnterSafeMode(host()), row.safe_request ? 1 : 0);
        if (row.reboot_request) {
            server_->Queue("//cgi-bin/reboot.cgi", Answer(200, "rebooting"));
        }
        // In the 200 row this call follows a successful switch. It must still return 0, because
        // the session no longer knows the mode and may not assume that the unit has already
        // reached safe mode.
        EXPECT_EQ(session.RebootToNormal(host()), row.reboot_request ? 1 : 0);
        const auto requests = server_->Requests();
        ASSERT_EQ(requests.size() - before, (row.safe_request || row.reboot_request) ? 1u : 0u);
        if (row.safe_request) {
            EXPECT_EQ(requests.back().Line(), "GET /safemode.php");
            // The refused RebootToNormal came in between, so this also shows that a refused switch
            // leaves the phase as it was.
            EXPECT_EQ(session.GetPhase(), http_phase::kSafeMode);
        }
        if (row.reboot_request) {
            EXPECT_EQ(requests.back().Line(), "POST //cgi-bin/reboot.cgi");
            EXPECT_EQ(requests.back().body, "AutoCancelUpgrade=");
            EXPECT_EQ(session.GetPhase(), http_phase::kRebootNormal);
        }
        // The unit restarts after either switch.
        if (row.safe_request || row.reboot_request) {
            EXPECT_EQ(session.GetMode(), http_mode::kUnknown);
        }
    }
}

TEST_F(HttpSessionTest, UploadStreamsTheFileAndComparesTheDigest) {
    std::string image(3 << 20, '\0');
    for (std::size_t i = 0; i < image.size(); ++i) {
        // As 31 is odd, the low byte runs through all 256 values before it repeats: 0, 31, 62 and
        // so on, with index 9 giving 279 & 255 = 23. Every byte value is thus part of the upload.
        image[i] = static_cast<char>((i * 31) & 0xff);
    }
    const std::string file = dir_ / "fw.bin";
    test::WriteFile(file, image);
    // An arbitrary string and not computed from the image. The session compares the unit's answer
    // with the digest it was given, so the rows can be written down without hashing anything.
    const std::string md5 = "0123456789ABCDEF0123456789ABCDEF";
    struct Row {
        std::string answer;
        int result;
    };
    // The digest is compared without regard to case, and text after its 32 digits is ignored, as
    // the first row shows with the file name behind it. One wrong digit, half a digest, an empty
    // answer or an error message gives 0, not a negative code, since the transfer itself worked.
    const Row rows[] = {
        {"0123456789abcdef0123456789abcdef  /tmp/firmware.bin\n", 1},
        {"0123456789ABCDEF0123456789ABCDEF", 1},
        {"0123456789ABCDEF0123456789ABCDE0", 0},
        {"0123456789ABCDEF", 0},
        {"", 0},
        {"upload failed: disk full", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.answer);
        std::vector<std::pair<int, int>> reports;
        // The session has not logged in or detected a mode; the upload depends on neither.
        CHttpSession session([&](int p, int s) { reports.emplace_back(p, s); });
        server_->Queue("/cgi-bin/upload-firmware.cgi", Answer(200, row.answer));
        EXPECT_EQ(session.UploadFirmware(host(), file, md5), row.result);
        const auto req = server_->Requests().back();
        EXPECT_EQ(req.Line(), "POST /cgi-bin/upload-firmware.cgi");
        EXPECT_FALSE(req.Header("Expect").has_value());
        // The size is announced up front as 3145728 bytes instead of being sent in chunks, so the
        // length header and the body can both be checked against the image.
        EXPECT_FALSE(req.chunked);
        EXPECT_EQ(req.Header("Content-Length").value_or(""), std::to_string(image.size()));
        EXPECT_TRUE(req.body == image);
        // Upload progress: step 3, never above 99, never going back.
        ASSERT_FALSE(reports.empty());
        // Starting at -1 lets a first report of 0 pass the comparison. Equal values in a row are
        // allowed, falling ones are not.
        int last = -1;
        for (const auto& [p, s] : reports) {
            EXPECT_EQ(s, 3);
            EXPECT_LE(p, 99);
            EXPECT_GE(p, last);
            last = p;
        }
    }
}

TEST_F(HttpSessionTest, UploadOfMissingFileFailsWithoutRequest) {
    CHttpSession session;
    // The digest has the proper length, so the missing file is what makes the call fail.
    EXPECT_EQ(session.UploadFirmware(host(), dir_ / "none.bin", std::string(32, 'A')), -1);
    EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(HttpSessionTest, RunCommandPostsTheCommandLineAndAppendsItsOutput) {
    CHttpSession session;
    server_->Queue("/cgi-bin/command-firmware.cgi", Answer(200, "bin\netc\n"));
    server_->Queue("/cgi-bin/command-firmware.cgi", Answer(404, "Not here"));
    // The non-empty start value shows that output is appended. A caller that reuses a string has
    // to clear it between commands.
    std::string output = "before:";
    EXPECT_EQ(session.RunCommand(host(), "ls -l / && echo \"a&b\"", output), 1);
    EXPECT_EQ(output, "before:bin\netc\n");
    std::string missing;
    // A 404 gives 0, distinct from -1 for an empty command and from the negated libcurl code of a
    // failed transfer.
    EXPECT_EQ(session.RunCommand(host(), "ls", missing), 0);
    std::string empty;
    EXPECT_EQ(session.RunCommand(host(), "", empty), -1);
    EXPECT_EQ(session.RunCommand(silent_host(), "ls", empty), -7);

    const auto requests = server_->Requests();
    // Four calls but two requests: the empty command is turned down before anything is sent, and
    // the last call goes to the address without a server.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Line(), "POST /cgi-bin/command-firmware.cgi");
    // The command is the raw request body. Unlike the login password it is not form encoded, so
    // blanks, quotes and '&' must arrive unchanged.
    EXPECT_EQ(requests[0].body, "ls -l / && echo \"a&b\"");
    EXPECT_FALSE(requests[0].Header("Expect").has_value());
}

TEST_F(HttpSessionTest, IsInstallingLooksForTheMarkerFile) {
    struct Row {
        int status;
        const char* output;
        int result;
    };
    // The marker's path occurs in both kinds of ls output, so finding it is not enough: the "No
    // such file" text has to be told apart. An empty answer or a 404 says nothing about the
    // installation and gives -1 instead of a guess.
    const Row rows[] = {
        {200, "ls: /tmp/installing: No such file or directory\n", 0},
        {200, "/tmp/installing\n", 1},
        {200, "", -1},
        {404, "<html>Not Found</html>", -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.output);
        CHttpSession session;
        server_->Queue("/cgi-bin/command-firmware.cgi", Answer(row.status, row.output));
        EXPECT_EQ(session.IsInstalling(host()), row.result);
        // The order within the command matters: after a failed installation /tmp is emptied first,
        // which takes the marker with it, so the ls that follows reports no installation. The two
        // blanks after -f belong to the expected text.
        EXPECT_EQ(server_->Requests().back().body,
                  "if [ -f  /tmp/install_failed ] ; then rm -rf /tmp/*; fi; ls /tmp/installing");
    }
}

TEST_F(HttpSessionTest, StartInstallRunsTheUnitScript) {
    const std::string kPath = "/cgi-bin/command-firmware.cgi";
    {
        CHttpSession session;
        // Success is read from the text of this answer. The second command follows in that case
        // alone, and its empty answer does not spoil the result.
        server_->Queue(kPath, Answer(200, "<h1>Upgrade status</h1><b>>Upgrade status<</b>"));
        server_->Queue(kPath, Answer(200, ""));
        EXPECT_EQ(session.StartInstall(host()), 1);
        const auto requests = server_->Requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].body, "/var/www/cgi-script/upgrade.cgi /tmp/firmware.bin");
        EXPECT_EQ(requests[1].body,
                  "touch /tmp/.dirty &>/dev/null; /opt/dedezav -w3600 &>/dev/null;");
    }
    {
        std::vector<std::string> logs;
        // The first callback is left empty and the second receives log text. The three blocks
        // share one server, so the request counts below run on: 2, then 5, then 6.
        CHttpSession session({}, [&](const std::string& t) { logs.push_back(t); });
        server_->Queue(kPath, Answer(200, "bad image\n"));
        server_->Queue(kPath, Answer(200, "checking image... wrong header\n"));
        server_->Queue(kPath, Answer(200, ""));
        EXPECT_EQ(session.StartInstall(host()), 0);
        // The log holds what the unit's upgrade log contained, fetched by a second command, and
        // not the "bad image" answer of the script itself.
        EXPECT_EQ(logs, std::vector<std::string>{"checking image... wrong header\n"});
        const auto requests = server_->Requests();
        ASSERT_EQ(requests.size(), 5u);
        EXPECT_EQ(requests[3].body, "cat /tmp/upgrade.log 2>/dev/null");
        // Cleaning up comes after the log has been read; the other way round the log in /tmp would
        // be gone before it could be shown.
        EXPECT_EQ(requests[4].body, "rm -rf /tmp/*");
    }
    {
        CHttpSession session;
        server_->Queue(kPath, Answer(404));
        EXPECT_EQ(session.StartInstall(host()), -1);
        // A 404 for the script ends the installation at once: one more request, with neither a log
        // query nor a clean-up.
        EXPECT_EQ(server_->Requests().size(), 6u);
    }
}

TEST_F(HttpSessionTest, UpgradeLogByMode) {
    {
        CHttpSession session;
        // Leaves the mode unknown. The next call goes to the live address, so its -1 and the empty
        // request list come from the missing mode and not from a dead connection.
        EXPECT_EQ(session.DetectMode(silent_host()), -7);
        std::string text;
        EXPECT_EQ(session.FetchUpgradeLog(host(), text), -1);
        EXPECT_TRUE(text.empty());
        EXPECT_TRUE(server_->Requests().empty());
    }
    struct Row {
        int mode_status;
        const char* path;
        int status;
        const char* body;
        const char* text;  // nullptr: -1
    };
    // The mode picks the source: the web page in normal mode, a cat through the command script in
    // safe mode. A unit that lacks the source, seen as 302 or 404, still gives 1 with a message to
    // display, whereas an empty log gives -1 and leaves the text empty.
    const Row rows[] = {
        {200, "/upgradelog.php", 200, "step 1\nstep 2\n", "step 1\nstep 2\n"},
        {200, "/upgradelog.php", 302, "<title>Redirection</title>",
         "Firmware version of this device does not support"},
        {200, "/upgradelog.php", 200, "", nullptr},
        {501, "/cgi-bin/command-firmware.cgi", 200, "flash log\n", "flash log\n"},
        {501, "/cgi-bin/command-firmware.cgi", 404, "x",
         "Firmware version of this device does not support"},
        {501, "/cgi-bin/command-firmware.cgi", 200, "", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.body);
        CHttpSession session;
        server_->Queue("/phpinfo.php", Answer(row.mode_status));
        ASSERT_EQ(session.DetectMode(host()), 1);
        server_->Queue(row.path, Answer(row.status, row.body));
        std::string text;
        EXPECT_EQ(session.FetchUpgradeLog(host(), text), row.text ? 1 : -1);
        EXPECT_EQ(text, row.text ? row.text : "");
        const auto req = server_->Requests().back();
        if (row.mode_status == 501) {
            EXPECT_EQ(req.body, "cat /flash/user/upgrade.log 2>/dev/null");
        } else {
            EXPECT_EQ(req.Line(), "GET /upgradelog.php");
        }
    }
}

// Unit answers through the wire: empty, enormous, without markers, with the
// markers at the very end.
TEST_F(HttpSessionTest, StatusPagesReadThroughTheWire) {
    const std::string marker(kPercentMarker);
    const std::string filler(1 << 20, 'z');
    // Answers have an upper size limit in the session: the rows with 1 MiB of filler are still
    // read, while these 9 MiB make both calls return -1.
    const std::string enormous(9 << 20, 'E');
    struct Row {
        const char* name;
        std::string body;
        int percent;   // ReadPercent
        int complete;  // CheckComplete
    };
    // An empty page is 0 percent for ReadPercent but -1 for CheckComplete. ParseCompleteAnswer
    // gives 0 for the same input, so CheckComplete has to treat the empty page as a failure
    // itself.
    const Row rows[] = {
        {"empty", "", 0, -1},
        {"no markers", "<html><body>working</body></html>", 0, 0},
        {"percent", "<td style='" + marker + "42 %</td>", 42, 0},
        {"percent at the very end", filler + marker + "77 ", 77, 0},
        {"marker without blank", filler + marker + "77", 0, 0},
        {"marker is the last byte", filler + marker, 0, 0},
        {"complete", "<b>COMPLETE</b>", 0, 1},
        {"error", "<b>ERROR</b>", 0, 2},
        {"enormous", enormous, -1, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CHttpSession session;
        server_->Queue("/cgi-bin/status2.cgi", Answer(200, row.body));
        server_->Queue("/cgi-bin/complete.cgi", Answer(200, row.body));
        EXPECT_EQ(session.ReadPercent(host()), row.percent);
        std::string error_text;
        EXPECT_EQ(session.CheckComplete(host(), error_text), row.complete);
    }
    const auto lines = server_->Lines();
    EXPECT_EQ(lines.front(), "GET /cgi-bin/status2.cgi");
    EXPECT_EQ(lines[1], "GET /cgi-bin/complete.cgi");
    CHttpSession session;
    // Unlike Retry or DetectMode, the two status calls report a failed connection as plain -1 and
    // not as a negated libcurl code.
    EXPECT_EQ(session.ReadPercent(silent_host()), -1);
    std::string error_text;
    EXPECT_EQ(session.CheckComplete(silent_host(), error_text), -1);
}

TEST_F(HttpSessionTest, RetryIsAPlainGetOfTheRetryScript) {
    CHttpSession session;
    server_->Queue("//cgi-bin/retry.cgi", Answer(200));
    EXPECT_EQ(session.Retry(host()), 1);
    const auto req = server_->Requests().back();
    // The double slash is part of the expected request line, so joining the address and the path
    // must not tidy it away.
    EXPECT_EQ(req.Line(), "GET //cgi-bin/retry.cgi");
    EXPECT_FALSE(req.Header("Expect").has_value());
}

TEST_F(HttpSessionTest, DeadUnitCannotHangARequest) {
    CannedAnswer stall;
    stall.action = CannedAnswer::Action::Stall;
    server_->Queue("//cgi-bin/retry.cgi", stall);
    CannedAnswer cut;
    cut.action = CannedAnswer::Action::Close;
    server_->Queue("/cgi-bin/status2.cgi", cut);

    CHttpSession session;
    HttpLimits limits;
    // Shortens the wait for a silent connection to one second. SetLimits is called before the
    // request it is meant to govern.
    limits.low_speed_time = std::chrono::seconds(1);
    session.SetLimits(limits);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(session.Retry(host()), -28);  // CURLE_OPERATION_TIMEDOUT
    // The five seconds are slack for a slow test machine and not the expected duration. The steady
    // clock keeps changes of the system time out of the measurement.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // The same session is used again after the timeout, which shows that an aborted transfer does
    // not block the next one.
    EXPECT_EQ(session.ReadPercent(host()), -1);  // connection closed without answer
}

TEST_F(HttpSessionTest, CheckWebServerAcceptsAnyStatusWithinItsLimit) {
    server_->Queue("/phpinfo.php", Answer(404, "no php here"));
    // A 404 is good enough here because the question is whether a web server answers at all, not
    // which mode the unit is in.
    EXPECT_EQ(CheckWebServer(host()), 1);
    EXPECT_EQ(server_->Requests().back().Line(), "GET /phpinfo.php");
    EXPECT_EQ(CheckWebServer(silent_host()), -7);
    CannedAnswer stall;
    stall.action = CannedAnswer::Action::Stall;
    server_->Queue("/phpinfo.php", stall);
    const auto start = std::chrono::steady_clock::now();
    // The limit is passed per call and ends a connection that was accepted but gets no answer; the
    // silent address above covers the case where no connection is made.
    EXPECT_EQ(CheckWebServer(host(), std::chrono::milliseconds(300)), -28);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// ---------------------------------------------------------------------------
// Parsers on their own.

TEST(HttpAnswerParsers, PercentTable) {
    const std::string m(kPercentMarker);
    struct Row {
        std::string answer;
        int percent;
    };
    // The number has to start right behind the first marker and a blank has to follow somewhere
    // after it. "12abc 3" thus gives 12, while "88" without a blank gives 0, as it may be cut off
    // in the middle. Too many digits end at the largest int instead of wrapping, a minus sign is
    // kept, and NUL bytes before the marker do not stop the search.
    const Row rows[] = {
        {"", 0},
        {"no marker at all", 0},
        {m + "55 %", 55},
        {"<td style='" + m + "100 %</td>", 100},
        {m + "7 " + m + "9 ", 7},
        {m + " 55", 0},  // the digits must follow the marker at once
        {m + "12abc 3", 12},
        {m + "-4 ", -4},
        {m + "99999999999999999999 ", 2147483647},
        {m, 0},
        {m + "88", 0},
        {m.substr(0, m.size() - 1) + "45 ", 0},
        {std::string(2, '\0') + m + "61 ", 61},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.answer);
        EXPECT_EQ(ParsePercentAnswer(row.answer), row.percent);
    }
}

TEST(HttpAnswerParsers, CompleteTable) {
    const std::string s(kErrorTextStart);
    const std::string e(kErrorTextEnd);
    struct Row {
        std::string answer;
        std::string preset;
        int result;
        std::string text;
    };
    // COMPLETE wins over ERROR when both appear. For an error, the text between the first pair of
    // markers is taken, line break included. A missing end marker, or an end marker that stands
    // before the start, yields no text but still gives 2. A text the caller already holds is kept.
    const Row rows[] = {
        {"", "", 0, ""},
        {"still working", "", 0, ""},
        {"COMPLETE", "", 1, ""},
        {"ERROR COMPLETE" + s + "x" + e, "", 1, ""},
        {"ERROR" + s + "flash write failed\n" + e + "tail", "", 2, "flash write failed\n"},
        {"ERROR" + s + "first" + e + s + "second" + e, "", 2, "first"},
        {"ERROR" + s + "new text" + e, "kept", 2, "kept"},
        {"ERROR" + s + "no end marker", "", 2, ""},
        {"ERROR" + s, "", 2, ""},
        {"ERROR" + s + e, "", 2, ""},
        {"ERROR", "", 2, ""},
        {e + "ERROR" + s, "", 2, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.answer);
        std::string text = row.preset;
        EXPECT_EQ(ParseCompleteAnswer(row.answer, text), row.result);
        // An empty text in the table means that the caller's string must be unchanged, so the
        // preset is expected in its place.
        EXPECT_EQ(text, row.text.empty() ? row.preset : row.text);
    }
}

TEST(HttpAnswerParsers, LegacyStatusLineTable) {
    const std::string m(kLegacyStatusMarker);
    struct Row {
        std::string answer;
        std::optional<std::string> line;
    };
    // A line counts once its line break has arrived, and the break is part of the result.
    // "Writing" without one gives nullopt, whereas an empty line gives "\n", so the two can be
    // told apart. With two markers the first one decides.
    const Row rows[] = {
        {"", std::nullopt},
        {"<td class='text'>\nWriting\n", std::nullopt},
        {m + "Erasing flash\n</td>", "Erasing flash\n"},
        {"<tr>" + m + "\n", "\n"},
        {m + "Writing", std::nullopt},
        {m, std::nullopt},
        {m + "a\n" + m + "b\n", "a\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.answer);
        EXPECT_EQ(ParseLegacyStatusLine(row.answer), row.line);
    }
}

TEST(HttpAnswerParsers, FormEncodingChangesOnlyMeaningfulCharacters) {
    struct Row {
        const char* in;
        const char* out;
    };
    // The five characters become a percent sign and two upper-case hex digits, '&' for example
    // "%26". The percent sign must be among them, or a password holding "%41" would decode to "A".
    // A blank stays a blank and is not turned into '+', and the bytes of UTF-8 characters pass
    // unchanged.
    const Row rows[] = {
        {"", ""},
        {"Plain-Pass_1.~", "Plain-Pass_1.~"},
        {"with blank", "with blank"},
        {"&+%=;", "%26%2B%25%3D%3B"},
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(FormEncodeValue(row.in), row.out);
    }
}

}  // namespace
}  // namespace fleetdesk
