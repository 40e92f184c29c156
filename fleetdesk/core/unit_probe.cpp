#include "fleetdesk/core/unit_probe.h"

#include "fleetdesk/device/snmp_identify.h"
#include "fleetdesk/device/snmp_session.h"

namespace fleetdesk::core {
namespace {

// An error status comes from the agent itself; a time-out or a transport
// failure means nothing was heard.
bool IsAgentAnswer(int rc) {
    return rc == 1 || (rc <= err::kSnmpTooBig && rc >= err::kSnmpWrongType);
}

}  // namespace

bool SnmpAnswers(const std::string& address, const std::string& password) {
    std::string ignored;
    return IsAgentAnswer(SnmpGetString(address, password, kSysDescrOid, &ignored));
}

std::optional<DeviceKind> ReportedKind(const std::string& address, const std::string& password) {
    int model = 0;
    if (SnmpGetInteger(address, password, ModelNumberOid(), &model) != 1) {
        return std::nullopt;
    }
    return ToDeviceKind(KindForModelNumber(model));
}

}  // namespace fleetdesk::core
