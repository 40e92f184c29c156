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

#include <cstddef>
#include <cstdint>
#include <functional>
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

// The web probe's limit before scaling.
inline constexpr Millis kWebProbeLimit{10'000};

// The connection and write test of a new host, the one check that every
// front end makes (the console's add-hosts wizard through the model's
// CheckNewHost, fleetdesk-cli host add through AddNewHost), always in this
// order:
//   1. the SNMP write test (CDeviceLibrary::SnmpWriteTest) with `password`
//      as community: passed means the unit answered and grants write
//      access - Passed, nothing else is asked;
//   2. otherwise a plain SNMP GET: an agent that answers (with an error
//      status: the community reads but does not write, or the unit is no
//      unit of ours) - PasswordRefused;
//   3. otherwise the web probe (GET /phpinfo.php) within 10 s nominal,
//      scaled by `pacing` like every other wait: a web server that answers
//      at all - PasswordRefused;
//   4. otherwise Unreachable.
// SNMPv1 agents ignore a wrong community, so a unit without a web server
// whose password is wrong is Unreachable: the detail says so. A unit whose
// web server is down but whose SNMP password is right is accepted: the web
// server is asked only to tell a refused password from silence.
//
// Blocks for at most two SNMP time-outs plus the scaled web probe limit.
NewHostResult TestNewHost(const std::string& address, const std::string& password,
                          const Pacing& pacing = Pacing::Production());

struct NewHostOptions {
    // false skips TestNewHost: a unit being staged is stored whether it
    // answers or not (identified as the library identifies a silent
    // address). The address checks always run.
    bool test_unit = true;
    const Pacing* pacing = &Pacing::Production();
};

// The checks before a host is stored, the same for every front end and for
// one host or many: CheckHostAddress against `known`, then TestNewHost
// unless `options` skip it. Passed when the host may be stored. No state;
// any thread (TestNewHost blocks as said there).
NewHostResult CheckNewHost(const std::string& address, const std::string& password,
                           std::span<const std::string> known, const NewHostOptions& options);

// Stores a host that passed the checks: CDeviceLibrary::AddHost (which
// identifies the unit over SNMP), whose refusals become AlreadyAdded (-34),
// UnknownKind (-38) or Failed (0 for an empty password, else the code).
// Added with the id on success.
NewHostResult StoreNewHost(CDeviceLibrary& library, const std::string& address,
                           const std::string& password);
// What StoreNewHost answers for the library's add result `code` (an id or
// a refusal) of `address`.
NewHostResult StoreResult(int code, const std::string& address);

// The whole flow for one host: CheckHostAddress against the workspace's
// hosts, TestNewHost (unless skipped), then StoreNewHost.
NewHostResult AddNewHost(CDeviceLibrary& library, const std::string& address,
                         const std::string& password, const NewHostOptions& options = {});

// One host of AddNewHosts.
struct NewHostRequest {
    std::string address;
    std::string password;
};

// Units asked at the same time by AddNewHosts: the status refresher's bound
// (CUpdateDeviceThread::kMaxInFlight), so that a list of silent units costs
// about one round of time-outs per that many units.
std::size_t NewHostParallelLimit();

// AddNewHost for a list of hosts, as an import runs it. For each request, in
// its own order: CheckNewHost against the workspace's hosts and the
// addresses of every request before it (so the second of two requests for
// one address is AlreadyAdded whether the first passes or not), then the
// identification that StoreNewHost's AddHost makes
// (CDeviceLibrary::IdentifyHost). Those steps run for up to `parallel`
// requests at once on worker threads (0: NewHostParallelLimit()). Every
// request that passed is then stored in ONE transaction
// (CDeviceLibrary::AddIdentifiedHosts), its refusals mapped as StoreNewHost
// maps them. The result of each request, in order.
//
// `progress` (when given) is called on the calling thread with the number
// of requests whose checks are over, each time it grows. Call from the
// thread that owns the library; it blocks until every check has ended.
std::vector<NewHostResult> AddNewHosts(
    CDeviceLibrary& library, std::span<const NewHostRequest> requests,
    const NewHostOptions& options = {}, std::size_t parallel = 0,
    const std::function<void(std::size_t done, std::size_t total)>& progress = {});

}  // namespace fleetdesk::core
