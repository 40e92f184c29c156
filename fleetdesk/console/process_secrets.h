// Keeping the secrets the console holds (the master password, decrypted
// device passwords) out of core dumps and away from debuggers of the same
// user, for the program's start-up, which sees only the console.
#pragma once

#include "fleetdesk/core/disable_core_dumps.h"

namespace fleetdesk {

// Call first thing at start-up, before any secret is read and before threads
// start. True when the protection took effect (core::DisableCoreDumps).
inline bool KeepSecretsOutOfDumps() {
    return core::DisableCoreDumps();
}

}  // namespace fleetdesk
