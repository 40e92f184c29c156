// The SQL session layer of the workspace database.
//
// A client (`SqlClient<SqliteSession>`, implemented by `_SqliteClient`) knows
// the database file and creates sessions on it; a session (`SqlSession`,
// implemented by `SqliteSession`) is one connection with at most one prepared
// statement at a time. Sessions are short-lived: one per registry operation,
// deleted at its end, which closes the connection.
//
// Commits go through SQLite's rollback journal (journal mode DELETE) with
// synchronous FULL: journal synced, database synced, journal removed, four
// syncs in all (the new journal's directory is synced too). A write-ahead log
// would sync once per commit only for a connection that stays open; with a
// connection per operation each commit still reopens and syncs the log and
// its directory, a process that exits syncs again to fold the log back, a log
// held open keeps its file system from being remounted read-only, and a
// workspace on read-only media could not be opened without its -shm file.
// Records that meet are written in one commit instead (AddHistory).
//
// Threads: a client may be shared by any number of threads (it only creates
// sessions); a session belongs to the one thread that created it.
#pragma once

#include <chrono>
#include <cstdarg>
#include <memory>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace fleetdesk {

// Result codes of the session operations.
inline constexpr int kSqlOk = 0;
inline constexpr int kSqlFailed = -1;
inline constexpr int kSqlNoMoreRows = 10000;

// Column types reported by GetColumnType.
enum class SqlColumnType : int { Integer = 1, Float = 2, Text = 3, Blob = 4, Null = 5 };

class SqlSession {
  public:
    virtual ~SqlSession();

    // Prepares `text`, or the last formatted text when `text` is null, and
    // drops the previous statement. 0 prepared; -1 failed (no statement then).
    virtual int Prepare(const char* text) = 0;
    // Steps once. 0 when that step produced a row or completed; -1 failed.
    // The row it stepped to is the one the first Fetch returns.
    virtual int Execute() = 0;
    // 0 a row is available; 10000 no more rows; -1 failed.
    virtual int Fetch() = 0;
    // Both finalize the current statement, if any; both return 0.
    virtual int Close() = 0;
    virtual int Free() = 0;

    // Column getters on the current row; indexes start at 0. Returned
    // pointers belong to the statement and stay valid until the next Fetch,
    // Prepare, Close, Free or the session's destruction.
    virtual const void* GetBlob(int column) = 0;
    virtual int GetBytes(int column) = 0;
    virtual int GetBytes16(int column) = 0;
    virtual double GetDouble(int column) = 0;
    virtual int GetInt(int column) = 0;
    virtual const char* GetText(int column) = 0;
    // Null for an index out of range.
    virtual const char* GetColumnName(int column) = 0;
    // 0 without a prepared statement.
    virtual int GetColumnCount() = 0;
    // Rows changed by the most recent statement of this connection; returns 0.
    virtual int GetChanges(int& changes) = 0;
    // 1 integer, 2 floating point, 3 text, 4 blob, 5 null (see SqlColumnType).
    virtual int GetColumnType(int column) = 0;

    // Formats with SQLite's printf-style formatter (which has the quoting
    // conversions %q, %Q and %w) and keeps the text for Prepare(nullptr).
    // Returns the kept text, or null when formatting failed.
    virtual const char* FormatV(const char* format, va_list args) = 0;
    virtual const char* Format(const char* format, ...) = 0;
    // Copies `text` into the caller's buffer (always terminated, cut to
    // size - 1) and returns the buffer. The text is taken literally: a
    // conversion in it would otherwise read arguments that were never given.
    virtual char* FormatToBuffer(const char* text, char* buffer, int size) = 0;

    // Binds a value to parameter `index` (1-based, as written "?" or "?N") of
    // the prepared statement. Every text value that reaches a statement goes
    // through here, so no value can change a statement. Binding rewinds a
    // statement that has been executed, so it can be executed again with new
    // values (the other bound values stay). 0 bound; -1 failed.
    virtual int BindText(int index, std::string_view text) = 0;
    virtual int BindInt(int index, int value) = 0;
};

// How a client opens its database file.
struct SqliteOpenOptions {
    // Create the file when it does not exist (the console's behaviour). Off
    // for commands that only inspect an existing file: then nothing is ever
    // created by opening a wrong path.
    bool create = true;
    // SQLite waits this long inside every step for a lock held by another
    // connection (another process, or a connection outside the shared cache).
    int busy_timeout_ms = 10000;
    // Busy and locked step results are retried (1 ms apart) until this much
    // time has passed since the first one; then the step fails with -1. The
    // table locks of shared-cache mode are reported at once, without the busy
    // time-out, so this cap is what bounds a wait on another thread's
    // transaction. 30 s leaves room for three full busy time-outs.
    std::chrono::milliseconds retry_cap{30000};
    // Pages are read through a memory map of up to this many bytes (0: off).
    // Every session is a fresh connection whose page cache dies with it, so
    // without the map each query would copy the whole table again.
    long long mmap_bytes = 64LL * 1024 * 1024;
};

class SqliteSession final : public SqlSession {
  public:
    explicit SqliteSession(const SqliteOpenOptions& options = {});
    ~SqliteSession() override;
    SqliteSession(const SqliteSession&) = delete;
    SqliteSession& operator=(const SqliteSession&) = delete;

    int Prepare(const char* text) override;
    int Execute() override;
    int Fetch() override;
    int Close() override;
    int Free() override;
    const void* GetBlob(int column) override;
    int GetBytes(int column) override;
    int GetBytes16(int column) override;
    double GetDouble(int column) override;
    int GetInt(int column) override;
    const char* GetText(int column) override;
    const char* GetColumnName(int column) override;
    int GetColumnCount() override;
    int GetChanges(int& changes) override;
    int GetColumnType(int column) override;
    const char* FormatV(const char* format, va_list args) override;
    const char* Format(const char* format, ...) override;
    char* FormatToBuffer(const char* text, char* buffer, int size) override;
    int BindText(int index, std::string_view text) override;
    int BindInt(int index, int value) override;

    // Diagnostics beyond the session interface, for callers that explain a
    // failure to the user: the primary SQLite result code of the last failed
    // call and SQLite's message for it.
    int LastError() const { return last_error_; }
    std::string LastErrorMessage() const;
    // True when SQLite opened the file read-only (no write permission).
    bool IsReadOnly() const;

  private:
    template <class Session>
    friend class _SqliteClient;

    // Resets the statement before a new binding.
    void Rewind();
    // One step with the busy/locked retry; returns SQLite's primary code.
    int StepWithRetry();

    sqlite3* connection_ = nullptr;
    sqlite3_stmt* statement_ = nullptr;
    unsigned char row_pending_ = 0;
    int last_step_result_ = 1;
    char* formatted_text_ = nullptr;
    SqliteOpenOptions options_;
    int last_error_ = 0;
};

template <class Session>
class SqlClient {
  public:
    virtual ~SqlClient() = default;
    // A new session owned by the caller, or null when the database cannot be
    // opened. Callable from any thread.
    virtual std::unique_ptr<Session> CreateSession() = 0;
};

// The SQLite client. Constructing one switches SQLite's shared-cache mode on
// for the whole process, so that the short-lived connections of the process to
// one file share a cache and take table-level locks.
template <class Session>
class _SqliteClient : public SqlClient<Session> {
  public:
    explicit _SqliteClient(std::string path, SqliteOpenOptions options = {});
    ~_SqliteClient() override = default;

    // Opens the path read-write (creating it only when options.create),
    // sets the busy time-out; null when opening fails.
    std::unique_ptr<Session> CreateSession() override;

    const std::string& path() const { return path_; }
    const SqliteOpenOptions& options() const { return options_; }

  private:
    std::string path_;
    SqliteOpenOptions options_;
};

using SqliteClient = _SqliteClient<SqliteSession>;

extern template class _SqliteClient<SqliteSession>;

}  // namespace fleetdesk
