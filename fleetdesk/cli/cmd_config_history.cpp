// fleetdesk-cli config log / diff / show / prune: the configuration history
// of a workspace (the repository beside its configuration folder that every
// backup of a workspace host adds to) and the retention of backup files.
// Nothing here talks to a unit or writes to the repository.
#include "fleetdesk/cli/cmd_config_history.h"

#include <algorithm>
#include <ctime>
#include <iostream>
#include <limits>

#include "fleetdesk/cli/cli_common.h"
#include "fleetdesk/cli/workspace_session.h"
#include "fleetdesk/core/config_history.h"
#include "fleetdesk/device/snmp_config.h"
#include "fleetdesk/storage/workspace_store.h"
#include "fleetdesk/vocabulary/device_types.h"

namespace fleetdesk::cli {

// Carries out the log, diff, show and prune actions on a workspace's configuration history and
// backup files. Log, diff and show share one path: OpenHistory opens the workspace and gets its
// configuration folder, FindHost resolves HOST, and Versions lists what the repository holds for
// that address. Diff and show then choose from that list through Pick. Prune needs only the opened
// workspace and works on files in a folder. The helpers return an empty result on failure, which
// the actions turn into an exit status. Argument counts are checked before the workspace is
// opened.
const char* const kConfigHistoryUsage =
    "\n"
    "Configuration history of a workspace (--workspace FILE; HOST is a workspace\n"
    "host's id or address):\n"
    "       fleetdesk-cli config log HOST --workspace FILE [--json]\n"
    "       fleetdesk-cli config diff HOST [VERSION [VERSION]] --workspace FILE [--json]\n"
    "       fleetdesk-cli config show HOST VERSION -o OUT --workspace FILE [--json]\n"
    "       fleetdesk-cli config prune (--keep N | --older-than DAYS) --workspace FILE\n"
    "                                  [--dir DIR] [--dry-run] [--json]\n"
    "Every successful backup of a workspace host (console or `backup`) is kept as a\n"
    "version of that host's configuration in a git repository beside the\n"
    "workspace's configuration folder (FOLDER.git); a backup identical to the\n"
    "host's last version adds none, and its history record says \"unchanged\".\n"
    "  log       the host's versions, newest first: number, date, lines added and\n"
    "            removed since the version before, the backup file\n"
    "  diff      unified diff of the host's configuration text; no VERSION: the\n"
    "            last two versions; one: from the version before it to it; two:\n"
    "            from the first to the second\n"
    "  show      writes the backup file of VERSION to OUT, byte for byte as the\n"
    "            backup wrote it (it passes `config check` and `restore` sends it)\n"
    "  prune     removes old backup files ADDRESS_YYMMDD.cnf from the workspace's\n"
    "            configuration folder (or DIR): --keep N keeps each unit's N newest,\n"
    "            --older-than DAYS keeps those changed in the last DAYS days (both:\n"
    "            a file goes only when both let it go). The newest file of a unit\n"
    "            always stays, and the repository's versions are never touched.\n"
    "            --dry-run only lists what would go.\n"
    "VERSION is a version number of `log` (1 the oldest; 0 the newest, -1 the one\n"
    "before), or a commit id or a prefix of at least 4 of its hex digits.\n";

namespace {

// The opened workspace and the folder it names, kept together because the actions go on using the
// store through this object.
struct HistoryContext {
    VerifiedStore opened;
    std::string configuration_dir;
};

// Gives the context, or nullopt with the exit status to return in exit_code. The caller may read
// exit_code only after nullopt: on success it still holds kExitFailure from the second half of the
// work.
std::optional<HistoryContext> OpenHistory(const Options& opts, int& exit_code) {
    exit_code = kExitUsage;
    const auto given = WorkspacePath(opts, std::nullopt);
    if (!given) {
        return std::nullopt;
    }
    // An empty path means that no workspace was named, while nullopt above means that the option
    // itself was refused.
    if (given->empty()) {
        PrintError("the configuration history needs --workspace FILE");
        return std::nullopt;
    }
    const auto master_file = MasterPasswordFile(opts);
    if (!master_file) {
        return std::nullopt;
    }
    // From here on the command line is accepted, so what goes wrong is a failure and no longer a
    // usage error.
    exit_code = kExitFailure;
    auto opened = OpenVerifiedStore(*given, *master_file);
    if (!opened) {
        return std::nullopt;
    }
    HistoryContext context{std::move(*opened), {}};
    // A result of 0 or less and an empty text are both refused, because the repository path and
    // the default folder of prune are derived from this value.
    if (context.opened.store->GetOption(option::kConfigurationDirectory,
                                        context.configuration_dir) <= 0 ||
        context.configuration_dir.empty()) {
        PrintError("the workspace names no configuration folder");
        return std::nullopt;
    }
    return context;
}

struct HostOfHistory {
    int id = 0;  // 0: an address the workspace no longer holds
    std::string address;
    // 0 when the workspace does not hold the host; RunShow then takes the kind from the file's own
    // bytes.
    int kind = 0;
};

// HOST: a host id or address of the workspace; an address that is no host
// any more still has its history.
std::optional<HostOfHistory> FindHost(WorkspaceStore& store, const std::string& text) {
    std::vector<StoredHost> hosts;
    // Only a negative result is an error. A workspace without hosts goes on, since a removed host
    // may still have versions.
    if (store.LoadHosts(hosts) < 0) {
        PrintError("cannot read the hosts of the workspace");
        return std::nullopt;
    }
    const auto id = ParseInt(text);
    for (const auto& h : hosts) {
        // The first host that matches by id or by address wins; the name of a stored host is used
        // as its address.
        if ((id && h.id == *id) || h.name == text) {
            return HostOfHistory{h.id, h.name, h.kind};
        }
    }
    if (id || text.empty()) {
        PrintError("no host " + Printable(text) + " in the workspace");
        return std::nullopt;
    }
    return HostOfHistory{0, text, 0};
}

// Local time, such as "2024-03-05 14:05:09"; the 19 characters fit the buffer with room to spare.
std::string DateText(std::int64_t time) {
    const std::time_t t = static_cast<std::time_t>(time);
    std::tm local{};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// The form of a version in the JSON of log, diff and show. "date" is the stored number,
// independent of the time zone, and "date_text" the same moment in local time.
nlohmann::ordered_json VersionJson(const ConfigVersion& v) {
    return {{"version", v.number},           {"commit", v.id}, {"date", v.time},
            {"date_text", DateText(v.time)}, {"file", v.file}, {"added", v.added},
            {"removed", v.removed}};
}

nlohmann::ordered_json HostJson(const HostOfHistory& host) {
    nlohmann::ordered_json doc;
    // The id is left out, not written as 0, for an address that the workspace no longer holds.
    if (host.id > 0) {
        doc["id"] = host.id;
    }
    doc["address"] = host.address;
    return doc;
}

// The host's versions; nullopt after a message.
std::optional<std::vector<ConfigVersion>> Versions(const HistoryContext& context,
                                                   const HostOfHistory& host) {
    std::vector<ConfigVersion> versions;
    std::string error;
    // An empty list counts as success here, and the callers differ on it: RunLog prints a note and
    // exits with 0, RunDiff treats it as a failure.
    if (!core::ListConfigVersions(context.configuration_dir, host.address, versions, &error)) {
        PrintError(error);
        return std::nullopt;
    }
    return versions;
}

// Returns a pointer into the given vector, so the caller must keep that vector alive and unchanged
// while it uses the version. A null result has already been reported.
const ConfigVersion* Pick(const std::vector<ConfigVersion>& versions, const std::string& text,
                          const HostOfHistory& host) {
    const ConfigVersion* v = core::FindConfigVersion(versions, text);
    if (v == nullptr) {
        PrintError("no version " + Printable(text) + " of " + Printable(host.address) +
                   " (it has " + std::to_string(versions.size()) + ")");
    }
    return v;
}

int RunLog(const Options& opts) {
    if (opts.Positionals().size() != 1) {
        PrintError("config log takes HOST");
        return kExitUsage;
    }
    int exit_code = 0;
    auto context = OpenHistory(opts, exit_code);
    if (!context) {
        return exit_code;
    }
    const auto host = FindHost(*context->opened.store, opts.Positionals()[0]);
    if (!host) {
        return kExitFailure;
    }
    const auto versions = Versions(*context, *host);
    if (!versions) {
        return kExitFailure;
    }
    if (opts.Has("json")) {
        nlohmann::ordered_json doc = HostJson(*host);
        doc["repository"] = ConfigRepositoryPath(context->configuration_dir);
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        // The list runs from the oldest version to the newest, so it is walked backwards to put
        // the newest first; the table below does the same.
        for (auto it = versions->rbegin(); it != versions->rend(); ++it) {
            list.push_back(VersionJson(*it));
        }
        doc["versions"] = list;
        PrintJson(doc);
        return kExitOk;
    }
    if (versions->empty()) {
        std::cout << "(no versions of " << Printable(host->address) << ")\n";
        return kExitOk;
    }
    std::cout << "Version\tDate\tCommit\tChanged\tFile\n";
    for (auto it = versions->rbegin(); it != versions->rend(); ++it) {
        // The first ten digits of the commit id are enough to be given back as VERSION to diff or
        // show.
        std::cout << it->number << '\t' << DateText(it->time) << '\t' << it->id.substr(0, 10)
                  << '\t' << '+' << it->added << " -" << it->removed << '\t' << Printable(it->file)
                  << '\n';
    }
    return kExitOk;
}

int RunDiff(const Options& opts) {
    const auto& pos = opts.Positionals();
    if (pos.empty() || pos.size() > 3) {
        PrintError("config diff takes HOST [VERSION [VERSION]]");
        return kExitUsage;
    }
    int exit_code = 0;
    auto context = OpenHistory(opts, exit_code);
    if (!context) {
        return exit_code;
    }
    const auto host = FindHost(*context->opened.store, pos[0]);
    if (!host) {
        return kExitFailure;
    }
    const auto versions = Versions(*context, *host);
    if (!versions) {
        return kExitFailure;
    }
    // Must come before the choice below, which calls back() on the list when no VERSION is given.
    if (versions->empty()) {
        PrintError("no versions of " + Printable(host->address) + " yet");
        return kExitFailure;
    }
    const ConfigVersion* older = nullptr;
    const ConfigVersion* newer = nullptr;
    if (pos.size() == 3) {
        // Both are looked up before either is tested, so two wrong versions give two messages. The
        // order given is kept: "5 3" shows the way from version 5 back to version 3.
        older = Pick(*versions, pos[1], *host);
        newer = Pick(*versions, pos[2], *host);
        if (older == nullptr || newer == nullptr) {
            return kExitFailure;
        }
    } else {
        // With one VERSION or none, the other side is found by position. Version numbers start at
        // 1 and follow the order of the list, so version n sits at index n - 1 and the one before
        // it at n - 2: for version 4 that is index 2, version 3.
        newer = pos.size() == 2 ? Pick(*versions, pos[1], *host) : &versions->back();
        if (newer == nullptr) {
            return kExitFailure;
        }
        // The version before it, none for the unit's first.
        older =
            newer->number > 1 ? &(*versions)[static_cast<std::size_t>(newer->number - 2)] : nullptr;
    }
    std::string diff;
    std::string error;
    // older may be null here, when the newer side is the host's first version; newer is never null
    // at this point.
    if (!core::DiffConfigVersions(context->configuration_dir, host->address, older, *newer, &diff,
                                  &error)) {
        PrintError(error);
        return kExitFailure;
    }
    if (opts.Has("json")) {
        nlohmann::ordered_json doc = HostJson(*host);
        // A default-constructed JSON value prints as null, so "from" is present even when there is
        // no earlier version.
        doc["from"] = older != nullptr ? VersionJson(*older) : nlohmann::ordered_json();
        doc["to"] = VersionJson(*newer);
        doc["diff"] = diff;
        PrintJson(doc);
    } else {
        std::cout << diff;
    }
    return kExitOk;
}

// The kind a file checks as when its host is not in the workspace.
int KindOfFile(const std::string& bytes) {
    // The size test guards the reads at 72 and 73. These two bytes form the kind with the low byte
    // first: 2 and 0 give 2, 1 and 1 give 257. The casts to unsigned char keep a byte of 128 or
    // more from becoming negative.
    if (bytes.compare(0, 8, "PCKAPCKA") == 0 && bytes.size() >= 76) {
        return static_cast<unsigned char>(bytes[72]) | static_cast<unsigned char>(bytes[73]) << 8;
    }
    return 3;  // a Linux unit's own backup: kinds 3 and 4 check alike
}

int RunShow(const Options& opts) {
    const auto& pos = opts.Positionals();
    if (pos.size() != 2 || !opts.Has("output")) {
        PrintError("config show takes HOST VERSION -o OUT");
        return kExitUsage;
    }
    const std::string out = opts.Get("output");
    int exit_code = 0;
    auto context = OpenHistory(opts, exit_code);
    if (!context) {
        return exit_code;
    }
    const auto host = FindHost(*context->opened.store, pos[0]);
    if (!host) {
        return kExitFailure;
    }
    const auto versions = Versions(*context, *host);
    if (!versions) {
        return kExitFailure;
    }
    const ConfigVersion* version = Pick(*versions, pos[1], *host);
    if (version == nullptr) {
        return kExitFailure;
    }
    std::string error;
    // The bytes are fetched for their count and for KindOfFile; the file itself is written by the
    // separate call below.
    const auto bytes =
        core::ConfigVersionFile(context->configuration_dir, host->address, *version, &error);
    // The order matters: when the version cannot be read, the right side is not evaluated and OUT
    // is not written. Any write result other than 1 is a failure.
    if (!bytes || core::WriteConfigVersionFile(context->configuration_dir, host->address, *version,
                                               out, &error) != 1) {
        PrintError(error);
        return kExitFailure;
    }
    // The kind stored in the workspace takes precedence; the file's bytes decide only when that is
    // 0.
    const int kind = host->kind > 0 ? host->kind : KindOfFile(*bytes);
    // Checks the file as it now stands on disk, so the write is covered too. When the check fails,
    // the file stays in place and the command ends with a failure status.
    const int check = CSnmpConfig::CheckConfigurationFile(out, kind);
    const std::string text = check == 1 ? "OK" : DeviceErrorText(check);
    if (opts.Has("json")) {
        nlohmann::ordered_json doc = HostJson(*host);
        doc["version"] = VersionJson(*version);
        doc["file"] = out;
        doc["bytes"] = bytes->size();
        doc["result"] = check;
        doc["text"] = text;
        PrintJson(doc);
    } else if (check == 1) {
        std::cout << "version " << version->number << " of " << Printable(host->address)
                  << " written to " << Printable(out) << " (" << bytes->size() << " bytes)\n";
    } else {
        PrintError("version " + std::to_string(version->number) + " written to " + Printable(out) +
                   " does not check: " + text);
    }
    return check == 1 ? kExitOk : kExitFailure;
}

// Reads a count option, or prints a message and gives nullopt. The upper limit is tested before
// the cast to int, so 2147483648 is refused instead of wrapping to a negative number.
std::optional<int> CountOption(const Options& opts, const std::string& name, int minimum) {
    const auto value = ParseInt(opts.Get(name));
    if (!value || *value < minimum || *value > std::numeric_limits<int>::max()) {
        PrintError("--" + name + " needs a whole number from " + std::to_string(minimum) +
                   " to 2147483647, not '" + opts.Get(name) + "'");
        return std::nullopt;
    }
    return static_cast<int>(*value);
}

int RunPrune(const Options& opts) {
    if (!opts.Positionals().empty()) {
        PrintError("config prune takes no positional arguments");
        return kExitUsage;
    }
    // An option that is not given leaves its field empty, which tells PruneBackupFiles that this
    // limit does not apply. At least one must be set.
    core::PruneRule rule;
    if (!opts.Has("keep") && !opts.Has("older-than")) {
        PrintError("config prune needs --keep N or --older-than DAYS");
        return kExitUsage;
    }
    if (opts.Has("keep")) {
        // The minimum of 1 refuses --keep 0, which would ask to keep no file at all.
        rule.keep = CountOption(opts, "keep", 1);
        if (!rule.keep) {
            return kExitUsage;
        }
    }
    if (opts.Has("older-than")) {
        // 0 days is allowed, unlike --keep 0.
        rule.older_than = CountOption(opts, "older-than", 0);
        if (!rule.older_than) {
            return kExitUsage;
        }
    }
    int exit_code = 0;
    // Needed even with --dir: the workspace must open and name a configuration folder before
    // another folder can take its place.
    auto context = OpenHistory(opts, exit_code);
    if (!context) {
        return exit_code;
    }
    const std::string folder = opts.Has("dir") ? opts.Get("dir") : context->configuration_dir;
    const bool dry_run = opts.Has("dry-run");
    std::vector<core::PrunedFile> pruned;
    std::string error;
    // The current time is passed in once, so the whole run judges age against the same moment.
    if (!core::PruneBackupFiles(folder, rule, static_cast<std::int64_t>(std::time(nullptr)),
                                dry_run, pruned, &error)) {
        PrintError(error);
        return kExitFailure;
    }
    bool failed = false;
    for (const auto& f : pruned) {
        // In a dry run no file is expected to be removed, so that is not a failure. In a real run
        // one file that could not be removed makes the exit status a failure, though the others
        // are still reported.
        failed = failed || (!dry_run && !f.removed);
    }
    if (opts.Has("json")) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& f : pruned) {
            nlohmann::ordered_json item = {{"file", f.path},
                                           {"address", f.address},
                                           {"modified", f.modified},
                                           {"removed", f.removed}};
            // "error" appears only on files that have one, so its absence is normal and "removed"
            // tells the outcome.
            if (!f.error.empty()) {
                item["error"] = f.error;
            }
            list.push_back(item);
        }
        PrintJson({{"folder", folder}, {"dry_run", dry_run}, {"files", list}});
    } else {
        for (const auto& f : pruned) {
            if (dry_run) {
                std::cout << "would remove " << Printable(f.path) << "\n";
            } else if (f.removed) {
                std::cout << "removed " << Printable(f.path) << "\n";
            } else {
                PrintError("cannot remove " + Printable(f.path) + ": " + f.error);
            }
        }
        // A dry run counts the files listed, a real run only those removed: with five listed and
        // one that could not go, the line says "removed 4 backup files".
        std::cout << (dry_run ? "would remove " : "removed ")
                  << (dry_run ? pruned.size()
                              : static_cast<std::size_t>(std::count_if(
                                    pruned.begin(), pruned.end(),
                                    [](const core::PrunedFile& f) { return f.removed; })))
                  << " backup files\n";
    }
    return failed ? kExitFailure : kExitOk;
}

}  // namespace

// Declares the four actions and ties each to its Run function. The option names must stay the same
// as those the Run functions pass to Has and Get, such as "older-than" and "dry-run".
void DeclareConfigHistory(CommandNode& config) {
    // Adds the workspace and password options that OpenHistory relies on, so an action that calls
    // it must be declared through this helper.
    const auto workspace = [](CommandNode node) {
        node.Value("workspace", "FILE", "the workspace (.fdw)").PasswordFiles(true, false, false);
        return node;
    };
    workspace(config.Sub("log", "list the configuration versions of a workspace host")).Run(RunLog);
    workspace(config.Sub("diff", "show what changed between two configuration versions"))
        .Run(RunDiff);
    workspace(config.Sub("show", "write a configuration version out as its backup file"))
        .Value("output,-o", "OUT", "the file to write")
        .Run(RunShow);
    workspace(config.Sub("prune", "remove old backup files of a workspace"))
        .Value("keep", "N", "keep each unit's N newest backup files")
        .Value("older-than", "DAYS", "remove backup files older than DAYS days")
        .Value("dir", "DIR", "the folder of the backup files (default: the configuration folder)")
        .Flag("dry-run", "list the files without removing them")
        .Run(RunPrune);
}

}  // namespace fleetdesk::cli
