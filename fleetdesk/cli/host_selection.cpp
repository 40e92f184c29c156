/*
 * Turns the host options of a command line into a list of host ids, in two stages.
 * ReadHostSelection checks the text of patterns, --kind and --state without touching a library;
 * SelectHosts later parses the same patterns again and resolves them against the library's hosts.
 * There, --kind narrows the candidates first, patterns or --all pick from them, and --state
 * filters what was picked. Names and states are read from what the library holds after a status
 * pass, so StatusPassOver has to run before Matches compares a name or InState judges a host.
 */
#include "fleetdesk/cli/host_selection.h"

#include <fnmatch.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>

#include "fleetdesk/cli/cli_common.h"
#include "fleetdesk/core/new_host.h"
#include "fleetdesk/core/status_wait.h"
#include "fleetdesk/jobs/device_library.h"
#include "fleetdesk/vocabulary/device_types.h"

namespace fleetdesk::cli {
namespace {

// The longest a status pass for the selection may take before the program
// gives up waiting (each silent unit costs it one SNMP time-out).
constexpr std::chrono::minutes kPassWait{5};

enum class PatternKind { Id, Address, Block, AddressGlob, NameGlob };

// `kind` decides which numbers count: `id` for Id, `address` for Address and Block, `mask` for
// Block. The globs use `text` alone, which is also what messages quote.
struct Pattern {
    std::string text;
    PatternKind kind = PatternKind::NameGlob;
    int id = 0;
    std::uint32_t address = 0;
    std::uint32_t mask = 0;
};

// An address block a.b.c.d/N; nullopt when `text` is none (no '/').
// `bad` is set when it has a '/' but is no valid block.
std::optional<Pattern> ParseBlock(const std::string& text, bool& bad) {
    const auto slash = text.find('/');
    if (slash == std::string::npos) {
        return std::nullopt;
    }
    const auto address = core::ParseIpv4Address(std::string_view(text).substr(0, slash));
    const auto bits = ParseInt(std::string_view(text).substr(slash + 1));
    // Indexing at slash + 1 is valid even when the slash is the last character, since a
    // std::string yields a null character at its size. A prefix length with a leading '+' is
    // refused here whatever ParseInt makes of it.
    if (!address || !bits || *bits < 0 || *bits > 32 || text[slash + 1] == '+') {
        bad = true;
        return std::nullopt;
    }
    Pattern p;
    p.text = text;
    p.kind = PatternKind::Block;
    // Shifting a 32-bit value by 32 is undefined, so /0 gets its zero mask separately. For /24 the
    // shift is 8 and the mask 0xFFFFFF00.
    p.mask = *bits == 0 ? 0u : ~std::uint32_t{0} << (32 - *bits);
    p.address = *address & p.mask;
    return p;
}

// Parses one pattern; nullopt after a message.
std::optional<Pattern> ParsePattern(const std::string& text) {
    if (text.empty()) {
        PrintError("an empty --host pattern names no host");
        return std::nullopt;
    }
    Pattern p;
    p.text = text;
    // Text of digits alone is settled here as an id or an error and never reaches the glob step.
    // The upper bound keeps the cast to int lossless.
    if (text.find_first_not_of("0123456789") == std::string::npos) {
        const auto id = ParseInt(text);
        if (!id || *id <= 0 || *id > 0x7fffffff) {
            PrintError("'" + Shown(text) + "' is not a host id (1 to 2147483647)");
            return std::nullopt;
        }
        p.kind = PatternKind::Id;
        p.id = static_cast<int>(*id);
        return p;
    }
    if (const auto address = core::ParseIpv4Address(text)) {
        p.kind = PatternKind::Address;
        p.address = *address;
        return p;
    }
    bool bad = false;
    if (auto block = ParseBlock(text, bad)) {
        return block;
    }
    if (bad) {
        PrintError("'" + Shown(text) +
                   "' is not an address block: give a.b.c.d/N with N from 0 to 32");
        return std::nullopt;
    }
    // A glob of digits, dots and wildcards can only mean addresses: it needs
    // no unit names.
    p.kind = text.find_first_not_of("0123456789.*?[]!-") == std::string::npos
                 ? PatternKind::AddressGlob
                 : PatternKind::NameGlob;
    return p;
}

// The pattern has to cover the whole text, not a part of it. An fnmatch error counts as no match,
// like any other nonzero result.
bool Glob(const std::string& pattern, const std::string& text) {
    return ::fnmatch(pattern.c_str(), text.c_str(), FNM_CASEFOLD) == 0;
}

// For a NameGlob, a host without a known name can still match by its address. Host text that does
// not parse as IPv4 matches no Address or Block pattern, but globs still compare it as text.
bool Matches(const Pattern& p, CDeviceLibrary& library, int id) {
    const std::string address = library.HostName(id).value_or("");
    switch (p.kind) {
        case PatternKind::Id:
            return id == p.id;
        case PatternKind::Address: {
            const auto own = core::ParseIpv4Address(address);
            return own && *own == p.address;
        }
        case PatternKind::Block: {
            const auto own = core::ParseIpv4Address(address);
            return own && (*own & p.mask) == p.address;
        }
        case PatternKind::AddressGlob:
            return Glob(p.text, address);
        case PatternKind::NameGlob:
            break;
    }
    if (Glob(p.text, address)) {
        return true;
    }
    const auto name = library.SystemName(id);
    return name && Glob(p.text, *name);
}

// One status pass over `ids` (with write tests when `write_tests`); the
// passes ask nobody afterwards. False when the pass did not end in time.
bool StatusPassOver(CDeviceLibrary& library, const std::vector<int>& ids, bool write_tests) {
    library.SetStatusWriteTests(write_tests);
    // The count is read before the hosts are set; read afterwards, it could already include the
    // new pass, and the wait would then be for one more.
    const auto passes = library.StatusPasses();
    library.SetStatusHosts(std::set<int>(ids.begin(), ids.end()));
    const bool done = core::WaitForStatusPasses(library, passes + 1,
                                                std::chrono::steady_clock::now() + kPassWait);
    // The result is held in `done` so that the host set and the write tests are reset after a
    // time-out too.
    library.SetStatusHosts(std::set<int>{});
    library.SetStatusWriteTests(false);
    return done;
}

// The states overlap: a login-failed host is also an answering one. Login-failed needs an explicit
// false verdict, so a host without a verdict is not counted, and the pass must have run with write
// tests.
bool InState(CDeviceLibrary& library, int id, HostState state) {
    const bool answering = library.SystemName(id).has_value();
    switch (state) {
        case HostState::Answering:
            return answering;
        case HostState::NotAnswering:
            return !answering;
        case HostState::LoginFailed:
            break;
    }
    return answering && library.PasswordVerdict(id) == std::optional<bool>(false);
}

// ReadHostSelection compares --state with these same words, so they must agree with
// kHostStateChoices and the help text. A new HostState also needs a case here and in InState, or
// it is treated as login-failed.
const char* StateName(HostState state) {
    switch (state) {
        case HostState::Answering:
            return "answering";
        case HostState::NotAnswering:
            return "not-answering";
        case HostState::LoginFailed:
            break;
    }
    return "login-failed";
}

}  // namespace

std::optional<HostSelection> ReadHostSelection(const Options& opts,
                                               const std::vector<std::string>& positionals) {
    HostSelection selection;
    selection.patterns = opts.GetAll("host");
    selection.patterns.insert(selection.patterns.end(), positionals.begin(), positionals.end());
    // Parsing here serves the check alone; the selection keeps the text, and SelectHosts parses it
    // again.
    for (const std::string& text : selection.patterns) {
        if (!ParsePattern(text)) {
            return std::nullopt;
        }
    }
    selection.all = opts.Has("all");
    if (selection.all && !selection.patterns.empty()) {
        PrintError("give --host (repeatable) or --all, not both");
        return std::nullopt;
    }
    if (opts.Has("kind")) {
        selection.kind = ParseUnitKind(opts.Get("kind"));
        if (!selection.kind) {
            PrintError("--kind takes the unit kind, " + UnitKindChoices() + "; not '" +
                       Shown(opts.Get("kind")) + "'");
            return std::nullopt;
        }
    }
    if (opts.Has("state")) {
        const std::string state = opts.Get("state");
        for (HostState s :
             {HostState::Answering, HostState::NotAnswering, HostState::LoginFailed}) {
            if (state == StateName(s)) {
                selection.state = s;
            }
        }
        if (!selection.state) {
            PrintError(std::string("--state takes ") + kHostStateChoices + ", not '" +
                       Shown(state) + "'");
            return std::nullopt;
        }
    }
    return selection;
}

// Use `ids` only after kExitOk: when a later pattern matches nothing, it still holds the hosts
// that earlier patterns found.
int SelectHosts(CDeviceLibrary& library, const HostSelection& selection, std::vector<int>& ids) {
    ids.clear();
    std::vector<Pattern> patterns;
    bool names_needed = false;
    for (const std::string& text : selection.patterns) {
        auto p = ParsePattern(text);
        if (!p) {
            return kExitUsage;
        }
        names_needed = names_needed || p->kind == PatternKind::NameGlob;
        patterns.push_back(std::move(*p));
    }
    // The hosts the selection can take: every host of the workspace, of the
    // kind asked for.
    std::vector<int> candidates;
    // The library keeps the position of this walk, and an id of 0 or below ends it. Collecting the
    // ids once lets each pattern go over the same list without restarting the walk.
    for (int id = library.FirstHost(); id > 0; id = library.NextHost()) {
        if (!selection.kind || library.GetModel(id) == *selection.kind) {
            candidates.push_back(id);
        }
    }
    // An unset state compares unequal, so write tests are requested for --state login-failed and
    // nothing else.
    const bool write_tests = selection.state == HostState::LoginFailed;
    bool states_known = false;
    if (names_needed) {
        // One pass tells the names and, for --state, the states too.
        if (!StatusPassOver(library, candidates, write_tests)) {
            PrintError("the status pass for the unit names did not end in time");
            return kExitFailure;
        }
        // That pass covered every candidate, and `ids` is drawn from the candidates, so the
        // --state filter below can reuse its results.
        states_known = true;
    }
    if (selection.all) {
        ids = candidates;
    }
    for (const Pattern& p : patterns) {
        bool matched = false;
        for (int id : candidates) {
            if (Matches(p, library, id)) {
                // Set before the duplicate check, so a pattern whose hosts are all taken already
                // still counts as matched. If "7" is followed by a block holding hosts 3 and 7,
                // the result is 7, 3.
                matched = true;
                if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
                    ids.push_back(id);
                }
            }
        }
        if (!matched) {
            PrintError("no host of the workspace matches '" + Shown(p.text) + "'" +
                       (selection.kind ? std::string(" among its hosts of kind ") +
                                             DeviceKindName(*selection.kind) + " (--kind)"
                                       : std::string()));
            return kExitNoSuchHost;
        }
    }
    // Each pattern has matched at least one host by now, so the list can be empty only when there
    // were no patterns.
    if (ids.empty()) {
        PrintError(selection.kind ? std::string("--kind ") + DeviceKindName(*selection.kind) +
                                        " matches none of the selected hosts"
                                  : std::string("the workspace has no hosts"));
        return kExitNoSuchHost;
    }
    if (selection.state) {
        if (!states_known && !StatusPassOver(library, ids, write_tests)) {
            PrintError("the status pass for --state did not end in time");
            return kExitFailure;
        }
        std::vector<int> kept;
        for (int id : ids) {
            if (InState(library, id, *selection.state)) {
                kept.push_back(id);
            }
        }
        if (kept.empty()) {
            PrintError(std::string("--state ") + StateName(*selection.state) +
                       " matches none of the selected hosts");
            return kExitNoSuchHost;
        }
        ids = std::move(kept);
    }
    return kExitOk;
}

// The option names here are the keys ReadHostSelection looks up; change them together.
void DeclareHostSelection(CommandNode& node, bool all) {
    node.Value("host", "PATTERN", "hosts by id, address, block or glob (repeatable)");
    if (all) {
        node.Flag("all", "every host of the workspace");
    }
    node.Value("kind", "KIND", "only the hosts of that unit kind")
        .Value("state", "STATE",
               "only the hosts in that state (answering, not-answering, "
               "login-failed)");
}

// The state names and the exit status are written out in this text, so they have to be kept in
// step with StateName and kExitNoSuchHost by hand.
std::string HostSelectionHelp(bool all) {
    return std::string(
               "Selecting hosts: --host (-H) PATTERN names hosts (repeatable; a host named\n"
               "twice is taken once): a host id (7), an address (127.0.0.5), an address\n"
               "block (10.2.0.0/24) or a glob ('VardaBox*', '127.0.0.1?') compared without\n"
               "regard to case with the address and the unit's name. Every pattern must\n"
               "match a host.") +
           (all ? " --all takes every host.\n" : "\n") +
           "--kind KIND keeps the hosts of that unit kind; --state\n"
           "answering|not-answering|login-failed keeps the hosts in that state (one\n"
           "status pass over the selected hosts finds it; login-failed: the unit answers\n"
           "but refuses the password's write test). A name glob asks the units for their\n"
           "names (one status pass). A selection that matches no host ends with status 5\n"
           "and names the pattern.\n";
}

}  // namespace fleetdesk::cli
