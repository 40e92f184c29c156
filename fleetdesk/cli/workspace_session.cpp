/*
 * Turns a command's options into an opened workspace and keeps the log files of its hosts. There
 * are two ways in: one yields an unlocked device library, the other just the store and its
 * verified password. Both first inspect the file, then read the master password, then open and
 * verify, and a step that fails prints a message and stops the rest. Those failures also set one
 * process-wide flag, which main reads through WorkspaceOpenFailed to choose the exit status.
 * Saving and reading a log both build the path with HostLogPath, so a later process finds what an
 * earlier one wrote.
 */
#include "fleetdesk/cli/workspace_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "fleetdesk/storage/data_directories.h"
#include "fleetdesk/storage/workspace_access.h"
#include "fleetdesk/vocabulary/device_types.h"

namespace fleetdesk::cli {
namespace {

// Goes from false to true and is never cleared. main consults it only when a command ended with
// kExitFailure, so a command that still succeeds keeps its own status.
bool g_open_failed = false;

// Notes a failed open for WorkspaceOpenFailed; returns `value`.
template <typename T>
T OpenFailed(T value) {
    // T is deduced as the type of nullptr or std::nullopt, which the caller's return type then
    // converts, so one helper serves both open functions.
    g_open_failed = true;
    return value;
}

// Inspects the file without changing it; false after a message on stderr.
bool IsWorkspaceFile(const std::string& file, const SqliteOpenOptions& options) {
    // The probe is a store of its own that is gone when this function returns; the callers open
    // the file again with the same options.
    WorkspaceStore probe(file, options);
    std::string detail;
    const WorkspaceFileState state = probe.Inspect(&detail);
    if (state != WorkspaceFileState::Workspace) {
        PrintError(WorkspaceFileProblemText(state, file, detail));
        return false;
    }
    return true;
}

// These words become part of file names on disk, so changing one hides the logs saved under the
// old name. Op 1 gives "restore"; 3, like any number outside 0 to 2, gives "defaults".
const char* OpFileName(int op) {
    switch (op) {
        case 0:
            return "backup";
        case 1:
            return "restore";
        case 2:
            return "firmware";
        default:
            return "defaults";
    }
}

}  // namespace

bool WorkspaceOpenFailed() {
    return g_open_failed;
}

std::optional<std::string> WorkspacePath(const Options& opts, std::optional<std::size_t> index) {
    std::string positional;
    // The size check lets a command pass its index even if the user left the argument out: index 0
    // with no positionals leaves the text empty.
    if (index && opts.Positionals().size() > *index) {
        positional = opts.Positionals()[*index];
    }
    const std::string option = opts.Get("workspace");
    // The two are compared as text, so a.fdw and ./a.fdw count as different.
    if (!positional.empty() && !option.empty() && positional != option) {
        PrintError("the workspace is given twice: '" + positional + "' and --workspace '" + option +
                   "'");
        return std::nullopt;
    }
    return option.empty() ? positional : option;
}

std::optional<std::string> MasterPasswordFile(const Options& opts) {
    return PasswordFile(opts, SecretKind::Master, SecretKind::Master);
}

// Writes exit_code only when it returns null; on success the caller's value stays as it was.
std::unique_ptr<CDeviceLibrary> OpenWorkspaceOf(const Options& opts, int& exit_code) {
    const auto master_file = MasterPasswordFile(opts);
    if (!master_file) {
        exit_code = kExitUsage;
        return nullptr;
    }
    // Tested here although OpenWorkspace tests it too: a null from there becomes kExitWorkspace,
    // while a forgotten option has to end with kExitUsage.
    if (opts.Get("workspace").empty()) {
        PrintError("--workspace FILE is required");
        exit_code = kExitUsage;
        return nullptr;
    }
    auto lib = OpenWorkspace(opts.Get("workspace"), *master_file);
    if (!lib) {
        exit_code = kExitWorkspace;
    }
    return lib;
}

std::string UnreadableHostRowsText(int count) {
    return std::to_string(count) +
           " rows of the host table are neither active nor removed hosts (their 'added' column "
           "is not 0 or 1); the console does not load them. They were probably written by "
           "another tool.";
}

// The rows are loaded only to prove that the table can be read, and are then dropped. The count
// replaces the load's result in rc, so 0 means that no row is left out and 2 that two are.
std::optional<int> CheckHostTable(const std::string& file) {
    SqliteOpenOptions options;
    options.create = false;
    WorkspaceStore store(file, options);
    std::vector<StoredHost> rows;
    int rc = store.LoadHosts(rows);
    if (rc >= 0) {
        rc = store.CountUnreadableHosts();
    }
    if (rc < 0) {
        PrintError("cannot read the hosts: " + DeviceErrorText(rc) +
                   " (the host table of the workspace has lost columns or is damaged)");
        return std::nullopt;
    }
    return rc;
}

std::string WorkspaceHelp() {
    return "--workspace FILE is the workspace (.fdw).\n" + PasswordHelp(SecretKind::Master, true);
}

std::string HostLogPath(CDeviceLibrary& lib, const std::string& address, int op) {
    std::string root;
    lib.GetOption(option::kDataRoot, root);
    // The address is a dotted IPv4 address (checked when the host was
    // added); anything else gets no file rather than a path of its own.
    if (root.empty() || address.empty() ||
        address.find_first_not_of("0123456789.") != std::string::npos) {
        return {};
    }
    if (root.back() != '/') {
        root += '/';
    }
    return root + "log/" + address + "_" + OpFileName(op) + ".log";
}

// Writes a temporary file beside the log and renames it over the old one, so a reader finds either
// the previous log or the complete new one. The log folder is not created here: without it the
// open fails and the result is false.
bool SaveHostLog(CDeviceLibrary& lib, const std::string& address, int op, const std::string& text) {
    const std::string path = HostLogPath(lib, address, op);
    if (path.empty()) {
        return false;
    }
    // The process id keeps two commands that save the same host's log at once from writing into
    // one temporary file.
    const std::string temp = path + ".part" + std::to_string(getpid());
    const int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    bool ok = true;
    // write may take fewer bytes than offered: if 4096 of 10000 are taken, the next round offers
    // the other 5904. An empty text skips the loop and leaves an empty log.
    for (std::size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        ok = n > 0;
        done += ok ? static_cast<std::size_t>(n) : 0;
    }
    // close stands first so that the descriptor is released even after a failed write; its own
    // result counts because it can report a late write error.
    ok = ::close(fd) == 0 && ok;
    if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

std::optional<std::string> ReadHostLog(CDeviceLibrary& lib, const std::string& address, int op) {
    const std::string path = HostLogPath(lib, address, op);
    if (path.empty()) {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    // An empty file adds nothing here, so the result is an empty string, distinct from the nullopt
    // for a log that cannot be opened.
    text << in.rdbuf();
    return text.str();
}

std::optional<VerifiedStore> OpenVerifiedStore(const std::string& file,
                                               const std::string& password_file) {
    SqliteOpenOptions options;
    options.create = false;  // a wrong path must never become a new file
    // Inspected before the password is read, so that nobody types a password for a wrong path.
    if (!IsWorkspaceFile(file, options)) {
        return OpenFailed(std::nullopt);
    }
    auto password = ReadSecret(SecretKind::Master, password_file, "Master password: ");
    if (!password) {
        return OpenFailed(std::nullopt);
    }
    VerifiedStore out{std::make_unique<WorkspaceStore>(file, options), std::move(*password)};
    if (const int rc = CheckMasterPassword(*out.store, out.master_password); rc != 1) {
        PrintError(DeviceErrorText(rc));
        return OpenFailed(std::nullopt);
    }
    return out;
}

std::unique_ptr<CDeviceLibrary> OpenWorkspace(const std::string& file,
                                              const std::string& password_file) {
    if (file.empty()) {
        PrintError("--workspace FILE is required");
        return nullptr;
    }
    SqliteOpenOptions options;
    options.create = false;  // a wrong path must never become a new file
    if (!IsWorkspaceFile(file, options)) {
        return OpenFailed(nullptr);
    }
    auto password = ReadSecret(SecretKind::Master, password_file, "Master password: ");
    if (!password) {
        return OpenFailed(nullptr);
    }
    auto lib = std::make_unique<CDeviceLibrary>(file, std::nullopt, Pacing::Production(), options);
    if (const int rc = lib->Open(); rc < 0) {
        PrintError(DeviceErrorText(rc));
        return OpenFailed(nullptr);
    }
    // No status pass asks the fleet unless the command shows states or
    // waits for restarts: those name their hosts (WatchHosts).
    lib->SetStatusHosts(std::set<int>{});
    // Anything but 1 is a refusal, 0 included. Returning then destroys the library opened above,
    // so a caller never receives a locked one.
    if (const int rc = lib->VerifyMasterPassword(*password); rc != 1) {
        PrintError(DeviceErrorText(rc));
        return OpenFailed(nullptr);
    }
    return lib;
}

std::string DefaultDataFolder() {
    std::string root = GetDataRoot();
    // The size test comes first because back() needs a non-empty string; it also keeps a root of
    // "/" whole, while "/srv/fd//" becomes "/srv/fd".
    while (root.size() > 1 && root.back() == '/') {
        root.pop_back();
    }
    return root;
}

}  // namespace fleetdesk::cli
