// The status bar's fleet texts: how many hosts the workspace holds and how
// they answer, and how far a run over hosts is. No toolkit types: built and
// tested without a display.
#pragma once

#include <string>

#include "fleetdesk/vocabulary/device_types.h"

namespace fleetdesk {

namespace core {
class BulkOperation;
}

// Every host falls in exactly one of the three groups.
struct HostCounts {
    int answering = 0;     // answered the last status pass, its password accepted
    int notAnswering = 0;  // did not answer the last status pass (a grey row)
    int loginFailed = 0;   // answered, its password refused (a red row)
    int total() const { return answering + notAnswering + loginFailed; }
    void Count(bool connected, bool passwordAccepted) {
        if (!connected) {
            ++notAnswering;
        } else if (!passwordAccepted) {
            ++loginFailed;
        } else {
            ++answering;
        }
    }
};

// "500 hosts, 480 answering, 18 not answering, 2 login failed".
std::string HostCountsText(const HostCounts& counts);

// What a run of `op` is doing: "Getting configuration", "Sending
// configuration", "Restoring default configuration", "Sending firmware".
std::string RunActivityText(DeviceOp op);

// "Getting configuration: 37 of 200 done, 2 failed": `done` counts the
// hosts that are finished either way (failed ones included), `failed` those
// of them that failed (their start or their job).
std::string RunProgressText(DeviceOp op, int done, int total, int failed);
// The same for a run as it stands.
std::string RunProgressText(const core::BulkOperation& run);
// Whether a host of the run is not finished yet.
bool RunGoing(const core::BulkOperation& run);

}  // namespace fleetdesk
