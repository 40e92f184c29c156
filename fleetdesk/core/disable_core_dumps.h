// Keeping the secrets a front end holds (the master password, decrypted
// device passwords) out of core dumps and away from debuggers of the same
// user.
#pragma once

namespace fleetdesk::core {

// Marks the process not dumpable (PR_SET_DUMPABLE 0: no core file, no
// ptrace attach by other processes of the same user, /proc/PID owned by
// root) and sets the core file size limit to 0 for the case where the
// system still dumps non-dumpable processes. Call first thing in main,
// before any secret is read and before threads start; an exec undoes it.
// Returns true when both took effect. Elsewhere than on Linux it does
// nothing and returns false.
bool DisableCoreDumps();

}  // namespace fleetdesk::core
