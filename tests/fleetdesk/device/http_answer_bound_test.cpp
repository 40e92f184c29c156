// The bounds of what CHttpSession takes from a unit: a backup, a page, a log
// or a command's output that goes past its bound ends the request with
// kAnswerTooLarge at the bound (a backup's file removed), whether the body
// announces its length, comes in chunks or runs until the connection ends;
// an answer of exactly the bound is still read whole. The peer is a web
// server on loopback that streams without end; files go to a small tmpfs,
// so a session without a bound would fill it and fail differently.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>

#include "fleetdesk/device/http_session.h"
#include "fleetdesk/device/snmp_config.h"
#include "tests/support/flooding_http_server.h"
#include "tests/support/linux_backup.h"
#include "tests/support/test_support.h"
#include "tests/support/tmpfs_mount.h"

namespace fleetdesk {
namespace {

using Framing = test::FloodingHttpServer::Framing;
constexpr std::uint64_t kCap = std::uint64_t{256} << 20;  // the server's own end

const char* FramingName(Framing framing) {
    switch (framing) {
        case Framing::Declared:
            return "announced length";
        case Framing::Chunked:
            return "chunked";
        case Framing::Close:
            return "until the close";
    }
    return "?";
}

std::vector<std::string> FilesIn(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

class HttpAnswerBoundTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::IsRoot()) {
            GTEST_SKIP() << "the unit URLs use port 80, and the tmpfs needs root";
        }
        ASSERT_TRUE(disk_.mounted()) << std::strerror(disk_.error());
        server_ = std::make_unique<test::FloodingHttpServer>(host(), kCap);
        ASSERT_TRUE(server_->Listening());
        server_->Answer("/phpinfo.php", 200);
        server_->Answer("/login.php", 302, {}, {"Location: /index.php"});
    }

    void LogIn(CHttpSession& session) {
        ASSERT_EQ(session.DetectMode(host()), 1);
        ASSERT_EQ(session.Login(host(), "admin"), 1);
        ASSERT_EQ(session.GetPhase(), http_phase::kLoggedIn);
    }

    // Waits until the server saw the client stop reading its endless answer
    // number `index` (0-based); that answer's byte count.
    std::uint64_t FloodEnded(std::size_t index) {
        EXPECT_TRUE(test::WaitFor([&] { return server_->Floods().size() > index; }));
        const auto floods = server_->Floods();
        return floods.size() > index ? floods[index] : kCap;
    }

    const std::string& host() const { return net_[0]; }

    test::LoopbackBlock net_{1};
    test::TmpfsMount disk_{"8m"};
    std::unique_ptr<test::FloodingHttpServer> server_;
};

TEST(HttpAnswerBound, TheTextNamesTheBound) {
    struct Row {
        std::size_t limit;
        const char* text;
    };
    const Row rows[] = {
        {kMaxBackupBytes, "The unit's answer exceeds 64 MB: the backup was stopped."},
        {std::size_t{2} << 20, "The unit's answer exceeds 2 MB: the backup was stopped."},
        {std::size_t{64} << 10, "The unit's answer exceeds 64 KB: the backup was stopped."},
        {(std::size_t{1} << 20) + 1024,
         "The unit's answer exceeds 1025 KB: the backup was stopped."},
        {1000, "The unit's answer exceeds 1000 bytes: the backup was stopped."},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(AnswerTooLargeText(row.limit, "the backup was stopped"), row.text);
    }
    // The production bounds are those the README and the headers state.
    EXPECT_EQ(kMaxBackupBytes, 64u * 1024 * 1024);
    EXPECT_EQ(HttpLimits{}.max_backup_bytes, kMaxBackupBytes);
    EXPECT_EQ(HttpLimits{}.max_page_bytes, kMaxPageBytes);
    EXPECT_EQ(HttpLimits{}.max_log_bytes, kMaxLogBytes);
}

// A bound of 64 KiB (the production one is 64 MiB, see the jobs' test): a
// backup of exactly that size is taken, one byte more is not, and an endless
// one is cut there; the file of a refused backup is gone.
TEST_F(HttpAnswerBoundTest, BackupPastItsBoundFailsAtTheBoundAndLeavesNoFile) {
    constexpr std::size_t kBound = std::size_t{64} << 10;
    const std::string whole = test::LinuxBackupFile(std::string(kBound - 4096, 'p'));
    ASSERT_EQ(whole.size(), kBound);
    struct Row {
        std::string body;
        bool endless;
        int result;
    };
    const Row rows[] = {
        {whole, false, 1},
        {whole + "x", false, kAnswerTooLarge},
        {whole.substr(0, 4096), true, kAnswerTooLarge},
    };
    std::size_t floods = 0;
    for (const Row& row : rows) {
        for (Framing framing : {Framing::Declared, Framing::Chunked, Framing::Close}) {
            SCOPED_TRACE(std::string(FramingName(framing)) + ", " +
                         (row.endless ? "without end" : std::to_string(row.body.size())));
            if (row.endless) {
                server_->Flood("/system.php", framing, row.body);
            } else {
                server_->Answer("/system.php", 200, row.body, {}, framing);
            }
            CHttpSession session;
            HttpLimits limits;
            limits.max_backup_bytes = kBound;
            session.SetLimits(limits);
            LogIn(session);
            const std::string file = disk_ / ".fleetdesk-test.part";
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(session.GetBackup(host(), file), row.result);
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
            if (row.result == 1) {
                EXPECT_EQ(test::ReadFile(file), whole);
                EXPECT_EQ(CSnmpConfig::CheckConfigurationFile(file, 4), 1);
                EXPECT_EQ(session.GetPercent(), 100);
                std::filesystem::remove(file);
            } else {
                EXPECT_EQ(FilesIn(disk_.path()), std::vector<std::string>{});
                EXPECT_EQ(session.GetPercent(), 0);
            }
            if (row.endless) {
                // The client stopped it, long before the server's own end.
                EXPECT_LT(FloodEnded(floods++), std::uint64_t{32} << 20);
            }
            EXPECT_EQ(server_->Lines().back(), "POST /system.php");
        }
    }
}

// The backup is checked as it arrives, not read back from its file: the
// session takes exactly what the file check takes, whatever the framing.
TEST_F(HttpAnswerBoundTest, BackupIsJudgedAsTheFileCheckJudgesIt) {
    const std::string good = test::LinuxBackupFile(std::string(20000, 's') + "\n");
    std::string upper = good;
    for (std::size_t i = 16; i < 48; ++i) {
        upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
    }
    std::string lower = good;
    for (std::size_t i = 16; i < 48; ++i) {
        lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[i])));
    }
    std::string damaged = good;
    damaged[5000] ^= 1;
    std::string wrong_magic = good;
    wrong_magic[3] = 'X';
    std::string damaged_head = good;
    damaged_head[100] ^= 1;  // inside the first 4096 bytes: not covered by the digest
    struct Row {
        const char* name;
        std::string body;
    };
    const Row rows[] = {
        {"a backup", good},
        {"upper-case digest", upper},
        {"lower-case digest", lower},
        {"header only", test::LinuxBackupFile("")},
        {"a byte changed after the header", damaged},
        {"a byte changed inside the header", damaged_head},
        {"wrong magic", wrong_magic},
        {"shorter than the header", good.substr(0, 2000)},
        {"shorter than the digest field", good.substr(0, 40)},
        {"cut short", good.substr(0, good.size() - 1)},
        {"a login page", "<html><body>Login</body></html>"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string copy = disk_ / "copy.cnf";
        test::WriteFile(copy, row.body);
        const int expected = CheckLinuxBackupFile(copy) == 1 ? 1 : err::kBackupFailed;
        std::filesystem::remove(copy);
        for (Framing framing : {Framing::Declared, Framing::Chunked}) {
            server_->Answer("/system.php", 200, row.body, {}, framing);
            CHttpSession session;
            LogIn(session);
            const std::string file = disk_ / "unit.cnf";
            EXPECT_EQ(session.GetBackup(host(), file), expected);
            EXPECT_EQ(std::filesystem::exists(file), expected == 1);
            std::filesystem::remove(file);
        }
    }
}

// Pages, logs and command output against an endless answer, with the
// production bounds: each request fails as its operation fails on a broken
// transfer, keeps nothing past the bound and ends the connection.
TEST_F(HttpAnswerBoundTest, PagesLogsAndOutputWithoutEndFailCleanly) {
    const std::string image = disk_ / "image.bin";
    test::WriteFile(image, std::string(1000, 'i'));
    const std::string& unit = host();
    struct Row {
        const char* name;
        std::string target;
        std::function<int(CHttpSession&, std::string& text)> op;
        int result;
    };
    const Row rows[] = {
        {"status page", "/cgi-bin/status2.cgi",
         [&](CHttpSession& s, std::string&) { return s.ReadPercent(unit); }, -1},
        {"completion page", "/cgi-bin/complete.cgi",
         [&](CHttpSession& s, std::string& text) { return s.CheckComplete(unit, text); }, -1},
        {"upgrade log", "/upgradelog.php",
         [&](CHttpSession& s, std::string& text) { return s.ReadUpgradeLog(unit, text); },
         kAnswerTooLarge},
        {"upgrade log by mode", "/upgradelog.php",
         [&](CHttpSession& s, std::string& text) {
             EXPECT_EQ(s.DetectMode(unit), 1);
             EXPECT_EQ(s.GetMode(), http_mode::kNormal);
             return s.FetchUpgradeLog(unit, text);
         },
         -1},
        {"command output", "/cgi-bin/command-firmware.cgi",
         [&](CHttpSession& s, std::string& text) { return s.RunCommand(unit, "ls /", text); },
         kAnswerTooLarge},
        {"upload answer", "/cgi-bin/upload-firmware.cgi",
         [&](CHttpSession& s, std::string&) {
             return s.UploadFirmware(unit, image, std::string(32, '0'));
         },
         kAnswerTooLarge},
        {"login page", "/login.php",
         [&](CHttpSession& s, std::string&) {
             const int rc = s.Login(unit, "admin");
             EXPECT_EQ(s.GetPhase(), http_phase::kNone);
             return rc;
         },
         kAnswerTooLarge},
        {"maintenance answer of a reset", "/system.php",
         [&](CHttpSession& s, std::string&) {
             LogIn(s);
             return s.RestoreDefaults(unit);
         },
         kAnswerTooLarge},
        {"reachability probe", "/phpinfo.php",
         [&](CHttpSession&, std::string&) { return CheckWebServer(unit); }, kAnswerTooLarge},
    };
    const Framing framings[] = {Framing::Chunked, Framing::Close, Framing::Declared};
    std::size_t floods = 0;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        for (Framing framing : {framings[i % 3], framings[(i + 1) % 3]}) {
            SCOPED_TRACE(std::string(row.name) + ", " + FramingName(framing));
            server_->Answer("/phpinfo.php", 200);
            server_->Answer("/login.php", 302, {}, {"Location: /index.php"});
            server_->Flood(row.target, framing, "<html>");
            CHttpSession session;
            std::string text;
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(row.op(session, text), row.result);
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
            // Nothing kept: the caller's text is untouched or holds at most
            // the bound.
            EXPECT_LE(text.size(), kMaxLogBytes);
            if (row.target != "/cgi-bin/command-firmware.cgi") {
                EXPECT_EQ(text, "");
            }
            EXPECT_LT(FloodEnded(floods++), std::uint64_t{32} << 20);
        }
    }
}

// Answers of exactly their bound are read whole; one byte more is refused.
// The bound is per answer: a command's output appended to text the caller
// already holds may make that text longer than the bound.
TEST_F(HttpAnswerBoundTest, PagesAndLogsUpToTheirBoundAreReadWhole) {
    const std::string& unit = host();
    const std::string marker(kPercentMarker);
    auto page = [&](std::size_t size) {
        std::string text(size - marker.size() - 3, '.');
        return text + marker + "42 ";
    };
    auto log = [](std::size_t size) { return std::string(size, 'l'); };
    struct Row {
        const char* name;
        std::string target;
        std::string body;
        std::function<int(CHttpSession&, std::string& text)> op;
        int result;
        std::size_t text_size;
    };
    const Row rows[] = {
        {"status page of the bound", "/cgi-bin/status2.cgi", page(kMaxPageBytes),
         [&](CHttpSession& s, std::string&) { return s.ReadPercent(unit); }, 42, 0},
        {"status page past the bound", "/cgi-bin/status2.cgi", page(kMaxPageBytes + 1),
         [&](CHttpSession& s, std::string&) { return s.ReadPercent(unit); }, -1, 0},
        {"upgrade log of the bound", "/upgradelog.php", log(kMaxLogBytes),
         [&](CHttpSession& s, std::string& text) { return s.ReadUpgradeLog(unit, text); }, 1,
         kMaxLogBytes},
        {"upgrade log past the bound", "/upgradelog.php", log(kMaxLogBytes + 1),
         [&](CHttpSession& s, std::string& text) { return s.ReadUpgradeLog(unit, text); },
         kAnswerTooLarge, 0},
        {"output of the bound after earlier text", "/cgi-bin/command-firmware.cgi",
         log(kMaxLogBytes),
         [&](CHttpSession& s, std::string& text) {
             text = "before\n";
             return s.RunCommand(unit, "cat /flash/user/upgrade.log", text);
         },
         1, kMaxLogBytes + 7},
    };
    for (const Row& row : rows) {
        for (Framing framing : {Framing::Declared, Framing::Chunked, Framing::Close}) {
            SCOPED_TRACE(std::string(row.name) + ", " + FramingName(framing));
            server_->Answer(row.target, 200, row.body, {}, framing);
            CHttpSession session;
            std::string text;
            EXPECT_EQ(row.op(session, text), row.result);
            EXPECT_EQ(text.size(), row.text_size);
        }
    }
}

}  // namespace
}  // namespace fleetdesk
