#include "fleetdesk/core/status_wait.h"

#include <thread>

#include "fleetdesk/jobs/device_library.h"

namespace fleetdesk::core {

bool WaitForStatusPasses(CDeviceLibrary& library, unsigned long long passes,
                         std::chrono::steady_clock::time_point deadline) {
    // The facade offers a count, not a wake-up; a pass takes seconds, so a
    // short poll costs nothing.
    constexpr std::chrono::milliseconds kPoll{20};
    for (;;) {
        if (library.StatusPasses() >= passes) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kPoll);
    }
}

}  // namespace fleetdesk::core
