#include "fleetdesk/storage/sql_session.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

namespace fleetdesk {

namespace {

bool IsBusyOrLocked(int rc) {
    return rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
}

// Enables shared-cache mode once per process. SQLite documents the switch as
// process-wide and to be made before connections are opened.
void EnableSharedCacheOnce() {
    static const bool enabled = [] {
        sqlite3_enable_shared_cache(1);
        return true;
    }();
    (void)enabled;
}

}  // namespace

SqlSession::~SqlSession() = default;

SqliteSession::SqliteSession(const SqliteOpenOptions& options) : options_(options) {}

SqliteSession::~SqliteSession() {
    if (statement_ != nullptr) {
        sqlite3_finalize(statement_);
    }
    if (connection_ != nullptr) {
        sqlite3_close_v2(connection_);
    }
    if (formatted_text_ != nullptr) {
        sqlite3_free(formatted_text_);
    }
}

int SqliteSession::Prepare(const char* text) {
    Free();
    row_pending_ = 0;
    last_step_result_ = 1;
    const char* sql = text != nullptr ? text : formatted_text_;
    if (connection_ == nullptr || sql == nullptr) {
        last_error_ = SQLITE_MISUSE;
        return kSqlFailed;
    }
    // Preparing reads the schema, which another connection of the shared
    // cache may hold locked while it changes it; that is a wait, not a fault.
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const int rc = sqlite3_prepare_v2(connection_, sql, -1, &statement_, nullptr) & 0xff;
        if (rc == SQLITE_OK) {
            if (statement_ == nullptr) {  // empty text or only a comment
                last_error_ = SQLITE_MISUSE;
                return kSqlFailed;
            }
            return kSqlOk;
        }
        statement_ = nullptr;
        last_error_ = rc;
        if (!IsBusyOrLocked(rc) || std::chrono::steady_clock::now() - start >= options_.retry_cap) {
            return kSqlFailed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int SqliteSession::StepWithRetry() {
    if (statement_ == nullptr) {
        last_error_ = SQLITE_MISUSE;
        return SQLITE_MISUSE;
    }
    const auto start = std::chrono::steady_clock::now();
    int rc = sqlite3_step(statement_) & 0xff;
    while (IsBusyOrLocked(rc)) {
        if (std::chrono::steady_clock::now() - start >= options_.retry_cap) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sqlite3_reset(statement_);
        rc = sqlite3_step(statement_) & 0xff;
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        last_error_ = rc;
        // A failed step leaves the statement needing a reset before reuse;
        // the session itself stays usable for a new Prepare.
        sqlite3_reset(statement_);
    }
    return rc;
}

void SqliteSession::Rewind() {
    // SQLite refuses new bindings on a statement that has been stepped; a
    // reset keeps the other bindings, so a statement can be bound and
    // executed again and again.
    sqlite3_reset(statement_);
    row_pending_ = 0;
}

int SqliteSession::Execute() {
    const int rc = StepWithRetry();
    last_step_result_ = rc;
    row_pending_ = 1;
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? kSqlOk : kSqlFailed;
}

int SqliteSession::Fetch() {
    int rc;
    if (row_pending_ != 0) {
        rc = last_step_result_;
        row_pending_ = 0;
    } else {
        rc = StepWithRetry();
        last_step_result_ = rc;
    }
    if (rc == SQLITE_ROW) {
        return kSqlOk;
    }
    return rc == SQLITE_DONE ? kSqlNoMoreRows : kSqlFailed;
}

int SqliteSession::Close() {
    return Free();
}

int SqliteSession::Free() {
    if (statement_ != nullptr) {
        sqlite3_finalize(statement_);
        statement_ = nullptr;
    }
    return kSqlOk;
}

const void* SqliteSession::GetBlob(int column) {
    return statement_ != nullptr ? sqlite3_column_blob(statement_, column) : nullptr;
}

int SqliteSession::GetBytes(int column) {
    return statement_ != nullptr ? sqlite3_column_bytes(statement_, column) : 0;
}

int SqliteSession::GetBytes16(int column) {
    return statement_ != nullptr ? sqlite3_column_bytes16(statement_, column) : 0;
}

double SqliteSession::GetDouble(int column) {
    return statement_ != nullptr ? sqlite3_column_double(statement_, column) : 0.0;
}

int SqliteSession::GetInt(int column) {
    return statement_ != nullptr ? sqlite3_column_int(statement_, column) : 0;
}

const char* SqliteSession::GetText(int column) {
    return statement_ != nullptr
               ? reinterpret_cast<const char*>(sqlite3_column_text(statement_, column))
               : nullptr;
}

const char* SqliteSession::GetColumnName(int column) {
    if (statement_ == nullptr || column < 0 || column >= sqlite3_column_count(statement_)) {
        return nullptr;
    }
    return sqlite3_column_name(statement_, column);
}

int SqliteSession::GetColumnCount() {
    return statement_ != nullptr ? sqlite3_column_count(statement_) : 0;
}

int SqliteSession::GetChanges(int& changes) {
    changes = connection_ != nullptr ? sqlite3_changes(connection_) : 0;
    return kSqlOk;
}

int SqliteSession::GetColumnType(int column) {
    if (statement_ == nullptr) {
        return static_cast<int>(SqlColumnType::Null);
    }
    const int type = sqlite3_column_type(statement_, column);
    return type >= SQLITE_INTEGER && type <= SQLITE_BLOB ? type
                                                         : static_cast<int>(SqlColumnType::Null);
}

const char* SqliteSession::FormatV(const char* format, va_list args) {
    if (formatted_text_ != nullptr) {
        sqlite3_free(formatted_text_);
        formatted_text_ = nullptr;
    }
    if (format == nullptr) {
        return nullptr;
    }
    formatted_text_ = sqlite3_vmprintf(format, args);
    return formatted_text_;
}

const char* SqliteSession::Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const char* text = FormatV(format, args);
    va_end(args);
    return text;
}

char* SqliteSession::FormatToBuffer(const char* text, char* buffer, int size) {
    if (buffer == nullptr || size <= 0) {
        return buffer;
    }
    sqlite3_snprintf(size, buffer, "%s", text != nullptr ? text : "");
    return buffer;
}

int SqliteSession::BindText(int index, std::string_view text) {
    if (statement_ == nullptr) {
        last_error_ = SQLITE_MISUSE;
        return kSqlFailed;
    }
    // The data pointer of an empty view may be null, which SQLite would bind
    // as NULL; an empty text must stay an empty text.
    Rewind();
    static const char kEmpty[] = "";
    const char* data = text.empty() ? kEmpty : text.data();
    const int rc =
        sqlite3_bind_text64(statement_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) {
        last_error_ = rc & 0xff;
        return kSqlFailed;
    }
    return kSqlOk;
}

int SqliteSession::BindInt(int index, int value) {
    if (statement_ == nullptr) {
        last_error_ = SQLITE_MISUSE;
        return kSqlFailed;
    }
    Rewind();
    const int rc = sqlite3_bind_int(statement_, index, value);
    if (rc != SQLITE_OK) {
        last_error_ = rc & 0xff;
        return kSqlFailed;
    }
    return kSqlOk;
}

std::string SqliteSession::LastErrorMessage() const {
    // The code's own text: sqlite3_errmsg would describe the connection's
    // latest call, which may be a later successful one.
    return last_error_ != 0 ? sqlite3_errstr(last_error_) : std::string();
}

bool SqliteSession::IsReadOnly() const {
    return connection_ != nullptr && sqlite3_db_readonly(connection_, "main") == 1;
}

template <class Session>
_SqliteClient<Session>::_SqliteClient(std::string path, SqliteOpenOptions options)
    : path_(std::move(path)), options_(options) {
    EnableSharedCacheOnce();
}

template <class Session>
std::unique_ptr<Session> _SqliteClient<Session>::CreateSession() {
    auto session = std::make_unique<Session>(options_);
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_SHAREDCACHE;
    bool created = false;
    if (options_.create) {
        flags |= SQLITE_OPEN_CREATE;
        // A workspace holds the master password's digest and every device
        // password's ciphertext: a new file is readable by its owner only
        // (SQLite gives its journal the database file's permissions). An
        // existing file keeps the permissions its owner gave it.
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            created = true;
        }
    }
    if (sqlite3_open_v2(path_.c_str(), &session->connection_, flags, nullptr) != SQLITE_OK) {
        if (created) {
            ::unlink(path_.c_str());  // a failed open creates nothing
        }
        return nullptr;  // the session's destructor closes the half-opened handle
    }
    sqlite3_busy_timeout(session->connection_, options_.busy_timeout_ms);
    // A commit returns once the journal, the database and then the folder
    // that lost the journal are synced, whatever default the SQLite build
    // has: a record reported as stored is on disk. Without the last sync a
    // power cut could bring the deleted journal back, and the next opening
    // would roll the committed record back with it. (Setting it reads and
    // changes nothing in the file.)
    sqlite3_exec(session->connection_, "PRAGMA synchronous=EXTRA;", nullptr, nullptr, nullptr);
    if (options_.mmap_bytes > 0) {
        // Reading a short-lived connection's pages through the memory map
        // spares copying them into a cache that closes with the session.
        const std::string pragma = "PRAGMA mmap_size=" + std::to_string(options_.mmap_bytes) + ";";
        sqlite3_exec(session->connection_, pragma.c_str(), nullptr, nullptr, nullptr);
    }
    return session;
}

template class _SqliteClient<SqliteSession>;

}  // namespace fleetdesk
