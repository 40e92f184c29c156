// The rule of what is one mail address and what is a mail server name, which
// the settings dialog, the command line and the SMTP client all apply.
#include <gtest/gtest.h>

#include <string>

#include "fleetdesk/vocabulary/mail_address.h"

namespace fleetdesk {
namespace {

TEST(MailAddress, TheWholeTextIsOneAddress) {
    const struct {
        std::string text;
        bool accepted;
    } rows[] = {
        {"ops@fleet.test", true},
        {"first.last+tag@mail.fleet-test.example", true},
        {"o'neil@x.example", true},
        {"ops@fleet-test.example", true},
        {"ops@fleetx-test.example", true},  // the hyphen at either place
        {"ops@10.0.0.1", false},            // the dialogs' pattern refuses it as it always did
        {"ops@relay_1.example", false},
        {"ops@[10.0.0.1]", false},
        {"ops@example..org", false},
        {"ops@-example.org", false},
        {"a@b", false},                                   // the pattern wants more
        {std::string(240, 'a') + "@example.org", true},   // 252 characters
        {std::string(243, 'a') + "@example.org", false},  // 255 characters
        {"", false},
        {"ops", false},
        {"@fleet.test", false},
        {"ops@", false},
        {"ops@fleet.test>", false},
        {"<ops@fleet.test>", false},
        {"ops@example.org> SIZE=1 <x", false},
        {"x sup@example.org y", false},
        {"sup@example.org ", false},
        {" sup@example.org", false},
        {"a@example.org,b@example.org", false},
        {"a@b@example.org", false},
        {"sup@example.org\r\nRCPT TO:<x@y.test>", false},
        {"sup@example.org\n", false},
        {"sup\t@example.org", false},
        {std::string("sup\0x@example.org", 17), false},
        {"sup\x7f@example.org", false},
        {"s\xc3\xbcp@example.org", false},  // no SMTPUTF8: ASCII only
        {"sup@example.", false},            // the pattern wants a last part
    };
    for (const auto& row : rows) {
        EXPECT_EQ(IsMailAddress(row.text), row.accepted) << "'" << row.text.substr(0, 40) << "'";
    }
}

TEST(MailAddress, ServerIsAHostNameOrADottedAddress) {
    const struct {
        std::string text;
        bool accepted;
    } rows[] = {
        {"mail", true},
        {"mail.fleet.test", true},
        {"relay-2.example", true},
        {"10.1.2.3", true},
        {"255.255.255.255", true},
        {"0.0.0.0", true},
        {std::string(50, 'm'), true},
        {std::string(51, 'm'), false},
        {std::string(64, 'm') + ".test", false},  // a label of 64 characters
        {"", false},
        {"relay test", false},
        {"relay.test\r\nQUIT", false},
        {"relay.test\n", false},
        {"relay..test", false},
        {".relay.test", false},
        {"relay.test.", false},
        {"-relay.test", false},
        {"relay-.test", false},
        {"relay_1.test", false},
        {"127.0.0.1:25", false},
        {"10.0.0.300", false},
        {"10.0.0", false},
        {"10.0.0.1.5", false},
        {"010.0.0.1", false},
        {"1.2.3.4a", true},  // a name: its last label is not all digits
        {"ops@relay.test", false},
        {"[10.0.0.1]", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(IsMailServerName(row.text), row.accepted) << "'" << row.text.substr(0, 40) << "'";
    }
}

}  // namespace
}  // namespace fleetdesk
