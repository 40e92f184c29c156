/*
 * Turns the vocabulary's numbers into display texts. Kinds, states and upgrade steps go through
 * switches that return string literals, which callers must not free, and a number without a case
 * gets a fallback text. Result codes index a table built at compile time and come back as a new
 * string. Case labels and indexes are plain numbers, matched by hand to the constants in the
 * header.
 */
#include "fleetdesk/vocabulary/device_types.h"

#include <array>

namespace fleetdesk {
namespace {

constexpr const char* kReserved = "<reserve for new message>";

// Index i holds the message of code -i; index 0 is never used.
constexpr std::array<const char*, 81> kMessages = [] {
    // Filling every slot first means no entry stays null, which matters because DeviceErrorText
    // builds a std::string from it. The gaps 14 to 19, 51 to 72 and 79 keep the placeholder, so
    // code -14 yields that text.
    std::array<const char*, 81> m{};
    for (auto& s : m) {
        s = kReserved;
    }
    // The index is the negated err constant: kCouldNotConnect is -1, so its text sits at 1. Put a
    // new message at its own code's index and never shift the others.
    m[1] = "Could not connect to host";
    m[2] = "Could not detect working device";
    m[3] = "Login failed";
    m[4] = "Cannot switch to safe mode";
    m[5] = "Cannot switch to normal mode";
    m[6] = "Configuration backup failed";
    m[7] = "Configuration restore failed";
    m[8] = "Upgrading already";
    m[9] = "Firware upload failed";
    m[10] = "Check sum failed";
    m[11] = "Script upgrade failed";
    m[12] = "Upgrading time out";
    m[13] = "Upgrading failed";
    m[20] = "Device not found";
    m[21] = "File not found";
    m[22] = "File error";
    m[23] = "Header error";
    m[24] = "Invalid firmware architecture";
    m[25] = "Invalid MD5 code";
    m[26] = "Master log in failed";
    m[27] = "Device is busy";
    m[28] = "Invalid command";
    m[29] = "Cancelled by user";
    m[30] = "Database insert failed";
    m[31] = "Database update failed";
    m[32] = "Database delete failed";
    m[33] = "Database select failed";
    m[34] = "Host name already exist";
    m[35] = "Encryption failed";
    m[36] = "Decryption failed";
    m[37] = "Hash failed";
    m[38] = "Unknown device";
    m[39] = "Could not open the database";
    m[40] = "SNMP host name not found";
    m[41] = "Create SNMP session failed";
    m[42] = "Create PDU failed";
    m[43] = "SNMP time out";
    m[44] = "Too big SNMP";
    m[45] = "No such SNMP name";
    m[46] = "Bad SNMP value";
    m[47] = "SNMP read only";
    m[48] = "General SNMP error";
    m[49] = "Wrong SNMP type";
    m[50] = "Unknown SNMP";
    m[73] = "Secure connection to the mail server failed";
    m[74] = "Certificate of the mail server could not be verified";
    m[75] = "Mail server login failed";
    m[76] = "Mail server password could not be decrypted";
    m[77] = "Invalid mail relay settings";
    m[78] = "Mail could not be sent through the relay";
    m[80] = "MD5 Checksum missing";
    return m;
}();

}  // namespace

const char* DeviceKindName(int kind) {
    switch (kind) {
        case 1:
            return "VardaBox2";
        case 2:
            return "VardaBox8";
        case 3:
            return "TiriBox";
        case 4:
            return "KelmaBox";
        default:
            return "Unknown device";
    }
}

// Takes a plain int, so a number read from storage needs no check before the call.
const char* DeviceStateName(int state) {
    switch (state) {
        case 1:
            return "Ready";
        case 2:
            return "Sending firmware";
        case 3:
            return "Getting configuration";
        case 4:
            return "Sending configuration";
        case 5:
            return "Error";
        case 6:
            return "Rebooting";
        case 7:
            return "Restoring configuration";
        default:
            return "Unknown state";
    }
}

// The case numbers are those of UpgradeStep; a step added there needs its own case here to get a
// name.
const char* UpgradeStepName(int step) {
    switch (step) {
        case 2:
            return "Go to Upgrade Mode";
        case 3:
            return "Uploading Firmware";
        case 4:
            return "Installing Firmware";
        case 5:
            return "Cancelling";
        case 6:
            return "Upgrade Maga Flash";
        case 7:
            return "Upgrade Maga SFlash";
        case 8:
            return "Upgrade Html";
        case 9:
            return "Upgrade Logo";
        default:
            return "Unknow";
    }
}

std::string DeviceErrorText(int code) {
    // The lower bound is tied to the table size: -80 reads the last slot, 80, while -81 falls
    // through to "Error: -81". Enlarging the table means changing both numbers. Testing the range
    // before negating also keeps the smallest int, which has no positive counterpart, from being
    // negated.
    if (code < 0 && code >= -80) {
        return kMessages[static_cast<std::size_t>(-code)];
    }
    return "Error: " + std::to_string(code);
}

}  // namespace fleetdesk
