// The one way for tests and benchmarks to reach the host registry behind the
// device library facade (the application only has the facade): devices by
// id, hosts stored without identification, the store, job settings.
#pragma once

#include "fleetdesk/jobs/device_library.h"

namespace fleetdesk {

struct DeviceLibraryTestAccess {
    static CDeviceManager& Registry(CDeviceLibrary& lib) { return *lib.manager_; }
};

}  // namespace fleetdesk
