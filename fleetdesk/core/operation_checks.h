// The checks an operation makes once for its whole list of hosts before any
// job starts, and the operator's texts of their outcomes and of a host whose
// job could not start. Texts are the console's own; front ends show them as
// they are.
//
// Every function only reads files (or nothing) and may be called from any
// thread.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fleetdesk/vocabulary/device_types.h"

namespace fleetdesk::core {

// What the check of an operation's file decided.
enum class FileCheck {
    Passed,                 // go on; also when no check exists for the kind
    ConfigurationRejected,  // the configuration file does not fit at least one host's kind
    ChecksumMissing,        // a VardaBox package without checksum list and no MD5 given
    ChecksumFailure,        // the digest does not match
    WrongHardware,          // firmware of the hosts' family built for another model
    FirmwareInvalid,        // any other failure of the firmware check, and a file
                            // of the other family (a Linux image for VardaBox
                            // hosts, a VardaBox package for Linux hosts)
    MixedKinds,             // firmware for hosts of more than one kind
};

struct CheckResult {
    FileCheck outcome = FileCheck::Passed;
    // The library's check result that decided. Firmware: 1 valid, 0 no
    // check exists for the kind, negative a DeviceError code; 0 for
    // MixedKinds, where nothing was checked. Configuration: 1 when no kind
    // refused the file, else the code of the first refusal.
    int code = 1;
    // The operator's text. Empty for Passed, and for ChecksumMissing, where
    // each front end asks for the digest its own way (the console opens its
    // checksum dialog).
    std::string message;

    bool passed() const { return outcome == FileCheck::Passed; }
};

inline constexpr std::string_view kConfigurationRejectedText =
    "Configuration file validation failed.\nMaybe you have selected hosts that are not "
    "compatible with the configuration file.";
inline constexpr std::string_view kChecksumFailureText = "MD5 checksum failure.";
inline constexpr std::string_view kWrongHardwareText =
    "Selected firmware file is not compatible with hardware of selected host(s)";
// Followed by the DeviceErrorText of the check's result.
inline constexpr std::string_view kFirmwareInvalidPrefix =
    "Firmware file validation failed.\nError message: ";
inline constexpr std::string_view kMixedKindsText = "firmware goes to hosts of one kind at a time";

// The kinds a unit reached only through its web server may be. Its kind is
// not known without asking the unit, so a file for it is checked against
// each of them, as a list of hosts of those kinds would be.
inline constexpr std::array<DeviceKind, 3> kWebUnitKinds = {
    DeviceKind::TiriBox, DeviceKind::KelmaBox, DeviceKind::LinuxUnit};

// Checks a configuration file against every kind of `kinds` (each kind once;
// all are checked). Passed when none is refused (kinds without a check, and
// an empty list, pass); otherwise ConfigurationRejected with the code of the
// first refusal.
CheckResult CheckConfigurationFile(const std::string& path, std::span<const DeviceKind> kinds);

// Checks a firmware file for hosts that must all be of one kind (MixedKinds
// otherwise; an empty list passes). `md5` is the MD5 of a VardaBox package
// the operator supplied (32 hex digits) or empty. A kind without a check
// (a Linux unit without model) passes. A file of the other family is
// FirmwareInvalid with its own code's text (-24, "Invalid firmware
// architecture"), never ChecksumFailure: it is intact, only not for these
// hosts; firmware of the family for another model is WrongHardware.
CheckResult CheckFirmwareFile(const std::string& path, std::span<const DeviceKind> kinds,
                              std::string_view md5 = {});

// The kinds whose firmware check reads a Linux image. A unit without model
// takes the same images but has no check of its own.
inline constexpr std::array<DeviceKind, 2> kWebImageKinds = {DeviceKind::TiriBox,
                                                             DeviceKind::KelmaBox};

// Checks a firmware image for one unit reached through its web server,
// before anything is sent to it (a switch to safe mode cannot be taken back
// cheaply). `reported` is the kind the unit reports (core::ReportedKind),
// when known: the file is checked as CheckFirmwareFile checks it for that
// kind. Otherwise the file passes when it passes the check of at least one
// of kWebImageKinds; when it passes none, the outcome is a refusal other
// than WrongHardware when there is one (the check for the kind the image is
// built for gets as far as the digest), else WrongHardware.
CheckResult CheckWebUnitFirmware(const std::string& path, std::optional<DeviceKind> reported);

// The text for a host whose job could not start: "Sending configuration to
// host: " (send configuration, restore defaults), "Getting configuration from
// host: " or "Sending firmware to host: ", the address, " failed.\nError
// message: " and the DeviceErrorText of `code`.
std::string StartFailureMessage(DeviceOp op, std::string_view address, int code);

}  // namespace fleetdesk::core
