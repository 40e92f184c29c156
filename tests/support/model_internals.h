// What a test may look at behind the console's model: the device library of
// the open workspace, to check what the windows caused (history records,
// options, hosts) without going through the windows again.
#pragma once

#include "fleetdesk/console/fleetdesk_model.h"

namespace fleetdesk::test {

struct ModelInternals {
    // The open workspace's library; null without a workspace.
    static CDeviceLibrary* Library(FleetDeskModel& model) { return model.library_.get(); }
};

}  // namespace fleetdesk::test
