/*
 * Turns the device library's numeric check results into outcomes that carry the operator's text.
 * CheckFirmwareFile makes one library call for the kind its hosts share, and CheckWebUnitFirmware
 * builds on it with lists of a single kind. A negative result refuses the file, while 0 and 1 let
 * it pass. No state is kept between calls.
 */
#include "fleetdesk/core/operation_checks.h"

#include <algorithm>
#include <vector>

#include "fleetdesk/device/firmware_check.h"
#include "fleetdesk/jobs/device_library.h"

namespace fleetdesk::core {
namespace {

// Whether the file is firmware of the other family than the kind's: the
// check's -24 then means "not for this family at all" rather than "for
// another model of it".
bool IsOtherFamilysFirmware(const std::string& path, DeviceKind kind) {
    const FirmwareFormat format = FirmwareFileFormat(path);
    // A file of unknown format gives false for either family, so its -24 stays WrongHardware.
    return IsVardaBoxFamily(kind) ? format == FirmwareFormat::LinuxImage
                                  : format == FirmwareFormat::VardaBoxPackage;
}

}  // namespace

CheckResult CheckConfigurationFile(const std::string& path, std::span<const DeviceKind> kinds) {
    std::vector<DeviceKind> distinct;
    CheckResult result;
    for (DeviceKind kind : kinds) {
        if (std::find(distinct.begin(), distinct.end(), kind) != distinct.end()) {
            continue;
        }
        distinct.push_back(kind);
        const int rc = CDeviceLibrary::CheckConfigurationFile(path, static_cast<int>(kind));
        // Once a refusal is stored, passed() is false and later ones are ignored: results 1, -5,
        // -7 leave the code at -5. A result of 0 is no refusal, so the code stays 1.
        if (rc < 0 && result.passed()) {
            result = {FileCheck::ConfigurationRejected, rc,
                      std::string(kConfigurationRejectedText)};
        }
    }
    return result;
}

CheckResult CheckFirmwareFile(const std::string& path, std::span<const DeviceKind> kinds,
                              std::string_view md5) {
    if (kinds.empty()) {
        return {};
    }
    // front() needs an element, so the empty list must be handled before this.
    const DeviceKind kind = kinds.front();
    if (std::any_of(kinds.begin(), kinds.end(), [&](DeviceKind k) { return k != kind; })) {
        return {FileCheck::MixedKinds, 0, std::string(kMixedKindsText)};
    }
    const int rc =
        CDeviceLibrary::CheckFirmwareFile(path, static_cast<int>(kind), std::string(md5));
    switch (rc) {
        case err::kMd5ChecksumMissing:
            return {FileCheck::ChecksumMissing, rc, {}};
        case err::kInvalidMd5:
            return {FileCheck::ChecksumFailure, rc, std::string(kChecksumFailureText)};
        case err::kInvalidArchitecture:
            if (IsOtherFamilysFirmware(path, kind)) {
                break;  // told as the check's own code, below
            }
            return {FileCheck::WrongHardware, rc, std::string(kWrongHardwareText)};
        default:
            break;
    }
    // Takes the negative codes without a case of their own and the other family's -24. Results 0
    // and 1 go on to Passed with rc kept, so a caller can tell "no check" from "valid".
    if (rc < 0) {
        return {FileCheck::FirmwareInvalid, rc,
                std::string(kFirmwareInvalidPrefix) + DeviceErrorText(rc)};
    }
    return {FileCheck::Passed, rc, {}};
}

CheckResult CheckWebUnitFirmware(const std::string& path, std::optional<DeviceKind> reported) {
    if (reported) {
        return CheckFirmwareFile(path, std::span<const DeviceKind>(&*reported, 1));
    }
    std::optional<CheckResult> refusal;
    for (DeviceKind kind : kWebImageKinds) {
        CheckResult result = CheckFirmwareFile(path, std::span<const DeviceKind>(&kind, 1));
        if (result.passed()) {
            return result;
        }
        // The check for the kind the image is built for gets further (to its
        // digest) than the check for another kind: its outcome says more.
        if (!refusal || refusal->outcome == FileCheck::WrongHardware) {
            // Only WrongHardware is replaced: WrongHardware for TiriBox and then ChecksumFailure
            // for KelmaBox gives ChecksumFailure, and so does the reverse order.
            refusal = std::move(result);
        }
    }
    // Never empty here: kWebImageKinds has entries, and the first round either returns or fills
    // refusal.
    return *refusal;
}

std::string StartFailureMessage(DeviceOp op, std::string_view address, int code) {
    std::string_view lead = "Sending configuration to host: ";
    if (op == DeviceOp::GetConfiguration) {
        lead = "Getting configuration from host: ";
    } else if (op == DeviceOp::SendFirmware) {
        lead = "Sending firmware to host: ";
    }
    return std::string(lead) + std::string(address) +
           " failed.\nError message: " + DeviceErrorText(code);
}

}  // namespace fleetdesk::core
