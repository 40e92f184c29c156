/*
 * Words the message for hosts that a command turned down. One group of functions makes a Refusal
 * out of a host and its cause, another makes the heading for a given number of hosts, and
 * RefusalListText joins both into the final text. Nothing is stored between calls, so the caller
 * collects the refusals and passes the same count to the heading.
 */
#include "fleetdesk/console/refusal_list.h"

#include <algorithm>

#include "fleetdesk/core/operation_checks.h"

namespace fleetdesk {

std::string RefusalListText(std::string_view heading, const std::vector<Refusal>& refusals,
                            std::size_t limit) {
    if (refusals.empty()) {
        return {};
    }
    if (refusals.size() == 1) {
        return refusals.front().alone;
    }
    std::string text(heading);
    // With 23 refusals and a limit of 20, 20 lines are written and "and 3 more" follows; a limit
    // of 0 leaves just the heading and the rest line.
    const std::size_t named = std::min(limit, refusals.size());
    for (std::size_t i = 0; i < named; ++i) {
        text += "\n" + refusals[i].address + ": " + refusals[i].reason;
    }
    if (named < refusals.size()) {
        text += "\nand " + std::to_string(refusals.size() - named) + " more";
    }
    return text;
}

std::string HostCountText(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " host" : " hosts");
}

Refusal OtherKindRefusal(std::string_view address) {
    const std::string a(address);
    return {a, "hardware is different from other hosts",
            "Hardware of \"" + a + "\" is different from other hosts.\nExcluded from the list."};
}

Refusal NotConnectedRefusal(std::string_view address) {
    const std::string a(address);
    return {a, "cannot be connected",
            "Host \"" + a + "\" cannot be connected.\nExcluded from the list."};
}

std::string ExcludedHeading(std::size_t count) {
    // The verb is plural because RefusalListText drops the heading when a single host is refused.
    return HostCountText(count) + " were excluded from the list:";
}

Refusal StartFailureRefusal(DeviceOp op, std::string_view address, int code) {
    return {std::string(address), DeviceErrorText(code),
            core::StartFailureMessage(op, address, code)};
}

std::string StartFailureHeading(DeviceOp op, std::size_t count) {
    const std::string hosts = HostCountText(count);
    switch (op) {
        case DeviceOp::GetConfiguration:
            return "Getting configuration from " + hosts + " failed:";
        case DeviceOp::SendFirmware:
            return "Sending firmware to " + hosts + " failed:";
        case DeviceOp::SendConfiguration:
        // Both write a configuration and share the text below, which also serves a value outside
        // the enumerators.
        case DeviceOp::RestoreDefaults:
            break;
    }
    return "Sending configuration to " + hosts + " failed:";
}

Refusal RemoveBusyRefusal(std::string_view address, int state) {
    const std::string a(address);
    return {a, DeviceStateName(state), "Host \"" + a + "\" is busy, cannot remove right now."};
}

std::string RemoveBusyHeading(std::size_t count) {
    return HostCountText(count) + " are busy, cannot remove right now:";
}

}  // namespace fleetdesk
