// How long a front end lets the workspace database wait for locks that other
// connections hold: SQLite's busy wait inside a step and the cap on retrying
// a busy or locked step. A plain record, so that a front end's options can
// carry it without knowing the session layer.
//
// Thread-safe (a value type).
#pragma once

#include <chrono>

namespace fleetdesk::core {

struct DatabaseWaits {
    // SQLite waits this long inside every step for a lock of another
    // connection (another process, or one outside the shared cache).
    int busy_timeout_ms = 10000;
    // Busy and locked steps are retried until this much time has passed since
    // the first; then the step fails.
    std::chrono::milliseconds retry_cap{30000};
};

}  // namespace fleetdesk::core
