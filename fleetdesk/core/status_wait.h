// Waiting for the status refresher of an open workspace. The unit texts
// (name, description, firmware) of a freshly opened workspace are unknown
// until the refresher's first pass over its hosts; a front end that prints
// them once (the CLI) waits for that pass. The console does not wait: it
// hears about every pass through the library's status callback.
#pragma once

#include <chrono>

namespace fleetdesk {
class CDeviceLibrary;
}

namespace fleetdesk::core {

// Blocks until the refresher has completed at least `passes` passes or
// `deadline` has come; true when it has. Call on the thread that owns the
// library, never on the GUI thread. A locked workspace makes no passes.
bool WaitForStatusPasses(CDeviceLibrary& library, unsigned long long passes,
                         std::chrono::steady_clock::time_point deadline);

}  // namespace fleetdesk::core
