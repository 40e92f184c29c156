// What fleetdesk-cli refuses where it is typed, run as a user runs it: unit
// addresses that are no dotted IPv4 address, files that are no regular file
// (a FIFO would block the read for ever), mail addresses and servers that
// are not one address or one host name (checked against a real SMTP server),
// a host password that the unit refuses (against fleetsim), and a workspace
// whose tables sqlite3 has damaged.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "tests/support/fleetsim_fleet.h"
#include "tests/support/smtp_sink.h"
#include "tests/support/test_support.h"

namespace fleetdesk {
namespace {

using namespace std::chrono_literals;
using test::RunResult;

const std::string kCli = FLEETDESK_BINARY_DIR "/fleetdesk/cli/fleetdesk-cli";

// The program with both passwords at hand unless `env` says otherwise; a
// run that outlives `limit` is killed and reads as exit code -1.
RunResult Cli(std::vector<std::string> args, std::map<std::string, std::string> env = {},
              std::chrono::milliseconds limit = 60s) {
    args.insert(args.begin(), kCli);
    env.emplace("FLEETDESK_DEVICE_PASSWORD", "pw");
    env.emplace("FLEETDESK_MASTER_PASSWORD", "Master#1");
    env.emplace("FLEETDESK_TIME_SCALE", "0.02");
    return test::Run(args, {}, env, limit);
}

std::string Sql(const std::string& db, const std::string& sql) {
    const RunResult r = test::Run({test::FindProgram("sqlite3"), "-batch", db, sql});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

class CliWorkspace {
  public:
    CliWorkspace() {
        const RunResult r =
            Cli({"workspace", "create", "--dir", dir_.path().string(), "--name", "Checks"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    std::string file() const { return dir_ / "workspace/Checks.fdw"; }
    std::string path(const std::string& name) const { return dir_ / name; }

  private:
    test::TempDir dir_;
};

// A typo in a unit's address is refused at once (exit 2) and names what
// was typed; no password is asked for, nothing goes to the resolver.
TEST(UnitAddressCli, DirectCommandsTakeDottedIpv4Only) {
    test::TempDir dir;
    test::WriteFile(dir / "c.cnf", "x\n");
    const std::vector<std::vector<std::string>> commands = {
        {"identify", "@"},
        {"config", "backup", "@", dir / "out.cnf", "--kind", "1"},
        {"config", "restore", "@", dir / "c.cnf", "--kind", "1"},
        {"config", "defaults", "@", "--kind", "2"},
        {"web", "mode", "@"},
        {"web", "backup", "@", dir / "out.cnf"},
        {"web", "restore", "@", dir / "c.cnf"},
        {"web", "defaults", "@"},
        {"web", "upgrade", "@", dir / "c.cnf"},
    };
    const std::string typos[] = {
        "unit.example.invalid", "192.168.1.300", "10.0.0", "10.0.0.1 ", "010.0.0.1",
        std::string(300, 'x')};
    for (const auto& command : commands) {
        for (const std::string& typo : typos) {
            std::vector<std::string> args = command;
            std::replace(args.begin(), args.end(), std::string("@"), typo);
            SCOPED_TRACE(command[0] + " " + command[1] + " '" + typo.substr(0, 20) + "'");
            const auto started = std::chrono::steady_clock::now();
            // No password anywhere: a prompt or a read of stdin would fail
            // differently.
            args.insert(args.begin(), kCli);
            const RunResult r = test::Run(args, {}, {}, 20s);
            EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
            EXPECT_EQ(r.exit_code, 2) << r.err;
            EXPECT_NE(r.err.find("is not a unit address: give its dotted IPv4 address"),
                      std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find(typo.substr(0, 20)), std::string::npos) << r.err;
            EXPECT_LT(r.err.size(), 300u);
            EXPECT_EQ(r.out, "");
        }
    }
}

// Every file a command reads, and every password file, given as a FIFO
// (or a folder): refused at once instead of waiting for a writer.
TEST(RegularFileCli, FifosAndFoldersAreRefusedAtOnce) {
    CliWorkspace ws;
    const std::string fifo = ws.path("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = ws.path("firmware");
    const std::vector<std::vector<std::string>> commands = {
        {"firmware", "check", "@", "--kind", "1"},
        {"config", "check", "@", "--kind", "1"},
        {"config", "restore", "127.0.0.1", "@", "--kind", "1"},
        {"image", "info", "@"},
        {"web", "restore", "127.0.0.1", "@"},
        {"web", "upgrade", "127.0.0.1", "@"},
        {"codeupdate", "send", "--host", "127.0.0.1", "--image-type", "4", "@"},
        {"restore", "@", "--host", "1", "--workspace", ws.file()},
        {"identify", "127.0.0.1", "--device-password-file", "@"},
        {"host", "list", "--workspace", ws.file(), "--master-password-file", "@"},
        {"history", ws.file(), "--password-file", "@"},
        {"mail-log", "1", "--to", "a@x.test", "--log-file", "@", "--workspace", ws.file()},
    };
    for (const auto& command : commands) {
        for (const std::string& file : {fifo, folder}) {
            std::vector<std::string> args = command;
            std::replace(args.begin(), args.end(), std::string("@"), file);
            SCOPED_TRACE(command[0] + " " + command[1] + " " + file);
            const auto started = std::chrono::steady_clock::now();
            const RunResult r = Cli(args, {}, 20s);
            EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
            // A master password that cannot be read leaves the workspace
            // unopened: status 4.
            const bool master = command[0] == "history" || command[0] == "host";
            EXPECT_EQ(r.exit_code, master ? 4 : 1) << r.out << r.err;
            EXPECT_NE(r.err.find(file + " is not a file"), std::string::npos) << r.err;
        }
    }
}

class MailCliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::IsRoot() || !test::SmtpSink::Available()) {
            GTEST_SKIP() << "needs root (port 25) and python3 with aiosmtpd";
        }
        server_ = std::make_unique<test::SmtpSink>();
        ASSERT_TRUE(server_->up()) << server_->output();
        RunResult r = Cli({"host", "add", "127.0.0.9", "--no-check", "--workspace", ws_.file()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        r = Cli({"workspace", "mail", ws_.file(), "--server", server_->address(), "--sender",
                 "ops@fleet.test"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        test::WriteFile(ws_.path("saved.log"), "first line\nsecond line\n");
    }

    RunResult MailLog(std::vector<std::string> extra) {
        std::vector<std::string> args = {"mail-log", "1", "--workspace", ws_.file()};
        args.insert(args.end(), extra.begin(), extra.end());
        return Cli(args);
    }

    CliWorkspace ws_;
    std::unique_ptr<test::SmtpSink> server_;
};

// An address is one address: nothing that would add an ESMTP parameter or a
// recipient reaches the server, and the refusal comes before any mail.
TEST_F(MailCliTest, MailLogRefusesWhatIsNotOneAddress) {
    const std::string log = ws_.path("saved.log");
    const struct {
        const char* option;
        std::string value;
    } bad[] = {
        {"--from", "ops@example.org> SIZE=1 <x"},
        {"--to", "x sup@example.org y"},
        {"--to", "a@example.org,b@example.org"},
        {"--to", "sup@example.org\r\nRCPT TO:<evil@example.org>"},
        {"--to", "<sup@example.org>"},
        {"--from", "ops@example.org "},
        {"--from", std::string(10000, 'o') + "@example.org"},
        {"--to", "no-at-sign.example.org"},
    };
    for (const auto& row : bad) {
        SCOPED_TRACE(std::string(row.option) + " " + row.value.substr(0, 40));
        std::vector<std::string> args = {"--log-file", log, row.option, row.value};
        if (std::string(row.option) == "--from") {
            args.insert(args.end(), {"--to", "support@vendor.test"});
        }
        const RunResult r = MailLog(args);
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_NE(r.err.find("fleetdesk-cli: Invalid email address.\n(" + std::string(row.option)),
                  std::string::npos)
            << r.err;
        EXPECT_LT(r.err.size(), 400u);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(server_->AnyDelivered());

    // One good address each: one MAIL FROM, one RCPT.
    const RunResult r =
        MailLog({"--log-file", log, "--to", "support@vendor.test", "--from", "me@fleet.test"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(test::WaitFor([&] { return server_->AnyDelivered(); }));
    EXPECT_EQ(server_->Delivered(1, "env"), "me@fleet.test\nsupport@vendor.test\n");
    EXPECT_NE(server_->Delivered(1).find("second line"), std::string::npos);
}

// No log to mail: nothing is sent, and the exit status says so.
TEST_F(MailCliTest, MailLogWithoutAnyLogSendsNothing) {
    for (const char* op : {"backup", "restore", "defaults"}) {
        SCOPED_TRACE(op);
        const RunResult r = MailLog({"--to", "support@vendor.test", "--op", op});
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("fleetdesk-cli: no log of this operation"), std::string::npos)
            << r.err;
        EXPECT_EQ(r.out.find("sent to"), std::string::npos) << r.out;
    }
    EXPECT_FALSE(server_->AnyDelivered());
}

// The workspace's settings take one address and one host name or address;
// a refused value leaves the stored settings as they were.
TEST_F(MailCliTest, WorkspaceMailStoresOnlyOneAddressAndOneServerName) {
    const std::string before =
        Sql(ws_.file(),
            "SELECT key_value FROM program_options WHERE key_id IN (8, 13) ORDER BY "
            "key_id;");
    ASSERT_EQ(before, server_->address() + "\nops@fleet.test\n");
    const struct {
        const char* option;
        std::string value;
        const char* error;
    } bad[] = {
        {"--sender", "ops@fleet.test\r\nRCPT TO:<x@y.test>", "Invalid email address."},
        {"--sender", "ops @fleet.test", "Invalid email address."},
        {"--sender", "ops@fleet.test> SIZE=1 <x", "Invalid email address."},
        {"--sender", std::string(10000, 's') + "@fleet.test", "Invalid email address."},
        {"--server", "relay.test\r\nQUIT", "Invalid SMTP server"},
        {"--server", "relay test", "Invalid SMTP server"},
        {"--server", "relay..test", "Invalid SMTP server"},
        {"--server", "-relay.test", "Invalid SMTP server"},
        {"--server", "10.0.0.300", "Invalid SMTP server"},
        {"--server", "127.0.0.1:25", "Invalid SMTP server"},
        {"--server", std::string(10000, 'r'), "Invalid SMTP server"},
        {"--server", std::string(51, 'r'), "Invalid SMTP server"},
    };
    for (const auto& row : bad) {
        SCOPED_TRACE(std::string(row.option) + " " + row.value.substr(0, 40));
        const RunResult r = Cli({"workspace", "mail", ws_.file(), row.option, row.value});
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_NE(r.err.find(std::string("fleetdesk-cli: ") + row.error), std::string::npos)
            << r.err;
        EXPECT_LT(r.err.size(), 400u);
    }
    EXPECT_EQ(Sql(ws_.file(),
                  "SELECT key_value FROM program_options WHERE key_id IN (8, 13) ORDER BY key_id;"),
              before);
    // Host names, addresses and an empty server (none) are taken.
    for (const std::string& server :
         {std::string("mail.fleet.test"), std::string("relay-2"), std::string(50, 'm'),
          std::string("10.1.2.3"), std::string()}) {
        SCOPED_TRACE(server);
        const RunResult r = Cli({"workspace", "mail", ws_.file(), "--server", server});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(Sql(ws_.file(), "SELECT key_value FROM program_options WHERE key_id=8;"),
                  server + "\n");
    }
}

class HostPasswordCliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::IsRoot()) {
            GTEST_SKIP() << "simulated units listen on UDP 161 and TCP 80";
        }
        // [0] a KelmaBox with password "pw"; [1] nothing.
        fleet_ = std::make_unique<test::FleetsimFleet>(std::vector<std::string>{
            "--time-scale", "0.02", "kelmabox@" + ip_[0] + ",password=pw"});
        ASSERT_TRUE(fleet_->ready()) << fleet_->output();
    }

    std::string StoredPassword(const std::string& id) {
        return Sql(ws_.file(), "SELECT host_password FROM host WHERE host_id=" + id + ";");
    }

    test::LoopbackBlock ip_{2};
    std::unique_ptr<test::FleetsimFleet> fleet_;
    CliWorkspace ws_;
};

// A new password is stored only when the unit takes it, as the host
// properties dialog checks it; --no-check stores it for a unit that is away.
TEST_F(HostPasswordCliTest, StoresOnlyAPasswordTheUnitAccepts) {
    ASSERT_EQ(Cli({"host", "add", ip_[0], "--workspace", ws_.file()}).exit_code, 0);
    ASSERT_EQ(Cli({"host", "add", ip_[1], "--no-check", "--workspace", ws_.file()}).exit_code, 0);
    const std::string first = StoredPassword("1");
    const std::string second = StoredPassword("2");
    ASSERT_NE(first, "");

    const struct {
        const char* what;
        std::string id;
        std::string password;
        std::vector<std::string> extra;
        int exit_code;
        std::string error;  // after "Error message: "
    } rows[] = {
        {"refused by the unit", "1", "wrong", {}, 1, "Invalid host password"},
        {"nothing answers", "2", "pw", {}, 1, "Could not connect to host: " + ip_[1]},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::string> args = {"host", "password", row.id, "--workspace", ws_.file()};
        args.insert(args.end(), row.extra.begin(), row.extra.end());
        const RunResult r = Cli(args, {{"FLEETDESK_DEVICE_PASSWORD", row.password}});
        EXPECT_EQ(r.exit_code, row.exit_code) << r.err;
        EXPECT_NE(r.err.find("Changing the password of host " + row.id +
                             " failed.\nError message: " + row.error + "\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out.find("changed"), std::string::npos) << r.out;
    }
    EXPECT_EQ(StoredPassword("1"), first);
    EXPECT_EQ(StoredPassword("2"), second);

    RunResult r = Cli({"host", "password", "1", "--workspace", ws_.file()},
                      {{"FLEETDESK_DEVICE_PASSWORD", "pw"}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Password of host 1 changed\n");
    r = Cli({"host", "password", "2", "--no-check", "--workspace", ws_.file()},
            {{"FLEETDESK_DEVICE_PASSWORD", "later"}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Password of host 2 changed\n");
    EXPECT_NE(StoredPassword("2"), second);
}

// A workspace whose tables sqlite3 has changed: host list and history say
// what they cannot read instead of listing nothing with exit status 0.
TEST(DamagedWorkspaceCli, HostListAndHistoryReportWhatTheyCannotRead) {
    const auto fresh = [](CliWorkspace& ws) {
        EXPECT_EQ(
            Cli({"host", "add", "127.0.0.9", "--no-check", "--workspace", ws.file()}).exit_code, 0);
        EXPECT_EQ(
            Cli({"host", "add", "127.0.0.10", "--no-check", "--workspace", ws.file()}).exit_code,
            0);
    };
    {
        SCOPED_TRACE("host table without its model column");
        CliWorkspace ws;
        fresh(ws);
        Sql(ws.file(), "ALTER TABLE host DROP COLUMN model;");
        const RunResult r = Cli({"host", "list", "--workspace", ws.file()});
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("fleetdesk-cli: cannot read the hosts: "), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    {
        SCOPED_TRACE("a row that is neither active nor removed");
        CliWorkspace ws;
        fresh(ws);
        Sql(ws.file(), "UPDATE host SET added=7 WHERE host_id=2;");
        const RunResult r = Cli({"host", "list", "--workspace", ws.file()});
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("127.0.0.9"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("127.0.0.10"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find("fleetdesk-cli: 1 rows of the host table are neither active nor "
                             "removed hosts"),
                  std::string::npos)
            << r.err;
        // workspace info says the same.
        const RunResult info = Cli({"workspace", "info", ws.file()});
        EXPECT_EQ(info.exit_code, 1);
        EXPECT_NE(info.err.find("1 rows of the host table are neither active nor removed hosts"),
                  std::string::npos)
            << info.err;
    }
    {
        SCOPED_TRACE("history table without its message column");
        CliWorkspace ws;
        fresh(ws);
        Sql(ws.file(),
            "INSERT INTO host_log VALUES (1, 1, '127.0.0.9', 3, 100, 1700000000, 'a.cnf');"
            "ALTER TABLE host_log DROP COLUMN message;");
        for (const std::vector<std::string>& extra :
             {std::vector<std::string>{}, std::vector<std::string>{"--host", "1"},
              std::vector<std::string>{"--json"}}) {
            std::vector<std::string> args = {"history", ws.file()};
            args.insert(args.end(), extra.begin(), extra.end());
            const RunResult r = Cli(args);
            EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
            EXPECT_NE(r.err.find("cannot read the history: "), std::string::npos) << r.err;
            EXPECT_EQ(r.out.find("no history records"), std::string::npos) << r.out;
        }
    }
}

}  // namespace
}  // namespace fleetdesk
