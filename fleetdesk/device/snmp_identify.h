// Identification of a unit over SNMP: which kind sits at an address, the
// three texts the host list shows, and whether the password grants write
// access. The host registry calls these when a host is added or its
// connection is tested; they keep no state and may run on any thread (every
// request goes through the process-wide SNMP lock of snmp_session.h).
#pragma once

#include <optional>
#include <string>

namespace fleetdesk {
class SnmpAccess;
}

namespace fleetdesk {

// Objects read and written here (full identifiers with the vendor number).
const std::string& ModelNumberOid();       // vendor unit branch 109.0
const std::string& FirmwareVersionOid();   // vendor unit branch 108.0
const std::string& WriteTestOid();         // vendor unit branch 22.0
const std::string& PortTwoAttributeOid();  // vendor unit branch 16.1.4.2
inline constexpr const char* kUcdLoadOid = ".1.3.6.1.4.1.2021.10.1.3.1";
inline constexpr const char* kSysDescrOid = ".1.3.6.1.2.1.1.1.0";
inline constexpr const char* kSysNameOid = ".1.3.6.1.2.1.1.5.0";
inline constexpr const char* kSysUpTimeOid = ".1.3.6.1.2.1.1.3.0";

// Kind of the unit for a vendor model number: 1 -> 1, 2 -> 2, 3 or 4 -> 3,
// 5 -> 4; -38 for any other number.
int KindForModelNumber(int model);

// The kind of the unit at `host` with `password` as community: the model
// number if it answers (mapped as above, -38 for an unknown number), else 5
// if the UCD load object answers, else 2 if the port-2 attribute answers,
// else 1. An unreachable address therefore comes out as kind 1 (after three
// time-outs); whether it answers is the status refresher's business.
int DetectDeviceKind(const std::string& host, const std::string& password);

// sysDescr, sysName and the firmware version text; a text is empty (nullopt)
// when its object did not answer. Host and password are cut to 256
// characters first; each text to 255.
struct DeviceTexts {
    std::optional<std::string> description;
    std::optional<std::string> name;
    std::optional<std::string> firmware_version;
};
DeviceTexts ReadDeviceTexts(const std::string& host, const std::string& password);

// Write access test: 1 if setting the model number to 1 succeeds, or if
// object 22.0 can be read and written back unchanged; -45 when 22.0 cannot be
// read; -50 when writing it back fails.
int SnmpWriteTest(const std::string& host, const std::string& password);
// The same test through a session already pointed at the unit (peer and
// community set), as the status refresher runs it; -29 once the session's
// stop was requested.
int SnmpWriteTest(SnmpAccess& unit);

}  // namespace fleetdesk
