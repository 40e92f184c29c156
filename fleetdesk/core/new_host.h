// Adding a host the way the console's add-hosts flow does, below the windows:
// the address check, the already-added check, the connection and write test
// of the unit with its password, then the library's identification and
// store. Each step answers a typed status with the console's text, so every
// front end refuses the same things with the same words.
//
// Addresses: a unit is addressed by a dotted IPv4 address and nothing else
// ("a.b.c.d", each part a decimal number 0..255 without leading zeros, no
// blanks or other characters around it), as inet_pton reads it. Host names
// are refused: the status refresher, the jobs and the history all key a
// host on its text, so a name would resolve anew on every request, could
// point at another unit tomorrow, and could not be told apart from the same
// unit entered by address.
//
// Threads: the functions that talk to units block for SNMP and HTTP
// time-outs (seconds each in production); call them from the thread that
// owns the library (the console's user-interface thread blocks for them, as
// the wizard does; the CLI's main thread). ParseIpv4Address and
// CheckHostAddress do no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/pacing.h"

namespace fleetdesk {
class CDeviceLibrary;
}

namespace fleetdesk::core {

enum class NewHostStatus {
    Passed,           // every check asked for passed; the host may be added
    Added,            // stored; `code` is its host id
    InvalidAddress,   // not a dotted IPv4 address
    AlreadyAdded,     // the workspace (or the list being built) holds it already
    Unreachable,      // nothing answers at the address (the console's result 1)
    PasswordRefused,  // a unit answers but the password grants no write access (result 2)
    UnknownKind,      // the unit reports a model number of no known kind
    Failed,           // the library refused for another reason (`code` says which)
};

struct NewHostResult {
    NewHostStatus status = NewHostStatus::Passed;
    // Added: the host id. Failed, UnknownKind and an AlreadyAdded found by
    // the store: the library's result code. Otherwise 0.
    int code = 0;
    // The console's text for the status: "Invalid IP address.", "Host: " +
    // address + " already added.", "Could not connect to host: " + address,
    // "Invalid host password", or DeviceErrorText(code); empty for Passed
    // and Added.
    std::string message;
    // What the probes saw, for front ends that can show more than the
    // console's text; may be empty.
    std::string detail;

    bool ok() const { return status == NewHostStatus::Passed || status == NewHostStatus::Added; }
};

inline constexpr std::string_view kInvalidAddressText = "Invalid IP address.";
inline constexpr std::string_view kPasswordRefusedText = "Invalid host password";

// The address in host byte order when `text` is a dotted IPv4 address as
// above; nullopt otherwise.
std::optional<std::uint32_t> ParseIpv4Address(std::string_view text);

// The two checks the wizard makes before it asks the unit anything:
// InvalidAddress, AlreadyAdded when a text of `known` (the workspace's host
// texts and the hosts about to be added) names the same address, else
// Passed. A known text counts when it equals `text` ignoring case (as the
// wizard compares) or, blanks around it removed, is the same IPv4 address.
NewHostResult CheckHostAddress(std::string_view text, std::span<const std::string> known);

// The host texts of the workspace's hosts, in the library's order.
std::vector<std::string> HostAddresses(CDeviceLibrary& library);

// The connection and write test of a new host: Passed when the SNMP write
// test (CDeviceLibrary::SnmpWriteTest) with `password` as community passes.
// Otherwise PasswordRefused when something answers at the address - its SNMP
// agent (with an error status: the community reads but does not write, or
// the unit is no unit of ours) or its web server within the web probe's
// limit (10 s nominal, scaled by `pacing`) - and Unreachable when nothing
// does. SNMPv1 agents ignore a wrong community, so a unit without a web
// server whose password is wrong is Unreachable: the detail says so.
//
// Unlike the console, whose probe asks the web server first and refuses a
// unit whose web server is down, the web server is asked only when the write
// test fails: a unit that passes the SNMP write test has answered.
NewHostResult TestNewHost(const std::string& address, const std::string& password,
                          const Pacing& pacing = Pacing::Production());

struct NewHostOptions {
    // false skips TestNewHost: a unit being staged is stored whether it
    // answers or not (identified as the library identifies a silent
    // address). The address checks always run.
    bool test_unit = true;
    const Pacing* pacing = &Pacing::Production();
};

// The whole flow for one host: CheckHostAddress against the workspace's
// hosts, TestNewHost (unless skipped), then CDeviceLibrary::AddHost, whose
// refusals become AlreadyAdded (-34), UnknownKind (-38) or Failed (0 for an
// empty password, else the code). Added with the id on success.
NewHostResult AddNewHost(CDeviceLibrary& library, const std::string& address,
                         const std::string& password, const NewHostOptions& options = {});

}  // namespace fleetdesk::core
