/*
 * Tells what kind of unit answers at an address, reads its display texts and tests write access,
 * judging by which SNMP requests succeed. The functions that take a host and password go through
 * one-shot helpers, so each request opens and closes its own session and a silent unit costs one
 * time-out per request. The write test on a caller's session keeps that session and passes its
 * stop request on.
 */
#include "fleetdesk/device/snmp_identify.h"

#include "fleetdesk/device/config_tables.h"
#include "fleetdesk/device/snmp_session.h"
#include "fleetdesk/vocabulary/device_types.h"

namespace fleetdesk {
namespace {
constexpr std::size_t kMaxHostText = 256;
}  // namespace

const std::string& ModelNumberOid() {
    // Built on the first call, which the language makes thread-safe; later calls return the same
    // string.
    static const std::string oid = UnitOid("109.0");
    return oid;
}

const std::string& FirmwareVersionOid() {
    static const std::string oid = UnitOid("108.0");
    return oid;
}

const std::string& WriteTestOid() {
    static const std::string oid = UnitOid("22.0");
    return oid;
}

const std::string& PortTwoAttributeOid() {
    static const std::string oid = UnitOid("16.1.4.2");
    return oid;
}

int KindForModelNumber(int model) {
    switch (model) {
        case 1:
            return static_cast<int>(DeviceKind::VardaBox2);
        case 2:
            return static_cast<int>(DeviceKind::VardaBox8);
        case 3:
        case 4:
            return static_cast<int>(DeviceKind::TiriBox);
        case 5:
            return static_cast<int>(DeviceKind::KelmaBox);
        default:
            return err::kUnknownDevice;
    }
}

int DetectDeviceKind(const std::string& host, const std::string& password) {
    // The model number decides wherever the unit has one. A request that
    // timed out is asked once more before the next question: a late answer
    // of a busy unit must not make a TiriBox pass for a plain Linux unit.
    int model = 0;
    int rc = SnmpGetInteger(host, password, ModelNumberOid(), &model);
    if (rc == err::kSnmpTimeout) {
        rc = SnmpGetInteger(host, password, ModelNumberOid(), &model);
    }
    // Only a good read ends the search here: a refusal, a wrong type or a second time-out leads to
    // the next question. An unknown number does end it, with the negative code.
    if (rc == 1) {
        return KindForModelNumber(model);
    }
    std::string load;
    // The load must come back as a string; an answer of another type counts as none. The text
    // itself is not used.
    if (SnmpGetString(host, password, kUcdLoadOid, &load) == 1) {
        return static_cast<int>(DeviceKind::LinuxUnit);
    }
    int attribute = 0;
    if (SnmpGetInteger(host, password, PortTwoAttributeOid(), &attribute) == 1) {
        // An eight-port unit whose firmware predates the model number.
        return static_cast<int>(DeviceKind::VardaBox8);
    }
    return static_cast<int>(DeviceKind::VardaBox2);
}

DeviceTexts ReadDeviceTexts(const std::string& host, const std::string& password) {
    const std::string h = host.substr(0, kMaxHostText);
    const std::string p = password.substr(0, kMaxHostText);
    auto read = [&](const std::string& oid) -> std::optional<std::string> {
        std::string text;
        if (SnmpGetString(h, p, oid, &text) == 1) {
            // An object that answers with an empty text gives an engaged optional holding "",
            // distinct from nullopt for a failed read.
            return text;
        }
        return std::nullopt;
    };
    DeviceTexts texts;
    texts.description = read(kSysDescrOid);
    texts.name = read(kSysNameOid);
    texts.firmware_version = read(FirmwareVersionOid());
    return texts;
}

int SnmpWriteTest(const std::string& host, const std::string& password) {
    if (SnmpSetInteger(host, password, ModelNumberOid(), 1) == 1) {
        return 1;
    }
    int value = 0;
    if (SnmpGetInteger(host, password, WriteTestOid(), &value) != 1) {
        return err::kSnmpNoSuchName;
    }
    // Sends back the value just read, so a successful test leaves the setting as it was.
    if (SnmpSetInteger(host, password, WriteTestOid(), value) == 1) {
        return 1;
    }
    return err::kSnmpUnknown;
}

int SnmpWriteTest(SnmpAccess& unit) {
    const int model = unit.SetInteger(ModelNumberOid(), 1);
    // A stop is returned as it is at each step; otherwise it would be reported as a failed test.
    // Other failures, time-outs included, move on to the second object.
    if (model == 1 || model == err::kCancelledByUser) {
        return model;
    }
    int value = 0;
    const int read = unit.GetInteger(WriteTestOid(), &value);
    if (read != 1) {
        return read == err::kCancelledByUser ? read : err::kSnmpNoSuchName;
    }
    const int written = unit.SetInteger(WriteTestOid(), value);
    if (written == 1 || written == err::kCancelledByUser) {
        return written;
    }
    return err::kSnmpUnknown;
}

}  // namespace fleetdesk
