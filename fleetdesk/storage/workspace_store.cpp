/*
 * Turns calls on a workspace into SQLite statements and their outcomes into ids, counts or
 * negative codes. The session calls name no statement, so a row's values are read out before the
 * next Prepare on the same session. Writes made of several statements run inside a Transaction
 * declared after its session, so an early return rolls back while the session still exists. Adding
 * hosts funnels into AddHosts and adding history into WriteHistoryBatch, which both choose ids
 * under the write lock. History callers also share a queue, a writer flag and a condition
 * variable, through which one thread writes for the others.
 */
#include "fleetdesk/storage/workspace_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <initializer_list>

#include "fleetdesk/vocabulary/device_types.h"

namespace fleetdesk {

namespace {

// Runs one statement without parameters; true when it stepped successfully.
bool Run(SqlSession& s, const char* sql) {
    // A null `sql` runs the text that a preceding Format left in the session, which is how the
    // callers with formatted ids use it.
    return s.Prepare(sql) == kSqlOk && s.Execute() == kSqlOk;
}

// Reads one integer from a single-row query; false on failure.
bool QueryInt(SqlSession& s, const char* sql, int& value) {
    // On failure `value` keeps what the caller put there, so the return value has to be checked
    // before the number is used.
    if (!Run(s, sql) || s.Fetch() != kSqlOk) {
        return false;
    }
    value = s.GetInt(0);  // NULL (MAX of an empty table) reads as 0
    return true;
}

// The length comes from GetBytes and not from a terminator, so a zero byte inside the text does
// not cut it. A NULL column and an empty text both come back as an empty string.
std::string TextColumn(SqlSession& s, int column) {
    const char* text = s.GetText(column);
    return text != nullptr ? std::string(text, static_cast<std::size_t>(s.GetBytes(column)))
                           : std::string();
}

// A transaction that rolls back unless committed.
class Transaction {
  public:
    // When the begin statement fails, `open_` stays false and neither Commit nor the destructor
    // sends anything. Callers test open() before relying on the lock or on the rollback.
    Transaction(SqlSession& s, const char* begin) : s_(s), open_(Run(s, begin)) {}
    ~Transaction() {
        if (open_) {
            Run(s_, "ROLLBACK;");
        }
    }
    bool open() const { return open_; }
    bool Commit() {
        if (!open_) {
            return false;
        }
        if (!Run(s_, "COMMIT;")) {
            return false;  // the destructor rolls back
        }
        // Clearing the flag keeps the destructor from sending a ROLLBACK after the commit.
        open_ = false;
        return true;
    }

  private:
    SqlSession& s_;
    bool open_;
};

}  // namespace

WorkspaceStore::WorkspaceStore(std::string path, SqliteOpenOptions options)
    : client_(std::move(path), options) {}

int WorkspaceStore::CheckTables() {
    {
        auto s = client_.CreateSession();
        if (!s) {
            return err::kCouldNotOpenDatabase;
        }
        // A failure of this select for whatever reason counts as a missing table. Should `host`
        // exist after all, its CREATE below fails and leaves the rows alone.
        if (Run(*s, "SELECT * FROM host;")) {
            return 0;
        }
    }
    auto s = client_.CreateSession();
    if (!s) {
        return err::kCouldNotOpenDatabase;
    }
    // One transaction, so that an interrupted creation leaves no partial
    // schema behind; each CREATE's own failure is ignored.
    Transaction tx(*s, "BEGIN;");
    for (const char* create : {kCreateHostTable, kCreateHostLogTable, kCreateProgramOptionsTable}) {
        Run(*s, create);
    }
    tx.Commit();
    // 1 tells that creation was attempted; Inspect is the call that tells whether the three tables
    // are there.
    return 1;
}

// The checks build on each other: file present, opened, readable as a database, tables, name, and
// last whether it can be written. ReadOnly is therefore reported just for a file that passed as a
// workspace.
WorkspaceFileState WorkspaceStore::Inspect(std::string* detail) {
    std::error_code ec;
    // The error_code form does not throw; a path whose status cannot be determined gives false and
    // is reported as Missing.
    if (!std::filesystem::exists(path(), ec)) {
        return WorkspaceFileState::Missing;
    }
    // Never create: the file exists, and a wrong path must stay untouched.
    SqliteOpenOptions options = client_.options();
    options.create = false;
    SqliteClient reader(path(), options);
    auto s = reader.CreateSession();
    if (!s) {
        if (detail != nullptr) {
            *detail = "SQLite cannot open the file";
        }
        return WorkspaceFileState::CannotOpen;
    }
    int tables = 0;
    // SQLite reads the file header with the first statement, not on opening, so a file of another
    // format usually gets past CreateSession and is recognised by the error code here.
    if (!QueryInt(*s,
                  "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND "
                  "name IN ('host','host_log','program_options');",
                  tables)) {
        if (detail != nullptr) {
            *detail = s->LastErrorMessage();
        }
        return s->LastError() == SQLITE_NOTADB || s->LastError() == SQLITE_CORRUPT
                   ? WorkspaceFileState::NotDatabase
                   : WorkspaceFileState::CannotOpen;
    }
    // Table names are unique within a database, so 3 means that each of the three is present. A
    // file with just `host` and `host_log` counts 2 and is refused.
    if (tables != 3) {
        return WorkspaceFileState::NotWorkspace;
    }
    // The row for key 2 has to exist, but its value is not looked at, so an empty name still
    // passes.
    if (s->Prepare("SELECT key_value FROM program_options WHERE key_id=2;") != kSqlOk ||
        s->Execute() != kSqlOk || s->Fetch() != kSqlOk) {
        return WorkspaceFileState::NotWorkspace;
    }
    s->Free();
    return s->IsReadOnly() ? WorkspaceFileState::ReadOnly : WorkspaceFileState::Workspace;
}

namespace {

// True when the statement's columns begin with `names`, in this order: a
// table that another tool has altered (a column dropped, say) is told from
// one that reads as shifted or empty values.
bool HasColumns(SqlSession& s, std::initializer_list<std::string_view> names) {
    // Works on the column names of the executed statement, before a row is fetched, so an empty
    // table is checked too. Further columns after `names` are accepted. If `host_password` were
    // dropped from `host`, the third column would be `model` and the comparison would fail there.
    if (s.GetColumnCount() < static_cast<int>(names.size())) {
        return false;
    }
    int column = 0;
    for (const std::string_view name : names) {
        const char* actual = s.GetColumnName(column++);
        if (actual == nullptr || name != actual) {
            return false;
        }
    }
    return true;
}

}  // namespace

int WorkspaceStore::LoadHosts(std::vector<StoredHost>& out) {
    out.clear();
    auto s = client_.CreateSession();
    if (!s) {
        return err::kCouldNotOpenDatabase;
    }
    if (!Run(*s, "SELECT * FROM host WHERE added=0;") ||
        !HasColumns(*s, {"host_id", "host_name", "host_password", "model"})) {
        return err::kDbSelectFailed;
    }
    int rc;
    // `rc` keeps the code that ended the loop, so the normal end of the rows can be told from a
    // read error. After an error the rows gathered so far are discarded, and a partial list cannot
    // pass for the whole one.
    while ((rc = s->Fetch()) == kSqlOk) {
        StoredHost host;
        host.id = s->GetInt(0);
        host.name = TextColumn(*s, 1);
        host.encrypted_password = TextColumn(*s, 2);
        host.kind = s->GetInt(3);
        out.push_back(std::move(host));
    }
    if (rc != kSqlNoMoreRows) {
        out.clear();
        return err::kDbSelectFailed;
    }
    return static_cast<int>(out.size());
}

int WorkspaceStore::CountUnreadableHosts() {
    auto s = client_.CreateSession();
    if (!s) {
        return err::kCouldNotOpenDatabase;
    }
    int count = 0;
    // The NULL test is needed by itself: in SQL, NULL NOT IN (0, 1) yields NULL rather than true,
    // and such rows would go uncounted.
    return QueryInt(*s, "SELECT COUNT(*) FROM host WHERE added IS NULL OR added NOT IN (0, 1);",
                    count)
               ? count
               : err::kDbSelectFailed;
}

// Removed hosts still have rows and count here: with ids 1, 2 and 3, of which 3 is removed, the
// result is 4. Nothing reserves the number once the session closes, so AddHosts determines its own
// under the write lock.
int WorkspaceStore::NextHostId() {
    auto s = client_.CreateSession();
    if (!s) {
        return err::kCouldNotOpenDatabase;
    }
    int max_id = 0;
    if (!QueryInt(*s, "SELECT MAX(host_id) FROM host;", max_id)) {
        return err::kDbInsertFailed;
    }
    return max_id + 1;
}

// A batch of one. The return value of AddHosts can be dropped because each of its paths leaves the
// outcome in the row's `result`.
int WorkspaceStore::AddHost(std::string_view name, int kind, const EncryptFn& encrypt) {
    std::vector<NewHostRow> rows(1);
    rows[0].name = std::string(name);
    rows[0].kind = kind;
    rows[0].encrypt = encrypt;
    AddHosts(rows);
    return rows[0].result;
}

// Encrypts first, before a session or lock is taken, so slow callbacks do not hold up other
// writers. The texts wait in `encrypted` under the same index as their row, and a `result` of -35
// marks a row that the later steps must skip.
int WorkspaceStore::AddHosts(std::vector<NewHostRow>& rows) {
    std::vector<std::string> encrypted(rows.size());
    bool any = false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows[i].result = 0;
        // An empty function counts as a failed encryption; calling it would throw.
        if (!rows[i].encrypt || rows[i].encrypt(encrypted[i]) != 1) {
            rows[i].result = err::kEncryptionFailed;
        } else {
            any = true;
        }
    }
    // With no rows, or none that could be encrypted, the database is not touched.
    if (!any) {
        return 0;
    }
    // Every row still to be stored ends with `code` (nothing was committed).
    const auto fail_all = [&rows](int code) {
        // Overwrites ids and -34 results set earlier in this call, since the rollback undoes the
        // inserts they describe. If the first row got id 8 and the second fails to insert, both
        // end with -30.
        for (NewHostRow& row : rows) {
            if (row.result != err::kEncryptionFailed) {
                row.result = code;
            }
        }
        return code;
    };
    auto s = client_.CreateSession();
    if (!s) {
        return fail_all(err::kCouldNotOpenDatabase);
    }
    // The write lock is taken before the next id is chosen: another process
    // adding a host at the same moment waits its turn (the busy wait applies
    // to an immediate transaction) instead of choosing the same id and
    // failing on it.
    Transaction tx(*s, "BEGIN IMMEDIATE;");
    int max_id = 0;
    if (!tx.open() || !QueryInt(*s, "SELECT MAX(host_id) FROM host;", max_id)) {
        return fail_all(err::kDbInsertFailed);
    }
    int next_id = max_id + 1;
    int stored = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        NewHostRow& row = rows[i];
        if (row.result == err::kEncryptionFailed) {
            continue;
        }
        // The lookup sees rows written earlier in this transaction, which is how a name given
        // twice is found the second time.
        if (s->Prepare("SELECT host_id, added FROM host WHERE host_name=?1;") != kSqlOk ||
            s->BindText(1, row.name) != kSqlOk || s->Execute() != kSqlOk) {
            return fail_all(err::kDbInsertFailed);
        }
        const int found = s->Fetch();
        if (found == kSqlOk) {
            // Read before the UPDATE is prepared, because that replaces the statement the row
            // belongs to.
            const int id = s->GetInt(0);
            // A value other than 1 keeps the name taken, including a NULL, which reads as 0.
            if (s->GetInt(1) != 1) {
                row.result = err::kHostNameExists;
                continue;
            }
            // A removed host comes back under its old id, with its history.
            if (s->Prepare(
                    "UPDATE host SET host_password=?1, model=?2, added=0 WHERE host_id=?3;") !=
                    kSqlOk ||
                s->BindText(1, encrypted[i]) != kSqlOk || s->BindInt(2, row.kind) != kSqlOk ||
                s->BindInt(3, id) != kSqlOk || s->Execute() != kSqlOk) {
                return fail_all(err::kDbInsertFailed);
            }
            row.result = id;
        } else if (found != kSqlNoMoreRows) {
            return fail_all(err::kDbInsertFailed);
        } else {
            // There is no column list, so the values follow the order in kCreateHostTable: the
            // description starts empty and `added` is 0. A change to that table's columns has to
            // be matched here.
            if (s->Prepare("INSERT INTO host VALUES (?1, ?2, ?3, ?4, '', 0);") != kSqlOk ||
                s->BindInt(1, next_id) != kSqlOk || s->BindText(2, row.name) != kSqlOk ||
                s->BindText(3, encrypted[i]) != kSqlOk || s->BindInt(4, row.kind) != kSqlOk ||
                s->Execute() != kSqlOk) {
                return fail_all(err::kDbInsertFailed);
            }
            // The id advances just for a new row. With 7 as the largest id, a new host, a
            // returning host 3 and another new host get 8, 3 and 9.
            row.result = next_id++;
        }
        s->Free();
        ++stored;
    }
    // A row that ended with -34 skipped the Free in the loop; if it was the last one, its select
    // is released here before the commit.
    s->Free();
    if (!tx.Commit()) {
        return fail_all(err::kDbInsertFailed);
    }
    return stored;
}

// The callback keeps a view, not a copy. That is enough because it runs before AddHost returns.
int WorkspaceStore::AddHost(std::string_view name, int kind, std::string_view encrypted_password) {
    return AddHost(name, kind, [encrypted_password](std::string& out) {
        out = encrypted_password;
        return 1;
    });
}

int WorkspaceStore::RemoveHost(int host_id) {
    auto s = client_.CreateSession();
    if (!s) {
        return err::kCouldNotOpenDatabase;
    }
    if (s->Format("UPDATE host SET added=1 WHERE host_id=%d;", host_id) == nullptr ||
        !Run(*s, nullptr)) {
        return err::kDbDeleteFailed;
    }
    return host_id;
}

int WorkspaceStore::RemoveHosts(const std::vector<int>& host_ids) {
    if (host_ids.empty()) {
        return 0;
    }
    auto s = client_.CreateSession();
    if (!s) {
        return err::kCouldNotOpenDatabase;
    }
    // One commit for the whole selection: a commit syncs the file, and a
    // thousand of them would hold the caller for seconds.
    Transaction tx(*s, "BEGIN IMMEDIATE;");
    if (!tx.open()) {
        return err::kDbDeleteFailed;
    }
    for (int id : host_ids) {
        if (s->Prepare("UPDATE host SET added=1 WHERE host_id=?1;") != kSqlOk ||
            s->BindInt(1, id) != kSqlOk || s->Execute() != kSqlOk) {
            return err::kDbDeleteFailed;
        }
    }
    // Counts the ids passed in, not the rows matched: {4, 4, 9} gives 3.
    return tx.Commit() ? static_cast<int>(host_ids.size()) : err::kDbDeleteFailed;
}

int WorkspaceStore::SetHostPassword(int host_id, const EncryptFn& encrypt) {
    std::string encrypted;
    if (!encrypt || encrypt(encrypted) != 1) {
        return err::kEncryptionFailed;
    }
    auto s = client_.CreateSession();
    if (!s) {
        return err::kCouldNotOpenDatabase;
    }
    if (s->Prepare("UPDATE host SET host_password=?1 WHERE host_id=?2;") != kSqlOk ||
        s->BindText(1, encrypted) != kSqlOk || s->BindInt(2, host_id) != kSqlOk ||
        s->Execute() != kSqlOk) {
        return err::kDbUpdateFailed;
    }
    // An update that matched no row stored nothing; saying success would
    // leave the caller believing the new password is kept.
    int changes = 0;
    // `changes` starts at 0, so a failed GetChanges also ends as -31. SQLite counts matched rows
    // even when the value stays the same, so storing an identical password returns 1. The primary
    // key rules out more than one match.
    s->GetChanges(changes);
    return changes == 1 ? 1 : err::kDbUpdateFailed;
}

int WorkspaceStore::SetHostPassword(int host_id, std::string_view encrypted_password) {
    return SetHostPassword(host_id, [encrypted_password](std::string& out) {
        out = encrypted_password;
        return 1;
    });
}

// Informative like NextHostId: WriteHistoryBatch works out the ids it stores for itself.
int WorkspaceStore::NextLogId() {
    auto s = client_.CreateSession();
    if (!s) {
        return err::kCouldNotOpenDatabase;
    }
    int max_id = 0;
    if (!QueryInt(*s, "SELECT MAX(log_id) FROM host_log;", max_id)) {
        return err::kDbSelectFailed;
    }
    return max_id + 1;
}

// Lives on the stack of the AddHistory call that queued it, and its views point into that caller's
// arguments. Both stay valid because the caller does not return before `done` is set. `result`
// starts as a failure, so the writer can give up without visiting the records.
struct WorkspaceStore::PendingHistory {
    int host_id;
    std::string_view host_name;
    int action;
    int status;
    std::int32_t date;
    std::string_view message;
    int result = err::kDbInsertFailed;
    bool done = false;
};

int WorkspaceStore::AddHistory(int host_id, std::string_view host_name, int action, int status,
                               std::int32_t date, std::string_view message) {
    if (host_id < 1) {
        return err::kDeviceNotFound;
    }
    PendingHistory mine{host_id, host_name, action, status, date, message};
    std::unique_lock lock(history_lock_);
    history_queue_.push_back(&mine);
    // Each pass either waits for the current writer or becomes the writer. Suppose A is committing
    // when B and C queue their records: A finishes and wakes both, one of them takes the batch {B,
    // C}, and the other finds its record done or waits once more. The flag and `done` are tested
    // again after each wake-up, which also covers spurious ones.
    while (!mine.done) {
        if (history_writer_busy_) {
            history_written_.wait(lock);
            continue;
        }
        // This thread writes everything queued so far, its own record included.
        history_writer_busy_ = true;
        std::vector<PendingHistory*> batch;
        // Emptying the queue in one step sends records that arrive during the write to the next
        // batch.
        batch.swap(history_queue_);
        // The lock is released for the disk work so that other threads can queue meanwhile; the
        // busy flag still keeps a second writer out.
        lock.unlock();
        WriteHistoryBatch(batch);
        lock.lock();
        // Marked under the lock, which also makes the results written without it visible to their
        // owners. Once the lock is released again, these pointers must not be used, as an owner
        // may already have returned.
        for (PendingHistory* p : batch) {
            p->done = true;
        }
        history_writer_busy_ = false;
        // All are woken, because owners of finished records and a possible next writer wait on the
        // same condition.
        history_written_.notify_all();
    }
    return mine.result;
}

void WorkspaceStore::WriteHistoryBatch(const std::vector<PendingHistory*>& batch) {
    auto s = client_.CreateSession();
    if (!s) {
        for (PendingHistory* p : batch) {
            p->result = err::kCouldNotOpenDatabase;
        }
        return;
    }
    // The immediate transaction keeps another process from taking the same
    // ids between the query and the inserts.
    Transaction tx(*s, "BEGIN IMMEDIATE;");
    int max_id = 0;
    if (!tx.open() || !QueryInt(*s, "SELECT MAX(log_id) FROM host_log;", max_id)) {
        return;  // every result stays -30
    }
    int next_id = max_id + 1;
    // Ids are held here until the commit succeeds, so no record reports an id that a rollback took
    // back.
    std::vector<int> ids(batch.size(), err::kDbInsertFailed);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const PendingHistory& r = *batch[i];
        // A record that cannot be inserted fails alone; the others keep
        // consecutive ids.
        if (s->Prepare("INSERT INTO host_log VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7);") != kSqlOk ||
            s->BindInt(1, next_id) != kSqlOk || s->BindInt(2, r.host_id) != kSqlOk ||
            s->BindText(3, r.host_name) != kSqlOk || s->BindInt(4, r.action) != kSqlOk ||
            s->BindInt(5, r.status) != kSqlOk || s->BindInt(6, r.date) != kSqlOk ||
            s->BindText(7, r.message) != kSqlOk || s->Execute() != kSqlOk) {
            continue;
        }
        // The id advances just after a successful insert. With 40 as the largest id and the second
        // of three records failing, the results are 41, -30 and 42.
        ids[i] = next_id++;
    }
    s->Free();
    if (!tx.Commit()) {
        return;  // rolled back: every result stays -30
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
        batch[i]->result = ids[i];
    }
}

std::vector<HistoryRecord> WorkspaceStore::QueryHistory(std::string_view condition) {
    std::vector<HistoryRecord> records;
    QueryHistory(condition, records);
    return records;
}

int WorkspaceStore::QueryHistory(std::string_view condition, std::vector<HistoryRecord>& records) {
    records.clear();
    auto s = client_.CreateSession();
    if (!s) {
        return err::kCouldNotOpenDatabase;
    }
    std::string sql = "SELECT * FROM host_log";
    if (!condition.empty()) {
        // The condition directly follows WHERE, so it has to begin with a comparison; an order
        // clause can come after that but not stand alone.
        sql += " WHERE ";
        sql += condition;
    }
    // All seven names are checked because all seven columns are read by position below.
    if (!Run(*s, sql.c_str()) || !HasColumns(*s, {"log_id", "host_id", "host_name", "action",
                                                  "action_status", "date", "message"})) {
        return err::kDbSelectFailed;
    }
    int rc;
    while ((rc = s->Fetch()) == kSqlOk) {
        HistoryRecord r;
        r.log_id = s->GetInt(0);
        r.host_id = s->GetInt(1);
        r.host_name = TextColumn(*s, 2);
        r.action = s->GetInt(3);
        r.status = s->GetInt(4);
        r.date = s->GetInt(5);
        r.message = TextColumn(*s, 6);
        records.push_back(std::move(r));
    }
    if (rc != kSqlNoMoreRows) {
        records.clear();
        return err::kDbSelectFailed;
    }
    return static_cast<int>(records.size());
}

int WorkspaceStore::CountHistory() {
    auto s = client_.CreateSession();
    if (!s) {
        return err::kCouldNotOpenDatabase;
    }
    int count = 0;
    return QueryInt(*s, "SELECT COUNT(*) FROM host_log;", count) ? count : err::kDbSelectFailed;
}

int WorkspaceStore::GetOption(int key, std::string& value) {
    auto s = client_.CreateSession();
    if (!s) {
        return err::kCouldNotOpenDatabase;
    }
    // `value` is left as it was unless a row is found, so a caller can preset a default and ignore
    // a result of 0.
    if (s->Format("SELECT key_value FROM program_options WHERE key_id=%d;", key) == nullptr ||
        !Run(*s, nullptr) || s->Fetch() != kSqlOk) {
        return 0;
    }
    value = TextColumn(*s, 0);
    return 1;
}

int WorkspaceStore::GetOption(int key, char* buffer, std::size_t capacity) {
    std::string value;
    const int rc = GetOption(key, value);
    if (rc == 1 && buffer != nullptr && capacity > 0) {
        // Leaves room for the terminator: a value of ten characters in a buffer of 8 gives seven
        // characters and the zero. The result is 1 even then, so a caller that must notice a cut
        // uses the string form.
        const std::size_t n = std::min(value.size(), capacity - 1);
        std::memcpy(buffer, value.data(), n);
        buffer[n] = '\0';
    }
    return rc;
}

int WorkspaceStore::SetOption(int key, std::string_view value) {
    auto s = client_.CreateSession();
    if (!s) {
        return err::kCouldNotOpenDatabase;
    }
    Transaction tx(*s, "BEGIN IMMEDIATE;");
    if (!tx.open()) {
        return 0;
    }
    // `key_id` is the primary key, so an old row left in place would make the insert fail.
    // Deleting a key that has no row is no error, and a first value takes the same path.
    if (s->Format("DELETE FROM program_options WHERE key_id=%d", key) != nullptr) {
        Run(*s, nullptr);  // its failure shows up as the insert failing
    }
    if (s->Prepare("INSERT INTO program_options VALUES (?1, ?2);") != kSqlOk ||
        s->BindInt(1, key) != kSqlOk || s->BindText(2, value) != kSqlOk || s->Execute() != kSqlOk) {
        return 0;
    }
    s->Free();
    return tx.Commit() ? 1 : 0;
}

int WorkspaceStore::SetOptions(const std::vector<std::pair<int, std::string>>& values) {
    auto s = client_.CreateSession();
    if (!s) {
        return err::kCouldNotOpenDatabase;
    }
    Transaction tx(*s, "BEGIN IMMEDIATE;");
    if (!tx.open()) {
        return 0;
    }
    // The pairs are applied in order, so with key 3 given as "a" and later as "b", "b" remains. A
    // return from inside the loop rolls back the keys already replaced. An empty list commits
    // nothing and returns 1.
    for (const auto& [key, value] : values) {
        if (s->Format("DELETE FROM program_options WHERE key_id=%d", key) != nullptr) {
            Run(*s, nullptr);  // its failure shows up as the insert failing
        }
        if (s->Prepare("INSERT INTO program_options VALUES (?1, ?2);") != kSqlOk ||
            s->BindInt(1, key) != kSqlOk || s->BindText(2, value) != kSqlOk ||
            s->Execute() != kSqlOk) {
            return 0;
        }
        s->Free();
    }
    return tx.Commit() ? 1 : 0;
}

std::int32_t HistoryDateNow() {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    // From 2147483648 seconds on (January 2038) the stored number is negative, starting at
    // -2147483648. Converting it back to an unsigned 32-bit value restores the seconds until 2106.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(seconds & 0xffffffffLL));
}

}  // namespace fleetdesk
