// Mailing a host's operation log to support through a real SMTP server
// (aiosmtpd on port 25 of a loopback address): the library's SendMail with
// the log of a finished job, `fleetdesk-cli mail-log` with the upgrade log
// that a Linux unit keeps itself, and servers that refuse or are not there.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/tcp_socket.h"
#include "fleetdesk/device/firmware_check.h"
#include "fleetdesk/jobs/device_library.h"
#include "fleetdesk/mail/fast_smtp.h"
#include "fleetdesk/storage/workspace_store.h"
#include "tests/support/device_test_support.h"
#include "tests/support/fleetsim_fleet.h"
#include "tests/support/smtp_sink.h"

namespace fleetdesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

const std::string kCli = FLEETDESK_BINARY_DIR "/fleetdesk/cli/fleetdesk-cli";
constexpr const char* kMime =
    "MIME-Version: 1.0\r\nContent-type: text/plain; charset=US-ASCII\r\n\r\n";

class MailLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::IsRoot()) {
            GTEST_SKIP() << "port 25 and the simulated units' ports need root";
        }
        if (!test::SmtpSink::Available()) {
            GTEST_FAIL() << "python3-aiosmtpd is missing (scripts/setup.sh installs it)";
        }
        SetSnmpPacing(test::SnmpTestPacing());
    }

    // The header lines after DATE, as the mail client writes them.
    static std::string HeaderAfterDate(const std::string& from, const std::string& to,
                                       const std::string& subject) {
        return "FROM: " + from + "\r\nTo: <" + to + ">\r\nCc: \r\nSubject: " + subject + "\r\n" +
               kMime;
    }

    // Checks the DATE line and returns the message after it.
    static std::string AfterDateLine(const std::string& message) {
        static const std::regex date(
            R"(^DATE: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d (AM|PM)\r\n)");
        std::smatch m;
        EXPECT_TRUE(std::regex_search(message, m, date)) << message.substr(0, 80);
        return m.empty() ? message : message.substr(static_cast<std::size_t>(m.length(0)));
    }

    // Runs the CLI with the workspace's passwords and scaled waits.
    static test::RunResult Cli(std::vector<std::string> args) {
        args.insert(args.begin(), kCli);
        return test::Run(args, {},
                         {{"FLEETDESK_MASTER_PASSWORD", test::kMaster},
                          {"FLEETDESK_DEVICE_PASSWORD", "pw"},
                          {"FLEETDESK_TIME_SCALE", "0.01"}});
    }

    // Stores the mail options of a workspace file with the sqlite3 shell.
    static void SetMailOptions(const std::string& workspace, const std::string& server,
                               const std::string& sender) {
        const auto r = test::Run({"sqlite3", workspace,
                                  "DELETE FROM program_options WHERE key_id IN (8,13);"
                                  "INSERT INTO program_options VALUES (8,'" +
                                      server + "'),(13,'" + sender + "');"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
};

TEST_F(MailLogTest, LibrarySendsTheLogOfAFinishedJob) {
    test::SmtpSink server("accept");
    ASSERT_TRUE(server.up()) << server.output();
    test::LoopbackBlock ip(1);
    test::FleetsimFleet fleet(
        {"--time-scale", "0.005", "vardabox2@" + ip[0] + ",password=pw,name=two,firmware=v1"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    test::TempDir dir;
    // A VardaBox2 answers Code Update model 2, the model of its images.
    const std::string package = test::MakePackage(
        dir, "fw", {{"main.enc", test::Microcode(3000, 2)}, {"web.bin", test::Pattern(1500, 3)}});
    test::TestWorkspace ws;
    auto lib = ws.Open(true);
    const int id = lib->AddHost(ip[0], "pw");
    ASSERT_GT(id, 0);
    ASSERT_EQ(lib->StartSendFirmware(id, package), 1);
    ASSERT_TRUE(test::WaitIdle(*lib, id, seconds(60)));
    ASSERT_EQ(lib->PollProgress(id), 100);
    const std::string log = lib->LogText(id, 2).value_or("");
    // The upgrader's time-stamped lines.
    ASSERT_TRUE(std::regex_search(log, std::regex(R"(^\d\d:\d\d:\d\d > )"))) << log;
    ASSERT_GT(std::count(log.begin(), log.end(), '\n'), 1) << log;

    ASSERT_EQ(lib->SetOption(option::kMailServer, server.address()), 1);
    const std::string subject = "Configuration upload log" + ip[0];
    EXPECT_EQ(lib->SendMail("ops@fleet.test", "support@vendor.test", subject, "Log:\n" + log), 1);
    ASSERT_TRUE(test::WaitFor([&] { return server.AnyDelivered(); }));
    EXPECT_EQ(server.Delivered(1, "env"), "ops@fleet.test\nsupport@vendor.test\n");
    const std::string rest = AfterDateLine(server.Delivered(1, "eml"));
    const std::string header = HeaderAfterDate("ops@fleet.test", "support@vendor.test", subject);
    ASSERT_EQ(rest.substr(0, header.size()), header);
    // The body with CR LF line ends, exactly the job's log after the label.
    EXPECT_EQ(rest.substr(header.size()), smtp::ConvertLineEnds("Log:\n" + log + "\r\n"));
}

TEST_F(MailLogTest, CliMailsTheUpgradeLogThatTheUnitKeeps) {
    test::SmtpSink server("accept");
    ASSERT_TRUE(server.up()) << server.output();
    test::LoopbackBlock ip(1);
    test::FleetsimFleet fleet({"--time-scale", "0.01",
                               "kelmabox@" + ip[0] +
                                   ",password=pw,name=kelma,firmware=k1,install-error=flash "
                                   "write error"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    test::TempDir dir;
    test::RunResult r =
        Cli({"workspace", "create", "--dir", dir.path().string(), "--name", "Mail"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string ws = dir / "workspace/Mail.fdw";
    r = Cli({"host", "add", ip[0], "--workspace", ws});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    SetMailOptions(ws, server.address(), "ops@fleet.test");

    // A Linux image whose installation the unit fails half-way: the unit's
    // own upgrade log then holds the failure.
    std::string data(20000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 13 + 7);
    }
    std::string header(4096, '\0');
    header.replace(0, 15, "PCKA0002QORN000");
    header.replace(20, 32, Md5Hex(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    header[55] = '2';
    test::WriteFile(dir / "fw.bin", header + data);
    r = Cli({"upgrade", dir / "fw.bin", "--host", "1", "--workspace", ws});
    ASSERT_EQ(r.exit_code, 1) << r.out << r.err;

    r = Cli({"mail-log", "1", "--to", "support@vendor.test", "--workspace", ws});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    ASSERT_TRUE(test::WaitFor([&] { return server.AnyDelivered(); }));
    EXPECT_EQ(server.Delivered(1, "env"), "ops@fleet.test\nsupport@vendor.test\n");
    const std::string rest = AfterDateLine(server.Delivered(1, "eml"));
    const std::string head =
        HeaderAfterDate("ops@fleet.test", "support@vendor.test",
                        "Firmware Upgrade Log IP:" + ip[0] + " Name:kelma FW:k1");
    ASSERT_EQ(rest.substr(0, head.size()), head) << rest;
    const std::string body = rest.substr(head.size());
    const std::string line = "\r\n=======================================\r\n";
    ASSERT_EQ(body.substr(0, 8 + line.size()), "\r\n\r\n\r\n\r\n" + line) << body;
    EXPECT_NE(body.find("ERROR: flash write error\r\n"), std::string::npos) << body;
    EXPECT_EQ(body.substr(body.size() - line.size() - 2), line + "\r\n") << body;
}

TEST_F(MailLogTest, RefusedOrMissingServerFailsWithTheClientsError) {
    test::SmtpSink server("refuse");
    ASSERT_TRUE(server.up()) << server.output();
    test::LoopbackBlock ip(2);  // [0] the unit; [1] an address where no server listens
    test::FleetsimFleet fleet({"vardabox2@" + ip[0] + ",password=pw,name=two"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    test::TempDir dir;
    test::RunResult r =
        Cli({"workspace", "create", "--dir", dir.path().string(), "--name", "Mail"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string ws = dir / "workspace/Mail.fdw";
    r = Cli({"host", "add", ip[0], "--workspace", ws});
    ASSERT_EQ(r.exit_code, 0) << r.err;

    // The console's texts stay; the cause and the code follow them. The
    // client's own diagnostic lines go to stderr as they always did.
    const std::string placeholder = DeviceErrorText(smtp::kConnectFailed);
    const struct {
        const char* what;
        std::string server;
        std::string error;  // what the CLI reports, in order
        const char* diagnostic;
    } cases[] = {
        {"recipient refused", server.address(),
         "Sending the log failed.\nError message: Error: 550\nCause: the server replied: 550 "
         "5.1.1 Mailbox unavailable (code 550)\n",
         ""},
        {"nobody listens", ip[1],
         "Sending the log failed.\nError message: " + placeholder +
             "\nCause: connection refused (" + ip[1] + " port 25) (code -61)\n",
         "Invalid socket\r\n"},
        {"no server set", "",
         "Sending the log failed.\nError message: " + placeholder +
             "\nCause: no mail server is set (code -61)\n",
         "Invalid socket\r\n"},
    };
    // A log saved earlier: without any log mail-log sends nothing.
    test::WriteFile(dir / "kept.log", "kept\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetMailOptions(ws, c.server, "ops@fleet.test");
        r = Cli({"mail-log", "1", "--to", "support@vendor.test", "--log-file", dir / "kept.log",
                 "--workspace", ws});
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("fleetdesk-cli: " + c.error), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.diagnostic), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("sent to"), std::string::npos) << r.out;
    }
    EXPECT_FALSE(server.AnyDelivered());

    // The library answers the server's reply code itself.
    test::TestWorkspace lws;
    auto lib = lws.Open(true);
    ASSERT_EQ(lib->SetOption(option::kMailServer, server.address()), 1);
    EXPECT_EQ(lib->SendMail("ops@fleet.test", "support@vendor.test", "s", "body"), 550);
    ASSERT_EQ(lib->SetOption(option::kMailServer, ip[1]), 1);
    EXPECT_EQ(lib->SendMail("ops@fleet.test", "support@vendor.test", "s", "body"),
              smtp::kConnectFailed);
}

}  // namespace
}  // namespace fleetdesk
