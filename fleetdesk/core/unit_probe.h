// Short questions to a unit that change nothing on it: whether anything
// answers SNMP at an address, and which kind the unit says it is. Front ends
// ask them to tell a silent address from a unit, and to check a file for
// the unit's kind before an operation starts.
//
// Threads: any thread; each call blocks for at most one SNMP time-out
// (1 s nominal, scaled by the SNMP pacing of snmp_session.h).
#pragma once

#include <optional>
#include <string>

#include "fleetdesk/vocabulary/device_types.h"

namespace fleetdesk::core {

// True when an SNMP agent answers a GET at `address` with `password` as
// community, even with an error status (no such object, ...); false after
// the time-out: nothing is there, or the agent ignores the community, as
// SNMPv1 agents do with a wrong one.
bool SnmpAnswers(const std::string& address, const std::string& password);

// The kind for the model number the unit reports over SNMP with `password`
// as community; nullopt when it does not answer, has no model number (older
// units, Linux units without model) or reports a number of no known kind.
std::optional<DeviceKind> ReportedKind(const std::string& address, const std::string& password);

}  // namespace fleetdesk::core
