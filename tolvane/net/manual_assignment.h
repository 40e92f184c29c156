// The "Set" sequence of manual mode: gives a waiting device the typed IP
// address through a static neighbour entry for its MAC address and pings.
// No wx; runs on a worker thread of the dialog.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "adapters.h"
#include "address_fields.h"
#include "icmp_ping.h"
#include "net_commands.h"

namespace tolvane {

struct AssignmentServices {
    AdapterList& adapters;
    NetCommands& commands;
    const CPing& ping;
    // LogStatus with the manual mode (2).
    std::function<void(const std::string&)> log;
    // Set by the dialog when it ends; the sequence then stops between steps
    // and takes back what it added on the adapter it was trying.
    const std::atomic<bool>* stop = nullptr;
};

enum class AssignmentOutcome {
    NoAdapter,        // "> Error: No NIC found on this machine"
    PingUnavailable,  // no ICMP socket opens here
    NoTool,           // `ip` not found
    InvalidMac,
    InvalidIp,
    InUse,     // the address already answers
    Assigned,  // the device adopted the address
    Failed,    // no adapter reached the device
    Stopped,   // the dialog ended meanwhile
};

struct AssignmentResult {
    AssignmentOutcome outcome = AssignmentOutcome::Failed;
    std::string address;  // "a.b.c.d" as typed
    std::string mac;      // "XX-XX-XX-XX-XX-XX"
};

// Runs the whole sequence with its messages. The fields are taken as a field
// that lost the focus would show them.
AssignmentResult RunManualAssignment(const MacFields& mac, const IpFields& ip,
                                     AssignmentServices& services);

}  // namespace tolvane
