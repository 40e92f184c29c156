// The one box that names every host a command refused. A command over many
// hosts (adding them to an operation page, starting a run, removing them)
// reports its refused hosts together, so that an operator of a large fleet
// acknowledges one box instead of one per host. A single refused host keeps
// the box text that names it alone.
//
// No toolkit types: the texts are built and tested without a display.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "fleetdesk/vocabulary/device_types.h"

namespace fleetdesk {

// One refused host: its address, the reason in a few words (for its line in
// the list), and the whole box text used when it is the only one refused.
struct Refusal {
    std::string address;
    std::string reason;
    std::string alone;
};

// How many hosts the list names before it sums the rest up as "and N more".
inline constexpr std::size_t kRefusalListLimit = 20;

// Empty for no refusal; `alone` of a single refusal; otherwise `heading`,
// then one line "ADDRESS: REASON" per refused host in the given order (at
// most `limit`), then "and N more" for the hosts not named.
std::string RefusalListText(std::string_view heading, const std::vector<Refusal>& refusals,
                            std::size_t limit = kRefusalListLimit);

// "1 host" or "N hosts".
std::string HostCountText(std::size_t count);

// The refusals of adding hosts to an operation page's list.
Refusal OtherKindRefusal(std::string_view address);
Refusal NotConnectedRefusal(std::string_view address);
// "N hosts were excluded from the list:"
std::string ExcludedHeading(std::size_t count);

// A host whose job did not start (`code` the start's DeviceError).
Refusal StartFailureRefusal(DeviceOp op, std::string_view address, int code);
// "Sending firmware to N hosts failed:" and the like for the other runs.
std::string StartFailureHeading(DeviceOp op, std::size_t count);

// A host that cannot be removed because it is not Ready (`state` its
// DeviceState number).
Refusal RemoveBusyRefusal(std::string_view address, int state);
// "N hosts are busy, cannot remove right now:"
std::string RemoveBusyHeading(std::size_t count);

}  // namespace fleetdesk
