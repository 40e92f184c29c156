// The vocabulary shared by the device library and the application: kinds of
// unit, host states, firmware upgrade steps and result codes. The numbers are
// persistent (stored in workspace files and history records); never renumber.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace fleetdesk {

// Stored in host.model.
enum class DeviceKind : std::int32_t {
    VardaBox2 = 1,
    VardaBox8 = 2,
    TiriBox = 3,
    KelmaBox = 4,
    LinuxUnit = 5,  // a Linux unit that reports no model
};

// The kind of a stored or reported number; nullopt outside 1..5.
constexpr std::optional<DeviceKind> ToDeviceKind(int kind) {
    if (kind >= static_cast<int>(DeviceKind::VardaBox2) &&
        kind <= static_cast<int>(DeviceKind::LinuxUnit)) {
        return static_cast<DeviceKind>(kind);
    }
    return std::nullopt;
}

// VardaBox2 and VardaBox8 are configured over SNMP tables and upgraded by
// Code Update; every other kind takes the HTTP paths.
constexpr bool IsVardaBoxFamily(DeviceKind kind) {
    return kind == DeviceKind::VardaBox2 || kind == DeviceKind::VardaBox8;
}
// The same for a number from the facade or a file (unknown numbers take the
// HTTP paths).
constexpr bool IsVardaBoxFamily(int kind) {
    const auto known = ToDeviceKind(kind);
    return known && IsVardaBoxFamily(*known);
}

// Number of sensor ports of a VardaBox kind (2 or 8); 0 for other kinds.
constexpr int SensorPortCount(DeviceKind kind) {
    return kind == DeviceKind::VardaBox2 ? 2 : kind == DeviceKind::VardaBox8 ? 8 : 0;
}

enum class DeviceState : std::int32_t {
    Ready = 1,
    SendingFirmware = 2,
    GettingConfiguration = 3,
    SendingConfiguration = 4,
    Error = 5,
    Rebooting = 6,  // only in the application's copy
    RestoringConfiguration = 7,
};

// A new operation may start only from these states.
constexpr bool CanStartOperation(DeviceState state) {
    return state == DeviceState::Ready || state == DeviceState::Error;
}
constexpr bool CanStartOperation(int state) {
    return state == static_cast<int>(DeviceState::Ready) ||
           state == static_cast<int>(DeviceState::Error);
}

// The four device operations; the numbers are those of the facade's
// operation arguments and log texts.
enum class DeviceOp : std::int32_t {
    GetConfiguration = 0,
    SendConfiguration = 1,
    SendFirmware = 2,
    RestoreDefaults = 3,
};
inline constexpr int kDeviceOpCount = 4;

constexpr std::optional<DeviceOp> ToDeviceOp(int op) {
    if (op >= 0 && op < kDeviceOpCount) {
        return static_cast<DeviceOp>(op);
    }
    return std::nullopt;
}

// Action codes of history records (stored in history.action).
enum class HistoryAction : std::int32_t {
    SendFirmware = 2,
    GetConfiguration = 3,
    SendConfiguration = 4,
    RestoreDefaults = 5,
};

constexpr HistoryAction HistoryActionOf(DeviceOp op) {
    switch (op) {
        case DeviceOp::GetConfiguration:
            return HistoryAction::GetConfiguration;
        case DeviceOp::SendConfiguration:
            return HistoryAction::SendConfiguration;
        case DeviceOp::SendFirmware:
            return HistoryAction::SendFirmware;
        case DeviceOp::RestoreDefaults:
            break;
    }
    return HistoryAction::RestoreDefaults;
}

// The host's state while `op` runs.
constexpr DeviceState StateOf(DeviceOp op) {
    switch (op) {
        case DeviceOp::GetConfiguration:
            return DeviceState::GettingConfiguration;
        case DeviceOp::SendConfiguration:
            return DeviceState::SendingConfiguration;
        case DeviceOp::SendFirmware:
            return DeviceState::SendingFirmware;
        case DeviceOp::RestoreDefaults:
            break;
    }
    return DeviceState::RestoringConfiguration;
}

enum class UpgradeStep : std::int32_t {
    Unknown = 1,
    GoToUpgradeMode = 2,
    UploadingFirmware = 3,
    InstallingFirmware = 4,
    Cancelling = 5,
    UpgradeMagaFlash = 6,
    UpgradeMagaSFlash = 7,
    UpgradeHtml = 8,
    UpgradeLogo = 9,
};

// Result codes of the device library: positive success (1 or an id), 0 nothing
// done, negative a failure. Codes are negated indexes of the message table.
namespace err {
inline constexpr int kCouldNotConnect = -1;
inline constexpr int kNoWorkingDevice = -2;
inline constexpr int kLoginFailed = -3;
inline constexpr int kCannotSwitchSafeMode = -4;
inline constexpr int kCannotSwitchNormalMode = -5;
inline constexpr int kBackupFailed = -6;
inline constexpr int kRestoreFailed = -7;
inline constexpr int kUpgradingAlready = -8;
inline constexpr int kFirmwareUploadFailed = -9;
inline constexpr int kChecksumFailed = -10;
inline constexpr int kScriptUpgradeFailed = -11;
inline constexpr int kUpgradeTimeout = -12;
inline constexpr int kUpgradeFailed = -13;
inline constexpr int kDeviceNotFound = -20;
inline constexpr int kFileNotFound = -21;
inline constexpr int kFileError = -22;
inline constexpr int kHeaderError = -23;
inline constexpr int kInvalidArchitecture = -24;
inline constexpr int kInvalidMd5 = -25;
inline constexpr int kMasterLoginFailed = -26;
inline constexpr int kDeviceBusy = -27;
inline constexpr int kInvalidCommand = -28;
inline constexpr int kCancelledByUser = -29;
inline constexpr int kDbInsertFailed = -30;
inline constexpr int kDbUpdateFailed = -31;
inline constexpr int kDbDeleteFailed = -32;
inline constexpr int kDbSelectFailed = -33;
inline constexpr int kHostNameExists = -34;
inline constexpr int kEncryptionFailed = -35;
inline constexpr int kDecryptionFailed = -36;
inline constexpr int kHashFailed = -37;
inline constexpr int kUnknownDevice = -38;
inline constexpr int kCouldNotOpenDatabase = -39;
inline constexpr int kSnmpHostNotFound = -40;
inline constexpr int kSnmpCreateSessionFailed = -41;
inline constexpr int kSnmpCreatePduFailed = -42;
inline constexpr int kSnmpTimeout = -43;
inline constexpr int kSnmpTooBig = -44;
inline constexpr int kSnmpNoSuchName = -45;
inline constexpr int kSnmpBadValue = -46;
inline constexpr int kSnmpReadOnly = -47;
inline constexpr int kSnmpGeneralError = -48;
inline constexpr int kSnmpWrongType = -49;
inline constexpr int kSnmpUnknown = -50;
// The secure mail relay's own failures (the mail client returns -60 to -72).
inline constexpr int kMailTlsFailed = -73;             // no encrypted connection came about
inline constexpr int kMailCertificateRefused = -74;    // the relay's certificate did not verify
inline constexpr int kMailLoginRefused = -75;          // the relay refused user name and password
inline constexpr int kMailPasswordUnreadable = -76;    // the stored relay password does not decrypt
inline constexpr int kMailRelaySettingsInvalid = -77;  // relay settings that cannot be used
inline constexpr int kMailRelayFailed = -78;           // any other failure of the secure relay
inline constexpr int kMd5ChecksumMissing = -80;
}  // namespace err

// Display texts (UTF-8). Pure functions, callable from any thread.
const char* DeviceKindName(int kind);
const char* DeviceStateName(int state);
const char* UpgradeStepName(int step);

// The message of a result code: the table text for -1..-80, otherwise
// "Error: " and the code in signed decimal (0 and positive values included).
std::string DeviceErrorText(int code);

}  // namespace fleetdesk
