// The mail relay rows of a workspace: a workspace without them reads as the
// plain relay and is left exactly as it was; the password is stored as host
// passwords are (AES under the master password, upper-case hex) and only
// the right master password reads it; nothing is written that did not
// change, and a relay that cannot be used is refused before anything is.
#include "fleetdesk/storage/mail_relay_options.h"

#include <gtest/gtest.h>

#include "fleetdesk/storage/credentials.h"
#include "fleetdesk/vocabulary/device_types.h"
#include "tests/fleetdesk/storage/storage_test_util.h"
#include "tests/support/test_support.h"

namespace fleetdesk {
namespace {

using test::Shell;

constexpr const char* kMaster = "master pw";

// The fixture creates a new workspace for each test holding only the server and sender rows, keys
// 8 and 13. Any row with a key from 20 to 23 found later was therefore written by the test itself.
class MailRelayOptionsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(store_.CheckTables(), 1);
        ASSERT_EQ(store_.SetOption(option::kMailServer, "relay.fleet.test"), 1);
        ASSERT_EQ(store_.SetOption(option::kSenderAddress, "ops@fleet.test"), 1);
    }
    // Reads through the sqlite3 shell, so only committed rows appear. The fixed order lets two
    // results be compared as strings to prove that nothing was written.
    std::string Options() const {
        return Shell(db_, "SELECT key_id, key_value FROM program_options ORDER BY key_id;");
    }

    // The order of these members matters: db_ is built from dir_ and store_ from db_, and
    // destruction in reverse closes the store before the folder object goes.
    test::TempDir dir_;
    std::string db_ = dir_ / "w.fdw";
    WorkspaceStore store_{db_};
};

TEST_F(MailRelayOptionsTest, AWorkspaceWithoutRelayRowsIsThePlainRelayAndStaysUnchanged) {
    const std::string before = Options();
    MailRelay relay;
    // A leftover user in the output argument: the read has to overwrite it, not merely fill in the
    // rows it finds.
    relay.user = "stale";
    ASSERT_EQ(ReadMailRelay(store_, kMaster, relay), 1);
    EXPECT_TRUE(relay.Plain());
    EXPECT_EQ(relay.server, "relay.fleet.test");
    EXPECT_EQ(relay.port, 0);
    EXPECT_EQ(relay.password, "");
    // The server row alone does not make a relay count as configured.
    EXPECT_FALSE(ReadMailRelaySummary(store_).configured());

    // Saving the defaults (as the dialog does) writes no row.
    MailRelayChange defaults;
    // The fields of a change are optional. Zero, None and the empty user are set values here,
    // unlike fields left unset, yet they equal what missing rows read as, so no row may appear.
    defaults.port = 0;
    defaults.security = MailSecurity::None;
    defaults.user = "";
    EXPECT_EQ(StoreMailRelay(store_, kMaster, defaults), 1);
    EXPECT_EQ(Options(), before);
}

TEST_F(MailRelayOptionsTest, PasswordIsStoredEncryptedAndReadOnlyWithTheMasterPassword) {
    MailRelayChange change;
    change.port = 587;
    change.security = MailSecurity::StartTls;
    change.user = "ops@fleet.test";
    // The literal is split because a hex escape takes every hex digit that follows: without the
    // break, the c of "cret" would join \xA9. The apostrophe also tests the quoting of values.
    change.password =
        "it's s\xC3\xA9"
        "cret";
    ASSERT_EQ(StoreMailRelay(store_, kMaster, change), 1);

    std::string expected_hex;
    // Encrypting the same text again must give the same hex, since the stored row is compared with
    // this second result.
    ASSERT_EQ(EncryptSecret(*change.password, kMaster, expected_hex), 1);
    // The classic rows stay as they were; older programs read them alone.
    EXPECT_EQ(Options(),
              "8|relay.fleet.test\n13|ops@fleet.test\n20|587\n21|starttls\n"
              "22|ops@fleet.test\n23|" +
                  expected_hex + "\n");
    // Searches every row for the ASCII tail of the password, so a plain copy under some other key
    // would be found too.
    EXPECT_EQ(Shell(db_, "SELECT count(*) FROM program_options WHERE key_value LIKE '%cret%';"),
              "0\n");

    MailRelay relay;
    ASSERT_EQ(ReadMailRelay(store_, kMaster, relay), 1);
    EXPECT_FALSE(relay.Plain());
    EXPECT_EQ(relay.port, 587);
    EXPECT_EQ(relay.security, MailSecurity::StartTls);
    EXPECT_EQ(relay.user, "ops@fleet.test");
    EXPECT_EQ(relay.password, *change.password);
    // A wrong master password gives an error of its own, not a wrong text or an empty password.
    EXPECT_EQ(ReadMailRelay(store_, "another master", relay), err::kMailPasswordUnreadable);

    // The summary is read without a master password, so it can tell that a password is stored but
    // not whether it can be decrypted.
    const MailRelaySummary summary = ReadMailRelaySummary(store_);
    EXPECT_TRUE(summary.configured());
    EXPECT_TRUE(summary.password_stored);
    EXPECT_EQ(summary.user, "ops@fleet.test");
}

TEST_F(MailRelayOptionsTest, ChangesWriteOnlyWhatChangesAndAnEmptyUserTakesThePassword) {
    MailRelayChange login;
    // A login needs encryption; with MailSecurity::None this change would be refused, as a later
    // test shows.
    login.security = MailSecurity::Tls;
    login.user = "ops";
    login.password = "pw";
    ASSERT_EQ(StoreMailRelay(store_, kMaster, login), 1);
    // A port alone leaves the login and its password.
    MailRelayChange port;
    // Only the port is set. User, security and password stay unset, which means keep what is
    // stored, not clear it.
    port.port = 2465;
    ASSERT_EQ(StoreMailRelay(store_, kMaster, port), 1);
    MailRelay relay;
    ASSERT_EQ(ReadMailRelay(store_, kMaster, relay), 1);
    EXPECT_EQ(relay.port, 2465);
    EXPECT_EQ(relay.security, MailSecurity::Tls);
    EXPECT_EQ(relay.password, "pw");
    // Back to the default port: an empty row.
    port.port = 0;
    ASSERT_EQ(StoreMailRelay(store_, kMaster, port), 1);
    // The row for key 20 stays with an empty value, hence the bare newline; a deleted row would
    // print nothing. Port 0 writes a row here because 2465 was stored before, while in the first
    // test there was nothing to change.
    EXPECT_EQ(Shell(db_, "SELECT key_value FROM program_options WHERE key_id=20;"), "\n");

    MailRelayChange logout;
    // An empty user is a set value and means log out. The password field stays unset, yet the
    // stored password must go as well, because a password without a user is not allowed.
    logout.user = "";
    ASSERT_EQ(StoreMailRelay(store_, kMaster, logout), 1);
    ASSERT_EQ(ReadMailRelay(store_, kMaster, relay), 1);
    EXPECT_EQ(relay.user, "");
    EXPECT_EQ(relay.password, "");
    EXPECT_FALSE(ReadMailRelaySummary(store_).password_stored);
}

TEST_F(MailRelayOptionsTest, RelaysThatCannotBeUsedAreRefusedBeforeAnythingIsWritten) {
    const std::string before = Options();
    // The braces of each change follow its field order: port, security, user, password.
    // std::nullopt marks a field that the change leaves alone.
    const struct {
        const char* what;
        MailRelayChange change;
        const char* problem;
    } rows[] = {
        {"a login without encryption",
         {std::nullopt, MailSecurity::None, std::string("ops"), std::string("pw")},
         "A user name and password are sent only over an encrypted connection: choose STARTTLS "
         "or TLS."},
        {"a password without user",
         {std::nullopt, MailSecurity::Tls, std::nullopt, std::string("pw")},
         "A password needs a user name."},
        {"a line break in the user",
         {std::nullopt, MailSecurity::Tls, std::string("ops\r\nQUIT"), std::string("pw")},
         "Invalid user name: at most 256 characters, no line breaks."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::string problem;
        EXPECT_EQ(StoreMailRelay(store_, kMaster, row.change, &problem),
                  err::kMailRelaySettingsInvalid);
        EXPECT_EQ(problem, row.problem);
        // Compared with the one snapshot taken before the loop, so a row left by an earlier
        // refused change would show up here too.
        EXPECT_EQ(Options(), before);
    }
}

TEST_F(MailRelayOptionsTest, StoredValuesThisProgramDoesNotKnowAreNotTakenForThePlainRelay) {
    // Each statement leaves exactly one unreadable value: first an unknown security word under key
    // 21, then, with that row deleted, a port under key 20 that is not a number.
    for (const char* sql : {"INSERT INTO program_options VALUES (21, 'ssl3');",
                            "DELETE FROM program_options WHERE key_id=21;"
                            "INSERT INTO program_options VALUES (20, 'submission');"}) {
        SCOPED_TRACE(sql);
        Shell(db_, sql);
        MailRelay relay;
        EXPECT_EQ(ReadMailRelay(store_, kMaster, relay), err::kMailRelaySettingsInvalid);
        EXPECT_TRUE(ReadMailRelaySummary(store_).unreadable);
        // Unreadable rows still count as configured, so a caller does not mistake them for a
        // workspace without relay settings.
        EXPECT_TRUE(ReadMailRelaySummary(store_).configured());
    }
    // Setting port and security again repairs it.
    MailRelayChange repair;
    // The text 'submission' is still stored under key 20. Port 0 must replace it even though 0 is
    // the default: if the unreadable value were taken for 0 and the write skipped, the read below
    // would still fail.
    repair.port = 0;
    repair.security = MailSecurity::StartTls;
    ASSERT_EQ(StoreMailRelay(store_, kMaster, repair), 1);
    MailRelay relay;
    EXPECT_EQ(ReadMailRelay(store_, kMaster, relay), 1);
    EXPECT_EQ(relay.security, MailSecurity::StartTls);
}

}  // namespace
}  // namespace fleetdesk
