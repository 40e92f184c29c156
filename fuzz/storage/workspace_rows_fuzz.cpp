// Workspace rows as the store reads them. The first byte picks the case:
//
// even: rows. The rest is a list of rows for the three tables, each value
// typed by the input (NULL, integer, real, text or blob, with any bytes),
// written into a fresh workspace with SQLite itself. What the store reads
// (LoadHosts, CountUnreadableHosts, NextHostId, QueryHistory, the history
// filter, GetOption into buffers of every size, Inspect) must be exactly
// what SQLite holds: every active host in table order with its name and
// password bytes (zeros included; NULL reads as empty), the others counted
// as unreadable or removed, every history record, the filter's records and
// no others, newest first; an option copied cut and terminated, never past
// its buffer.
//
// odd: a file. The rest is a whole database file. Inspect never changes it;
// what it calls a workspace answers the workspace name, and the readers
// return only their documented results.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fleetdesk/storage/history_query.h"
#include "fleetdesk/storage/workspace_store.h"
#include "fleetdesk/vocabulary/device_types.h"
#include "fuzz/common/fuzz_support.h"

using namespace fleetdesk;
using fleetdesk::fuzz::FuzzBytes;
using fleetdesk::fuzz::Require;

namespace {

// One value as SQLite returns it after the column's affinity applied.
struct Cell {
    int type = SQLITE_NULL;
    sqlite3_int64 integer = 0;
    std::string bytes;  // text or blob, zeros kept
};

struct Row {
    std::vector<Cell> cells;
};

// Every row of a table as SQLite holds it, in table (rowid) order.
std::vector<Row> ReadTable(sqlite3* db, const char* sql, int columns) {
    std::vector<Row> rows;
    sqlite3_stmt* st = nullptr;
    Require(sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW) {
        Row row;
        for (int c = 0; c < columns; ++c) {
            Cell cell;
            cell.type = sqlite3_column_type(st, c);
            cell.integer = sqlite3_column_int64(st, c);
            const void* bytes =
                cell.type == SQLITE_BLOB ? sqlite3_column_blob(st, c) : sqlite3_column_text(st, c);
            const int n = sqlite3_column_bytes(st, c);
            if (bytes != nullptr) {
                cell.bytes.assign(static_cast<const char*>(bytes), static_cast<std::size_t>(n));
            }
            row.cells.push_back(std::move(cell));
        }
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return rows;
}

// The value a text column of the store reads for a cell.
std::string TextOf(const Cell& c) {
    return c.type == SQLITE_NULL ? std::string() : c.bytes;
}
int IntOf(const Cell& c) {
    return static_cast<int>(c.integer);  // sqlite3_column_int: the low 32 bits
}

void BindFromInput(FuzzBytes& in, sqlite3_stmt* st, int index) {
    switch (in.Byte() % 6) {
        case 0:
            sqlite3_bind_null(st, index);
            break;
        case 1:
            sqlite3_bind_int64(st, index, static_cast<std::int32_t>(in.Be32()));
            break;
        case 2:
            sqlite3_bind_int64(st, index, in.Byte() % 4);  // small numbers: 0, 1 matter
            break;
        case 3: {
            const std::string text = in.Short();
            sqlite3_bind_text(st, index, text.data(), static_cast<int>(text.size()),
                              SQLITE_TRANSIENT);
            break;
        }
        case 4: {
            const std::string blob = in.Short();
            sqlite3_bind_blob(st, index, blob.data(), static_cast<int>(blob.size()),
                              SQLITE_TRANSIENT);
            break;
        }
        default:
            sqlite3_bind_double(st, index, static_cast<double>(in.Be16()) / 4.0);
            break;
    }
}

void WriteRows(const std::string& path, FuzzBytes& in) {
    sqlite3* db = nullptr;
    Require(sqlite3_open(path.c_str(), &db) == SQLITE_OK);
    sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
    for (const char* create : {kCreateHostTable, kCreateHostLogTable, kCreateProgramOptionsTable}) {
        Require(sqlite3_exec(db, create, nullptr, nullptr, nullptr) == SQLITE_OK);
    }
    static const char* const kInserts[] = {
        "INSERT OR IGNORE INTO host VALUES (?1, ?2, ?3, ?4, ?5, ?6);",
        "INSERT OR IGNORE INTO host_log VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7);",
        "INSERT OR IGNORE INTO program_options VALUES (?1, ?2);",
    };
    static const int kColumns[] = {6, 7, 2};
    for (int rows = 0; !in.empty() && rows < 64; ++rows) {
        const int table = in.Byte() % 3;
        sqlite3_stmt* st = nullptr;
        Require(sqlite3_prepare_v2(db, kInserts[table], -1, &st, nullptr) == SQLITE_OK);
        for (int c = 1; c <= kColumns[table]; ++c) {
            BindFromInput(in, st, c);
        }
        sqlite3_step(st);  // a duplicate key or a non-integer key is simply not stored
        sqlite3_finalize(st);
    }
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

void CheckRows(const std::string& path, FuzzBytes& in) {
    sqlite3* db = nullptr;
    Require(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK);
    const auto hosts = ReadTable(db, "SELECT * FROM host ORDER BY rowid;", 6);
    const auto log = ReadTable(db, "SELECT * FROM host_log ORDER BY rowid;", 7);
    const auto options = ReadTable(db, "SELECT * FROM program_options ORDER BY rowid;", 2);
    sqlite3_close(db);

    WorkspaceStore store(path, SqliteOpenOptions{.create = false});

    // Hosts: the active ones (added = 0 as SQLite compares it), in order.
    std::vector<StoredHost> loaded;
    const int n = store.LoadHosts(loaded);
    Require(n >= 0 && static_cast<std::size_t>(n) == loaded.size());
    std::size_t active = 0, removed = 0;
    sqlite3_int64 max_id = 0;  // MAX(host_id) of an empty table reads as 0
    for (const Row& r : hosts) {
        const Cell& added = r.cells[5];
        // After the column's integer affinity a 0 or 1 is an integer; a
        // text, blob or fraction never equals them.
        if (added.type == SQLITE_INTEGER && added.integer == 0) {
            Require(active < loaded.size());
            const StoredHost& h = loaded[active++];
            Require(h.id == IntOf(r.cells[0]));
            Require(h.name == TextOf(r.cells[1]));
            Require(h.encrypted_password == TextOf(r.cells[2]));
            Require(h.kind == IntOf(r.cells[3]));
        } else if (added.type == SQLITE_INTEGER && added.integer == 1) {
            ++removed;
        }
        max_id = &r == &hosts.front() ? r.cells[0].integer : std::max(max_id, r.cells[0].integer);
    }
    Require(active == loaded.size());
    Require(store.CountUnreadableHosts() == static_cast<int>(hosts.size() - active - removed));
    if (max_id > -0x7FFFFFF0 && max_id < 0x7FFFFFF0) {
        Require(store.NextHostId() == static_cast<int>(max_id) + 1);
    }

    // History: every record, as SQLite holds it.
    const std::vector<HistoryRecord> records = store.QueryHistory("");
    Require(records.size() == log.size());
    for (std::size_t i = 0; i < log.size(); ++i) {
        const auto& c = log[i].cells;
        const HistoryRecord& r = records[i];
        Require(r.log_id == IntOf(c[0]) && r.host_id == IntOf(c[1]) &&
                r.host_name == TextOf(c[2]) && r.action == IntOf(c[3]) && r.status == IntOf(c[4]) &&
                r.date == IntOf(c[5]) && r.message == TextOf(c[6]));
    }
    Require(store.CountHistory() == static_cast<int>(log.size()));

    // The history filter: exactly the records it names, newest first.
    HistoryFilter filter;
    const std::uint8_t boxes = in.Byte();
    filter.get_configuration = (boxes & 1) != 0;
    filter.send_configuration = (boxes & 2) != 0;
    filter.send_firmware = (boxes & 4) != 0;
    for (int i = in.Byte() % 4; i > 0; --i) {
        filter.host_ids.push_back(static_cast<std::int32_t>(in.Be32()));
    }
    const auto wanted = [&](const HistoryRecord& r) {
        const bool host = filter.host_ids.empty() ||
                          std::find(filter.host_ids.begin(), filter.host_ids.end(), r.host_id) !=
                              filter.host_ids.end();
        const bool action = filter.AllActions() || (filter.get_configuration && r.action == 3) ||
                            (filter.send_configuration && r.action == 4) ||
                            (filter.send_firmware && r.action == 2);
        return host && action && !filter.NoAction();
    };
    // Compared on records whose columns are plain integers: a text or real
    // in an integer column compares by SQLite's rules, not by its int value.
    bool plain = true;
    for (const Row& r : log) {
        for (int c : {1, 3, 5}) {
            plain = plain && r.cells[static_cast<std::size_t>(c)].type == SQLITE_INTEGER &&
                    r.cells[static_cast<std::size_t>(c)].integer ==
                        static_cast<std::int32_t>(r.cells[static_cast<std::size_t>(c)].integer);
        }
    }
    if (plain) {
        const auto shown = RunHistoryQuery(store, filter);
        const auto count =
            static_cast<std::size_t>(std::count_if(records.begin(), records.end(), wanted));
        Require(shown.size() == count);
        for (std::size_t i = 0; i < shown.size(); ++i) {
            Require(wanted(shown[i]));
            if (i > 0 && !HistoryQueryCondition(filter).empty()) {
                Require(shown[i - 1].date > shown[i].date ||
                        (shown[i - 1].date == shown[i].date &&
                         shown[i - 1].host_id <= shown[i].host_id));
            }
        }
    }

    // Options: a key SQLite holds reads as its text; copies into a buffer
    // are cut, terminated and stay inside it.
    std::map<int, std::string> by_key;
    for (const Row& r : options) {
        if (r.cells[0].integer == IntOf(r.cells[0])) {
            by_key[IntOf(r.cells[0])] = TextOf(r.cells[1]);
        }
    }
    for (int key : {1, 2, 8, 13, 14, 15, static_cast<int>(in.Byte())}) {
        std::string value;
        const int rc = store.GetOption(key, value);
        const auto it = by_key.find(key);
        Require(rc == (it != by_key.end() ? 1 : 0));
        if (rc != 1) {
            continue;
        }
        Require(value == it->second);
        const std::size_t capacity = in.Byte() % 40;
        char buffer[48];
        std::memset(buffer, 0x5A, sizeof buffer);
        Require(store.GetOption(key, buffer, capacity) == 1);
        for (std::size_t i = capacity; i < sizeof buffer; ++i) {
            Require(buffer[i] == 0x5A);
        }
        if (capacity > 0) {
            const std::size_t copied = std::min(value.size(), capacity - 1);
            Require(std::memcmp(buffer, value.data(), copied) == 0 && buffer[copied] == '\0');
        }
    }
    const WorkspaceFileState state = store.Inspect();
    Require(state == (by_key.count(option::kWorkspaceName) != 0
                          ? WorkspaceFileState::Workspace
                          : WorkspaceFileState::NotWorkspace));
}

std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

void CheckFile(const std::string& path, const std::string& bytes) {
    Require(fleetdesk::fuzz::WriteScratch(path, bytes));
    WorkspaceStore store(path, SqliteOpenOptions{.create = false});
    std::string detail;
    const WorkspaceFileState state = store.Inspect(&detail);
    Require(ReadAll(path) == bytes);  // inspecting changes nothing
    Require(state != WorkspaceFileState::Missing);
    if (state != WorkspaceFileState::Workspace && state != WorkspaceFileState::ReadOnly) {
        return;
    }
    std::string name;
    Require(store.GetOption(option::kWorkspaceName, name) == 1);
    std::vector<StoredHost> hosts;
    const int n = store.LoadHosts(hosts);
    Require((n >= 0 && static_cast<std::size_t>(n) == hosts.size()) ||
            (n == err::kDbSelectFailed && hosts.empty()));
    const int unreadable = store.CountUnreadableHosts();
    Require(unreadable >= 0 || unreadable == err::kDbSelectFailed);
    const auto records = store.QueryHistory("");
    const int count = store.CountHistory();
    Require(count == err::kDbSelectFailed || count >= 0);
    if (count >= 0 && !records.empty()) {
        Require(records.size() == static_cast<std::size_t>(count));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = fleetdesk::fuzz::ScratchPath("workspace_rows_fuzz", ".fdw");
    if (size == 0 || size > 256 * 1024) {
        return 0;
    }
    std::error_code ignored;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        std::filesystem::remove(path + suffix, ignored);
    }
    FuzzBytes in(data, size);
    if ((in.Byte() & 1) == 0) {
        WriteRows(path, in);
        CheckRows(path, in);
    } else {
        CheckFile(path, in.Rest());
    }
    return 0;
}
