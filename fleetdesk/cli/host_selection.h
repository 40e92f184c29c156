// Which hosts of a workspace a command works on, as people name them: every
// fleetdesk-cli command that takes workspace hosts reads and resolves its
// selection here, so that one pattern means the same hosts everywhere.
//
// A pattern (a --host value, or a command's host positional) is
//   - a host id: a decimal number ("7");
//   - an address: a dotted IPv4 address ("127.0.0.5"), the host's text;
//   - an address block: a.b.c.d/N, N 0..32 ("10.2.0.0/24"), every host
//     whose address lies in it;
//   - otherwise a glob ("VardaBox*", "127.0.0.1?", "[ab]*"): '*', '?' and
//     '[...]' as the shell has them, compared without regard to case with
//     the host's address and with the unit's name (its sysName).
// A selection names hosts by patterns (any number, each must match at least
// one host of the kind --kind names, when it names one) or takes every host
// (--all), and then keeps those that pass the filters: --kind KIND (the kind
// the workspace holds) and --state STATE,
// where STATE is
//   answering      the unit answers SNMP with its stored password,
//   not-answering  it does not (silent, away, or a password it ignores),
//   login-failed   it answers but its password grants no write access.
// A host named by two patterns is selected once, at its first place.
//
// What is asked of units: the unit names and states are known only after a
// status pass, so a pass runs only when a name glob or --state needs one,
// and only over the hosts that can still be selected (for a name glob every
// host --kind leaves, for --state the hosts already selected). A selection
// of ids, addresses and blocks asks no unit anything. Afterwards the status
// passes ask no host again (SetStatusHosts with an empty set), so the
// caller names the hosts it wants watched itself.
//
// Threads: call on the thread that owns the library (the CLI's main thread).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fleetdesk/cli/command_line.h"

namespace fleetdesk {
class CDeviceLibrary;
}

namespace fleetdesk::cli {

enum class HostState { Answering, NotAnswering, LoginFailed };

struct HostSelection {
    // The patterns in the order given (--host values, then positionals).
    std::vector<std::string> patterns;
    bool all = false;
    std::optional<int> kind;  // a DeviceKind number
    std::optional<HostState> state;

    // Neither a pattern nor --all: nothing selected.
    bool empty() const { return patterns.empty() && !all; }
};

// Reads --host (repeatable), --all, --kind and --state of `opts`, and the
// `positionals` given as further patterns (a command's ID argument). Checks
// what can be checked without the workspace: no empty pattern, a block's
// prefix length, a host id in 1..2147483647, a known kind and state, and not
// --all with patterns. nullopt after a message on stderr: a usage error
// (kExitUsage). An empty selection is returned as such; the command decides
// whether it needs one.
std::optional<HostSelection> ReadHostSelection(const Options& opts,
                                               const std::vector<std::string>& positionals = {});

// The hosts of the workspace that `selection` names, in the order of the
// patterns (library order within a pattern, or for --all). kExitOk with
// `ids` filled; kExitNoSuchHost after a message naming the pattern that
// matched no host, or the filter (--kind, --state) that left none. May run
// one status pass (see above).
int SelectHosts(CDeviceLibrary& library, const HostSelection& selection, std::vector<int>& ids);

// Declares --host PATTERN (-H, repeatable), --kind KIND and --state STATE on
// `node`, and --all when `all`.
void DeclareHostSelection(CommandNode& node, bool all);

// The --help lines that describe the selection options (--all too when
// `all`).
std::string HostSelectionHelp(bool all = true);

// The value names of --state, for messages and --help.
inline constexpr const char* kHostStateChoices = "answering, not-answering or login-failed";

}  // namespace fleetdesk::cli
