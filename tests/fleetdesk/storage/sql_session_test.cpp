/*
 * Tests the SQLite session against real database files, with the sqlite3 shell preparing and
 * checking the contents from outside. A statement passes through Prepare, optional binds, Execute
 * and then Fetch; Execute already steps to the first row, and Fetch hands that row out before
 * stepping further. The later tests hold locks from a second connection or a second process and
 * check that a blocked statement waits, completes after the release, or gives up at the retry cap.
 */
#include "fleetdesk/storage/sql_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "tests/fleetdesk/storage/storage_test_util.h"
#include "tests/support/test_support.h"

namespace fleetdesk {
namespace {

using test::Shell;

class SqlSessionTest : public ::testing::Test {
  protected:
    // The shell creates the file and its table first, so even a session opened with create set to
    // false finds a database.
    void SetUp() override {
        db_ = dir_ / "t.db";
        Shell(db_, "CREATE TABLE t (a INTEGER, b CHAR);");
    }
    // The client is a local that ends with this call, so the returned session has to work without
    // it. EXPECT does not stop the test on a null session.
    std::unique_ptr<SqliteSession> Open(SqliteOpenOptions options = {}) {
        SqliteClient client(db_, options);
        auto s = client.CreateSession();
        EXPECT_NE(s, nullptr);
        return s;
    }
    test::TempDir dir_;
    std::string db_;
};

// Every session commits through the rollback journal and syncs in full:
// journal, database, then the folder the journal left, before COMMIT
// returns, whatever default the SQLite build has.
TEST_F(SqlSessionTest, SessionsCommitThroughTheJournalWithFullSyncs) {
    for (bool create : {true, false}) {
        SqliteOpenOptions options;
        options.create = create;
        auto s = Open(options);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->Prepare("PRAGMA synchronous;"), kSqlOk);
        ASSERT_EQ(s->Execute(), kSqlOk);
        ASSERT_EQ(s->Fetch(), kSqlOk);
        // FULL would read 2. EXTRA, 3, additionally syncs the folder after the journal file is
        // unlinked, which is what makes the commit last through a power loss in delete mode.
        EXPECT_EQ(s->GetInt(0), 3);  // EXTRA
        ASSERT_EQ(s->Prepare("PRAGMA journal_mode;"), kSqlOk);
        ASSERT_EQ(s->Execute(), kSqlOk);
        ASSERT_EQ(s->Fetch(), kSqlOk);
        EXPECT_STREQ(s->GetText(0), "delete");
    }
}

TEST_F(SqlSessionTest, QueryWithoutRowsExecutesAndFirstFetchReportsTheEnd) {
    auto s = Open();
    ASSERT_EQ(s->Prepare("SELECT a FROM t;"), kSqlOk);
    // An empty result is a success for Execute; the end of the rows is told only by Fetch, with a
    // code different from failure.
    EXPECT_EQ(s->Execute(), kSqlOk);
    EXPECT_EQ(s->Fetch(), kSqlNoMoreRows);
}

TEST_F(SqlSessionTest, FirstFetchReturnsTheRowExecuteSteppedTo) {
    Shell(db_, "INSERT INTO t VALUES (1,'one'),(2,'two'),(3,'three');");
    auto s = Open();
    ASSERT_EQ(s->Prepare("SELECT a, b FROM t ORDER BY a;"), kSqlOk);
    ASSERT_EQ(s->Execute(), kSqlOk);
    std::vector<std::string> seen;
    // If Fetch stepped before handing out the current row, the list would start at "2two". The
    // loop also ends on an error, which then shows as missing rows.
    while (s->Fetch() == kSqlOk) {
        seen.push_back(std::to_string(s->GetInt(0)) + s->GetText(1));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"1one", "2two", "3three"}));
}

TEST_F(SqlSessionTest, SyntaxErrorFailsPrepareThenExecuteAndFetch) {
    auto s = Open();
    EXPECT_EQ(s->Prepare("SELEC a FROM t;"), kSqlFailed);
    // After a failed Prepare there is no statement to run, so each later call has to fail by
    // itself and must not fall back to an earlier statement.
    EXPECT_EQ(s->Execute(), kSqlFailed);
    EXPECT_EQ(s->Fetch(), kSqlFailed);
    EXPECT_EQ(s->GetColumnCount(), 0);
    // The session stays usable for a new statement.
    ASSERT_EQ(s->Prepare("SELECT COUNT(*) FROM t;"), kSqlOk);
    ASSERT_EQ(s->Execute(), kSqlOk);
    ASSERT_EQ(s->Fetch(), kSqlOk);
    EXPECT_EQ(s->GetInt(0), 0);
}

TEST_F(SqlSessionTest, PathsThatCannotBeOpenedYieldNoSessionAndCreateNothing) {
    // SQLite creates a missing file but not a missing folder, so this path fails even though
    // creating is allowed by default.
    const std::string in_missing_dir = dir_ / "no-such-dir/w.fdw";
    EXPECT_EQ(SqliteClient(in_missing_dir).CreateSession(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "no-such-dir"));

    SqliteOpenOptions no_create;
    no_create.create = false;
    const std::string missing = dir_ / "missing.fdw";
    EXPECT_EQ(SqliteClient(missing, no_create).CreateSession(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(SqlSessionTest, ColumnGettersReportTypesNamesAndSizes) {
    auto s = Open();
    // The text is three bytes but two characters, so byte counts and character counts cannot be
    // confused.
    ASSERT_EQ(s->Prepare("SELECT 7 AS i, 2.5 AS f, 'h\xC3\xA9' AS t, x'0102FF' AS b, NULL AS n;"),
              kSqlOk);
    ASSERT_EQ(s->Execute(), kSqlOk);
    ASSERT_EQ(s->Fetch(), kSqlOk);
    EXPECT_EQ(s->GetColumnCount(), 5);
    const struct {
        int column;
        const char* name;
        SqlColumnType type;
        // Numbers are counted in their text form: 7 is one byte and 2.5 three. The text is h plus
        // a two-byte character, the blob is 01 02 FF, and NULL has no bytes.
        int bytes;
    } cases[] = {
        {0, "i", SqlColumnType::Integer, 1}, {1, "f", SqlColumnType::Float, 3},
        {2, "t", SqlColumnType::Text, 3},    {3, "b", SqlColumnType::Blob, 3},
        {4, "n", SqlColumnType::Null, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(s->GetColumnName(c.column), c.name);
        // The type is checked before the byte count because counting converts a number to text,
        // and SQLite does not define the column type after a conversion.
        EXPECT_EQ(s->GetColumnType(c.column), static_cast<int>(c.type));
        EXPECT_EQ(s->GetBytes(c.column), c.bytes);
    }
    EXPECT_EQ(s->GetInt(0), 7);
    EXPECT_DOUBLE_EQ(s->GetDouble(1), 2.5);
    EXPECT_STREQ(s->GetText(2), "h\xC3\xA9");
    EXPECT_EQ(s->GetBytes16(2), 4);  // two UTF-16 code units
    // Read as unsigned char so that the last byte compares as 255; a signed char would give -1.
    const auto* blob = static_cast<const unsigned char*>(s->GetBlob(3));
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(blob[2], 0xFF);
    EXPECT_EQ(s->GetText(4), nullptr);
    // Five columns have the indexes 0 to 4, so 5 and -1 are the nearest ones outside the range.
    EXPECT_EQ(s->GetColumnName(5), nullptr);
    EXPECT_EQ(s->GetColumnName(-1), nullptr);
}

TEST_F(SqlSessionTest, BoundAndQuotedTextsReachTheFileUnchanged) {
    const std::string texts[] = {
        "it's",
        "\"double\"",
        "'); DROP TABLE t; --",
        "100%d %s %q",
        "\xC3\x9C"
        "berwachung \xE2\x9C\x93",
        "line\nbreak",
        "",
    };
    auto s = Open();
    int a = 0;
    for (const auto& text : texts) {
        // Half of them bound, half through the formatter's quoting conversion.
        ++a;
        // The counter starts at 1, so odd texts are formatted and even ones bound. The first and
        // third, which contain single quotes, therefore go through %q, and the fourth, full of
        // percent signs, is bound.
        if (a % 2 == 0) {
            ASSERT_EQ(s->Prepare("INSERT INTO t VALUES (?1, ?2);"), kSqlOk);
            ASSERT_EQ(s->BindInt(1, a), kSqlOk);
            ASSERT_EQ(s->BindText(2, text), kSqlOk);
        } else {
            // %q doubles each single quote, so it's becomes it''s inside the quoted literal.
            // Prepare(nullptr) then takes the statement that Format has just built.
            ASSERT_NE(s->Format("INSERT INTO t VALUES (%d, '%q');", a, text.c_str()), nullptr);
            ASSERT_EQ(s->Prepare(nullptr), kSqlOk);
        }
        ASSERT_EQ(s->Execute(), kSqlOk) << text;
        int changes = 0;
        s->GetChanges(changes);
        EXPECT_EQ(changes, 1);
    }
    // Closes the connection before the shell reads the file.
    s.reset();
    std::string expected;
    for (const auto& text : texts) {
        // The type is compared as well, so the empty text must arrive as "text|" and not as NULL,
        // and no text may arrive as a blob.
        expected += "text|" + test::Hex(text) + "\n";
    }
    EXPECT_EQ(Shell(db_, "SELECT typeof(b), hex(b) FROM t ORDER BY a;"), expected);
    // The table is still the only object, so the DROP TABLE inside the third text was stored and
    // not run.
    EXPECT_EQ(Shell(db_, "SELECT name FROM sqlite_master;"), "t\n");
}

TEST_F(SqlSessionTest, StatementCanBeReboundAndExecutedAgain) {
    auto s = Open();
    ASSERT_EQ(s->Prepare("INSERT INTO t VALUES (?1, ?2);"), kSqlOk);
    // Bound once, outside the loop: resetting a SQLite statement keeps its bindings. The reset
    // itself is needed, because SQLite refuses a new bind on a statement that has been stepped and
    // not reset.
    ASSERT_EQ(s->BindText(2, "same"), kSqlOk);
    for (int a = 1; a <= 3; ++a) {
        ASSERT_EQ(s->BindInt(1, a), kSqlOk);
        ASSERT_EQ(s->Execute(), kSqlOk) << a;
    }
    EXPECT_EQ(Shell(db_, "SELECT a, b FROM t;"), "1|same\n2|same\n3|same\n");
}

TEST_F(SqlSessionTest, FormatToBufferCopiesLiterallyAndCutsToTheBuffer) {
    auto s = Open();
    char buf[8];
    // Percent signs are not conversions here. The six characters and the terminator fit into eight
    // bytes; the ten digits below are cut to seven plus the terminator.
    EXPECT_STREQ(s->FormatToBuffer("a%sb%d", buf, sizeof buf), "a%sb%d");
    EXPECT_STREQ(s->FormatToBuffer("0123456789", buf, sizeof buf), "0123456");
}

// Another connection of this process (shared cache) holds a write transaction
// on the table: the statement meets a table lock, waits and then completes.
TEST_F(SqlSessionTest, StatementWaitsForAnotherConnectionsTableLockAndCompletes) {
    auto writer = Open();
    ASSERT_EQ(writer->Prepare("BEGIN IMMEDIATE;"), kSqlOk);
    ASSERT_EQ(writer->Execute(), kSqlOk);
    // The insert takes the write lock on table t and keeps it until COMMIT. Within a shared cache
    // SQLite reports this as a locked table without calling the busy handler, so the waiting has
    // to come from the session's own retries.
    ASSERT_EQ(writer->Prepare("INSERT INTO t VALUES (42, 'pending');"), kSqlOk);
    ASSERT_EQ(writer->Execute(), kSqlOk);

    std::atomic<bool> done{false};
    // These values stay if the thread gets no session, so the checks fail. The plain ints are read
    // only after join; done is atomic because it is polled while the thread runs.
    int execute = -2, fetch = -2, count = -1;
    std::thread reader([&] {
        SqliteClient client(db_);
        auto s = client.CreateSession();
        if (s && s->Prepare("SELECT COUNT(*) FROM t;") == kSqlOk) {
            execute = s->Execute();
            fetch = s->Fetch();
            count = s->GetInt(0);
        }
        done = true;
    });
    // The reader must still be waiting while the lock is held.
    EXPECT_FALSE(test::WaitFor([&] { return done.load(); }, std::chrono::milliseconds(150)));
    ASSERT_EQ(writer->Prepare("COMMIT;"), kSqlOk);
    ASSERT_EQ(writer->Execute(), kSqlOk);
    EXPECT_TRUE(test::WaitFor([&] { return done.load(); }, std::chrono::seconds(5)));
    reader.join();
    EXPECT_EQ(execute, kSqlOk);
    EXPECT_EQ(fetch, kSqlOk);
    EXPECT_EQ(count, 1);  // the row committed while it waited
}

// The sqlite3 shell, another process, holds an exclusive lock: SQLite's busy
// time-out waits inside the step, and the insert lands after the release.
TEST_F(SqlSessionTest, StatementWaitsForAnotherProcessesLockAndCompletes) {
    const std::string held = dir_ / "held";
    const std::string release = dir_ / "release";
    const std::string script = dir_ / "hold.sh";
    test::WriteFile(
        script, "touch '" + held + "'\nwhile [ ! -e '" + release + "' ]; do sleep 0.01; done\n");
    // The -cmd arguments run in order before the final COMMIT. The .shell script blocks the
    // sqlite3 process in the middle of its transaction until the release file appears.
    test::Process shell({test::FindProgram("sqlite3"), "-batch", db_, "-cmd", "BEGIN EXCLUSIVE;",
                         "-cmd", "INSERT INTO t VALUES (1, 'shell');", "-cmd",
                         ".shell sh " + script, "COMMIT;"});
    // The script creates this file only after BEGIN EXCLUSIVE and the insert, so the lock is
    // certainly held from here on.
    ASSERT_TRUE(test::WaitFor([&] { return std::filesystem::exists(held); }));

    std::atomic<bool> done{false};
    int execute = -2;
    std::thread writer([&] {
        SqliteClient client(db_);
        auto s = client.CreateSession();
        if (s && s->Prepare("INSERT INTO t VALUES (2, 'program');") == kSqlOk) {
            execute = s->Execute();
        }
        done = true;
    });
    EXPECT_FALSE(test::WaitFor([&] { return done.load(); }, std::chrono::milliseconds(150)));
    test::WriteFile(release, "");
    EXPECT_TRUE(test::WaitFor([&] { return done.load(); }, std::chrono::seconds(8)));
    writer.join();
    EXPECT_EQ(execute, kSqlOk);
    EXPECT_EQ(shell.Stop(), 0);
    EXPECT_EQ(Shell(db_, "SELECT a, b FROM t ORDER BY a;"), "1|shell\n2|program\n");
}

TEST_F(SqlSessionTest, RetryCapEndsAWaitForALockThatIsNeverReleased) {
    auto writer = Open();
    ASSERT_EQ(writer->Prepare("BEGIN IMMEDIATE;"), kSqlOk);
    ASSERT_EQ(writer->Execute(), kSqlOk);
    ASSERT_EQ(writer->Prepare("INSERT INTO t VALUES (1, 'held');"), kSqlOk);
    ASSERT_EQ(writer->Execute(), kSqlOk);

    int execute = -2;
    std::chrono::steady_clock::duration waited{};
    std::thread reader([&] {
        SqliteOpenOptions options;
        // The cap is short so that the test is quick. The writer never commits while the reader
        // runs, so only the cap can end the wait.
        options.retry_cap = std::chrono::milliseconds(200);
        SqliteClient client(db_, options);
        auto s = client.CreateSession();
        const auto start = std::chrono::steady_clock::now();
        if (s && s->Prepare("SELECT COUNT(*) FROM t;") == kSqlOk) {
            execute = s->Execute();
        }
        waited = std::chrono::steady_clock::now() - start;
    });
    reader.join();
    EXPECT_EQ(execute, kSqlFailed);
    // At least the whole cap must pass, which shows that the statement retried and did not fail at
    // once; the upper limit is wide to allow for a slow machine.
    EXPECT_GE(waited, std::chrono::milliseconds(200));
    EXPECT_LT(waited, std::chrono::seconds(5));
}

}  // namespace
}  // namespace fleetdesk
