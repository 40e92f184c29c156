// fleetdesk-cli workspace and history commands, end to end: the built program
// against files that the sqlite3 shell, openssl and sha1sum read and write.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>

#include "build_constants.h"
#include "tests/support/test_support.h"

namespace fleetdesk {
namespace {

namespace fs = std::filesystem;
using test::RunResult;

// Runs the built program against workspace files in a temporary folder and checks them with
// outside tools, so the file format is not tested against the program's own code. The base fixture
// creates a workspace through the CLI; tests then add rows with the sqlite3 shell, partly with
// passwords encrypted by openssl, and look at what the workspace commands print, refuse or leave
// unchanged. The derived fixture fills the history table with five records, and its tests check
// filters, order, dates and escaping in the table, CSV and JSON forms. Commands run with the zone
// set to UTC unless a test is about zones.
const std::string kCli = FLEETDESK_BINARY_DIR "/fleetdesk/cli/fleetdesk-cli";
const std::string kMaster = "m4st3r pass";

// Returns the shell's list output: columns joined by '|' and a line end after each row, which is
// the form the expected strings below use. The statement is named on failure, as one test may send
// several.
std::string Shell(const std::string& db, const std::string& sql) {
    const RunResult r = test::Run({test::FindProgram("sqlite3"), "-batch", db, sql});
    EXPECT_EQ(r.exit_code, 0) << sql << ": " << r.err;
    return r.out;
}

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char can hold.
std::string Upper(std::string s) {
    for (char& c : s) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return s;
}

// A digest tool's hex output for `text`.
std::string DigestOf(const std::string& tool, const std::string& text) {
    const RunResult r = test::Run({test::FindProgram(tool)}, text);
    EXPECT_EQ(r.exit_code, 0);
    // md5sum and sha1sum print the digest, blanks and then "-" for standard input, so the text up
    // to the first blank is the digest. It is raised to upper case because the workspace stores
    // hex that way.
    return Upper(r.out.substr(0, r.out.find(' ')));
}

// The stored form of a host password, made by openssl: AES-128-CBC with the
// MD5 of the master password as key, PKCS#7 padding, upper-case hex.
std::string OpensslEncrypt(const std::string& plain, const std::string& master,
                           std::array<std::uint32_t, 4> iv_words) {
    // Four words of eight hex digits are 32 characters, plus one for the closing zero. %08X keeps
    // leading zeros: the word 0x1F becomes 0000001F, without which the IV would come out too
    // short.
    char iv[33];
    std::snprintf(iv, sizeof iv, "%08X%08X%08X%08X", iv_words[0], iv_words[1], iv_words[2],
                  iv_words[3]);
    // The -K option takes the key itself in hex. An MD5 digest is 16 bytes, just the key length of
    // AES-128, so no key derivation or salt comes in.
    const RunResult r = test::Run({test::FindProgram("openssl"), "enc", "-aes-128-cbc", "-K",
                                   DigestOf("md5sum", master), "-iv", iv, "-nosalt"},
                                  plain);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    // The bytes are taken as unsigned so that the shift gives 0 to 15. For 0xAB the two lookups
    // are digits[10] and digits[11], which append "AB". With a signed char a byte from 0x80 up
    // would give a negative index.
    for (unsigned char c : r.out) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// GoogleTest builds a new fixture object for each test, so each one works in its own folder and
// the fixed name Site2 does not collide.
class WorkspaceCliTest : public ::testing::Test {
  protected:
    // The master password goes through the environment, and TZ is fixed so that printed dates do
    // not depend on the zone of the machine that runs the tests.
    RunResult Cli(std::vector<std::string> args, const std::string& password = kMaster,
                  const std::string& input = {}) {
        args.insert(args.begin(), kCli);
        return test::Run(args, input, {{"FLEETDESK_MASTER_PASSWORD", password}, {"TZ", "UTC"}});
    }
    // Creates the workspace Site2 in dir_ and returns its file.
    std::string CreateSite() {
        const RunResult r =
            Cli({"workspace", "create", "--dir", dir_.path().string(), "--name", "Site2"});
        // EXPECT, because the helper returns a value; the path is handed back even when the
        // creation failed.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return dir_ / "workspace/Site2.fdw";
    }
    test::TempDir dir_;
};

TEST_F(WorkspaceCliTest, CreateMakesFoldersTablesAndOptions) {
    const RunResult r =
        Cli({"workspace", "create", "--dir", dir_.path().string(), "--name", "Site2", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string root = dir_.path().string();
    const std::string file = root + "/workspace/Site2.fdw";
    EXPECT_EQ(r.out, "{\"name\":\"Site2\",\"file\":\"" + file + "\"}\n");
    for (const char* sub : {"firmware", "configuration", "log", "workspace"}) {
        EXPECT_TRUE(fs::is_directory(root + "/" + sub)) << sub;
    }
    // SQLite keeps the text of a CREATE TABLE statement, and .schema prints it, so this comparison
    // also covers column order and spacing.
    EXPECT_EQ(Shell(file, ".schema"),
              "CREATE TABLE host ( host_id INTEGER PRIMARY KEY, host_name CHAR, host_password "
              "CHAR, model INTEGER, host_description CHAR, added INTEGER );\n"
              "CREATE TABLE host_log ( log_id INTEGER PRIMARY KEY, host_id INTEGER, host_name "
              "CHAR, action INTEGER, action_status INTEGER, date INTEGER, message CHAR );\n"
              "CREATE TABLE program_options ( key_id INTEGER PRIMARY KEY, key_value CHAR );\n");
    // The first option is the SHA-1 of the master password, not the password. The root folder is
    // stored without a closing slash and the three folders below it with one; the log folder has
    // no option in this list.
    EXPECT_EQ(Shell(file, "SELECT key_id, key_value FROM program_options ORDER BY key_id;"),
              "1|" + DigestOf("sha1sum", kMaster) + "\n2|Site2\n3|" + root + "\n4|" + root +
                  "/firmware/\n5|" + root + "/configuration/\n6|" + root + "/workspace/\n");

    const RunResult info = Cli({"workspace", "info", file});
    ASSERT_EQ(info.exit_code, 0) << info.err;
    EXPECT_NE(info.out.find("Workspace: Site2\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Firmware directory: " + root + "/firmware/\n"), std::string::npos);
    EXPECT_NE(info.out.find("Hosts: 0\n"), std::string::npos);
    EXPECT_NE(info.out.find("History records: 0\n"), std::string::npos);
}

// A relative --dir is stored as the absolute folder it named when the
// workspace was created, so a later run from elsewhere finds the same folders.
TEST_F(WorkspaceCliTest, CreateStoresAbsoluteFoldersForARelativeDir) {
    for (const char* given : {"site", "./site/", "other/../site"}) {
        SCOPED_TRACE(given);
        // A new folder in each round, since the second creation of Site2 in the same place would
        // be refused as already existing.
        test::TempDir cwd;
        // Needed for the third path: "other/../site" can be followed by the file system only if
        // "other" exists.
        fs::create_directory(cwd / "other");
        fs::create_directory(cwd / "site");
        // env -C changes the folder for the child process alone, so the relative path is resolved
        // there while the test process stays where it is.
        const RunResult r = test::Run({test::FindProgram("env"), "-C", cwd.path().string(), kCli,
                                       "workspace", "create", "--dir", given, "--name", "Site2"},
                                      {}, {{"FLEETDESK_MASTER_PASSWORD", kMaster}});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const std::string root = cwd / "site";
        const std::string options =
            Shell(root + "/workspace/Site2.fdw",
                  "SELECT key_value FROM program_options WHERE key_id BETWEEN 3 AND 6 "
                  "ORDER BY key_id;");
        // The root keeps a closing slash if one was given, while the folders below it get a single
        // slash either way. For "./site/" the first row ends in "site/" and the next in
        // "site/firmware/".
        const std::string slash = std::string(given).back() == '/' ? "/" : "";
        EXPECT_EQ(options, root + slash + "\n" + root + "/firmware/\n" + root +
                               "/configuration/\n" + root + "/workspace/\n");
    }
}

TEST_F(WorkspaceCliTest, CreateRefusesWhatTheConsoleRefuses) {
    const std::string dir = dir_.path().string();
    // Made before the table so that the "exists" case has a file to run into, and its bytes show
    // later that none of the refusals touched it.
    const std::string existing = CreateSite();
    const std::string before = test::ReadFile(existing);
    // In "no parent dir" the folder above the given one is absent. In "new dir, bad name" the
    // folder itself is absent but its parent exists, so what must stop the command there is the
    // name, before any folder is made.
    const struct {
        const char* label;
        std::string dir, name, password;
        std::string message;
    } cases[] = {
        {"blank", dir, "My Site", kMaster,
         "Workspace name can only contain alphanumeric characters."},
        {"dash", dir, "a-b", kMaster, "Workspace name can only contain alphanumeric characters."},
        {"slash", dir, "..\\x", kMaster,
         "Workspace name can only contain alphanumeric characters."},
        {"empty name", dir, "", kMaster, "Define workspace name."},
        {"exists", dir, "Site2", kMaster, "Workspace file: \"" + existing + "\" already exists."},
        {"no parent dir", dir + "/nope/deeper", "Site3", kMaster,
         "Workspace directory does not exist."},
        {"new dir, bad name", dir + "/nope", "a b", kMaster,
         "Workspace name can only contain alphanumeric characters."},
        {"empty password", dir, "Site4", "", "Enter a password for the new workspace."},
        {"non-ASCII password", dir, "Site5", "p\xC3\xA4ss",
         "Password can only contain ASCII characters."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const RunResult r =
            Cli({"workspace", "create", "--dir", c.dir, "--name", c.name}, c.password);
        EXPECT_NE(r.exit_code, 0);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_EQ(test::ReadFile(existing), before);
    std::vector<std::string> files;
    // Lists the folder instead of looking for certain names, so a leftover under an unexpected
    // name, such as a half-made database, would show up as well.
    for (const auto& e : fs::directory_iterator(dir + "/workspace")) {
        files.push_back(e.path().filename().string());
    }
    EXPECT_EQ(files, std::vector<std::string>{"Site2.fdw"});
    // Two of the cases name this folder, and neither may leave it behind.
    EXPECT_FALSE(fs::exists(dir + "/nope"));
}

TEST_F(WorkspaceCliTest, WrongMasterPasswordIsRefusedAndChangesNothing) {
    const std::string file = CreateSite();
    const std::string before = test::ReadFile(file);
    for (const char* command : {"workspace", "history"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args = {command};
        // The history command takes the file directly, while workspace needs its subcommand first.
        if (std::string(command) == "workspace") {
            args.push_back("info");
        }
        args.push_back(file);
        // Differs from the right password in the case of its first letter, so a comparison that
        // ignored case would let it in.
        const RunResult r = Cli(args, "M4st3r pass");
        EXPECT_NE(r.exit_code, 0);
        EXPECT_NE(r.err.find("Master log in failed"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // The password file is read like the variable.
    const std::string pw = dir_ / "pw.txt";
    // The line end written here is not part of the password; if it were kept, the login below
    // would fail.
    test::WriteFile(pw, kMaster + "\n");
    const RunResult ok = test::Run({kCli, "workspace", "info", file, "--password-file", pw});
    EXPECT_EQ(ok.exit_code, 0) << ok.err;
    // Covers the refused logins and the accepted one: showing the information writes nothing to
    // the file either.
    EXPECT_EQ(test::ReadFile(file), before);
}

TEST_F(WorkspaceCliTest, InfoDecryptsHostsAndReportsAWorkspaceOfAnotherBuild) {
    const std::string file = CreateSite();
    // The IV this build of the program uses, so that the rows made by openssl can be read by it.
    const auto iv = build::kCredentialIvWords;
    // The two lengths cover both padding cases. "secret" has 6 bytes and fits one block with ten
    // bytes of padding, while the 16-byte password fills a block and PKCS#7 adds a whole second
    // one. Host 3 has a password that cannot decrypt, but its last column marks it as removed, so
    // it is neither listed nor counted.
    Shell(file, "INSERT INTO host VALUES (1, '10.0.0.5', '" +
                    OpensslEncrypt("secret", kMaster, iv) + "', 4, '', 0), (2, '10.0.0.6', '" +
                    OpensslEncrypt("sixteen-bytes!!!", kMaster, iv) +
                    "', 1, '', 0),"
                    " (3, '10.0.0.7', 'AB', 3, '', 1);"
                    "INSERT INTO host_log VALUES (1, 1, '10.0.0.5', 3, 100, 1706700000, 'a.cnf');");
    RunResult r = Cli({"workspace", "info", file, "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("\"hosts\":[{\"id\":1,\"address\":\"10.0.0.5\",\"kind\":4,\"kind_name\":"
                         "\"KelmaBox\",\"kind_text\":"
                         "\"KelmaBox\",\"password_decrypts\":true},{\"id\":2,\"address\":"
                         "\"10.0.0.6\",\"kind\":1,\"kind_name\":\"VardaBox2\",\"kind_text\":"
                         "\"VardaBox2\",\"password_"
                         "decrypts\":true}],\"undecryptable_hosts\":0,\"history_records\":1}"),
              std::string::npos)
        << r.out;

    // Another build's IV: the digest still verifies, a one-block password
    // no longer decrypts (the flipped bit lands in its padding byte).
    auto other_iv = iv;
    // In CBC the first plain block is XORed with the IV, so a bit flipped in the IV flips the same
    // bit of the text. The lowest byte of the last word meets the last padding byte: "secret" is
    // padded with ten bytes of 0x0A, and the last becomes 0x8A, which is 138 and no valid padding
    // length.
    other_iv[3] ^= 0x80;
    Shell(file, "INSERT INTO host VALUES (4, '10.0.0.8', '" +
                    OpensslEncrypt("secret", kMaster, other_iv) + "', 3, '', 0);");
    const std::string before = test::ReadFile(file);
    r = Cli({"workspace", "info", file});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.out.find("  4\t10.0.0.8\tTiriBox\t(password does not decrypt)\n"),
              std::string::npos)
        << r.out;
    // The three are hosts 1, 2 and 4; the removed host 3 is left out of the total as well.
    EXPECT_NE(r.err.find("1 of 3 host passwords do not decrypt"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("different credential IV"), std::string::npos) << r.err;
    EXPECT_EQ(test::ReadFile(file), before);
}

TEST_F(WorkspaceCliTest, InfoReportsHostRowsItCannotRead) {
    const std::string file = CreateSite();
    // One good password for all rows, so that the last column is the one thing that sets them
    // apart.
    const std::string pw = OpensslEncrypt("secret", kMaster, build::kCredentialIvWords);
    // Active, removed, and three rows whose 'added' says neither.
    Shell(file, "INSERT INTO host VALUES (1, '10.0.0.5', '" + pw +
                    "', 4, '', 0),"
                    " (2, '10.0.0.6', '" +
                    pw +
                    "', 1, '', 1),"
                    " (3, '10.0.0.7', '" +
                    pw +
                    "', 1, '', NULL),"
                    " (4, '10.0.0.8', '" +
                    pw +
                    "', 1, '', 'yes'),"
                    " (5, '10.0.0.9', '" +
                    pw + "', 1, '', 2);");
    // In the last column 0 means active and 1 removed. NULL, the text 'yes' (which SQLite stores
    // as text even in an INTEGER column) and 2 are neither, which makes the three unreadable rows.
    RunResult r = Cli({"workspace", "info", file});
    EXPECT_EQ(r.exit_code, 1);
    // The heading counts the active host alone; the removed one is left out without a word, and
    // the unreadable ones get a line of their own.
    EXPECT_NE(r.out.find("Hosts: 1\n  1\t10.0.0.5\tKelmaBox\nUnreadable host rows: 3\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("3 rows of the host table are neither active nor removed hosts"),
              std::string::npos)
        << r.err;
    r = Cli({"workspace", "info", file, "--json"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("\"unreadable_host_rows\":3,\"hosts\":[{\"id\":1,"), std::string::npos)
        << r.out;

    // Turns the three odd rows into removed ones. The exit code then falls back to 0, which shows
    // that those rows caused the failure and that removed hosts do not.
    Shell(file, "UPDATE host SET added = 1 WHERE host_id > 2;");
    r = Cli({"workspace", "info", file, "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("\"unreadable_host_rows\":0,"), std::string::npos) << r.out;
}

// Every --json output stays valid JSON whatever bytes the workspace holds:
// python's own parser reads it.
TEST_F(WorkspaceCliTest, JsonOutputIsValidWhateverBytesAreStored) {
    const std::string file = CreateSite();
    // The casts from blob to TEXT store the bytes as they are, with no UTF-8 check by SQLite, so
    // the address, the history texts and an option all carry bytes that a normal insert from the
    // program would not bring.
    Shell(file,
          "INSERT INTO host VALUES (1, CAST(X'31302E302E302E35FF' AS TEXT), 'AB', 4, '', 0);"
          "INSERT INTO host_log VALUES (1, 1, CAST(X'FF0A' AS TEXT), 3, 100, 1706700000,"
          " CAST(X'6F6BFFC0AF1B5B326A' AS TEXT));"
          "INSERT INTO program_options VALUES (8, CAST(X'6D61696CFF' AS TEXT));");
    const std::vector<std::string> commands[] = {
        {"history", file, "--json"},
        {"workspace", "info", file, "--json"},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args.front());
        // The exit code is not checked, because the host's password 'AB' does not decrypt and the
        // info command reports that as a failure while still writing its document.
        const RunResult r = Cli(args);
        // Each byte that starts no UTF-8 character stands as U+FFFD.
        EXPECT_NE(r.out.find("\xEF\xBF\xBD"), std::string::npos) << r.out;
        // Python's parser refuses raw control characters inside strings by default, so this also
        // proves that they were escaped.
        const RunResult parsed = test::Run(
            {test::FindProgram("python3"), "-c", "import json, sys; json.load(sys.stdin)"}, r.out);
        EXPECT_EQ(parsed.exit_code, 0) << parsed.err << r.out;
    }
}

TEST_F(WorkspaceCliTest, MailSettingsAreCheckedStoredAndShown) {
    const std::string file = CreateSite();
    // Queries the file anew at each call. A setting that was not stored has no row, so an
    // untouched workspace gives an empty text.
    const auto options = [&] {
        return Shell(file,
                     "SELECT key_id, key_value FROM program_options WHERE key_id IN (8, 13)"
                     " ORDER BY key_id;");
    };
    // The first four lack the @ or the text on one side of it; the last has both and is refused
    // all the same.
    const std::string refused[] = {"opsfleet.test", "", "@fleet.test", "ops@", "a@bc"};
    for (const std::string& sender : refused) {
        SCOPED_TRACE(sender);
        const RunResult r =
            Cli({"workspace", "mail", file, "--sender", sender, "--server", "mail.test"});
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err, "fleetdesk-cli: Invalid email address.\n");
    }
    // Each refused call also named a usable server. Nothing of it was stored, so the sender is
    // checked before either value is written.
    EXPECT_EQ(options(), "");

    RunResult r = Cli({"workspace", "mail", file, "--server", "127.0.0.25"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Mail server: 127.0.0.25\nSender address: (not set)\n");
    // Giving one option leaves the other as it was: the server set by the call before is still
    // there.
    r = Cli({"workspace", "mail", file, "--sender", "ops@fleet.test", "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"mail\":{\"server\":\"127.0.0.25\",\"sender\":\"ops@fleet.test\"}}\n");
    EXPECT_EQ(options(), "8|127.0.0.25\n13|ops@fleet.test\n");

    r = Cli({"workspace", "info", file});
    EXPECT_NE(r.out.find("Mail server: 127.0.0.25\nSender address: ops@fleet.test\n"),
              std::string::npos)
        << r.out;
    r = Cli({"workspace", "info", file, "--json"});
    EXPECT_NE(r.out.find("\"mail\":{\"server\":\"127.0.0.25\",\"sender\":\"ops@fleet.test\"}"),
              std::string::npos)
        << r.out;

    // An empty server clears it, as the settings dialog allows.
    r = Cli({"workspace", "mail", file, "--server", ""});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Clearing keeps the row with an empty value instead of deleting it, and the sender stays.
    EXPECT_EQ(options(), "8|\n13|ops@fleet.test\n");
    // With neither option there is nothing to do, which counts as a usage error and not as a
    // request to show the settings.
    EXPECT_EQ(Cli({"workspace", "mail", file}).exit_code, 2);
    EXPECT_NE(Cli({"workspace", "mail", file, "--server", "x"}, "wrong").exit_code, 0);
    EXPECT_EQ(options(), "8|\n13|ops@fleet.test\n");
}

TEST_F(WorkspaceCliTest, FilesThatAreNotWorkspacesAreRefusedUntouched) {
    const std::string workspace = CreateSite();
    const std::string text = dir_ / "notes.fdw";
    // A file with the right extension whose content does not start like an SQLite database.
    test::WriteFile(text, "This is a text file and no database at all, not even a broken one.\n");
    // A sound SQLite database that lacks the workspace tables, so it opens and must be refused for
    // its content.
    const std::string other = dir_ / "other.db";
    Shell(other, "CREATE TABLE notes (x); INSERT INTO notes VALUES ('keep');");
    const struct {
        const char* label;
        std::string path;
        std::string message;
    } cases[] = {
        {"text file", text, "is not an SQLite database"},
        {"other database", other,
         "is an SQLite database but not a workspace: Cound not read program options form the "
         "database."},
        {"missing directory", dir_ / "gone/Site.fdw",
         "File \"" + (dir_ / "gone/Site.fdw") + "\" does not exist."},
        {"missing file", dir_ / "workspace/Nope.fdw",
         "File \"" + (dir_ / "workspace/Nope.fdw") + "\" does not exist."},
        {"a directory", dir_ / "workspace", "Could not open the database"},
    };
    for (const auto& c : cases) {
        for (const char* command : {"info", "history"}) {
            SCOPED_TRACE(std::string(c.label) + " " + command);
            // SQLite creates an absent file when it opens one in its usual mode. Remembering
            // whether the path existed shows that a refused command did not leave a new empty
            // database there.
            const bool existed = fs::exists(c.path);
            // The directory case has no bytes to compare, so reading is limited to regular files
            // and the same condition guards the comparison after the run.
            const std::string before =
                existed && fs::is_regular_file(c.path) ? test::ReadFile(c.path) : "";
            std::vector<std::string> args = {"workspace", "info", c.path};
            if (std::string(command) == "history") {
                args = {"history", c.path};
            }
            const RunResult r = Cli(args);
            EXPECT_NE(r.exit_code, 0);
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            EXPECT_EQ(fs::exists(c.path), existed);
            if (existed && fs::is_regular_file(c.path)) {
                EXPECT_EQ(test::ReadFile(c.path), before);
            }
        }
    }
    EXPECT_FALSE(fs::exists(dir_ / "gone"));
    // The unchanged schema shows that the workspace tables were not added to a foreign database.
    EXPECT_EQ(Shell(other, ".schema"), "CREATE TABLE notes (x);\n");
    EXPECT_EQ(Shell(other, "SELECT * FROM notes;"), "keep\n");
    // A counter-check: the same command still accepts the real workspace lying beside the refused
    // files.
    EXPECT_EQ(Cli({"workspace", "info", workspace}).exit_code, 0);
}

TEST_F(WorkspaceCliTest, ReadOnlyWorkspaceIsRefused) {
    const std::string file = CreateSite();
    // The other user must be able to pass through both folders. Without that the program could not
    // reach the file at all, and the test would meet a different error from the one it is about.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    fs::permissions(dir_ / "workspace",
                    fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    // fs::permissions replaces the whole mode by default, so this also takes the owner's write
    // permission away, which is what counts when the test does not run as root.
    fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    std::vector<std::string> argv = {kCli, "workspace", "info", file};
    // Without root the command line stays as it is, and the program runs as the file's owner.
    if (test::IsRoot()) {
        // Root writes to any file: run as nobody, for whom the file is read-only.
        argv.insert(argv.begin(), {test::FindProgram("setpriv"), "--reuid=65534", "--regid=65534",
                                   "--clear-groups"});
    }
    const std::string before = test::ReadFile(file);
    // Calls test::Run directly, because the fixture's helper puts the program first and here
    // setpriv has to come before it.
    const RunResult r = test::Run(argv, {}, {{"FLEETDESK_MASTER_PASSWORD", kMaster}});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("is read-only"), std::string::npos) << r.err;
    EXPECT_EQ(test::ReadFile(file), before);
}

// Inherits the temporary folder and the helpers, and gives each test the same five records in a
// new workspace, so a test may add rows without disturbing another.
class HistoryCliTest : public WorkspaceCliTest {
  protected:
    void SetUp() override {
        // The log ids do not follow the dates: record 5 lies between records 2 and 3 in time.
        // Records 1 and 2 share a date and differ in host, so an order by log id, or one without a
        // second sort key, can be told from the right one.
        file_ = CreateSite();
        // log id: host, action, status, date, message
        Shell(file_,
              "INSERT INTO host_log VALUES"
              " (1, 5, '10.0.0.5', 3, 100, 1706700000, '10.0.0.5_2024.cnf'),"
              " (2, 3, '10.0.0.3', 3, -6, 1706700000, 'b.cnf'),"
              " (3, 3, '10.0.0.3', 2, 100, 1706703600, 'fw, \"new\".bin'),"
              " (4, 5, '10.0.0.5', 5, 100, 1706707200, '-'),"
              " (5, 3, '10.0.0.3', 4, 1, 1706701800, 'it''s.cnf');");
    }
    std::string file_;
};

TEST_F(HistoryCliTest, FiltersAndOrdersLikeTheHistoryTab) {
    // The statuses 100 and 1 both read as Success here, and -6 as a failed backup. A restore shows
    // up without an action filter and disappears with one, even though host 5 matches. The heading
    // is printed also when no record is left.
    const struct {
        const char* label;
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {"everything, newest first, then host id",
         {},
         "Date\tHost\tAction\tStatus\tMessage\n"
         "2024/01/31 13:20:00\t10.0.0.5\tRestore to Default\tSuccess\t-\n"
         "2024/01/31 12:20:00\t10.0.0.3\tSend Firmware\tSuccess\tfw, \"new\".bin\n"
         "2024/01/31 11:50:00\t10.0.0.3\tSet Configuration\tSuccess\tit's.cnf\n"
         "2024/01/31 11:20:00\t10.0.0.3\tGet Configuration\tConfiguration backup failed\tb.cnf\n"
         "2024/01/31 11:20:00\t10.0.0.5\tGet Configuration\tSuccess\t10.0.0.5_2024.cnf\n"},
        {"two hosts, get only: newest first, then host id",
         {"--host", "5", "--host", "3", "--action", "get"},
         "Date\tHost\tAction\tStatus\tMessage\n"
         "2024/01/31 11:20:00\t10.0.0.3\tGet Configuration\tConfiguration backup failed\tb.cnf\n"
         "2024/01/31 11:20:00\t10.0.0.5\tGet Configuration\tSuccess\t10.0.0.5_2024.cnf\n"},
        {"restore is hidden once an action is named",
         {"--host", "5", "--action", "get", "--action", "send"},
         "Date\tHost\tAction\tStatus\tMessage\n"
         "2024/01/31 11:20:00\t10.0.0.5\tGet Configuration\tSuccess\t10.0.0.5_2024.cnf\n"},
        {"one host, all actions",
         {"--host", "5"},
         "Date\tHost\tAction\tStatus\tMessage\n"
         "2024/01/31 13:20:00\t10.0.0.5\tRestore to Default\tSuccess\t-\n"
         "2024/01/31 11:20:00\t10.0.0.5\tGet Configuration\tSuccess\t10.0.0.5_2024.cnf\n"},
        {"no match",
         {"--host", "9"},
         "Date\tHost\tAction\tStatus\tMessage\n(no history records)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> args = {"history", file_};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = Cli(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // Compares the whole output, so an extra row, a changed heading or another order fails as
        // well.
        EXPECT_EQ(r.out, c.out);
    }
}

TEST_F(HistoryCliTest, CsvAndJsonKeepAwkwardTextsIntact) {
    // The action names are easily mixed up: "firmware" picks Send Firmware, while "send" in the
    // next call picks Set Configuration.
    RunResult r = Cli({"history", file_, "--host", "3", "--action", "firmware", "--csv"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // A field with a comma or a quote is put in quotes and its own quotes are doubled, so fw,
    // "new".bin becomes "fw, ""new"".bin". Lines end in CR LF.
    EXPECT_EQ(
        r.out,
        "Date,Host,Action,Status,Message\r\n"
        "2024-01-31T12:20:00+00:00,10.0.0.3,Send Firmware,Success,\"fw, \"\"new\"\".bin\"\r\n");
    r = Cli({"history", file_, "--host", "3", "--action", "send", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // "id" repeats the host's id, and the record's own number is "log_id"; here they are 3 and 5.
    EXPECT_EQ(r.out,
              "[{\"log_id\":5,\"id\":3,\"host_id\":3,\"address\":\"10.0.0.3\","
              "\"host_name\":\"10.0.0.3\",\"action\":4,"
              "\"action_text\":\"Set Configuration\",\"status\":1,\"status_text\":\"Success\","
              "\"date\":1706701800,\"date_text\":\"2024/01/31 11:50:00\","
              "\"date_iso\":\"2024-01-31T11:50:00+00:00\",\"message\":"
              "\"it's.cnf\"}]\n");
}

// A unit's texts end up in history records; on a terminal they must not
// move the cursor, change colours or split a row.
TEST_F(HistoryCliTest, PlainTextKeepsEachRecordOnItsRowAndNoEscapeReachesTheTerminal) {
    // Stored through casts from blobs, as the shell could not take such bytes reliably as plain
    // text in a statement.
    Shell(file_,
          "INSERT INTO host_log VALUES"
          " (6, 7, CAST(X'756E69741B5B324A' AS TEXT), 3, 100, 1706700000,"
          " CAST(X'610A62096309C29B31416420FF' AS TEXT));");
    RunResult r = Cli({"history", file_, "--host", "7"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The doubled backslashes stand for visible escapes in the output: line breaks and tabs appear
    // as \n and \t, other control characters and a byte that is no UTF-8 as their codes. The
    // record thus stays on one row with its five columns.
    EXPECT_EQ(r.out,
              "Date\tHost\tAction\tStatus\tMessage\n"
              "2024/01/31 11:20:00\tunit\\x1B[2J\tGet Configuration\tSuccess\t"
              "a\\nb\\tc\\t\\u009B1Ad \\xFF\n");
    r = Cli({"history", file_, "--host", "7", "--csv"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // In CSV a quoted field may hold line breaks and tabs, so these stay as they are. The escape
    // character, the control character U+009B and the invalid byte are still written as codes.
    EXPECT_EQ(r.out,
              "Date,Host,Action,Status,Message\r\n"
              "2024-01-31T11:20:00+00:00,unit\\x1B[2J,Get Configuration,Success,"
              "\"a\nb\tc\t\\u009B1Ad \\xFF\"\r\n");
}

// The log ids of `history ... --json` in the order listed.
std::vector<int> LogIds(const RunResult& r) {
    std::vector<int> ids;
    // The key with its quotes and colon is 9 characters long, so after the step `at` stands on the
    // first digit, and stoi stops at the comma behind the number. The next search goes on from
    // there, and an output without records gives an empty list.
    for (std::size_t at = 0; (at = r.out.find("\"log_id\":", at)) != std::string::npos;) {
        at += 9;
        ids.push_back(std::stoi(r.out.substr(at)));
    }
    return ids;
}

TEST_F(HistoryCliTest, SinceAndUntilKeepTheRecordsOfTheirSpan) {
    // Records 1 and 2 at 11:20, 5 at 11:50, 3 at 12:20, 4 at 13:20 (UTC).
    const struct {
        // The expected ids are in the order listed, newest first, so each row checks the order as
        // well as the span. A limit given to the minute or the day covers all of it when it is an
        // end: --until 2024-01-31 still takes in 13:20. Offsets are taken off to reach UTC:
        // 13:20+01:00 is 12:20, 06:20-0500 is 11:20 and 09:20-02 is 11:20.
        const char* label;
        std::vector<std::string> args;
        std::vector<int> ids;
    } cases[] = {
        {"since a minute", {"--since", "2024-01-31T12:00"}, {4, 3}},
        {"since a second, with a blank for T", {"--since", "2024-01-31 12:20:00"}, {4, 3}},
        {"since one second later", {"--since", "2024-01-31T12:20:01"}, {4}},
        {"until a minute takes in all of it", {"--until", "2024-01-31T11:50"}, {5, 2, 1}},
        {"until the second before", {"--until", "2024-01-31T11:49:59"}, {2, 1}},
        {"both, in UTC",
         {"--since", "2024-01-31T11:50:00Z", "--until", "2024-01-31T12:20:00+00:00"},
         {3, 5}},
        {"an offset", {"--since", "2024-01-31T13:20:00+01:00"}, {4, 3}},
        {"an offset without colon, west", {"--until", "2024-01-31T06:20-0500"}, {2, 1}},
        {"an offset of hours only", {"--until", "2024-01-31T09:20-02"}, {2, 1}},
        {"a fraction of the second", {"--until", "2024-01-31T11:20:00.999Z"}, {2, 1}},
        {"the whole day", {"--since", "2024-01-31", "--until", "2024-01-31"}, {4, 3, 5, 2, 1}},
        {"the day before", {"--until", "2024-01-30"}, {}},
        {"the day after", {"--since", "2024-02-01"}, {}},
        {"with a host", {"--host", "3", "--since", "2024-01-31T11:30"}, {3, 5}},
        {"with an action", {"--action", "get", "--until", "2024-01-31"}, {2, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> args = {"history", file_, "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = Cli(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(LogIds(r), c.ids) << r.out;
    }
    // Without a zone a date is local time: 12:20 in a zone an hour east of
    // UTC is 11:20 UTC.
    const RunResult local =
        test::Run({kCli, "history", file_, "--until", "2024-01-31T12:20", "--json"}, {},
                  {{"FLEETDESK_MASTER_PASSWORD", kMaster}, {"TZ", "CET-1"}});
    // The sign in a TZ value counts hours west of UTC, so CET-1 lies one hour east. Read as UTC,
    // the limit 12:20 would also have let in records 5 and 3.
    EXPECT_EQ(LogIds(local), (std::vector<int>{2, 1})) << local.out << local.err;
}

TEST_F(HistoryCliTest, ADateThatIsNoneIsAUsageErrorNamingIt) {
    // Some have the right shape but name no real time, such as month 13, February 29th of 2023,
    // hour 24 or an offset of 25 hours. Others are cut short, have text left over or use another
    // form: the slashes of the history table and plain seconds are refused too.
    const std::string bad[] = {"2024-13-01",
                               "2024-02-30",
                               "2023-02-29",
                               "2024-1-05",
                               "24-01-05",
                               "yesterday",
                               "",
                               "2024-01-31T24:00",
                               "2024-01-31T12:60",
                               "2024-01-31T12:00:60",
                               "2024-01-31T12",
                               "2024-01-31T12:00+25:00",
                               "2024-01-31T12:00+01:00x",
                               "2024-01-31x",
                               "2024-01-31T12:00:00.",
                               "2024/01/31",
                               "1706700000"};
    for (const std::string& text : bad) {
        for (const char* option : {"--since", "--until"}) {
            SCOPED_TRACE(std::string(option) + " '" + text + "'");
            const RunResult r = Cli({"history", file_, option, text});
            EXPECT_EQ(r.exit_code, 2);
            // The message quotes the option and the text as given, so a user who passes both dates
            // can see which one is wrong.
            EXPECT_EQ(r.err, "fleetdesk-cli: " + std::string(option) + " '" + text +
                                 "' is not an ISO 8601 date: give YYYY-MM-DD, YYYY-MM-DDTHH:MM "
                                 "or YYYY-MM-DDTHH:MM:SS, optionally with a zone (Z or +HH:MM)\n");
            EXPECT_EQ(r.out, "");
        }
    }
    // February 29th of a leap year is a date.
    EXPECT_EQ(Cli({"history", file_, "--since", "2024-02-29"}).exit_code, 0);
    // Each date is valid alone; the error lies in their order, as February 1st starts after the
    // last minute of January 31st.
    const RunResult r =
        Cli({"history", file_, "--since", "2024-02-01", "--until", "2024-01-31T23:59", "--json"});
    EXPECT_EQ(r.exit_code, 2);
    // With --json the error goes to standard output as a document, so a caller that parses the
    // output gets one there too.
    EXPECT_EQ(r.out,
              "{\"error\":true,\"result\":2,\"text\":\"--since '2024-02-01' is after --until "
              "'2024-01-31T23:59'\"}\n");
}

// Newest first as a table, as JSON and as CSV, a record of 2038 and later
// (stored as a negative number) included; CSV dates are ISO 8601 with the
// local zone's offset.
TEST_F(HistoryCliTest, EveryFormListsNewestFirstAndCsvWritesIsoDates) {
    // The date column is read as an unsigned 32-bit number: -2147483000 + 4294967296 is
    // 2147484296, which is 649 seconds past the signed limit of 2038-01-19 03:14:07 and so gives
    // 03:24:56. Sorted as signed it would come last instead of first. Record 7 shares both date
    // and host with record 2.
    Shell(file_,
          "INSERT INTO host_log VALUES"
          " (6, 3, '10.0.0.3', 3, 100, -2147483000, 'late.cnf'),"
          " (7, 3, '10.0.0.3', 3, 100, 1706700000, 'same.cnf');");
    // Each record's message as its row ends in the table and in CSV.
    const struct {
        std::string plain, csv;
    } newest_first[] = {
        {"\tlate.cnf\n", ",late.cnf\r\n"},
        {"\t-\n", ",-\r\n"},
        {"\tfw, \"new\".bin\n", ",\"fw, \"\"new\"\".bin\"\r\n"},
        {"\tit's.cnf\n", ",it's.cnf\r\n"},
        {"\tsame.cnf\n", ",same.cnf\r\n"},
        {"\tb.cnf\n", ",b.cnf\r\n"},
        {"\t10.0.0.5_2024.cnf\n", ",10.0.0.5_2024.cnf\r\n"},
    };
    for (const bool csv : {false, true}) {
        SCOPED_TRACE(csv ? "csv" : "plain");
        std::vector<std::string> args = {"history", file_};
        if (csv) {
            args.push_back("--csv");
        }
        const RunResult r = Cli(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // The place of the row before. Row ends found at growing places in the output prove the
        // order without spelling out every line.
        std::size_t last = 0;
        for (const auto& row : newest_first) {
            const std::string& end = csv ? row.csv : row.plain;
            // The separator in front and the line end behind are part of the search text, so "-"
            // or "b.cnf" cannot match in the middle of another field.
            const std::size_t at = r.out.find(end);
            EXPECT_NE(at, std::string::npos) << end << "\n" << r.out;
            EXPECT_GE(at, last) << end << "\n" << r.out;
            last = at;
        }
    }
    // Records 7, 2 and 1 share one date: host 3 comes before host 5, and within host 3 the higher
    // log id comes first.
    EXPECT_EQ(LogIds(Cli({"history", file_, "--json"})), (std::vector<int>{6, 4, 3, 5, 7, 2, 1}));
    // One moment in three zones. NST+3:30 lies three and a half hours west, so 03:24:56 becomes
    // 23:54:56 of the day before, which shows that the date moves along with the time.
    const struct {
        const char* zone;
        std::string first_row;
    } zones[] = {
        {"UTC", "2038-01-19T03:24:56+00:00,10.0.0.3,Get Configuration,Success,late.cnf\r\n"},
        {"CET-1", "2038-01-19T04:24:56+01:00,10.0.0.3,Get Configuration,Success,late.cnf\r\n"},
        {"NST+3:30", "2038-01-18T23:54:56-03:30,10.0.0.3,Get Configuration,Success,late.cnf\r\n"},
    };
    for (const auto& z : zones) {
        SCOPED_TRACE(z.zone);
        const RunResult r = test::Run({kCli, "history", file_, "--csv"}, {},
                                      {{"FLEETDESK_MASTER_PASSWORD", kMaster}, {"TZ", z.zone}});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // The heading takes 33 characters with its line end, so a search from 40 finds the end of
        // the first record, and the 2 takes in its CR LF.
        EXPECT_EQ(r.out.substr(0, r.out.find("\r\n", 40) + 2),
                  "Date,Host,Action,Status,Message\r\n" + z.first_row);
    }
}

TEST_F(HistoryCliTest, BadFilterArgumentsAreUsageErrors) {
    // 2147483648 is one more than a signed 32-bit number can hold, so it must be refused and not
    // wrap to a negative id. The "restore" action is no filter name, although the history shows
    // such records.
    const std::vector<std::string> bad[] = {
        {"--action", "restore"},  {"--host", "0"},     {"--host", "x1"},
        {"--host", "2147483648"}, {"--csv", "--json"}, {"--colour"},
    };
    for (const auto& extra : bad) {
        std::vector<std::string> args = {"history", file_};
        args.insert(args.end(), extra.begin(), extra.end());
        const RunResult r = Cli(args);
        EXPECT_EQ(r.exit_code, 2) << extra.front();
        // With --json the error is the one document on standard output.
        const bool json = std::find(args.begin(), args.end(), "--json") != args.end();
        // One row in the list contains --json, so the expected document can be written out with
        // that row's message; the others must leave standard output empty.
        EXPECT_EQ(r.out, json ? "{\"error\":true,\"result\":2,\"text\":\"--csv and --json exclude "
                                "each other\"}\n"
                              : "");
    }
}

}  // namespace
}  // namespace fleetdesk
