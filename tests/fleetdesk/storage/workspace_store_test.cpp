/*
 * Tests the workspace store, which keeps hosts, their history and the program options in one
 * SQLite file, by calling it and then reading the file with the sqlite3 shell, or the other way
 * round. Calls that return an int give an id, a count or 1 on success and an error code on
 * failure, so most checks compare the result first and the stored rows second. Later tests add
 * from many threads and processes at once, examine files that are no workspace, and kill a writer
 * to see what stays on disk. CheckTables has to run before rows are stored in a new file.
 */
#include "fleetdesk/storage/workspace_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <numeric>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fleetdesk/vocabulary/device_types.h"
#include "tests/fleetdesk/storage/storage_test_util.h"
#include "tests/support/test_support.h"

namespace fleetdesk {
namespace {

using test::Hex;
using test::Shell;

class WorkspaceStoreTest : public ::testing::Test {
  protected:
    // The result 1 means that the tables were created now, so each test starts from an empty
    // workspace in its own folder.
    void SetUp() override { ASSERT_EQ(store_.CheckTables(), 1); }
    test::TempDir dir_;
    std::string db_ = dir_ / "w.fdw";
    WorkspaceStore store_{db_};
};

// Texts that a careless statement builder would break.
const std::string kAwkwardTexts[] = {
    "it's",
    "\"double\"",
    "x'); DELETE FROM host; --",
    "100%d %s %q",
    "\xC3\x9C"
    "berwachung \xE2\x9C\x93",
    "C:\\Data\\firmware\\o'brien.bin",
};

TEST_F(WorkspaceStoreTest, CreatesExactlyTheThreeTablesOnce) {
    // SetUp has already created the tables, so the second call finds nothing to do and returns 0.
    EXPECT_EQ(store_.CheckTables(), 0);
    // The shell prints the CREATE statements as stored in the file, so a change to a table's text,
    // even to its spacing, fails here.
    EXPECT_EQ(Shell(db_, ".schema"), std::string(kCreateHostTable) + "\n" + kCreateHostLogTable +
                                         "\n" + kCreateProgramOptionsTable + "\n");
}

TEST_F(WorkspaceStoreTest, FirstHostAndFirstHistoryRecordGetIdOne) {
    // Asking for the next id does not reserve it: the first AddHost below still gets 1.
    EXPECT_EQ(store_.NextHostId(), 1);
    EXPECT_EQ(store_.NextLogId(), 1);
    EXPECT_EQ(store_.AddHost("10.0.0.5", 4, "ABCD"), 1);
    EXPECT_EQ(store_.AddHost("10.0.0.6", 3, "EF01"), 2);
    EXPECT_EQ(store_.AddHistory(1, "10.0.0.5", 3, 100, 1706700000, "a.cnf"), 1);
    EXPECT_EQ(store_.NextLogId(), 2);
    // The file keeps the password before the kind, while AddHost takes the kind first. The last
    // column is 0 for an active host.
    EXPECT_EQ(Shell(db_, "SELECT * FROM host;"), "1|10.0.0.5|ABCD|4||0\n2|10.0.0.6|EF01|3||0\n");
    EXPECT_EQ(Shell(db_, "SELECT * FROM host_log;"), "1|1|10.0.0.5|3|100|1706700000|a.cnf\n");
}

TEST_F(WorkspaceStoreTest, AwkwardTextsRoundTripThroughFileAndShell) {
    // The six texts take the option keys 15 to 20, one row for each.
    int key = 15;
    for (const auto& text : kAwkwardTexts) {
        SCOPED_TRACE(text);
        const int id = store_.AddHost(text, 5, text);
        ASSERT_GT(id, 0);
        ASSERT_GT(store_.AddHistory(id, text, 2, 100, 5, text), 0);
        ASSERT_EQ(store_.SetOption(key, text), 1);
        // The shell returns hex, so quotes and backslashes in the text cannot disturb the output,
        // and a wrong write is not hidden by a matching error in the store's own reading.
        EXPECT_EQ(
            Shell(db_, "SELECT hex(host_name) || hex(host_password) FROM host WHERE host_id=" +
                           std::to_string(id) + ";"),
            Hex(text) + Hex(text) + "\n");
        EXPECT_EQ(Shell(db_, "SELECT hex(key_value) FROM program_options WHERE key_id=" +
                                 std::to_string(key) + ";"),
                  Hex(text) + "\n");
        std::string value;
        ASSERT_EQ(store_.GetOption(key, value), 1);
        EXPECT_EQ(value, text);
        ++key;
    }
    std::vector<StoredHost> hosts;
    ASSERT_EQ(store_.LoadHosts(hosts), static_cast<int>(std::size(kAwkwardTexts)));
    const auto records = store_.QueryHistory("");
    ASSERT_EQ(records.size(), std::size(kAwkwardTexts));
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        EXPECT_EQ(hosts[i].name, kAwkwardTexts[i]);
        EXPECT_EQ(hosts[i].encrypted_password, kAwkwardTexts[i]);
        EXPECT_EQ(records[i].host_name, kAwkwardTexts[i]);
        EXPECT_EQ(records[i].message, kAwkwardTexts[i]);
    }
    // The third text contains a DELETE on this table; a full count shows that it was stored as
    // data.
    EXPECT_EQ(Shell(db_, "SELECT COUNT(*) FROM host;"), std::to_string(hosts.size()) + "\n");
}

TEST_F(WorkspaceStoreTest, ReadsRowsTheShellWrote) {
    // The rows have a gap in the ids and one host whose last column is 1, which marks it as
    // removed.
    Shell(db_,
          "INSERT INTO host VALUES (1, 'a''b', 'AA', 4, '', 0), (2, 'gone', 'BB', 1, '', 1),"
          " (7, 'c', 'CC', 2, '', 0);"
          "INSERT INTO host_log VALUES (1, 7, 'c', 2, -9, 1706700000, 'fw.bin'),"
          " (2, 1, 'a''b', 5, 100, 1706700001, '-');"
          "INSERT INTO program_options VALUES (8, 'smtp.example.org'), (13, NULL);");
    std::vector<StoredHost> hosts;
    ASSERT_EQ(store_.LoadHosts(hosts), 2);  // the removed host is not loaded
    EXPECT_EQ(hosts[0].id, 1);
    EXPECT_EQ(hosts[0].name, "a'b");
    EXPECT_EQ(hosts[0].encrypted_password, "AA");
    EXPECT_EQ(hosts[0].kind, 4);
    EXPECT_EQ(hosts[1].id, 7);
    // The next id is the highest one plus 1, here 7 + 1. Counting the three rows would give 4, and
    // ids could then meet existing ones.
    EXPECT_EQ(store_.NextHostId(), 8);
    EXPECT_EQ(store_.NextLogId(), 3);

    const auto records = store_.QueryHistory("");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].log_id, 1);
    EXPECT_EQ(records[0].host_id, 7);
    EXPECT_EQ(records[0].action, 2);
    EXPECT_EQ(records[0].status, -9);
    EXPECT_EQ(records[0].date, 1706700000);
    EXPECT_EQ(records[0].message, "fw.bin");
    EXPECT_EQ(records[1].host_name, "a'b");
    EXPECT_EQ(store_.CountHistory(), 2);

    // The old content must be replaced even where the stored value is NULL: the result 1 with an
    // empty text means the row exists, while 0 for key 14 means there is no row.
    std::string value = "stale";
    EXPECT_EQ(store_.GetOption(8, value), 1);
    EXPECT_EQ(value, "smtp.example.org");
    EXPECT_EQ(store_.GetOption(13, value), 1);  // a null value counts as empty
    EXPECT_EQ(value, "");
    EXPECT_EQ(store_.GetOption(14, value), 0);
}

TEST_F(WorkspaceStoreTest, AddingAnActiveNameFailsAndChangesNothing) {
    ASSERT_EQ(store_.AddHost("10.0.0.5", 4, "AAAA"), 1);
    // The dump covers the schema and every table, so a change made anywhere by the refused call
    // would show.
    const std::string before = Shell(db_, ".dump");
    EXPECT_EQ(store_.AddHost("10.0.0.5", 3, "BBBB"), err::kHostNameExists);
    EXPECT_EQ(Shell(db_, ".dump"), before);
}

TEST_F(WorkspaceStoreTest, RemovedHostComesBackUnderItsOldIdWithItsHistory) {
    ASSERT_EQ(store_.AddHost("10.0.0.5", 4, "AAAA"), 1);
    ASSERT_EQ(store_.AddHost("10.0.0.6", 4, "BBBB"), 2);
    ASSERT_EQ(store_.AddHistory(1, "10.0.0.5", 3, 100, 10, "x.cnf"), 1);
    // RemoveHost returns the id it removed, not a plain 1; a later test removes host 2 and expects
    // 2.
    EXPECT_EQ(store_.RemoveHost(1), 1);
    std::vector<StoredHost> hosts;
    ASSERT_EQ(store_.LoadHosts(hosts), 1);
    EXPECT_EQ(hosts[0].id, 2);

    // The name is found among the removed hosts, so the old row becomes active again with the new
    // kind and password. Keeping id 1 is what ties the earlier history record to the host.
    EXPECT_EQ(store_.AddHost("10.0.0.5", 3, "CCCC"), 1);
    EXPECT_EQ(Shell(db_, "SELECT * FROM host WHERE host_id=1;"), "1|10.0.0.5|CCCC|3||0\n");
    EXPECT_EQ(store_.QueryHistory("host_id=1").size(), 1u);
    // Bringing a host back uses up no id: the highest is still 2.
    EXPECT_EQ(store_.NextHostId(), 3);
}

TEST_F(WorkspaceStoreTest, EncryptionFailureStoresNothing) {
    // The callback's own result, -3, is not passed on; the caller gets the store's error code.
    EXPECT_EQ(store_.AddHost("10.0.0.5", 4, [](std::string&) { return -3; }),
              err::kEncryptionFailed);
    // An empty callback counts as a failed encryption. It has to be detected before the call,
    // since calling an empty std::function throws.
    EXPECT_EQ(store_.AddHost("10.0.0.5", 4, EncryptFn{}), err::kEncryptionFailed);
    EXPECT_EQ(Shell(db_, "SELECT COUNT(*) FROM host;"), "0\n");
}

// Many hosts in one transaction: each row gets what AddHost would give it
// one after the other (a removed name its old id, an active name or one named
// twice -34, a failed encryption -35), and the others are stored.
TEST_F(WorkspaceStoreTest, AddHostsStoresABatchAsAddHostWouldOneByOne) {
    ASSERT_EQ(store_.AddHost("10.0.0.5", 4, "AAAA"), 1);
    ASSERT_EQ(store_.AddHost("10.0.0.6", 4, "BBBB"), 2);
    ASSERT_EQ(store_.RemoveHost(2), 2);
    // The inner lambda holds its own copy of the text, so it stays valid after the argument of
    // plain is gone.
    const auto plain = [](std::string text) {
        return [text](std::string& out) {
            out = text;
            return 1;
        };
    };
    std::vector<WorkspaceStore::NewHostRow> rows = {
        {"10.0.0.7", 3, plain("C1"), 0},
        {"10.0.0.5", 3, plain("C2"), 0},                      // active
        {"10.0.0.6", 1, plain("C3"), 0},                      // removed: back as 2
        {"10.0.0.8", 2, [](std::string&) { return -3; }, 0},  // no encryption
        {"10.0.0.7", 3, plain("C5"), 0},                      // named twice
        {"10.0.0.9", 5, plain("C6"), 0},
    };
    EXPECT_EQ(store_.AddHosts(rows), 3);
    const int expected[] = {
        3, err::kHostNameExists, 2, err::kEncryptionFailed, err::kHostNameExists, 4};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].result, expected[i]) << i;
    }
    EXPECT_EQ(Shell(db_, "SELECT host_id, host_name, host_password, model, added FROM host;"),
              "1|10.0.0.5|AAAA|4|0\n2|10.0.0.6|C3|1|0\n3|10.0.0.7|C1|3|0\n4|10.0.0.9|C6|5|0\n");
}

// The batch is one transaction: a statement that fails half-way stores none
// of its rows, and every row says so.
TEST_F(WorkspaceStoreTest, AddHostsThatFailsHalfWayStoresNothing) {
    ASSERT_EQ(store_.AddHost("10.0.0.5", 4, "AAAA"), 1);
    // The trigger makes the third insert fail inside SQLite. That is a database error, which ends
    // the batch, unlike a name or an encryption failure, which concerns one row only.
    Shell(db_,
          "CREATE TRIGGER refuse BEFORE INSERT ON host WHEN NEW.host_name = '10.0.0.8' "
          "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    const auto plain = [](std::string& out) {
        out = "CC";
        return 1;
    };
    std::vector<WorkspaceStore::NewHostRow> rows = {{"10.0.0.6", 3, plain, 0},
                                                    {"10.0.0.7", 3, plain, 0},
                                                    {"10.0.0.8", 3, plain, 0},
                                                    {"10.0.0.9", 3, plain, 0}};
    EXPECT_EQ(store_.AddHosts(rows), err::kDbInsertFailed);
    // The first two rows had no fault of their own, but their inserts are rolled back, so they
    // must not keep the ids they would have had.
    for (const auto& row : rows) {
        EXPECT_EQ(row.result, err::kDbInsertFailed) << row.name;
    }
    EXPECT_EQ(Shell(db_, "SELECT host_id, host_name FROM host;"), "1|10.0.0.5\n");
}

TEST_F(WorkspaceStoreTest, SetHostPasswordReplacesOnlyThatHostsPassword) {
    ASSERT_EQ(store_.AddHost("a", 4, "AAAA"), 1);
    ASSERT_EQ(store_.AddHost("b", 4, "BBBB"), 2);
    EXPECT_EQ(store_.SetHostPassword(2, "it's"), 1);
    EXPECT_EQ(Shell(db_, "SELECT host_password FROM host ORDER BY host_id;"), "AAAA\nit's\n");
    // An UPDATE that matches no row is no error to SQLite, so the store has to notice by itself
    // that host 9 does not exist.
    EXPECT_EQ(store_.SetHostPassword(9, "CCCC"), err::kDbUpdateFailed);
    // A result of 0 counts as a failure too, and the old password stays.
    EXPECT_EQ(store_.SetHostPassword(1, [](std::string&) { return 0; }), err::kEncryptionFailed);
    EXPECT_EQ(Shell(db_, "SELECT host_password FROM host ORDER BY host_id;"), "AAAA\nit's\n");
}

TEST_F(WorkspaceStoreTest, HistoryNeedsAPositiveHostId) {
    // Host ids start at 1, so 0 and negative values cannot name a host and are refused without
    // writing a record.
    EXPECT_EQ(store_.AddHistory(0, "x", 2, 100, 1, "f"), err::kDeviceNotFound);
    EXPECT_EQ(store_.AddHistory(-5, "x", 2, 100, 1, "f"), err::kDeviceNotFound);
    EXPECT_EQ(store_.CountHistory(), 0);
}

TEST_F(WorkspaceStoreTest, GetOptionCutsTheValueToTheBufferCapacity) {
    ASSERT_EQ(store_.SetOption(2, "Workspace1"), 1);
    // The capacity includes the terminator: 5 leaves room for "Work", 10 cuts the last character
    // of the ten, and 11 is the smallest that holds the whole value. Capacity 1 takes the
    // terminator alone.
    const struct {
        std::size_t capacity;
        const char* expected;
    } cases[] = {{1, ""},           {2, "W"},           {5, "Work"},
                 {10, "Workspace"}, {11, "Workspace1"}, {40, "Workspace1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capacity);
        // Four extra bytes filled with # follow the allowed capacity, so a write past the end
        // changes a marker and not foreign memory.
        std::vector<char> buf(c.capacity + 4, '#');
        EXPECT_EQ(store_.GetOption(2, buf.data(), c.capacity), 1);
        EXPECT_STREQ(buf.data(), c.expected);
        EXPECT_EQ(buf[c.capacity], '#');  // nothing written past the capacity
    }
}

TEST_F(WorkspaceStoreTest, SettingAnOptionTwiceKeepsOneRowWithTheSecondValue) {
    ASSERT_EQ(store_.SetOption(15, "1;2;"), 1);
    ASSERT_EQ(store_.SetOption(15, "3;"), 1);
    // A plain insert for each call would leave two rows for key 15, and which one a read finds
    // would be left to chance.
    EXPECT_EQ(Shell(db_, "SELECT key_id, key_value FROM program_options;"), "15|3;\n");
}

TEST_F(WorkspaceStoreTest, ManyThreadsAddingHistoryAllLandWithConsecutiveIds) {
    constexpr int kThreads = 6;
    constexpr int kPerThread = 8;
    // Each writer appends only to its own inner vector and the outer one never changes its size,
    // so no lock is needed; the main thread reads them after the joins.
    std::vector<std::vector<int>> ids(kThreads);
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    // A reader keeps querying meanwhile, as the History tab does.
    std::thread reader([&] {
        while (!stop) {
            // The argument is put after the condition keyword, so it may carry an ORDER BY of its
            // own; an empty text asks for all records.
            store_.QueryHistory("host_id=1 ORDER BY date DESC, host_id");
            ++reads;
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing t while the
        // thread runs.
        writers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                ids[t].push_back(
                    store_.AddHistory(t + 1, "host", 3, 100, 1000 + i, "t" + std::to_string(t)));
            }
        });
    }
    for (auto& w : writers) {
        w.join();
    }
    // Set only after the writers are done, so reading and writing overlap for the whole time the
    // records are added.
    stop = true;
    reader.join();

    std::vector<int> all;
    for (const auto& v : ids) {
        // Within a thread the ids must rise, as each call starts after the one before has
        // returned. Across threads any interleaving is allowed.
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
        all.insert(all.end(), v.begin(), v.end());
    }
    std::sort(all.begin(), all.end());
    // Six threads with eight records each must give exactly 1 to 48. A repeated id or a gap would
    // break the comparison with this list.
    std::vector<int> expected(kThreads * kPerThread);
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(all, expected);
    EXPECT_EQ(Shell(db_, "SELECT COUNT(*), MIN(log_id), MAX(log_id) FROM host_log;"), "48|1|48\n");
    EXPECT_GT(reads.load(), 0);
}

// Many programs adding hosts to one workspace at once (a cron job beside
// the console, several scripts): each waits its turn and gets its own id.
TEST_F(WorkspaceStoreTest, ProcessesAddingHostsAtOnceEachGetTheirOwnId) {
    constexpr int kProcesses = 24;
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child opens a store of its own, because a SQLite connection must not be carried
            // across a fork.
            WorkspaceStore store(db_);
            const int id = store.AddHost("10.1.0." + std::to_string(i + 1), 4, "AAAA");
            // The exit code is the child's only report, since a failed check in it would not reach
            // the parent's test result. _exit skips the exit handlers and the output buffers
            // inherited from the parent.
            _exit(id > 0 && id <= kProcesses ? 0 : 1);
        }
        children.push_back(pid);
    }
    int failed = 0;
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A child ended by a signal counts as failed just like one that reports a wrong id.
        failed += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
    }
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(Shell(db_,
                    "SELECT COUNT(*), COUNT(DISTINCT host_name), MIN(host_id), MAX(host_id) "
                    "FROM host;"),
              "24|24|1|24\n");
}

// The file holds the master password's digest and the device passwords'
// ciphertexts: whatever the umask, a new workspace is its owner's only.
TEST(WorkspaceStoreFile, NewWorkspaceIsReadableByItsOwnerOnly) {
    test::TempDir dir;
    // With this mask a file created in the usual way would come out as 0644, readable by everyone,
    // so owner-only access has to come from the store.
    const mode_t old_mask = umask(022);
    WorkspaceStore store(dir / "new.fdw");
    const int created = store.CheckTables();
    // The mask belongs to the whole process, so it is restored before the first ASSERT that could
    // leave the test.
    umask(old_mask);
    ASSERT_EQ(created, 1);
    ASSERT_EQ(store.SetOption(2, "Site"), 1);
    namespace fs = std::filesystem;
    EXPECT_EQ(fs::status(dir / "new.fdw").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    // A path that cannot be opened leaves nothing behind.
    fs::create_directory(dir / "sub");
    fs::permissions(dir / "sub", fs::perms::owner_all);
    // The path names a folder, which SQLite cannot open as a database file.
    WorkspaceStore in_folder(dir / "sub");
    EXPECT_EQ(in_folder.CheckTables(), err::kCouldNotOpenDatabase);
}

TEST(WorkspaceStoreOpen, EveryOperationReportsAnUnopenableDatabase) {
    test::TempDir dir;
    WorkspaceStore store(dir / "missing-dir/w.fdw");
    std::string value;
    std::vector<StoredHost> hosts;
    // A braced list is evaluated from left to right, so the calls run in the order written, and
    // each has to report the failed open by itself.
    const int results[] = {
        store.CheckTables(),     store.LoadHosts(hosts),
        store.NextHostId(),      store.AddHost("a", 4, "AA"),
        store.RemoveHost(1),     store.SetHostPassword(1, "AA"),
        store.NextLogId(),       store.AddHistory(1, "a", 2, 100, 1, "m"),
        store.CountHistory(),    store.GetOption(2, value),
        store.SetOption(2, "x"),
    };
    for (int rc : results) {
        EXPECT_EQ(rc, err::kCouldNotOpenDatabase);
    }
    // QueryHistory returns records and no code, so an unopenable file looks the same as an empty
    // history.
    EXPECT_TRUE(store.QueryHistory("").empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "missing-dir"));
}

TEST(WorkspaceStoreOpen, InspectTellsWhatAFileHoldsAndChangesNothing) {
    test::TempDir dir;
    test::WriteFile(dir / "text.fdw", "just some text, long enough to look like a header....\n");
    // SQLite takes a file of zero bytes for an empty database, so the expected state is
    // NotWorkspace and not NotDatabase.
    test::WriteFile(dir / "empty.fdw", "");
    Shell(dir / "other.db", "CREATE TABLE notes (x);");
    // This file has all three tables but no option rows. The row for key 2 is what sets ws.fdw
    // apart from it, so the tables alone do not make a workspace.
    Shell(dir / "nameless.fdw",
          std::string(kCreateHostTable) + kCreateHostLogTable + kCreateProgramOptionsTable);
    {
        // The block closes the store before the file's bytes are read and compared below.
        WorkspaceStore ws(dir / "ws.fdw");
        ASSERT_EQ(ws.CheckTables(), 1);
        ASSERT_EQ(ws.SetOption(2, "Site2"), 1);
    }
    const struct {
        std::string name;
        WorkspaceFileState state;
    } cases[] = {
        {"ws.fdw", WorkspaceFileState::Workspace},
        {"missing.fdw", WorkspaceFileState::Missing},
        {"text.fdw", WorkspaceFileState::NotDatabase},
        {"empty.fdw", WorkspaceFileState::NotWorkspace},
        {"other.db", WorkspaceFileState::NotWorkspace},
        {"nameless.fdw", WorkspaceFileState::NotWorkspace},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / c.name;
        const bool existed = std::filesystem::exists(path);
        const std::string before = existed ? test::ReadFile(path) : std::string();
        SqliteOpenOptions no_create;
        // Without this, opening missing.fdw could create it, and the file would no longer be
        // missing.
        no_create.create = false;
        WorkspaceStore store(path, no_create);
        EXPECT_EQ(store.Inspect(), c.state);
        EXPECT_EQ(std::filesystem::exists(path), existed);
        if (existed) {
            // Compares the bytes, so even a change that SQL cannot see, such as one in the file
            // header, would be found.
            EXPECT_EQ(test::ReadFile(path), before);
        }
    }
    EXPECT_EQ(Shell(dir / "other.db", ".schema"), "CREATE TABLE notes (x);\n");
}

// A record is stored when AddHistory returns: another process reads it while
// the writer still runs, and it stays in the file when the writer is killed
// at once, without a journal left beside it. A copy of the file alone, made
// afterwards, holds every record.
TEST(WorkspaceStoreDurability, ARecordIsInTheFileWhenAddHistoryReturns) {
    test::TempDir dir;
    const std::string db = dir / "w.fdw";
    {
        // The parent closes its store before the first fork, so no open connection is inherited by
        // the children.
        WorkspaceStore store(db);
        ASSERT_EQ(store.CheckTables(), 1);
    }
    constexpr int kWriters = 4;
    for (int n = 1; n <= kWriters; ++n) {
        SCOPED_TRACE(n);
        // The pipe tells the parent the exact moment when AddHistory has returned in the child,
        // without any guess about timing.
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(report[0]);
            WorkspaceStore store(db);
            const int id = store.AddHistory(n, "10.0.0." + std::to_string(n), 3, 100, 1700000000,
                                            "r" + std::to_string(n) + ".cnf");
            // Sent only after AddHistory has returned. From then on the child writes nothing more
            // and just waits, so nothing it does later can complete the record.
            const ssize_t written = write(report[1], &id, sizeof id);
            (void)written;
            for (;;) {
                pause();  // still running while the other process reads
            }
        }
        // With the parent's copy of the write end closed, the read below ends with 0 bytes if the
        // child dies early, and does not block for ever.
        close(report[1]);
        int id = 0;
        ASSERT_EQ(read(report[0], &id, sizeof id), static_cast<ssize_t>(sizeof id));
        close(report[0]);
        EXPECT_EQ(id, n);
        EXPECT_EQ(Shell(db, "SELECT host_id, message FROM host_log WHERE log_id=" +
                                std::to_string(n) + ";"),
                  std::to_string(n) + "|r" + std::to_string(n) + ".cnf\n");
        // SIGKILL cannot be caught, so no destructor or exit handler gets to finish a pending
        // write.
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A journal left here could make the next reader roll the record back, and a -wal file
        // would mean that the record might not be in the main file yet.
        EXPECT_FALSE(std::filesystem::exists(db + "-journal"));
        EXPECT_FALSE(std::filesystem::exists(db + "-wal"));
    }
    test::TempDir elsewhere;
    // Copies the main file alone into another folder, where SQLite can find no companion file to
    // complete it from.
    std::filesystem::copy_file(db, elsewhere / "copy.fdw");
    EXPECT_EQ(Shell(elsewhere / "copy.fdw", "PRAGMA integrity_check;"), "ok\n");
    EXPECT_EQ(Shell(elsewhere / "copy.fdw", "SELECT group_concat(log_id) FROM host_log;"),
              "1,2,3,4\n");
}

TEST(HistoryDate, NowIsTheLow32BitsOfTheClock) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // The cast brings a negative stored date back to the unsigned low 32 bits: -2147483648 becomes
    // 2147483648, the first second that a signed 32-bit value cannot hold.
    const auto stored = static_cast<std::uint32_t>(HistoryDateNow());
    // The clock is read before HistoryDateNow, so the difference is normally 0, or -1 when a
    // second passes in between. The subtraction is done in long long, so it can go below zero
    // without wrapping.
    EXPECT_LE(static_cast<long long>(now & 0xffffffff) - stored, 2);
}

}  // namespace
}  // namespace fleetdesk
