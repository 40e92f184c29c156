/*
 * Makes both Linux calls before combining their results, so a failing prctl does not keep the core
 * size limit from being lowered.
 */
#include "fleetdesk/core/disable_core_dumps.h"

#if defined(__linux__)
#include <sys/prctl.h>
#include <sys/resource.h>
#endif

namespace fleetdesk::core {

bool DisableCoreDumps() {
#if defined(__linux__)
    const bool not_dumpable = prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
    const rlimit none{0, 0};
    const bool no_core_file = setrlimit(RLIMIT_CORE, &none) == 0;
    return not_dumpable && no_core_file;
#else
    return false;
#endif
}

}  // namespace fleetdesk::core
