/*
 * Raises the permitted ones of three network capabilities into the ambient set, which survives
 * exec.
 */
#include "capabilities.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tolvane {

int PassNetworkCapabilitiesToCommands() {
    constexpr int kCaps[] = {CAP_NET_ADMIN, CAP_NET_RAW, CAP_NET_BIND_SERVICE};
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        return 0;
    }
    // Ambient capabilities must be both permitted and inheritable.
    for (int cap : kCaps) {
        // Each data element holds 32 capabilities: number 12 is bit 12 of element 0.
        const unsigned bit = 1u << (cap % 32);
        if ((data[cap / 32].permitted & bit) != 0) {
            data[cap / 32].inheritable |= bit;
        }
    }
    // Must precede the raise, which the kernel refuses for a capability that is not yet
    // inheritable.
    syscall(SYS_capset, &header, data);
    int ambient = 0;
    for (int cap : kCaps) {
        prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0);
        // Counts what is really set, so a refused raise simply lowers the result.
        if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0) == 1) {
            ++ambient;
        }
    }
    return ambient;
}

}  // namespace tolvane
