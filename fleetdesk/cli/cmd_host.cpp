// fleetdesk-cli host add | list | remove | password | log, and mail-log: the
// host management of the console's main window and its e-mail dialog, each
// through the device library as the console uses it.
#include <chrono>
#include <iostream>
#include <optional>
#include <set>

#include "fleetdesk/cli/cli_common.h"
#include "fleetdesk/cli/cmd_host_import.h"
#include "fleetdesk/cli/host_selection.h"
#include "fleetdesk/cli/workspace_session.h"
#include "fleetdesk/core/mail_settings.h"
#include "fleetdesk/core/new_host.h"
#include "fleetdesk/core/status_wait.h"
#include "fleetdesk/mail/fast_smtp.h"
#include "fleetdesk/storage/workspace_store.h"
#include "fleetdesk/vocabulary/device_types.h"
#include "fleetdesk/vocabulary/mail_address.h"

namespace fleetdesk::cli {

namespace {

// Runs the host subcommands and mail-log on a device library opened from the workspace.
// OnWorkspace wraps each host action: it checks what can be checked without the workspace, opens
// it, then calls the action. Actions that take patterns turn them into host ids, and remove and
// password go on to the next host after a failure and report it in the exit status. HostLog finds
// the log for both host log and mail-log. Names and firmware are known only after a status pass,
// so WaitForHostTexts has to run before they are read.
constexpr const char* kHostUsage =
    "usage: fleetdesk-cli host add IP --workspace FILE [--device-password-file F] [--no-check]\n"
    "                              [--json]\n"
    "       fleetdesk-cli host list [PATTERN...] --workspace FILE [--json]\n"
    "       fleetdesk-cli host remove ID|PATTERN... --workspace FILE [--json]\n"
    "       fleetdesk-cli host password ID|PATTERN... --workspace FILE\n"
    "                              [--device-password-file F] [--no-check] [--json]\n"
    "       fleetdesk-cli host log ID|PATTERN --op backup|restore|firmware|defaults\n"
    "                              --workspace FILE [--json]\n"
    "       common options: [--master-password-file F] [--host PATTERN...] [--kind KIND]\n"
    "                       [--state STATE]; -w FILE is --workspace, -H --host\n"
    "\n"
    "The hosts of list, remove, password and log are named by the positional\n"
    "patterns and --host (the same patterns; see below). list without one shows\n"
    "every host; remove and password act on every host named; log names one.\n"
    "With --json, remove and password of one host answer one object as before;\n"
    "of several hosts {\"hosts\":[...]} with one such object per host.\n"
    "\n"
    "add       checks the unit at IP as the console's Add Hosts wizard does, then\n"
    "          identifies it over SNMP (its kind decides how it is handled), stores\n"
    "          it with its password encrypted, and prints its id. IP is a dotted\n"
    "          IPv4 address (no host names); one already in the workspace is\n"
    "          refused. The unit must pass the SNMP write test with the password;\n"
    "          an address where nothing answers, or a refused password, is not\n"
    "          stored. When the write test fails, an SNMP answer or a web server\n"
    "          answering within 10 s (scaled by FLEETDESK_TIME_SCALE) tells a\n"
    "          refused password from an address where nothing answers; the\n"
    "          console's Add Hosts wizard makes the same check in the same order.\n"
    "          --no-check skips that test, for units being staged: the\n"
    "          host is stored whether it answers or not (a silent unit is stored\n"
    "          as a VardaBox2). A host removed before gets its old id back.\n"
    "list      id, address, kind, state, name, description and firmware of every\n"
    "          host, as the status refresher reads them (a unit that does not answer\n"
    "          shows n/a).\n"
    "remove    removes the host; its history stays.\n"
    "password  replaces the stored device password, after the unit has passed the\n"
    "          write test of `add` with the new one (as the console's host properties\n"
    "          dialog checks it); a refused password, or a unit that does not answer,\n"
    "          is not stored. --no-check stores it without asking the unit (for a unit\n"
    "          that is away).\n"
    "log       the operation log of the host: a firmware log of a TiriBox or KelmaBox\n"
    "          is read from the unit itself; otherwise the log that the last backup,\n"
    "          restore, defaults or upgrade command saved in the workspace's log\n"
    "          folder (DATA_ROOT/log/ADDRESS_OP.log), else n/a.\n"
    "\n"
    "The device password (of a unit) comes from --device-password-file FILE (its\n"
    "first line), else FLEETDESK_DEVICE_PASSWORD, else a prompt on the terminal,\n"
    "else the first line of standard input.\n"
    "\n";

// Only the part special to mail-log; the help on host patterns and on the workspace is appended
// when the command is registered below.
constexpr const char* kMailUsage =
    "usage: fleetdesk-cli mail-log ID|PATTERN --to ADDR [--from ADDR] [--op OP] [--log-file F]\n"
    "                              --workspace FILE [--master-password-file F] [--json]\n"
    "\n"
    "Mails the operation log of host ID (OP: backup, restore, firmware (default) or\n"
    "defaults; or the text of --log-file, a log saved earlier) through the mail\n"
    "server of the workspace's e-mail settings, with the subject and layout of the\n"
    "console's e-mail dialog. The log is the one `host log` shows: read from the\n"
    "unit, or saved by the last bulk command in DATA_ROOT/log/ADDRESS_OP.log.\n"
    "--from defaults to the workspace's sender address. Each ADDR is one address\n"
    "(no blanks, commas or angle brackets); anything else is refused at once. With\n"
    "no log to mail (none read from the unit, none saved) nothing is sent and the\n"
    "exit status is 1. The host is named as `host log` names it (one host; see\n"
    "below).\n"
    "\n";

// Names must match exactly, so an empty or differently written one gives nullopt. The numbers
// matter beyond this table: they are passed on to the log lookups, and RunMailLog tests for 2 to
// choose its subject.
std::optional<int> OpNumber(const std::string& name) {
    const std::pair<const char*, int> ops[] = {
        {"backup", 0}, {"restore", 1}, {"firmware", 2}, {"defaults", 3}};
    for (const auto& [text, op] : ops) {
        if (name == text) {
            return op;
        }
    }
    return std::nullopt;
}

// The selection of a host action (its positionals and the selection
// options); nullopt after a usage message. `required`: an empty selection
// is a usage error.
std::optional<HostSelection> ActionSelection(const Options& opts, bool required) {
    auto selection = ReadHostSelection(opts, opts.Positionals());
    // A selection that could not be read is passed on as nullopt. An empty one is an error only
    // for actions that would otherwise have no host to work on.
    if (selection && required && selection->empty()) {
        PrintError("a host ID (or --host PATTERN) is required");
        return std::nullopt;
    }
    return selection;
}

// The hosts an action works on: kExitOk with `ids`, else the status to end
// with (a usage error, or kExitNoSuchHost after a message naming the
// pattern). `one`: the action works on exactly one host.
int ActionHosts(CDeviceLibrary& lib, const Options& opts, bool one, std::vector<int>& ids) {
    // The selection is read again here, although the callers test it before opening the workspace:
    // only now is there a library to match the patterns against.
    const auto selection = ActionSelection(opts, true);
    if (!selection) {
        return kExitUsage;
    }
    if (const int rc = SelectHosts(lib, *selection, ids); rc != kExitOk) {
        return rc;
    }
    // The count is of hosts matched, not of patterns given: a single pattern that matches three
    // hosts is refused just as three ids are.
    if (one && ids.size() != 1) {
        std::string named;
        for (const std::string& p : selection->patterns) {
            // Builds a quoted list for the message: patterns a and b become 'a', 'b'.
            named += (named.empty() ? "'" : ", '") + Shown(p) + "'";
        }
        PrintError(named + " match " + std::to_string(ids.size()) +
                   " hosts; this command works on one host");
        return kExitUsage;
    }
    return kExitOk;
}

// One JSON object per host, or {"hosts":[...]} for several.
void PrintHostDocuments(const std::vector<nlohmann::ordered_json>& docs) {
    // The number of hosts acted on decides the form, not how they were named: a pattern that
    // matches one host still prints a bare object.
    if (docs.size() == 1) {
        PrintJson(docs.front());
        return;
    }
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& doc : docs) {
        list.push_back(doc);
    }
    PrintJson({{"hosts", list}});
}

// Gives a missing value the text n/a, the same text HostLog uses for a log that does not exist.
std::string Text(const std::optional<std::string>& text) {
    return text.value_or("n/a");
}

// The log of host `id` for operation `op`: the unit's own or this
// process's, else the one a bulk command saved in the workspace's log
// folder. `where` tells where it came from when it is n/a.
std::string HostLog(CDeviceLibrary& lib, int id, int op, std::string* note) {
    // Allows 60 seconds for the fetch. A missing result becomes "n/a", so one comparison covers
    // both no answer and a log text that is itself n/a.
    std::string text = lib.FetchLogText(id, op, std::chrono::seconds(60)).value_or("n/a");
    if (text != "n/a") {
        return text;
    }
    // Saved logs are looked up by address and operation, not by id, so the id has to be translated
    // first.
    const std::string address = Text(lib.HostName(id));
    if (auto saved = ReadHostLog(lib, address, op)) {
        return *saved;
    }
    // The note is written only when both sources failed. Callers rely on this: a note that is
    // still empty means the returned text is a real log. Passing null skips the explanation.
    if (note != nullptr) {
        // An empty path means that the workspace has no log folder, and the note then says so in
        // place of naming a file.
        const std::string path = HostLogPath(lib, address, op);
        *note = "no log of this operation: this process did not run it, and " +
                (path.empty() ? std::string("the workspace has no log folder")
                              : "no bulk command saved one at " + path) +
                " (the bulk commands save each host's log there; --show-log prints it)";
    }
    return text;
}

// The IP of `host add`, refused before anything is opened or asked for
// when it is not an address at all.
std::optional<std::string> AddAddress(const Options& opts) {
    if (opts.Positionals().size() != 1) {
        PrintError("host add needs exactly one IP");
        return std::nullopt;
    }
    const std::string& ip = opts.Positionals()[0];
    // Looks at the text of the address alone and needs no library, which is why OnWorkspace can
    // call this function before it opens anything.
    const core::NewHostResult check = core::CheckHostAddress(ip, {});
    if (!check.ok()) {
        // Whatever was typed, shown on one line and not at any length.
        PrintError("Adding host '" + Shown(ip) + "' failed.\nError message: " + check.message);
        return std::nullopt;
    }
    return ip;
}

int Add(CDeviceLibrary& lib, const Options& opts) {
    // OnWorkspace has already run this check but keeps only the verdict; this call delivers the
    // address itself.
    const auto address = AddAddress(opts);
    if (!address) {
        return kExitUsage;
    }
    const std::string& ip = *address;
    const auto password_file = PasswordFile(opts, SecretKind::Device, std::nullopt);
    if (!password_file) {
        return kExitUsage;
    }
    // The device password is read only now, after the workspace has been opened and the address
    // accepted. Failing to get one is a failure, not a usage error.
    auto password = ReadSecret(SecretKind::Device, *password_file, "Device password: ");
    if (!password) {
        return kExitFailure;
    }
    core::NewHostOptions checks;
    // With --no-check the write test is left out, but the host still goes through AddNewHost like
    // any other.
    checks.test_unit = !opts.Has("no-check");
    const core::NewHostResult added = core::AddNewHost(lib, ip, *password, checks);
    if (!added.ok()) {
        PrintError("Adding host " + ip + " failed.\nError message: " + added.message +
                   (added.detail.empty() ? std::string() : "\n(" + added.detail + ")"));
        // An invalid address counts as a usage error; every other refusal, such as a unit that
        // does not answer, is a failure.
        return added.status == core::NewHostStatus::InvalidAddress ? kExitUsage : kExitFailure;
    }
    // On success the result's code is the id of the stored host.
    const int id = added.code;
    if (opts.Has("json")) {
        // The kind is asked from the library after the host was added, since it is found out
        // during the adding and not given by the user.
        const int kind = lib.GetModel(id);
        PrintJson({{"id", id},
                   {"address", ip},
                   {"kind", kind},
                   {"kind_name", DeviceKindName(kind)},
                   {"result", 1},
                   {"text", "Added"}});
    } else {
        std::cout << "Added host " << id << ": " << ip << " (" << DeviceKindName(lib.GetModel(id))
                  << ")\n";
    }
    return kExitOk;
}

// The name, description and firmware texts of the hosts come from a status
// pass; a fresh process knows none of them before it, and asks only the
// hosts it shows (nullopt: every host).
void WaitForHostTexts(CDeviceLibrary& lib, std::optional<std::set<int>> hosts = std::nullopt) {
    // The count is read before the request, so a pass that ends right after the request still
    // counts. If it reads 7, the wait below is for 8, and for five minutes at the longest.
    const auto passes = lib.StatusPasses();
    lib.SetStatusHosts(std::move(hosts));
    core::WaitForStatusPasses(lib, passes + 1,
                              std::chrono::steady_clock::now() + std::chrono::minutes(5));
}

int List(CDeviceLibrary& lib, const Options& opts) {
    // The library loads what it can read and leaves the rest out; say so
    // rather than list an empty or short workspace as if it were whole.
    const std::optional<int> unreadable = CheckHostTable(opts.Get("workspace"));
    // No count at all ends the command here. A count above zero does not: the readable hosts are
    // still listed and the loss is reported at the end.
    if (!unreadable) {
        return kExitFailure;
    }
    const auto selection = ActionSelection(opts, false);
    if (!selection) {
        return kExitUsage;
    }
    std::vector<int> ids;
    // --kind or --state alone is a selection as well, even without a pattern.
    if (!selection->empty() || selection->kind || selection->state) {
        HostSelection chosen = *selection;
        // Without patterns the choice starts from every host, and kind or state narrows it; with
        // patterns only the hosts they match are considered.
        chosen.all = chosen.patterns.empty();
        if (const int rc = SelectHosts(lib, chosen, ids); rc != kExitOk) {
            return rc;
        }
        // Asks just the chosen hosts, so listing a few does not have to wait for the whole
        // workspace.
        WaitForHostTexts(lib, std::set<int>(ids.begin(), ids.end()));
    } else {
        WaitForHostTexts(lib);
        // FirstHost and NextHost walk a position kept in the library, and an id of 0 or less ends
        // the walk. The ids are collected first and the details read in a second loop.
        for (int id = lib.FirstHost(); id > 0; id = lib.NextHost()) {
            ids.push_back(id);
        }
    }
    const bool json = opts.Has("json");
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (int id : ids) {
        const int kind = lib.GetModel(id);
        const int state = lib.GetState(id);
        // JSON rows are gathered and printed as one document after the loop, while table rows go
        // out one at a time.
        if (json) {
            list.push_back({{"id", id},
                            {"address", Text(lib.HostName(id))},
                            {"kind", kind},
                            {"kind_name", DeviceKindName(kind)},
                            {"state", state},
                            {"state_name", DeviceStateName(state)},
                            {"name", Text(lib.SystemName(id))},
                            {"description", Text(lib.Description(id))},
                            {"firmware", Text(lib.FirmwareVersion(id))}});
        } else {
            std::cout << id << "\t" << Printable(Text(lib.HostName(id))) << "\t"
                      << DeviceKindName(kind) << "\t" << DeviceStateName(state) << "\t"
                      << Printable(Text(lib.SystemName(id))) << "\t"
                      << Printable(Text(lib.Description(id))) << "\t"
                      << Printable(Text(lib.FirmwareVersion(id))) << "\n";
        }
    }
    if (json) {
        PrintJson(list);
    }
    // Comes after the list, so what could be read is shown in full; the failure status still tells
    // a script that the list is incomplete.
    if (*unreadable > 0) {
        PrintError(UnreadableHostRowsText(*unreadable));
        return kExitFailure;
    }
    return kExitOk;
}

int Remove(CDeviceLibrary& lib, const Options& opts) {
    std::vector<int> ids;
    // Resolves all the patterns before the first removal, so a pattern that matches nothing ends
    // the command with no host removed.
    if (const int rc = ActionHosts(lib, opts, false, ids); rc != kExitOk) {
        return rc;
    }
    int status = kExitOk;
    std::vector<nlohmann::ordered_json> docs;
    for (int id : ids) {
        // Read before the removal, because afterwards the library can no longer be expected to
        // know the host's address.
        const std::string address = Text(lib.HostName(id));
        const int rc = lib.RemoveHost(id);
        // Zero counts as a failure along with the negative codes.
        if (rc <= 0) {
            PrintError("host " + std::to_string(id) + ": " + DeviceErrorText(rc));
            docs.push_back(
                {{"id", id}, {"address", address}, {"result", rc}, {"text", DeviceErrorText(rc)}});
            // Stays set for the rest of the loop: if one host of three fails, the other two are
            // still handled and the exit status is a failure.
            status = kExitFailure;
            continue;
        }
        docs.push_back({{"id", id}, {"address", address}, {"result", 1}, {"text", "Removed"}});
        if (!opts.Has("json")) {
            std::cout << "Removed host " << id << "\n";
        }
    }
    // Failed hosts are in the documents too, each with its code and text, so the output accounts
    // for every host named.
    if (opts.Has("json")) {
        PrintHostDocuments(docs);
    }
    return status;
}

int Password(CDeviceLibrary& lib, const Options& opts) {
    std::vector<int> ids;
    // Done before the password is asked for, so a mistyped pattern does not cost a prompt.
    if (const int rc = ActionHosts(lib, opts, false, ids); rc != kExitOk) {
        return rc;
    }
    const auto password_file = PasswordFile(opts, SecretKind::Device, std::nullopt);
    if (!password_file) {
        return kExitUsage;
    }
    // Read once and used for every host selected, so all of them get the same password.
    auto password = ReadSecret(SecretKind::Device, *password_file, "New device password: ");
    if (!password) {
        return kExitFailure;
    }
    int status = kExitOk;
    std::vector<nlohmann::ordered_json> docs;
    for (int id : ids) {
        const std::string address = Text(lib.HostName(id));
        if (!opts.Has("no-check")) {
            // The host properties dialog's order: the unit must accept the
            // new password before it is stored, else every later job would
            // fail with it.
            const core::NewHostResult tested = core::TestNewHost(address, *password);
            if (!tested.ok()) {
                // Only a unit that does not answer brings the hint about --no-check. For a refused
                // password the hint would invite storing one known not to work.
                const bool silent = tested.status == core::NewHostStatus::Unreachable;
                PrintError("Changing the password of host " + std::to_string(id) +
                           " failed.\nError message: " + tested.message +
                           (tested.detail.empty() ? std::string() : "\n(" + tested.detail + ")") +
                           (silent ? "\n--no-check stores the password without asking the unit"
                                   : std::string()));
                // Result 0 marks a failed test, in which nothing was stored; a failure while
                // storing reports the library's own code instead.
                docs.push_back(
                    {{"id", id}, {"address", address}, {"result", 0}, {"text", tested.message}});
                status = kExitFailure;
                continue;
            }
        }
        // Exactly 1 means stored; any other value, positive ones included, is treated as an error.
        if (const int rc = lib.SetHostPassword(id, *password); rc != 1) {
            PrintError(DeviceErrorText(rc));
            docs.push_back(
                {{"id", id}, {"address", address}, {"result", rc}, {"text", DeviceErrorText(rc)}});
            status = kExitFailure;
            continue;
        }
        docs.push_back(
            {{"id", id}, {"address", address}, {"result", 1}, {"text", "Password changed"}});
        if (!opts.Has("json")) {
            std::cout << "Password of host " << id << " changed\n";
        }
    }
    if (opts.Has("json")) {
        PrintHostDocuments(docs);
    }
    return status;
}

int Log(CDeviceLibrary& lib, const Options& opts) {
    // An operation that is missing or misspelt is refused before the hosts are looked up. There is
    // no default here, unlike in mail-log.
    auto op = OpNumber(opts.Get("op"));
    if (!op) {
        PrintError("--op must be backup, restore, firmware or defaults");
        return kExitUsage;
    }
    std::vector<int> ids;
    // Asks for exactly one host, which is what makes ids.front() below valid.
    if (const int rc = ActionHosts(lib, opts, true, ids); rc != kExitOk) {
        return rc;
    }
    const std::optional<int> id = ids.front();
    std::string note;
    const std::string log = HostLog(lib, *id, *op, &note);
    // The note goes into the text field, so a missing log shows as log n/a with its reason. That
    // is still a success here, whereas mail-log treats it as a failure.
    if (opts.Has("json")) {
        PrintJson({{"id", *id},
                   {"address", Text(lib.HostName(*id))},
                   {"op", opts.Get("op")},
                   {"log", log},
                   {"text", note}});
        return kExitOk;
    }
    // Goes to standard error, so that standard output holds the log text alone and can be piped or
    // saved.
    if (!note.empty()) {
        std::cerr << "fleetdesk-cli: " << Printable(note) << "\n";
    }
    const std::optional<std::string> text = log;
    // Line breaks are kept because a log has many lines, unlike the single-line fields printed
    // elsewhere.
    std::cout << Printable(*text, LineBreaks::Keep);
    // Ends the output with a line break when the log lacks one. The test for empty must come
    // first, as back() on an empty string is undefined.
    if (!text->empty() && text->back() != '\n') {
        std::cout << "\n";
    }
    return kExitOk;
}

// An action on an unlocked workspace. The IP of `host add` is checked
// before the workspace is opened or any password is asked for.
Action OnWorkspace(int (*action)(CDeviceLibrary&, const Options&)) {
    // The action is a plain function pointer, so comparing it with Add and List is enough to
    // choose the early checks: Add takes an address, List may have an empty selection, and the
    // rest need at least one host.
    return [action](const Options& opts) {
        if (action == Add && !AddAddress(opts)) {
            return kExitUsage;
        }
        // The host patterns are checked before anything is opened.
        if (action != Add && !ActionSelection(opts, action != List)) {
            return kExitUsage;
        }
        int exit_code = 0;
        // On failure the reason comes back in exit_code, which is returned as it is. On success
        // the library lives until the action has returned.
        auto lib = OpenWorkspaceOf(opts, exit_code);
        if (!lib) {
            return exit_code;
        }
        return action(*lib, opts);
    };
}

void DeclareHost(CommandNode& host) {
    // Declared on the parent for all the subcommands: List, for one, reads --workspace although
    // its own declaration does not name it.
    host.Value("workspace", "FILE", "the workspace (.fdw)")
        .PasswordFiles(true, false, true)
        .Flag("json", "one JSON document on standard output");
    DeclareHostSelection(host, false);
    // add and password are the actions that read a device password and can skip the write test, so
    // both options are declared on these two and not on host as a whole.
    host.Sub("add", "check, identify and store a unit of a workspace")
        .PasswordFiles(false, true, false)
        .Flag("no-check", "store the unit without the write test")
        .Run(OnWorkspace(Add));
    host.Sub("list", "the hosts of a workspace and their states").Run(OnWorkspace(List));
    host.Sub("remove", "remove a host; its history stays").Run(OnWorkspace(Remove));
    host.Sub("password", "replace a host's stored device password")
        .PasswordFiles(false, true, false)
        .Flag("no-check", "store the password without the write test")
        .Run(OnWorkspace(Password));
    host.Sub("log", "the operation log of a host")
        .Value("op", "OP", "backup, restore, firmware or defaults")
        .Run(OnWorkspace(Log));
    // Import and export attach their own subcommands to the same node, so their names must not
    // clash with the ones above.
    DeclareHostImport(host);
    DeclareHostExport(host);
}

int RunMailLog(const Options& opts) {
    // Only the verdict is used here; ActionHosts reads the selection again once the workspace is
    // open. The checks up to the opening need no workspace, so a wrong command line ends before a
    // password is asked for.
    if (!ActionSelection(opts, true)) {
        return kExitUsage;
    }
    if (!opts.Has("to")) {
        PrintError("mail-log needs --to ADDR");
        return kExitUsage;
    }
    // One address each, refused here rather than by the mail server: a
    // blank, a comma or an angle bracket would make another recipient or an
    // SMTP parameter of it.
    for (const char* name : {"to", "from"}) {
        // A sender left out passes, since the workspace may supply one; that address gets the same
        // test further down.
        if (opts.Has(name) && !IsMailAddress(opts.Get(name))) {
            PrintError(std::string(core::kInvalidEmailAddressText) + "\n(--" + name + " '" +
                       Shown(opts.Get(name)) + "' is not one address)");
            return kExitUsage;
        }
    }
    // Checked early so that a wrong path is reported before the workspace is opened; the file
    // itself is read later.
    if (opts.Has("log-file") && !CheckRegularFile(opts.Get("log-file"), "log file")) {
        return kExitFailure;
    }
    // Checked even when --log-file supplies the text, because the operation also decides the
    // subject line.
    auto op = OpNumber(opts.Get("op", "firmware"));
    if (!op) {
        PrintError("--op must be backup, restore, firmware or defaults");
        return kExitUsage;
    }
    int exit_code = 0;
    auto lib = OpenWorkspaceOf(opts, exit_code);
    if (!lib) {
        return exit_code;
    }
    std::vector<int> ids;
    // Exactly one host is required even with --log-file: the subject names the unit the log
    // belongs to.
    if (const int rc = ActionHosts(*lib, opts, true, ids); rc != kExitOk) {
        return rc;
    }
    const std::optional<int> id = ids.front();
    std::string log;
    if (opts.Has("log-file")) {
        FILE* in = std::fopen(opts.Get("log-file").c_str(), "rb");
        if (in == nullptr) {
            PrintError("cannot read " + opts.Get("log-file"));
            return kExitFailure;
        }
        char chunk[4096];
        // Appends by the number of bytes read, so zero bytes in the file are kept and a short last
        // block adds no leftovers: 9000 bytes come as 4096, 4096 and 808.
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) {
            log.append(chunk, n);
        }
        std::fclose(in);
    } else {
        std::string note;
        log = HostLog(*lib, *id, *op, &note);
        // HostLog fills the note only when it found no log, so this tests for a missing log
        // without comparing texts.
        if (!note.empty()) {
            // Nothing to mail: support would get a mail saying "n/a".
            PrintError(note);
            return kExitFailure;
        }
    }
    // An empty --from is treated like one not given, and the workspace's sender is used.
    std::string from = opts.Get("from");
    if (from.empty()) {
        lib->GetOption(option::kSenderAddress, from);
        if (from.empty()) {
            PrintError("no sender: give --from ADDR or set one with workspace mail --sender");
            return kExitUsage;
        }
        // The stored address did not pass through the check of the options above, so it is tested
        // here. A bad one is a failure of the workspace's settings, not a usage error.
        if (!IsMailAddress(from)) {
            PrintError(std::string(core::kInvalidEmailAddressText) +
                       "\n(the workspace's sender address '" + Shown(from) +
                       "' is not one address: give --from ADDR or set it again with "
                       "workspace mail --sender)");
            return kExitFailure;
        }
    }
    // The e-mail dialog's subject and body layout; the subject names the
    // unit and its firmware as the host list shows them.
    WaitForHostTexts(*lib, std::set<int>{*id});
    // Must follow the status wait, or the name and firmware would read n/a in a fresh process.
    // Operation 2, firmware, has its own heading; backup, restore and defaults share the other.
    const std::string subject =
        std::string(*op != 2 ? "Configuration upload log" : "Firmware Upgrade Log IP:") +
        Text(lib->HostName(*id)) + " Name:" + Text(lib->SystemName(*id)) +
        " FW:" + Text(lib->FirmwareVersion(*id));
    const std::string separator = "\n=======================================\n";
    // The log stands between two separator lines, with empty lines above them that leave room at
    // the top of the mail.
    const std::string body = "\n\n\n\n" + separator + log + separator;
    std::string cause;
    const int rc = lib->SendMail(from, opts.Get("to"), subject, body, &cause);
    // 1 is the only success; the message joins the code's text, the cause filled in by SendMail
    // and the number itself.
    if (rc != 1) {
        // The console's text, then what the mail client saw: the texts of the
        // client's codes are placeholders that nobody can act on.
        PrintError("Sending the log failed.\nError message: " + DeviceErrorText(rc) +
                   smtp::CauseLine(cause) + " (code " + std::to_string(rc) + ")");
        return kExitFailure;
    }
    if (opts.Has("json")) {
        PrintJson({{"id", *id},
                   {"address", Text(lib->HostName(*id))},
                   {"to", opts.Get("to")},
                   {"result", 1},
                   {"text", "Sent"}});
        return kExitOk;
    }
    std::cout << "Log of host " << *id << " sent to " << Printable(opts.Get("to")) << "\n";
    return kExitOk;
}

// The help text is put together during static initialization, so the help functions called here
// must not depend on objects of other source files that may not be initialized yet.
[[maybe_unused]] const bool kHostRegistered = RegisterCommand(
    {"host", "add, list, remove hosts of a workspace; passwords and logs",
     std::string(kHostUsage) + HostImportHelp() + HostSelectionHelp(false) + WorkspaceHelp(),
     DeclareHost});
[[maybe_unused]] const bool kMailRegistered = RegisterCommand(
    {"mail-log", "mail a host's operation log through the workspace's mail server",
     std::string(kMailUsage) + HostSelectionHelp(false) + WorkspaceHelp(), [](CommandNode& mail) {
         // mail-log stands beside host and not under it, so it has to declare the workspace,
         // password and JSON options for itself.
         mail.Value("workspace", "FILE", "the workspace (.fdw)")
             .PasswordFiles(true, false, true)
             .Value("to", "ADDR", "the recipient")
             .Value("from", "ADDR", "the sender (default: the workspace's sender address)")
             .Value("op", "OP", "backup, restore, firmware (default) or defaults")
             .Value("log-file", "FILE", "mail this saved log instead")
             .Flag("json", "one JSON document on standard output");
         // Adds the same host selection options that DeclareHost adds, so that ActionSelection can
         // read both commands alike.
         DeclareHostSelection(mail, false);
         mail.Run(RunMailLog);
     }});

}  // namespace
}  // namespace fleetdesk::cli
