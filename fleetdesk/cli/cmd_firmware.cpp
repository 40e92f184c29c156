// fleetdesk-cli firmware check: the validation the console runs before it
// sends firmware, on its own, so that a file can be checked for a kind of
// unit before a roll-out.
#include <sys/stat.h>

#include <cctype>
#include <iostream>

#include "fleetdesk/cli/cli_common.h"
#include "fleetdesk/device/firmware_check.h"
#include "fleetdesk/vocabulary/device_types.h"

namespace fleetdesk::cli {
namespace {

constexpr const char* kUsage =
    "usage: fleetdesk-cli firmware check FILE --kind K [--md5 HEX] [--json]\n"
    "\n"
    "Checks a firmware file for a kind of unit, as the console does before it\n"
    "sends firmware. K is a kind number or name: 1 VardaBox2, 2 VardaBox8 (ZIP\n"
    "packages), 3 TiriBox, 4 KelmaBox (Linux images); other kinds have no check.\n"
    "--md5 gives the MD5 of the whole package (32 hex digits) for a package\n"
    "without its own checksum list.\n"
    "\n"
    "Prints the result text and code; exits 0 only for a valid file. Needs no\n"
    "password.\n";

std::string Lower(std::string s) {
    for (auto& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

// A kind number (any integer) or the display name of kinds 1..4.
std::optional<int> ParseKind(const std::string& text) {
    if (auto n = ParseInt(text); n && *n >= INT32_MIN && *n <= INT32_MAX) {
        return static_cast<int>(*n);
    }
    for (int kind = 1; kind <= 4; ++kind) {
        if (Lower(text) == Lower(DeviceKindName(kind))) {
            return kind;
        }
    }
    return std::nullopt;
}

bool IsHex32(const std::string& text) {
    if (text.size() != 32) {
        return false;
    }
    for (unsigned char c : text) {
        if (std::isxdigit(c) == 0) {
            return false;
        }
    }
    return true;
}

int Check(const Options& opts) {
    if (opts.Positionals().size() != 1) {
        PrintError("firmware check needs FILE");
        return kExitUsage;
    }
    if (!opts.Has("kind")) {
        PrintError("firmware check needs --kind K");
        return kExitUsage;
    }
    const auto kind = ParseKind(opts.Get("kind"));
    if (!kind) {
        PrintError("--kind takes a number or VardaBox2, VardaBox8, TiriBox, KelmaBox; got '" +
                   opts.Get("kind") + "'");
        return kExitUsage;
    }
    const std::string md5 = opts.Get("md5");
    if (opts.Has("md5") && !IsHex32(md5)) {
        PrintError("--md5 takes 32 hexadecimal digits");
        return kExitUsage;
    }
    const std::string& file = opts.Positionals()[0];
    // A missing file is the check's own "File not found" result (scripts read
    // it); anything else that is no regular file (a FIFO would block the read)
    // is refused at once.
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && !CheckRegularFile(file)) {
        return kExitFailure;
    }
    const int result = CheckFirmwareFile(file, *kind, md5);
    const std::string message = result > 0    ? "Firmware file is valid"
                                : result == 0 ? "No check exists for this kind of unit"
                                              : DeviceErrorText(result);
    if (opts.Has("json")) {
        // "message" is the older name of "text".
        PrintJson({{"file", file},
                   {"kind", *kind},
                   {"kind_name", DeviceKindName(*kind)},
                   {"result", result},
                   {"message", message},
                   {"text", message}});
    } else {
        std::cout << Printable(file) << ": " << message << " (" << result << ")\n";
        if (result == err::kMd5ChecksumMissing) {
            std::cout << "The package has no checksum list: give its MD5 with --md5 HEX.\n";
        }
    }
    return result > 0 ? kExitOk : kExitFailure;
}

[[maybe_unused]] const bool kRegistered = RegisterCommand(
    {"firmware", "check a firmware file for a kind of unit", kUsage, [](CommandNode& firmware) {
         firmware.Sub("check", "check a firmware file for a kind of unit")
             .Value("kind", "K", "the kind of unit")
             .Value("md5", "HEX", "the MD5 of a package without checksum list")
             .Flag("json", "one JSON document on standard output")
             .Run(Check);
     }});

}  // namespace
}  // namespace fleetdesk::cli
