// Mails delivered to a real SMTP server (aiosmtpd) on port 25 of a loopback
// address: each message must arrive byte-exact with the client's header,
// dot-stuffed lines restored, for every recipient of the envelope.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/pacing.h"
#include "fleetdesk/mail/fast_smtp.h"
#include "tests/support/smtp_sink.h"
#include "tests/support/test_support.h"

namespace fleetdesk {
namespace {

using namespace std::chrono;
using test::SmtpSink;

// The server's message size limit: above it the end of message is refused.
constexpr std::size_t kSizeLimit = 1 << 20;

class SmtpServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::IsRoot()) {
            GTEST_SKIP() << "port 25 needs root";
        }
        if (!SmtpSink::Available()) {
            GTEST_FAIL() << "python3-aiosmtpd is missing (scripts/setup.sh installs it)";
        }
        server_ = std::make_unique<SmtpSink>("accept", kSizeLimit);
        ASSERT_TRUE(server_->up()) << server_->output();
    }

    std::string Delivered(int n, const char* ext) const { return server_->Delivered(n, ext); }
    const std::string& address() const { return server_->address(); }

    std::unique_ptr<SmtpSink> server_;
};

system_clock::time_point FixedTime() {
    return sys_days{year{2024} / March / 5} + hours{9} + minutes{30} + seconds{1};
}

struct MailCase {
    const char* name;
    const char* subject;  // nullptr: none
    std::vector<std::string> recipients;
    std::string body;
    std::string header_tail;  // the header after its DATE and FROM lines
    std::string arrived_body;
};

TEST_F(SmtpServerTest, MessagesArriveByteExact) {
    std::string big;
    for (int i = 0; i < 6000; ++i) {
        big += (i % 7 == 0 ? ".line " : "line ") + std::to_string(i) + " of the log\n";
    }
    std::string big_arrived;
    for (int i = 0; i < 6000; ++i) {
        big_arrived += (i % 7 == 0 ? ".line " : "line ") + std::to_string(i) + " of the log\r\n";
    }
    big_arrived += "\r\n";

    const std::string mime =
        "MIME-Version: 1.0\r\nContent-type: text/plain; charset=US-ASCII\r\n\r\n";
    const std::vector<MailCase> cases = {
        {"SeveralRecipientsAndDottedLines",
         "Firmware Upgrade Log IP:10.0.0.5 Name:north FW:2.1",
         {"support@vendor.test", "second@vendor.test", "third@other.test"},
         "\n\n\n\n\n=======================================\n09:30:01 > start\n.\n.hidden\n"
         "..two dots\n09:30:05 > done\n=======================================\n",
         "To: <support@vendor.test>,<second@vendor.test>,<third@other.test>\r\nCc: \r\n"
         "Subject: Firmware Upgrade Log IP:10.0.0.5 Name:north FW:2.1\r\n" +
             mime,
         "\r\n\r\n\r\n\r\n\r\n=======================================\r\n09:30:01 > start\r\n."
         "\r\n.hidden\r\n..two dots\r\n09:30:05 > "
         "done\r\n=======================================\r\n"
         "\r\n"},
        {"UnitNameCannotInjectHeaders",
         "Configuration upload log10.0.0.6 Name:evil\r\nBcc: victim@x.test FW:1.0",
         {"support@vendor.test"},
         "one line",
         "To: <support@vendor.test>\r\nCc: \r\n"
         "Subject: Configuration upload log10.0.0.6 Name:evil Bcc: victim@x.test FW:1.0\r\n" +
             mime,
         "one line\r\n"},
        {"NoSubjectEmptyBody",
         nullptr,
         {"support@vendor.test"},
         "",
         "To: <support@vendor.test>\r\nCc: \r\n" + mime,
         "\r\n"},
        {"LongBodyBeyondSocketBuffers",
         "big",
         {"support@vendor.test"},
         big,
         "To: <support@vendor.test>\r\nCc: \r\nSubject: big\r\n" + mime,
         big_arrived},
    };

    const Pacing pacing(0.5);
    int n = 0;
    for (const MailCase& c : cases) {
        SCOPED_TRACE(c.name);
        // One client per mail, run as the library facade runs it; the port
        // is left to its default (the mail service, 25).
        CFastSmtp smtp(pacing);
        smtp.SetClock(FixedTime);
        smtp.SetDiagnosticSink({});
        ASSERT_EQ(smtp.Connect(address()), 1);
        smtp.SetSenderName("ops@fleet.test");
        smtp.SetSenderAddress("ops@fleet.test");
        if (c.subject != nullptr) {
            smtp.SetSubject(c.subject);
        }
        for (const std::string& r : c.recipients) {
            ASSERT_TRUE(smtp.AddRecipient(r));
        }
        smtp.SetBody(c.body);
        ASSERT_EQ(smtp.Send(), 1);
        EXPECT_EQ(smtp.Disconnect(), 1);
        ++n;

        const std::string expected =
            "DATE: Tue, 05 Mar 2024 09:30:01 AM\r\n"
            "FROM: ops@fleet.test\r\n" +
            c.header_tail + c.arrived_body;
        EXPECT_EQ(Delivered(n, "eml"), expected);
        std::string envelope = "ops@fleet.test\n";
        for (const std::string& r : c.recipients) {
            envelope += r + "\n";
        }
        EXPECT_EQ(Delivered(n, "env"), envelope);
    }
}

TEST_F(SmtpServerTest, OversizedMessageIsRefusedWithTheServersCode) {
    const Pacing pacing(0.5);
    CFastSmtp smtp(pacing);
    smtp.SetDiagnosticSink({});
    ASSERT_EQ(smtp.Connect(address(), 25), 1);
    smtp.SetSenderAddress("ops@fleet.test");
    ASSERT_TRUE(smtp.AddRecipient("support@vendor.test"));
    std::string body;
    while (body.size() <= kSizeLimit) {
        body += std::string(70, 'z') + "\n";
    }
    smtp.SetBody(body);
    // The server reads the whole message, then answers 552 at its end.
    EXPECT_EQ(smtp.Send(), 552);
    // The session stays usable for QUIT.
    EXPECT_EQ(smtp.Disconnect(), 1);
    EXPECT_FALSE(server_->AnyDelivered());
}

}  // namespace
}  // namespace fleetdesk

namespace fleetdesk {
namespace {

// What a front end might hand over unchecked never reaches the server as a
// parameter or an extra recipient: the client keeps no such sender (Send
// answers -62 before MAIL FROM) and takes no such recipient (-63 when it
// was the only one); the session stays good for a proper mail.
TEST_F(SmtpServerTest, NoParameterOrSecondRecipientIsSmuggledIn) {
    const Pacing pacing(0.5);
    const struct {
        const char* what;
        std::string sender;
        std::string recipient;
        int result;
    } rows[] = {
        {"ESMTP parameter in the sender", "ops@example.org> SIZE=1 <x", "sup@example.org",
         smtp::kNoSender},
        {"sender with a line break", "ops@example.org\r\nRCPT TO:<x@example.org>",
         "sup@example.org", smtp::kNoSender},
        {"sender with a comma pair", "a@example.org,b@example.org", "sup@example.org",
         smtp::kNoSender},
        {"recipient with words around it", "ops@example.org", "x sup@example.org y",
         smtp::kNoRecipient},
        {"comma-separated recipients", "ops@example.org", "a@example.org,b@example.org",
         smtp::kNoRecipient},
        {"recipient with a parameter", "ops@example.org", "sup@example.org> NOTIFY=NEVER <x",
         smtp::kNoRecipient},
        {"recipient of 10,000 characters", "ops@example.org",
         std::string(10000, 'r') + "@example.org", smtp::kNoRecipient},
    };
    CFastSmtp smtp(pacing);
    smtp.SetDiagnosticSink({});
    ASSERT_EQ(smtp.Connect(address()), 1);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        CFastSmtp one(pacing);
        one.SetDiagnosticSink({});
        ASSERT_EQ(one.Connect(address()), 1);
        one.SetSenderAddress(row.sender);
        EXPECT_FALSE(one.AddRecipient(row.recipient) && row.result == smtp::kNoRecipient);
        one.SetBody("body\n");
        EXPECT_EQ(one.Send(), row.result);
        EXPECT_EQ(one.Disconnect(), 1);
    }
    EXPECT_FALSE(server_->AnyDelivered());
    smtp.SetSenderAddress("ops@example.org");
    ASSERT_TRUE(smtp.AddRecipient("sup@example.org"));
    smtp.SetBody("body\n");
    ASSERT_EQ(smtp.Send(), 1);
    EXPECT_EQ(smtp.Disconnect(), 1);
    EXPECT_EQ(Delivered(1, "env"), "ops@example.org\nsup@example.org\n");
}

}  // namespace
}  // namespace fleetdesk
