// fleetdesk-cli workspace create | info: what the console's workspace creation
// does below the windows, and an inspection of a workspace file that checks
// the master password the way opening it in the console does.
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>

#include "fleetdesk/cli/cli_common.h"
#include "fleetdesk/cli/workspace_session.h"
#include "fleetdesk/core/mail_settings.h"
#include "fleetdesk/storage/mail_relay_options.h"
#include "fleetdesk/storage/workspace_access.h"
#include "fleetdesk/vocabulary/device_types.h"
#include "fleetdesk/vocabulary/mail_address.h"
#include "fleetdesk/vocabulary/mail_relay.h"

namespace fleetdesk::cli {
namespace {

// Implements the workspace command's three actions: making a workspace file, inspecting one and
// changing its mail settings. Declare describes them to the parser, and the registration at the
// end of the file runs during static initialization, before any command line is parsed. An action
// gets the parsed Options and returns an exit status. Info and Mail take the same path: InfoPath
// resolves the file, OpenVerifiedStore checks the master password, and ReadMailSettings feeds the
// shared text and JSON printers. Create stands apart, since it has no store to open; it validates
// the folder and name, then the password, and then writes.
constexpr const char* kUsage =
    "usage: fleetdesk-cli workspace create [--dir DIR] --name NAME [--json]\n"
    "       fleetdesk-cli workspace info (FILE | --workspace FILE) [--json]\n"
    "       fleetdesk-cli workspace mail (FILE | --workspace FILE) [--server HOST]\n"
    "                                    [--sender ADDR] [--port N]\n"
    "                                    [--security none|starttls|tls] [--user NAME]\n"
    "                                    [--smtp-password-file F] [--json]\n"
    "       common options: [--master-password-file F]\n"
    "\n"
    "create  makes DIR (owner-only, when it does not exist yet), DIR/firmware,\n"
    "        DIR/configuration, DIR/log, DIR/workspace and the workspace file\n"
    "        DIR/workspace/NAME.fdw protected by a master password. NAME may hold\n"
    "        letters and digits only. Without --dir, DIR is the data folder the\n"
    "        console offers: the documents folder (xdg-user-dir DOCUMENTS), then\n"
    "        FleetDesk; 'fleetdesk-cli --data-folder' prints it.\n"
    "info    checks the master password and shows the workspace's name, folders,\n"
    "        mail settings, hosts and number of history records. Exits non-zero\n"
    "        when the password is wrong, a host password does not decrypt, or a row\n"
    "        of the host table cannot be read.\n"
    "mail    sets the mail server (HOST: a host name or dotted IPv4 address of at\n"
    "        most 50 characters; empty clears it) and the default sender address\n"
    "        (ADDR: one address, checked as the console's e-mail settings check it)\n"
    "        with which mail-log sends; either or both. Shows the settings afterwards.\n"
    "        A relay that wants encryption and a login (port 587 with STARTTLS, 465\n"
    "        with TLS) is set with --security (none: the plain SMTP of port 25, the\n"
    "        default), --port (empty: the security's default port: 25, 587 or 465),\n"
    "        --user (empty: no login, and the stored password goes) and its password:\n"
    "        the first line of --smtp-password-file F, or with --user NAME\n"
    "        FLEETDESK_SMTP_PASSWORD, else a prompt on a terminal; never an argument.\n"
    "        The password is stored encrypted under the master password and never\n"
    "        shown. A login needs STARTTLS or TLS. The relay's certificate is always\n"
    "        verified against the system's certificate store, or against the PEM\n"
    "        file of certificate authorities that FLEETDESK_SMTP_CA_FILE names.\n"
    "\n";

// Prints the dialog's messages one per line (they end in "\n" except one).
void PrintProblems(const std::string& text) {
    // getline also yields a last line that has no "\n", so the one message without a line end is
    // not lost. Blank lines are dropped rather than printed as empty errors.
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty()) {
            PrintError(line);
        }
    }
}

int Create(const Options& opts) {
    // The name comes from --name alone, so a stray word such as "create Site1" is refused instead
    // of being taken for the name.
    if (!opts.Positionals().empty()) {
        PrintError("unexpected argument '" + opts.Positionals().front() + "'");
        return kExitUsage;
    }
    if (!opts.Has("name")) {
        PrintError("workspace create needs --name NAME");
        return kExitUsage;
    }
    // An explicit --dir "" stays empty and does not fall back to the default folder.
    // DefaultDataFolder can itself return an empty string when no home folder is known, so dir may
    // be empty on either path; the mkdir below is skipped then and ValidateNewWorkspace judges the
    // empty name.
    const std::string dir = opts.Has("dir") ? opts.Get("dir") : DefaultDataFolder();
    const std::string name = opts.Get("name");
    // No value here means the options themselves were wrong, hence the usage status. An empty
    // string is a valid result and means that no password file was given.
    const auto master_file = MasterPasswordFile(opts);
    if (!master_file) {
        return kExitUsage;
    }
    // A folder that does not exist yet is made, for its owner only (it
    // will hold the workspace and the units' configurations); its parent
    // must exist.
    // (A folder that cannot be made is refused by the checks below.)
    const bool made = !dir.empty() && ::mkdir(dir.c_str(), 0700) == 0;
    // made is true only if this run's mkdir succeeded. For a folder that was already there mkdir
    // fails with EEXIST, made is false, and the cleanup below does not touch the user's folder.
    // The folder has to be made before this check, which expects it to exist.
    if (const std::string problems = ValidateNewWorkspace(dir, name); !problems.empty()) {
        if (made) {
            ::rmdir(dir.c_str());  // refused: leave nothing behind
        }
        PrintProblems(problems);
        return kExitFailure;
    }

    const std::string password_file = *master_file;
    auto password = ReadSecret(SecretKind::Master, password_file, "Master password: ");
    if (!password) {
        return kExitFailure;
    }
    // Starts as a copy, so a password from a file or the environment compares equal to itself
    // below and only the other password rules can refuse it.
    std::string retyped = *password;
    // True when the password was typed at a prompt: no file, no environment variable and a
    // terminal on standard input. A variable that is set but empty still counts as set here, so it
    // brings no retype prompt.
    const bool interactive = password_file.empty() &&
                             std::getenv("FLEETDESK_MASTER_PASSWORD") == nullptr &&
                             isatty(STDIN_FILENO) != 0;
    if (interactive) {
        auto again = ReadSecret(SecretKind::Master, "", "Retype password: ");
        if (!again) {
            return kExitFailure;
        }
        retyped = *again;
    }
    // Runs before any workspace file is written, so a mismatch or an unacceptable password creates
    // no database.
    if (const std::string problems = ValidateNewMasterPassword(*password, retyped);
        !problems.empty()) {
        PrintProblems(problems);
        return kExitFailure;
    }

    std::string path;
    // Success is 1, not 0; any other value is an error code for DeviceErrorText. path is an
    // output, the full name of the file that was made, and is reported below instead of being
    // rebuilt from dir and name.
    const int rc = CreateWorkspaceFiles(dir, name, *password, path);
    if (rc != 1) {
        PrintError("Could not create workspace file.\nError message: " + DeviceErrorText(rc));
        return kExitFailure;
    }
    if (opts.Has("json")) {
        // JSON gets the path as it is, since the JSON writer does its own escaping; the text form
        // passes it through Printable instead.
        PrintJson({{"name", name}, {"file", path}});
    } else {
        std::cout << "Created workspace " << name << ": " << Printable(path) << "\n";
    }
    return kExitOk;
}

// The folder settings stored in the workspace, as Info reads and prints them. They are what the
// file records, and Info does not check that the folders exist.
struct Directories {
    std::string data_root, firmware, configuration, workspace;
};

// Options 8 and 13; empty when not set. The relay rows (20 to 23) are shown
// only when they hold something other than the plain relay's defaults.
struct MailSettings {
    std::string server, sender;
    MailRelaySummary relay;
};

// Reads back from the store rather than from the command line. Mail calls it after writing, so
// what it prints is what the workspace now holds, including settings that this run did not change.
MailSettings ReadMailSettings(WorkspaceStore& store) {
    MailSettings mail;
    store.GetOption(option::kMailServer, mail.server);
    store.GetOption(option::kSenderAddress, mail.sender);
    mail.relay = ReadMailRelaySummary(store);
    return mail;
}

nlohmann::ordered_json MailJson(const MailSettings& mail) {
    nlohmann::ordered_json json = {{"server", mail.server}, {"sender", mail.sender}};
    // A workspace with plain relay defaults gets only "server" and "sender". Consumers of the JSON
    // must read the absence of the other keys as the default relay, not as an error.
    if (mail.relay.configured()) {
        const MailRelaySummary& relay = mail.relay;
        // A stored port of 0 stands for "the default of the chosen security". With starttls and
        // port 0 the JSON says 587, so a reader gets a usable number without knowing the rule.
        json["port"] = relay.port != 0 ? relay.port : DefaultMailPort(relay.security);
        json["security"] = std::string(MailSecurityName(relay.security));
        json["user"] = relay.user;
        // Tells only whether a password is stored; the password itself is not part of the
        // summary's output.
        json["password_stored"] = relay.password_stored;
        if (relay.unreadable) {
            json["unreadable"] = true;
        }
    }
    return json;
}

// The workspace of info and mail: FILE or --workspace FILE.
std::optional<std::string> InfoPath(const Options& opts, const char* command) {
    // How many positionals may name the file: one normally, none once --workspace names it.
    const std::size_t allowed = opts.Has("workspace") ? 0 : 1;
    const auto path = WorkspacePath(opts, 0);
    if (!path) {
        return std::nullopt;
    }
    // Refuses two or more files, an empty path, and a FILE that contradicts --workspace. With
    // --workspace a.fdw resolved to a.fdw, an extra a.fdw passes because it names the same file,
    // while an extra b.fdw is refused. The comparison is by text, so ./a.fdw counts as different.
    if (opts.Positionals().size() > 1 || path->empty() ||
        (opts.Positionals().size() == 1 && allowed == 0 && opts.Positionals()[0] != *path)) {
        PrintError(std::string("workspace ") + command +
                   " needs exactly one workspace FILE (or --workspace FILE)");
        return std::nullopt;
    }
    return path;
}

void PrintMailText(const MailSettings& mail) {
    const auto shown = [](const std::string& value) {
        return value.empty() ? std::string("(not set)") : Printable(value);
    };
    std::cout << "Mail server: " << shown(mail.server) << "\n"
              << "Sender address: " << shown(mail.sender) << "\n";
    const MailRelaySummary& relay = mail.relay;
    if (!relay.configured()) {
        return;
    }
    // Text output stops here, as values that could not be understood would mislead a person.
    // MailJson still writes its fields and marks them with "unreadable".
    if (relay.unreadable) {
        std::cout << "Mail relay: (stored settings this program does not know)\n";
        return;
    }
    // Same rule as in MailJson, but the text also says where the number came from: starttls with
    // port 0 prints "587 (default)", while a stored 587 prints plain "587".
    const std::uint16_t port = relay.port != 0 ? relay.port : DefaultMailPort(relay.security);
    std::cout << "Mail port: " << (port != 0 ? std::to_string(port) : std::string("25"))
              << (relay.port == 0 ? " (default)" : "") << "\n"
              << "Mail security: " << MailSecurityName(relay.security) << "\n"
              << "Mail user: " << shown(relay.user) << "\n"
              << "Mail password: " << (relay.password_stored ? "(stored)" : "(not set)") << "\n";
}

int Info(const Options& opts) {
    const auto given = InfoPath(opts, "info");
    const auto master_file = MasterPasswordFile(opts);
    // Both helpers run before this test, so a bad path does not keep the password file option from
    // being checked as well.
    if (!given || !master_file) {
        return kExitUsage;
    }
    const std::string path = *given;
    auto opened = OpenVerifiedStore(path, *master_file);
    if (!opened) {
        return kExitWorkspace;
    }
    // These are references into opened, which therefore has to live until the end of the function.
    WorkspaceStore& store = *opened->store;
    const std::string& password = opened->master_password;

    std::string name;
    store.GetOption(option::kWorkspaceName, name);
    Directories dirs;
    store.GetOption(option::kDataRoot, dirs.data_root);
    store.GetOption(option::kFirmwareDirectory, dirs.firmware);
    store.GetOption(option::kConfigurationDirectory, dirs.configuration);
    store.GetOption(option::kWorkspaceDirectory, dirs.workspace);

    const MailSettings mail = ReadMailSettings(store);

    std::vector<UnlockedHost> hosts;
    // Only a negative result is a failure of the read. A host whose password does not decrypt is
    // still delivered, with decrypts false, so that it can be listed and counted below.
    if (const int rc = LoadAndDecryptHosts(store, password, hosts); rc < 0) {
        PrintError("cannot read the hosts: " + DeviceErrorText(rc));
        return kExitFailure;
    }
    // Rows that cannot be read are counted separately; hosts.size() does not tell of them. A
    // negative count is an error code, as with CountHistory below.
    const int unreadable = store.CountUnreadableHosts();
    if (unreadable < 0) {
        PrintError("cannot read the hosts: " + DeviceErrorText(unreadable));
        return kExitFailure;
    }
    const int history = store.CountHistory();
    if (history < 0) {
        PrintError("cannot read the history: " + DeviceErrorText(history));
        return kExitFailure;
    }
    int undecryptable = 0;
    for (const auto& h : hosts) {
        undecryptable += h.decrypts ? 0 : 1;
    }

    if (opts.Has("json")) {
        // Made an array explicitly: a default-constructed value would be null, and a workspace
        // without hosts should give "hosts": [] instead.
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& h : hosts) {
            list.push_back({{"id", h.host.id},
                            {"address", h.host.name},
                            {"kind", h.host.kind},
                            {"kind_name", DeviceKindName(h.host.kind)},
                            {"kind_text", DeviceKindName(h.host.kind)},
                            {"password_decrypts", h.decrypts}});
        }
        PrintJson({{"name", name},
                   {"file", path},
                   {"directories",
                    {{"data_root", dirs.data_root},
                     {"firmware", dirs.firmware},
                     {"configuration", dirs.configuration},
                     {"workspace", dirs.workspace}}},
                   {"mail", MailJson(mail)},
                   {"unreadable_host_rows", unreadable},
                   {"hosts", list},
                   {"undecryptable_hosts", undecryptable},
                   {"history_records", history}});
    } else {
        std::cout << "Workspace: " << Printable(name) << "\n"
                  << "File: " << Printable(path) << "\n"
                  << "Data root: " << Printable(dirs.data_root) << "\n"
                  << "Firmware directory: " << Printable(dirs.firmware) << "\n"
                  << "Configuration directory: " << Printable(dirs.configuration) << "\n"
                  << "Workspace directory: " << Printable(dirs.workspace) << "\n";
        PrintMailText(mail);
        std::cout << "Hosts: " << hosts.size() << "\n";
        for (const auto& h : hosts) {
            std::cout << "  " << h.host.id << "\t" << Printable(h.host.name) << "\t"
                      << DeviceKindName(h.host.kind)
                      << (h.decrypts ? "" : "\t(password does not decrypt)") << "\n";
        }
        if (unreadable > 0) {
            std::cout << "Unreadable host rows: " << unreadable << "\n";
        }
        std::cout << "History records: " << history << "\n";
    }
    // The problems are reported after the full listing, and this one does not return yet, so a
    // workspace with both unreadable rows and undecryptable passwords gets both messages.
    if (unreadable > 0) {
        PrintError(UnreadableHostRowsText(unreadable));
    }
    // OpenVerifiedStore has already accepted the master password, so a failure here concerns the
    // stored host passwords and not what the user typed. With 3 hosts of which 1 fails, the
    // message begins "1 of 3".
    if (undecryptable > 0) {
        PrintError(std::to_string(undecryptable) + " of " + std::to_string(hosts.size()) +
                   " host passwords do not decrypt although the master password is right; "
                   "the console would not load those hosts. The workspace was probably "
                   "written by a build with a different credential IV.");
        return kExitFailure;
    }
    // Reached when every listed password decrypts; unreadable rows alone still make the status a
    // failure, so scripts notice an incomplete host table.
    return unreadable > 0 ? kExitFailure : kExitOk;
}

// The relay password of `workspace mail`: the first line of
// --smtp-password-file; else, when --user names a user, FLEETDESK_SMTP_PASSWORD
// or (on a terminal) a prompt without echo; nullopt when none is given (the
// stored one stays). `failed` after a message.
std::optional<std::string> RelayPassword(const Options& opts, bool& failed) {
    // Two results are needed because nullopt has two meanings: with failed false no password was
    // given and the change leaves it out, with failed true the caller must stop.
    failed = false;
    // The file comes first and does not need --user, so the password of an already stored login
    // can be replaced on its own.
    if (opts.Has("smtp-password-file")) {
        const std::string file = opts.Get("smtp-password-file");
        if (file.empty()) {
            PrintError("--smtp-password-file needs a file");
            failed = true;
            return std::nullopt;
        }
        auto password = ReadSecret(SecretKind::Device, file, "");
        failed = !password;
        return password;
    }
    // Without a user name the environment variable is ignored. Otherwise a run that changes just
    // the port would also overwrite the stored password whenever the variable happened to be
    // exported.
    if (!opts.Has("user") || opts.Get("user").empty()) {
        return std::nullopt;
    }
    // A variable that is set but empty returns an empty string, not nullopt, so it counts as a
    // given password and suppresses the prompt.
    if (const char* env = std::getenv("FLEETDESK_SMTP_PASSWORD"); env != nullptr) {
        return std::string(env);
    }
    if (isatty(STDIN_FILENO) != 0) {
        auto password = PromptHidden("SMTP password: ", "no SMTP password given");
        failed = !password;
        return password;
    }
    // A user name without a password source and without a terminal, as in a script, is no error
    // here; StoreMailRelay then gets the user without a password.
    return std::nullopt;
}

int Mail(const Options& opts) {
    const auto given = InfoPath(opts, "mail");
    const auto master_file = MasterPasswordFile(opts);
    if (!given || !master_file) {
        return kExitUsage;
    }
    // Has asks whether an option was given, not whether it has text, so --server "" or --user ""
    // counts as a request to clear something.
    const bool relay_given = opts.Has("port") || opts.Has("security") || opts.Has("user") ||
                             opts.Has("smtp-password-file");
    if (!opts.Has("server") && !opts.Has("sender") && !relay_given) {
        PrintError(
            "workspace mail needs --server HOST, --sender ADDR or both, or a relay setting "
            "(--port, --security, --user, --smtp-password-file)");
        return kExitUsage;
    }
    // The settings dialog's checks, before the workspace is even opened: the
    // sender is one address, the server a host name or address (or empty,
    // which clears it).
    if (opts.Has("sender") && !IsMailAddress(opts.Get("sender"))) {
        PrintError(std::string(core::kInvalidEmailAddressText));
        return kExitUsage;
    }
    // The empty value is let through before the name check because it is the way to clear the
    // server.
    if (opts.Has("server") && !opts.Get("server").empty() &&
        !IsMailServerName(opts.Get("server"))) {
        PrintError(std::string(kInvalidMailServerText) + "\n(--server '" +
                   Shown(opts.Get("server")) + "')");
        return kExitUsage;
    }
    // Fields left unset mean "keep what is stored"; only the options given on the command line
    // fill one.
    MailRelayChange change;
    if (opts.Has("port")) {
        // An unset result means the text was no valid port. Empty text is valid and gives a set
        // value that selects the default port, so it must not be confused with failure.
        change.port = ParseMailPort(opts.Get("port"));
        if (!change.port) {
            PrintError(
                "Invalid port: give a number from 1 to 65535, or leave it empty for the "
                "default port.\n(--port '" +
                Shown(opts.Get("port")) + "')");
            return kExitUsage;
        }
    }
    if (opts.Has("security")) {
        change.security = ParseMailSecurity(opts.Get("security"));
        if (!change.security) {
            PrintError("--security takes none, starttls or tls (not '" +
                       Shown(opts.Get("security")) + "')");
            return kExitUsage;
        }
    }
    if (opts.Has("user")) {
        change.user = opts.Get("user");
    }
    const std::string path = *given;
    auto opened = OpenVerifiedStore(path, *master_file);
    if (!opened) {
        return kExitWorkspace;
    }
    WorkspaceStore& store = *opened->store;
    bool unreadable_password = false;
    // Asked for only after the workspace has opened, so a wrong master password ends the command
    // before the user is prompted for the SMTP password.
    change.password = RelayPassword(opts, unreadable_password);
    if (unreadable_password) {
        return kExitFailure;
    }
    // The relay first: it is checked as it will be (a login needs
    // encryption), and a refusal leaves every setting as it was.
    if (change.port || change.security || change.user || change.password) {
        // The condition above tests whether a field is set, not its value, so a change back to the
        // default port or to an empty user still gets here.
        std::string problem;
        const int rc = StoreMailRelay(store, opened->master_password, change, &problem);
        // A combination the relay rules refuse is the caller's mistake and gives the usage status;
        // other results than 1 are storage errors and give the failure status. problem holds the
        // explanation for the first case only.
        if (rc == err::kMailRelaySettingsInvalid) {
            PrintError(problem);
            return kExitUsage;
        }
        if (rc != 1) {
            PrintError("cannot store the mail relay in " + path + ": " + DeviceErrorText(rc));
            return kExitFailure;
        }
    }
    // The dialog's order: the sender, then the server.
    const std::pair<int, const char*> settings[] = {{option::kSenderAddress, "sender"},
                                                    {option::kMailServer, "server"}};
    // The name in each pair serves as the option's name for Has and Get and as the word in the
    // error message, so it must match the name that Declare gives the option.
    for (const auto& [key, name] : settings) {
        if (opts.Has(name) && store.SetOption(key, opts.Get(name)) != 1) {
            PrintError(std::string("cannot store the mail ") + name + " in " + path);
            return kExitFailure;
        }
    }
    const MailSettings mail = ReadMailSettings(store);
    if (opts.Has("json")) {
        PrintJson({{"mail", MailJson(mail)}});
    } else {
        PrintMailText(mail);
    }
    return kExitOk;
}

void Declare(CommandNode& workspace) {
    // Declared on the command itself, not on an action: Sub lets actions fall through to their
    // command, so create, info and mail all accept these. The arguments select the master password
    // file and the deprecated --password-file, but no device password file.
    workspace.PasswordFiles(true, false, true).Flag("json", "one JSON document on standard output");
    workspace.Sub("create", "create a workspace: its folders, database and master password")
        .Value("dir", "DIR", "the data folder (default: the console's)")
        .Value("name", "NAME", "the workspace's name (letters and digits)")
        .Run(Create);
    // --workspace is declared per action, as create has no existing file to name; "create
    // --workspace X" is therefore reported as an unknown option. Value adds the short form -w by
    // itself.
    workspace.Sub("info", "what a workspace holds")
        .Value("workspace", "FILE", "the workspace (.fdw)")
        .Run(Info);
    workspace.Sub("mail", "set a workspace's mail server, sender address and relay")
        .Value("workspace", "FILE", "the workspace (.fdw)")
        .Value("server", "HOST", "the mail server (empty clears it)")
        .Value("sender", "ADDR", "the default sender address")
        .Value("port", "N", "the relay's port (empty: 25, 587 or 465 by --security)")
        .Value("security", "MODE", "none (plain SMTP), starttls or tls (TLS on connect)")
        .Value("user", "NAME", "the relay's login user name (empty: no login)")
        .Value("smtp-password-file", "FILE",
               "the relay's password: the first line of FILE (or FLEETDESK_SMTP_PASSWORD)")
        .Run(Mail);
}

// The variable exists for its initializer, which registers the command as a side effect;
// maybe_unused keeps the compiler quiet about it. Registration order across files does not matter,
// because the registry is a function-local static built on first use and sorted by name. A second
// command called "workspace" would be ignored, as emplace keeps the first entry.
[[maybe_unused]] const bool kRegistered =
    RegisterCommand({"workspace", "create a workspace, show what one holds, set its mail settings",
                     std::string(kUsage) + WorkspaceHelp(), Declare});

}  // namespace
}  // namespace fleetdesk::cli
