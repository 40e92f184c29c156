/*
 * Turns host counts and the state of a run into single-line texts. The overload taking a run
 * counts its hosts and passes the numbers to the overload that does the wording, so both give the
 * same format.
 */
#include "fleetdesk/console/status_texts.h"

#include <algorithm>

#include "fleetdesk/core/bulk_operation.h"

namespace fleetdesk {

std::string HostCountsText(const HostCounts& counts) {
    const int total = counts.total();
    return std::to_string(total) + (total == 1 ? " host, " : " hosts, ") +
           std::to_string(counts.answering) + " answering, " + std::to_string(counts.notAnswering) +
           " not answering, " + std::to_string(counts.loginFailed) + " login failed";
}

std::string RunActivityText(DeviceOp op) {
    switch (op) {
        case DeviceOp::GetConfiguration:
            return "Getting configuration";
        case DeviceOp::SendConfiguration:
            return "Sending configuration";
        case DeviceOp::RestoreDefaults:
            return "Restoring default configuration";
        case DeviceOp::SendFirmware:
            return "Sending firmware";
    }
    // Reached just for a value outside the enumerators; the switch has no default, so a compiler
    // can warn when a new operation is not handled.
    return "Running";
}

std::string RunProgressText(DeviceOp op, int done, int total, int failed) {
    return RunActivityText(op) + ": " + std::to_string(done) + " of " + std::to_string(total) +
           " done, " + std::to_string(failed) + " failed";
}

std::string RunProgressText(const core::BulkOperation& run) {
    int done = 0;
    int failed = 0;
    for (const core::HostRun& host : run.hosts()) {
        // An unfinished host counts in neither number, so failed can never exceed done.
        if (!host.done) {
            continue;
        }
        ++done;
        if (!host.Succeeded()) {
            ++failed;
        }
    }
    return RunProgressText(run.request().op, done, static_cast<int>(run.hosts().size()), failed);
}

// A run without hosts counts as not going, since any_of over an empty range is false.
bool RunGoing(const core::BulkOperation& run) {
    return std::any_of(run.hosts().begin(), run.hosts().end(),
                       [](const core::HostRun& host) { return !host.done; });
}

}  // namespace fleetdesk
