// The e-mail address check of the console's mail dialogs: the pattern's
// own reading, ranges and unanchored search included.
#include <gtest/gtest.h>

#include "fleetdesk/core/mail_settings.h"

namespace fleetdesk::core {
namespace {

TEST(MailSettings, AddressesAreCheckedWithTheDialogsPattern) {
    const struct {
        const char* text;
        bool accepted;
    } rows[] = {
        {"ops@fleet.test", true},
        {"a@b.cd", true},
        {"a@bcd", true},                 // two characters, then letters: no dot needed
        {"a@b/c:d", true},               // '/' and ':' lie in the range from '.' to '_'
        {"Ops <ops@fleet.test>", true},  // found anywhere in the text
        {"ops@fleet.test junk", true},
        {"a@bc", false},           // one pair and nothing after it
        {"opsfleet.test", false},  // no at sign
        {"@fleet.test", false},    // nothing before it
        {"ops@", false},
        {"ops@fleet.", true},  // "ops@fleet" is found in it
        {"", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(MatchesEmailAddressPattern(row.text), row.accepted) << "'" << row.text << "'";
    }
}

}  // namespace
}  // namespace fleetdesk::core
