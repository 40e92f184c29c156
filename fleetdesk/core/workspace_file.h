// Opening a workspace file as the front ends do: the session options for the
// waits of DatabaseWaits, and a look at a file before anything opens it as a
// workspace (opening would add the workspace tables to any SQLite database,
// another program's included).
//
// Threads: any thread; InspectWorkspaceFile reads the file and may wait up to
// `wait` for a file locked by another process.
#pragma once

#include <chrono>
#include <string>

#include "fleetdesk/core/database_waits.h"
#include "fleetdesk/storage/sql_session.h"
#include "fleetdesk/storage/workspace_store.h"

namespace fleetdesk::core {

// The session options for `waits`; `create` decides whether opening a
// missing file creates it.
inline SqliteOpenOptions DatabaseOptions(const DatabaseWaits& waits, bool create) {
    SqliteOpenOptions options;
    options.create = create;
    options.busy_timeout_ms = waits.busy_timeout_ms;
    options.retry_cap = waits.retry_cap;
    return options;
}

// What the file at `path` is (WorkspaceFileState), read without creating or
// changing anything. A file locked by another process is waited for at most
// `wait` and then reported as CannotOpen.
inline WorkspaceFileState InspectWorkspaceFile(const std::string& path,
                                               std::chrono::milliseconds wait) {
    SqliteOpenOptions inspect;
    inspect.create = false;
    inspect.busy_timeout_ms = static_cast<int>(wait.count());
    inspect.retry_cap = wait;
    WorkspaceStore store(path, inspect);
    return store.Inspect();
}

}  // namespace fleetdesk::core
