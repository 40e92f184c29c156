// The tool changes routes and neighbour entries through `ip`, a child
// process. Run as root that just works; run with file capabilities
// (setcap cap_net_admin,cap_net_raw,cap_net_bind_service+ep) the child would
// lose them at exec, so the tool hands them on as ambient capabilities.
#pragma once

namespace tolvane {

// Makes every network capability the process holds (net_admin, net_raw,
// net_bind_service) ambient, so commands it starts keep it. Returns how
// many are ambient afterwards.
int PassNetworkCapabilitiesToCommands();

}  // namespace tolvane
