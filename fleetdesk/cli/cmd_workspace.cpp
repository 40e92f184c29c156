// fleetdesk-cli workspace create | info: what the console's workspace creation
// does below the windows, and an inspection of a workspace file that checks
// the master password the way opening it in the console does.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <sstream>

#include "fleetdesk/cli/cli_common.h"
#include "fleetdesk/cli/workspace_session.h"
#include "fleetdesk/vocabulary/device_types.h"
#include "fleetdesk/storage/workspace_access.h"

namespace fleetdesk::cli {
namespace {

constexpr const char* kUsage =
    "usage: fleetdesk-cli workspace create --dir DIR --name NAME [--password-file F] [--json]\n"
    "       fleetdesk-cli workspace info FILE [--password-file F] [--json]\n"
    "\n"
    "create  makes DIR/firmware, DIR/configuration, DIR/log, DIR/workspace and the\n"
    "        workspace file DIR/workspace/NAME.fdw protected by a master password.\n"
    "        NAME may hold letters and digits only; DIR must exist.\n"
    "info    checks the master password and shows the workspace's name, folders,\n"
    "        hosts and number of history records. Exits non-zero when the password\n"
    "        is wrong or a host password does not decrypt.\n"
    "\n"
    "The master password comes from a prompt, --password-file (first line) or\n"
    "FLEETDESK_MASTER_PASSWORD.\n";

// Prints the dialog's messages one per line (they end in "\n" except one).
void PrintProblems(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty()) {
            PrintError(line);
        }
    }
}

int Create(const std::vector<std::string>& args) {
    auto opts = Options::Parse(args, {"dir", "name", "password-file"}, {"json"});
    if (!opts) {
        return kExitUsage;
    }
    if (!opts->Positionals().empty()) {
        PrintError("unexpected argument '" + opts->Positionals().front() + "'");
        return kExitUsage;
    }
    if (!opts->Has("dir") || !opts->Has("name")) {
        PrintError("workspace create needs --dir DIR and --name NAME");
        return kExitUsage;
    }
    const std::string dir = opts->Get("dir");
    const std::string name = opts->Get("name");
    if (const std::string problems = ValidateNewWorkspace(dir, name); !problems.empty()) {
        PrintProblems(problems);
        return kExitFailure;
    }

    const std::string password_file = opts->Get("password-file");
    auto password = ReadSecret(SecretKind::Master, password_file, "Master password: ");
    if (!password) {
        return kExitFailure;
    }
    std::string retyped = *password;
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
    if (const std::string problems = ValidateNewMasterPassword(*password, retyped);
        !problems.empty()) {
        PrintProblems(problems);
        return kExitFailure;
    }

    std::string path;
    const int rc = CreateWorkspaceFiles(dir, name, *password, path);
    if (rc != 1) {
        PrintError("Could not create workspace file.\nError message: " + DeviceErrorText(rc));
        return kExitFailure;
    }
    if (opts->Has("json")) {
        std::cout << "{\"name\":" << JsonString(name) << ",\"file\":" << JsonString(path) << "}\n";
    } else {
        std::cout << "Created workspace " << name << ": " << path << "\n";
    }
    return kExitOk;
}

struct Directories {
    std::string data_root, firmware, configuration, workspace;
};

int Info(const std::vector<std::string>& args) {
    auto opts = Options::Parse(args, {"password-file"}, {"json"});
    if (!opts) {
        return kExitUsage;
    }
    if (opts->Positionals().size() != 1) {
        PrintError("workspace info needs exactly one workspace FILE");
        return kExitUsage;
    }
    const std::string path = opts->Positionals().front();
    auto opened = OpenVerifiedStore(path, opts->Get("password-file"));
    if (!opened) {
        return kExitFailure;
    }
    WorkspaceStore& store = *opened->store;
    const std::string& password = opened->master_password;

    std::string name;
    store.GetOption(option::kWorkspaceName, name);
    Directories dirs;
    store.GetOption(option::kDataRoot, dirs.data_root);
    store.GetOption(option::kFirmwareDirectory, dirs.firmware);
    store.GetOption(option::kConfigurationDirectory, dirs.configuration);
    store.GetOption(option::kWorkspaceDirectory, dirs.workspace);

    std::vector<UnlockedHost> hosts;
    if (const int rc = LoadAndDecryptHosts(store, password, hosts); rc < 0) {
        PrintError("cannot read the hosts: " + DeviceErrorText(rc));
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

    if (opts->Has("json")) {
        std::cout << "{\"name\":" << JsonString(name) << ",\"file\":" << JsonString(path)
                  << ",\"directories\":{\"data_root\":" << JsonString(dirs.data_root)
                  << ",\"firmware\":" << JsonString(dirs.firmware)
                  << ",\"configuration\":" << JsonString(dirs.configuration)
                  << ",\"workspace\":" << JsonString(dirs.workspace) << "},\"hosts\":[";
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            const auto& h = hosts[i];
            std::cout << (i ? "," : "") << "{\"id\":" << h.host.id
                      << ",\"address\":" << JsonString(h.host.name) << ",\"kind\":" << h.host.kind
                      << ",\"kind_text\":" << JsonString(DeviceKindName(h.host.kind))
                      << ",\"password_decrypts\":" << (h.decrypts ? "true" : "false") << "}";
        }
        std::cout << "],\"undecryptable_hosts\":" << undecryptable
                  << ",\"history_records\":" << history << "}\n";
    } else {
        std::cout << "Workspace: " << name << "\n"
                  << "File: " << path << "\n"
                  << "Data root: " << dirs.data_root << "\n"
                  << "Firmware directory: " << dirs.firmware << "\n"
                  << "Configuration directory: " << dirs.configuration << "\n"
                  << "Workspace directory: " << dirs.workspace << "\n"
                  << "Hosts: " << hosts.size() << "\n";
        for (const auto& h : hosts) {
            std::cout << "  " << h.host.id << "\t" << h.host.name << "\t"
                      << DeviceKindName(h.host.kind)
                      << (h.decrypts ? "" : "\t(password does not decrypt)") << "\n";
        }
        std::cout << "History records: " << history << "\n";
    }
    if (undecryptable > 0) {
        PrintError(std::to_string(undecryptable) + " of " + std::to_string(hosts.size()) +
                   " host passwords do not decrypt although the master password is right; "
                   "the console would not load those hosts. The workspace was probably "
                   "written by a build with a different credential IV.");
        return kExitFailure;
    }
    return kExitOk;
}

int Run(const std::vector<std::string>& args) {
    if (args.empty()) {
        std::cerr << kUsage;
        return kExitUsage;
    }
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "create") {
        return Create(rest);
    }
    if (args[0] == "info") {
        return Info(rest);
    }
    PrintError("unknown workspace command '" + args[0] + "' (create, info)");
    return kExitUsage;
}

[[maybe_unused]] const bool kRegistered =
    RegisterCommand({"workspace", "create a workspace or show what one holds", kUsage, Run});

}  // namespace
}  // namespace fleetdesk::cli
