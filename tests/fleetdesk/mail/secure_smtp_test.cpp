// Mail through relays that want encryption and a login (aiosmtpd with
// STARTTLS or TLS on connect and AUTH required, its certificate made by the
// test's own authority): delivered with the plain client's very message,
// refused with a clear sentence for a wrong password, a certificate no
// authority vouches for, or a relay that does not speak what was asked; and
// the plain relay still takes the plain client's road.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>

#include "common/pacing.h"
#include "fleetdesk/mail/fast_smtp.h"
#include "fleetdesk/mail/mail_sender.h"
#include "fleetdesk/mail/secure_smtp.h"
#include "fleetdesk/vocabulary/device_types.h"
#include "tests/support/secure_smtp_relay.h"
#include "tests/support/smtp_sink.h"
#include "tests/support/test_support.h"

namespace fleetdesk {
namespace {

using test::SecureSmtpRelay;
using test::SmtpSink;
using test::TestCertificates;

constexpr const char* kUser = "ops@fleet.test";
constexpr const char* kPassword = "s3cret pass\xC3\xA5";
const Pacing kPacing(0.2);  // replies within 6 s, connections within 3 s

const std::string kBody =
    "\n\n\n\n\n=======================================\n09:30:01 > start\n.\n.hidden\n"
    "09:30:05 > done\n=======================================\n";

// The message after its DATE line (which holds the time of sending).
std::string AfterDate(const std::string& message) {
    static const std::regex date(
        R"(^DATE: [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} [0-9:]{8} (AM|PM)\r\n)");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(message, m, date)) << message.substr(0, 80);
    return m.empty() ? message : message.substr(static_cast<std::size_t>(m.length(0)));
}

class SecureSmtpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::IsRoot()) {
            GTEST_SKIP() << "the mail ports (25, 465, 587) need root";
        }
        if (!SmtpSink::Available()) {
            GTEST_FAIL() << "python3-aiosmtpd is missing (scripts/setup.sh installs it)";
        }
        certs_ = std::make_unique<TestCertificates>(ip_[0]);
        ASSERT_EQ(certs_->problem(), "");
    }

    // A relay on this test's address; `self_signed` gives it the certificate
    // that no authority signed.
    std::unique_ptr<SecureSmtpRelay> StartRelay(const std::string& mode, int port,
                                                bool self_signed = false) {
        auto relay = std::make_unique<SecureSmtpRelay>(
            mode, ip_[0], port, self_signed ? certs_->self_signed_cert() : certs_->signed_cert(),
            self_signed ? certs_->self_signed_key() : certs_->key(), kUser, kPassword);
        EXPECT_TRUE(relay->up()) << relay->output();
        return relay;
    }

    MailRelay Relay(MailSecurity security, const std::string& password = kPassword) const {
        MailRelay relay;
        relay.server = ip_[0];
        relay.security = security;
        relay.user = kUser;
        relay.password = password;
        relay.ca_file = certs_->ca();
        return relay;
    }

    int Send(const MailRelay& relay, std::string& cause) {
        return smtp::SendOneMail(relay, kPacing, "sender@fleet.test", "support@vendor.test",
                                 "Firmware Upgrade Log IP:10.0.0.5", kBody, &cause);
    }

    test::LoopbackBlock ip_;
    std::unique_ptr<TestCertificates> certs_;
};

// STARTTLS on the default port 587 and TLS on connect on the default port
// 465, each with the login: the message that arrives is the plain client's
// (same header lines, dot-stuffing undone, same end), over an encrypted
// session, after exactly one accepted login.
TEST_F(SecureSmtpTest, StartTlsAndTlsOnConnectDeliverThePlainClientsMessage) {
    // The plain client's delivery of the same mail, for comparison.
    std::string plain;
    {
        SmtpSink sink;
        ASSERT_TRUE(sink.up()) << sink.output();
        MailRelay relay;
        relay.server = sink.address();
        std::string cause;
        ASSERT_EQ(smtp::SendOneMail(relay, kPacing, "sender@fleet.test", "support@vendor.test",
                                    "Firmware Upgrade Log IP:10.0.0.5", kBody, &cause),
                  1)
            << cause;
        ASSERT_TRUE(test::WaitFor([&] { return sink.AnyDelivered(); }));
        plain = AfterDate(sink.Delivered(1));
    }
    ASSERT_NE(plain.find("\r\n.\r\n.hidden\r\n"), std::string::npos) << plain;

    const struct {
        const char* mode;
        MailSecurity security;
        int port;
    } rows[] = {{"starttls", MailSecurity::StartTls, 587}, {"tls", MailSecurity::Tls, 465}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mode);
        auto server = StartRelay(row.mode, row.port);
        std::string cause = "unset";
        EXPECT_EQ(Send(Relay(row.security), cause), 1) << cause << "\n" << server->output();
        EXPECT_EQ(cause, "");
        ASSERT_TRUE(test::WaitFor([&] { return server->AnyDelivered(); }));
        EXPECT_EQ(AfterDate(server->Delivered(1)), plain);
        EXPECT_EQ(server->Delivered(1, "env"), "sender@fleet.test\nsupport@vendor.test\ntls\n");
        EXPECT_EQ(server->Logins(), std::string(kUser) + " ok\n");
    }
}

// What goes wrong says what went wrong, names the server, and delivers
// nothing; the password never shows in the cause.
TEST_F(SecureSmtpTest, RefusalsGiveTheirOwnCodesAndSentences) {
    const std::string ip = ip_[0];
    const struct {
        const char* what;
        const char* mode;  // the relay's
        bool self_signed;
        MailSecurity security;  // the client's
        std::string password;
        bool use_test_ca;
        int code;
        std::string cause;  // a regular expression the whole cause matches
        std::string logins;
    } rows[] = {
        {"a wrong password", "starttls", false, MailSecurity::StartTls, "wrong", true,
         err::kMailLoginRefused,
         ip + " refused the login of user ops@fleet\\.test \\(the server replied: 535 .*\\)",
         std::string(kUser) + " refused\n"},
        {"a self-signed certificate", "starttls", true, MailSecurity::StartTls, kPassword, true,
         err::kMailCertificateRefused,
         "certificate of " + ip +
             " could not be verified: SSL certificate problem: .*self.signed.*",
         ""},
        {"a certificate of an authority the system does not know", "tls", false, MailSecurity::Tls,
         kPassword, false, err::kMailCertificateRefused,
         "certificate of " + ip + " could not be verified: SSL certificate problem: .*", ""},
        {"TLS on connect to a STARTTLS relay", "starttls", false, MailSecurity::Tls, kPassword,
         true, err::kMailTlsFailed, "no encrypted connection to " + ip + " port 587: .*", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto server = StartRelay(row.mode, 587, row.self_signed);
        MailRelay relay = Relay(row.security, row.password);
        relay.port = 587;
        if (!row.use_test_ca) {
            relay.ca_file.clear();
        }
        std::string cause;
        EXPECT_EQ(Send(relay, cause), row.code) << cause;
        EXPECT_TRUE(std::regex_match(cause, std::regex(row.cause))) << cause;
        EXPECT_EQ(cause.find(kPassword), std::string::npos);
        EXPECT_EQ(server->Logins(), row.logins);
        EXPECT_FALSE(server->AnyDelivered());
    }
}

// A relay without STARTTLS is not used in the clear when STARTTLS was asked
// for; a secure relay is not mailed through without its login (the server's
// 530 comes back as the plain client returns a reply code); and a login is
// never sent over a plain connection.
TEST_F(SecureSmtpTest, NoEncryptionNoLoginNoMail) {
    {
        SmtpSink plain;
        ASSERT_TRUE(plain.up()) << plain.output();
        MailRelay relay = Relay(MailSecurity::StartTls);
        relay.server = plain.address();
        relay.port = 25;
        std::string cause;
        EXPECT_EQ(Send(relay, cause), err::kMailTlsFailed);
        EXPECT_EQ(cause, plain.address() + " does not offer STARTTLS on port 25");
        EXPECT_FALSE(plain.AnyDelivered());
    }
    {
        auto server = StartRelay("starttls", 587);
        MailRelay relay = Relay(MailSecurity::StartTls);
        relay.user.clear();
        relay.password.clear();
        std::string cause;
        EXPECT_EQ(Send(relay, cause), 530);
        EXPECT_EQ(cause.rfind("the server replied: 530", 0), 0u) << cause;
        EXPECT_FALSE(server->AnyDelivered());
    }
    {
        SmtpSink plain;
        ASSERT_TRUE(plain.up()) << plain.output();
        MailRelay relay = Relay(MailSecurity::None);
        relay.server = plain.address();
        std::string cause;
        EXPECT_EQ(Send(relay, cause), err::kMailRelaySettingsInvalid);
        EXPECT_EQ(cause,
                  "A user name and password are sent only over an encrypted connection: choose "
                  "STARTTLS or TLS.");
        EXPECT_FALSE(plain.AnyDelivered());
    }
}

TEST(SecureSmtpTexts, NewResultCodesHaveTheirOwnTexts) {
    const struct {
        int code;
        const char* text;
    } rows[] = {
        {err::kMailTlsFailed, "Secure connection to the mail server failed"},
        {err::kMailCertificateRefused, "Certificate of the mail server could not be verified"},
        {err::kMailLoginRefused, "Mail server login failed"},
        {err::kMailPasswordUnreadable, "Mail server password could not be decrypted"},
        {err::kMailRelaySettingsInvalid, "Invalid mail relay settings"},
        {err::kMailRelayFailed, "Mail could not be sent through the relay"},
        // The plain client's codes keep the placeholder, the slot after
        // the relay's stays free.
        {smtp::kConnectFailed, "<reserve for new message>"},
        {-79, "<reserve for new message>"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(DeviceErrorText(row.code), row.text) << row.code;
    }
}

TEST(MailRelaySettings, PortsSecuritiesAndLoginChecks) {
    EXPECT_EQ(ParseMailPort(""), std::optional<std::uint16_t>(0));
    EXPECT_EQ(ParseMailPort("587"), std::optional<std::uint16_t>(587));
    EXPECT_EQ(ParseMailPort("65535"), std::optional<std::uint16_t>(65535));
    for (const char* bad : {"0", "65536", "0587", "-1", "+25", "25 ", "2x", "999999"}) {
        EXPECT_EQ(ParseMailPort(bad), std::nullopt) << bad;
    }
    for (const auto security : {MailSecurity::None, MailSecurity::StartTls, MailSecurity::Tls}) {
        EXPECT_EQ(ParseMailSecurity(MailSecurityName(security)), security);
    }
    EXPECT_EQ(ParseMailSecurity("STARTTLS"), std::nullopt);
    EXPECT_EQ(ParseMailSecurity("ssl"), std::nullopt);
    EXPECT_EQ(DefaultMailPort(MailSecurity::StartTls), 587);
    EXPECT_EQ(DefaultMailPort(MailSecurity::Tls), 465);

    MailRelay relay;
    EXPECT_TRUE(relay.Plain());
    EXPECT_EQ(MailRelayProblem(relay), "");
    relay.password = "x";
    EXPECT_EQ(MailRelayProblem(relay), "A password needs a user name.");
    relay.user = "ops";
    relay.security = MailSecurity::Tls;
    EXPECT_EQ(MailRelayProblem(relay), "");
    relay.user = "ops\r\nRSET";
    EXPECT_EQ(MailRelayProblem(relay),
              "Invalid user name: at most 256 characters, no line breaks.");
    relay.user = "ops";
    relay.password = std::string(257, 'p');
    EXPECT_EQ(MailRelayProblem(relay), "Invalid password: at most 256 characters, no line breaks.");
}

}  // namespace
}  // namespace fleetdesk
