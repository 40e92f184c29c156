// `fleetdesk-cli workspace mail` sets a secure relay (STARTTLS on 587 with a
// login, the password from a file or the environment, stored encrypted and
// never shown) and `mail-log` sends through it, against aiosmtpd with
// STARTTLS and AUTH required and a certificate of the test's own authority:
// delivered encrypted after the login; a wrong password and a certificate
// the system's store does not vouch for each fail with their sentence and
// deliver nothing.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fleetdesk/vocabulary/device_types.h"
#include "tests/support/fleetsim_fleet.h"
#include "tests/support/secure_smtp_relay.h"
#include "tests/support/smtp_sink.h"
#include "tests/support/test_support.h"

namespace fleetdesk {
namespace {

const std::string kCli = FLEETDESK_BINARY_DIR "/fleetdesk/cli/fleetdesk-cli";
constexpr const char* kMaster = "master-of-mail";
constexpr const char* kUser = "ops@fleet.test";
constexpr const char* kPassword = "relay pass 7";

test::RunResult Cli(std::vector<std::string> args,
                    const std::map<std::string, std::string>& more = {}) {
    args.insert(args.begin(), kCli);
    std::map<std::string, std::string> env = {{"FLEETDESK_MASTER_PASSWORD", kMaster},
                                              {"FLEETDESK_DEVICE_PASSWORD", "pw"},
                                              {"FLEETDESK_TIME_SCALE", "0.1"}};
    env.insert(more.begin(), more.end());
    return test::Run(args, {}, env);
}

class SecureMailLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::IsRoot()) {
            GTEST_SKIP() << "port 587 and the simulated unit's ports need root";
        }
        if (!test::SmtpSink::Available()) {
            GTEST_FAIL() << "python3-aiosmtpd is missing (scripts/setup.sh installs it)";
        }
    }
};

TEST_F(SecureMailLogTest, WorkspaceMailSetsTheRelayAndMailLogSendsThroughIt) {
    test::LoopbackBlock ip(2);  // [0] the unit, [1] the relay
    test::TestCertificates certs(ip[1]);
    ASSERT_EQ(certs.problem(), "");
    test::SecureSmtpRelay relay("starttls", ip[1], 587, certs.signed_cert(), certs.key(), kUser,
                                kPassword);
    ASSERT_TRUE(relay.up()) << relay.output();
    test::FleetsimFleet fleet({"vardabox2@" + ip[0] + ",password=pw,name=two"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();

    test::TempDir dir;
    test::RunResult r =
        Cli({"workspace", "create", "--dir", dir.path().string(), "--name", "Mail"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string ws = dir / "workspace/Mail.fdw";
    r = Cli({"host", "add", ip[0], "--workspace", ws});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto options = [&] {
        return test::Run({"sqlite3", ws,
                          "SELECT key_id, key_value FROM program_options WHERE "
                          "key_id IN (8,13,20,21,22,23) ORDER BY key_id;"})
            .out;
    };

    // Refused before anything is stored: a login in the clear, a port that is
    // no port, a security that does not exist.
    test::WriteFile(dir / "smtp.pw", std::string(kPassword) + "\n");
    const struct {
        std::vector<std::string> args;
        std::string error;
    } refusals[] = {
        {{"--security", "none", "--user", kUser, "--smtp-password-file", dir / "smtp.pw"},
         "A user name and password are sent only over an encrypted connection: choose STARTTLS "
         "or TLS."},
        {{"--port", "0"},
         "Invalid port: give a number from 1 to 65535, or leave it empty for the default "
         "port.\n(--port '0')"},
        {{"--security", "ssl"}, "--security takes none, starttls or tls (not 'ssl')"},
    };
    for (const auto& row : refusals) {
        std::vector<std::string> args = {"workspace", "mail", ws, "--server", ip[1]};
        args.insert(args.end(), row.args.begin(), row.args.end());
        r = Cli(args);
        EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
        EXPECT_EQ(r.err, "fleetdesk-cli: " + row.error + "\n");
        EXPECT_EQ(options(), "");
    }

    r = Cli({"workspace", "mail", ws, "--server", ip[1], "--sender", "ops@fleet.test", "--security",
             "starttls", "--user", kUser, "--smtp-password-file", dir / "smtp.pw"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Mail server: " + ip[1] +
                         "\nSender address: ops@fleet.test\nMail port: 587 (default)\n"
                         "Mail security: starttls\nMail user: ops@fleet.test\n"
                         "Mail password: (stored)\n");
    const std::string stored = options();
    EXPECT_EQ(stored.find(kPassword), std::string::npos) << stored;
    EXPECT_NE(stored.find("21|starttls\n22|ops@fleet.test\n23|"), std::string::npos) << stored;
    r = Cli({"workspace", "info", ws, "--json"});
    EXPECT_NE(r.out.find("\"mail\":{\"server\":\"" + ip[1] +
                         "\",\"sender\":\"ops@fleet.test\",\"port\":587,\"security\":"
                         "\"starttls\",\"user\":\"ops@fleet.test\",\"password_stored\":true}"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find(kPassword), std::string::npos);

    // Through the relay, with the test's authority trusted.
    const std::map<std::string, std::string> trust = {{"FLEETDESK_SMTP_CA_FILE", certs.ca()}};
    test::WriteFile(dir / "kept.log", "10:00:00 > kept line\n");
    const std::vector<std::string> mail = {
        "mail-log",       "1",           "--to", "support@vendor.test", "--log-file",
        dir / "kept.log", "--workspace", ws};
    r = Cli(mail, trust);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err << relay.output();
    ASSERT_TRUE(test::WaitFor([&] { return relay.AnyDelivered(); }));
    EXPECT_EQ(relay.Delivered(1, "env"), "ops@fleet.test\nsupport@vendor.test\ntls\n");
    EXPECT_NE(relay.Delivered(1).find("\r\n10:00:00 > kept line\r\n"), std::string::npos);
    EXPECT_EQ(relay.Logins(), std::string(kUser) + " ok\n");

    // Without the authority the certificate does not verify against the
    // system's store; nothing is sent, not even the login.
    r = Cli(mail);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Error message: " + DeviceErrorText(err::kMailCertificateRefused) +
                         "\nCause: certificate of " + ip[1] +
                         " could not be verified: SSL certificate problem: "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("(code -74)"), std::string::npos) << r.err;

    // A wrong password from the environment replaces the stored one; the
    // relay refuses the login and nothing is delivered.
    r = Cli({"workspace", "mail", ws, "--user", kUser}, {{"FLEETDESK_SMTP_PASSWORD", "wrong"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = Cli(mail, trust);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Error message: Mail server login failed\nCause: " + ip[1] +
                         " refused the login of user ops@fleet.test (the server replied: 535"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("wrong"), std::string::npos) << r.err;
    EXPECT_EQ(relay.Logins(), std::string(kUser) + " ok\n" + kUser + " refused\n");
    EXPECT_EQ(relay.Delivered(2), "");
}

}  // namespace
}  // namespace fleetdesk
