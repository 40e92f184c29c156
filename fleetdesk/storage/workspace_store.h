// Every statement the program runs against a workspace database: the three
// tables, hosts, history records and program options.
//
// The host registry (`CDeviceManager`) owns one store per open workspace and
// calls these operations; the command-line front end uses the same ones. Each
// operation opens its own session and closes it before returning, so a store
// holds no connection between calls. Every text value is bound as a statement
// parameter: names, passwords, messages and option values with quotes are
// stored and read back unchanged.
//
// Results follow the device library: positive success (1 or an id), 0 nothing
// done or not found, negative a `DeviceError` code (-39 no session, -30 insert,
// -31 password update, -32 removal, -33 select, -34 name exists, -35
// encryption, -20 bad host id).
//
// Threads: hosts and options are written from one thread (the GUI thread);
// history records may be added from any number of threads at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fleetdesk/storage/sql_session.h"

namespace fleetdesk {

// Program option keys of the `program_options` table.
namespace option {
inline constexpr int kMasterDigest = 1;
inline constexpr int kWorkspaceName = 2;
inline constexpr int kDataRoot = 3;
inline constexpr int kFirmwareDirectory = 4;
inline constexpr int kConfigurationDirectory = 5;
inline constexpr int kWorkspaceDirectory = 6;
inline constexpr int kMailServer = 8;
inline constexpr int kSenderAddress = 13;
inline constexpr int kFirmwarePageHosts = 14;
inline constexpr int kConfigurationPageHosts = 15;
// The secure mail relay (rows that older programs never read; a workspace
// without them mails through the plain relay as it always did).
inline constexpr int kMailPort = 20;      // decimal port; absent or empty: the default
inline constexpr int kMailSecurity = 21;  // "none", "starttls" or "tls"; absent: none
inline constexpr int kMailUser = 22;      // login user name; absent or empty: no login
inline constexpr int kMailPassword = 23;  // login password, encrypted as host passwords are
}  // namespace option

// The schema of a workspace, exactly as created.
inline constexpr const char* kCreateHostTable =
    "CREATE TABLE host ( host_id INTEGER PRIMARY KEY, host_name CHAR, host_password CHAR, "
    "model INTEGER, host_description CHAR, added INTEGER );";
inline constexpr const char* kCreateHostLogTable =
    "CREATE TABLE host_log ( log_id INTEGER PRIMARY KEY, host_id INTEGER, host_name CHAR, "
    "action INTEGER, action_status INTEGER, date INTEGER, message CHAR );";
inline constexpr const char* kCreateProgramOptionsTable =
    "CREATE TABLE program_options ( key_id INTEGER PRIMARY KEY, key_value CHAR );";

// One active row of the `host` table as stored (password still encrypted).
struct StoredHost {
    int id = 0;
    std::string name;
    std::string encrypted_password;  // upper-case hex of the ciphertext
    int kind = 0;                    // DeviceKind
};

// One `host_log` row.
struct HistoryRecord {
    int log_id = 0;
    int host_id = 0;
    std::string host_name;
    int action = 0;
    int status = 0;
    std::int32_t date = 0;  // low 32 bits of the seconds since 1970 (UTC)
    std::string message;
};

// What a file holds, as far as opening it as a workspace is concerned.
enum class WorkspaceFileState {
    Workspace,     // the three tables and a workspace name
    Missing,       // no file at the path (nothing was created)
    CannotOpen,    // SQLite cannot open it (directory, no permission, ...)
    NotDatabase,   // not an SQLite database at all
    NotWorkspace,  // an SQLite database without the workspace tables or name
    ReadOnly,      // a workspace that cannot be written (history would be lost)
};

// Produces the encrypted (hex) form of a host password. Returns 1 with the
// text in `out`, anything else for a failure (reported as -35).
using EncryptFn = std::function<int(std::string& out)>;

class WorkspaceStore {
  public:
    // `path` is the database file; `options.create` decides whether opening a
    // missing file creates it.
    explicit WorkspaceStore(std::string path, SqliteOpenOptions options = {});

    const std::string& path() const { return client_.path(); }
    SqliteClient& client() { return client_; }

    // Table check: 0 the `host` table exists; 1 it did not and the three
    // CREATE statements ran (each one's failure ignored, as in a database
    // that is not a workspace); -39 no session.
    int CheckTables();

    // Inspects the file without creating or changing anything. `detail`
    // receives SQLite's reason when the state is CannotOpen or NotDatabase.
    WorkspaceFileState Inspect(std::string* detail = nullptr);

    // Every host whose `added` is 0, in table order. Returns the number of
    // rows, -39 no session, -33 the select failed (also when the table's
    // first four columns are not host_id, host_name, host_password, model:
    // a column lost would shift the others).
    int LoadHosts(std::vector<StoredHost>& out);

    // Rows of the `host` table that are neither active (`added` 0) nor
    // removed (`added` 1): a NULL, text or other number written by some
    // other tool. LoadHosts leaves them out. Their number; -33; -39.
    int CountUnreadableHosts();

    // Largest host id + 1 (1 for an empty table); -30 the query failed; -39.
    int NextHostId();

    // The registry's add step after identification. Takes the next id,
    // encrypts, then inserts a new row or reactivates a removed row of the
    // same name with its old id. Returns the host id; -34 the name is active;
    // -35 encryption failed; -30 the insert or update failed; -39.
    int AddHost(std::string_view name, int kind, const EncryptFn& encrypt);
    int AddHost(std::string_view name, int kind, std::string_view encrypted_password);

    // The add step of AddHost for many hosts in one immediate transaction
    // (one commit, one disk sync): each row gets what AddHost would return
    // for it, in order, as if added one after the other (a name twice in
    // `rows` gets -34 the second time). A row whose encryption fails gets -35
    // and the others go on; a failed statement rolls the whole transaction
    // back and gives every row that was to be stored -30 (-39 without a
    // session). Returns the number of rows stored, or that negative code.
    struct NewHostRow {
        std::string name;
        int kind = 0;
        EncryptFn encrypt;
        int result = 0;  // set by AddHosts
    };
    int AddHosts(std::vector<NewHostRow>& rows);

    // Marks the host removed (its row and history stay). The id; -32; -39.
    int RemoveHost(int host_id);
    // Marks every host of `host_ids` removed in one transaction: all or
    // none. Their number; -32 (nothing changed); -39.
    int RemoveHosts(const std::vector<int>& host_ids);

    // Replaces the stored password. 1; -35; -31 the update failed or no such
    // host; -39.
    int SetHostPassword(int host_id, const EncryptFn& encrypt);
    int SetHostPassword(int host_id, std::string_view encrypted_password);

    // Largest log id + 1 (1 for an empty table); -33 the query failed; -39.
    int NextLogId();

    // Adds one history record with the next log id and returns when it is
    // stored. The id query and the inserts run in one immediate transaction,
    // so records added by many threads (or another process) at once all land
    // with consecutive ids. Records that arrive while another thread is
    // committing are written together in the next transaction (one commit,
    // one disk sync, for jobs that finish together), ids in arrival order.
    // Returns the log id; -20 host id below 1; -30 the insert failed; -39.
    int AddHistory(int host_id, std::string_view host_name, int action, int status,
                   std::int32_t date, std::string_view message);

    // "SELECT * FROM host_log", with " WHERE " and `condition` when it is
    // not empty; columns that are not the schema's seven count as a failed
    // select. The condition is SQL text: pass
    // only what BuildHistoryCondition produces (integer comparisons and the
    // order clause), never outside text. Records in the order returned; empty
    // on any failure.
    std::vector<HistoryRecord> QueryHistory(std::string_view condition);
    // The same into `out`, telling a failure from an empty history: the
    // number of records; -33 the select failed (a lost column included);
    // -39. `out` is empty after a failure.
    int QueryHistory(std::string_view condition, std::vector<HistoryRecord>& out);

    // Number of history records; -33 the query failed; -39.
    int CountHistory();

    // 1 and the value copied into buffer (at most capacity - 1 bytes, always
    // terminated; a null value counts as empty); 0 no row or the statement
    // failed; -39.
    int GetOption(int key, char* buffer, std::size_t capacity);
    // The same with the whole value.
    int GetOption(int key, std::string& value);

    // Replaces the value (delete, then insert, in one transaction so that a
    // failed insert keeps the old value). 1 stored; 0 failed; -39.
    int SetOption(int key, std::string_view value);
    // Several values in one transaction: all stored (1) or none (0); -39.
    int SetOptions(const std::vector<std::pair<int, std::string>>& values);

  private:
    struct PendingHistory;
    // Writes a batch in one transaction and sets each record's result.
    void WriteHistoryBatch(const std::vector<PendingHistory*>& batch);

    SqliteClient client_;
    // Guards the queue and the writer flag; `done` of a queued record is
    // written and read only under it.
    std::mutex history_lock_;
    std::condition_variable history_written_;
    std::vector<PendingHistory*> history_queue_;
    bool history_writer_busy_ = false;
};

// Low 32 bits of the current time as stored in `host_log.date`.
std::int32_t HistoryDateNow();

}  // namespace fleetdesk
