/*
 * Creates, checks and unlocks workspaces on top of WorkspaceStore. Creating one runs in order: the
 * two validators return problem text for the user, empty when the input is acceptable, and then
 * the creation step builds the file and fills in its options. Creation does not run the validators
 * itself, so a caller has to do that first. Opening an existing one goes through the password
 * check against the stored digest and then the loading of hosts with their passwords tried under
 * the master password.
 */
#include "fleetdesk/storage/workspace_access.h"

#include <filesystem>

#include "fleetdesk/storage/credentials.h"
#include "fleetdesk/storage/data_directories.h"
#include "fleetdesk/vocabulary/device_types.h"

namespace fleetdesk {

// The ranges are spelled out so that the result does not depend on the locale. Since the name
// becomes part of a file name, this also keeps separators and dots out of the path.
bool IsValidWorkspaceName(std::string_view name) {
    if (name.empty()) {
        return false;
    }
    for (char c : name) {
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) {
            return false;
        }
    }
    return true;
}

// The name is appended with no separator in between, so the subdirectory text must already end in
// one. A name "main" gives a file "main.fdw".
std::string WorkspaceFilePath(std::string_view dir, std::string_view name) {
    std::string path = DataSubdirectory(dir, "workspace");
    path += name;
    path += ".fdw";
    return path;
}

// Directory and name problems are gathered together, so one call can report both. The search for
// an existing file needs a usable name and a directory, hence its place in the last branch.
std::string ValidateNewWorkspace(std::string_view dir, std::string_view name) {
    std::string problems;
    std::error_code ec;
    if (dir.empty()) {
        problems += "Define workspace directory.\n";
    } else if (!std::filesystem::is_directory(std::filesystem::path(dir), ec)) {
        problems += "Workspace directory does not exist.\n";
    }
    if (name.empty()) {
        problems += "Define workspace name.\n";
    } else if (!IsValidWorkspaceName(name)) {
        problems += "Workspace name can only contain alphanumeric characters.";
    } else if (!dir.empty()) {
        const std::string path = WorkspaceFilePath(dir, name);
        if (std::filesystem::exists(path, ec)) {
            problems += "Workspace file: \"" + path + "\" already exists.\n";
        }
    }
    return problems;
}

std::string ValidateNewMasterPassword(std::string_view password, std::string_view retyped) {
    if (password.empty() || retyped.empty()) {
        return "Enter a password for the new workspace.\n";
    }
    // Only the first entry is scanned, because the comparison below requires the second to be
    // identical. The unsigned type matters: as a signed char, a byte such as 0xC3 would be
    // negative and pass the test.
    for (unsigned char c : password) {
        if (c >= 0x80) {
            return "Password can only contain ASCII characters.\n";
        }
    }
    if (password != retyped) {
        return "Passwords mismatch.\n";
    }
    return {};
}

int StoreMasterDigest(WorkspaceStore& store, std::string_view password) {
    char digest[41];
    if (HashMasterPassword(password, digest) != 1) {
        return err::kHashFailed;
    }
    digest[40] = '\0';
    return store.SetOption(option::kMasterDigest, digest) == 1 ? 1 : err::kDbInsertFailed;
}

int CheckMasterPassword(WorkspaceStore& store, std::string_view password) {
    // Zero-filled, so a stored value shorter than 40 characters is compared with its trailing
    // zeros and cannot match as a mere prefix.
    char stored[41] = {};
    const int rc = store.GetOption(option::kMasterDigest, stored, sizeof stored);
    if (rc == err::kCouldNotOpenDatabase) {
        return rc;
    }
    if (rc != 1) {
        return err::kDbSelectFailed;
    }
    char digest[41];
    if (HashMasterPassword(password, digest) != 1) {
        return err::kHashFailed;
    }
    return std::string_view(stored, 40) == std::string_view(digest, 40) ? 1
                                                                        : err::kMasterLoginFailed;
}

int CreateWorkspaceFiles(std::string_view dir, std::string_view name, std::string_view password,
                         std::string& file_path) {
    file_path = WorkspaceFilePath(dir, name);
    std::error_code ec;
    if (std::filesystem::exists(file_path, ec)) {
        return err::kFileError;
    }
    CreateDataDirectories(dir);
    int rc;
    {
        // The inner block ends the store's lifetime before the cleanup below removes the file.
        WorkspaceStore store(file_path);
        rc = store.CheckTables();
        if (rc >= 0) {
            // A file that existed before would show up here as tables already
            // present; only a file made by this call is filled in.
            rc = rc == 1 ? StoreDirectoryOptions(store, dir) : err::kFileError;
            if (rc == 1) {
                rc = StoreMasterDigest(store, password);
            } else if (rc == 0) {
                rc = err::kDbInsertFailed;
            }
            if (rc == 1 && store.SetOption(option::kWorkspaceName, name) != 1) {
                rc = err::kDbInsertFailed;
            }
            if (rc == 1 && store.Inspect() != WorkspaceFileState::Workspace) {
                rc = err::kDbInsertFailed;  // e.g. the directory is not writable
            }
        }
    }
    // After kFileError the file is taken to be someone else's and stays. Any other failure removes
    // the partial file and its journal, so a retry is not stopped by the existence check above.
    if (rc != 1 && rc != err::kFileError) {
        std::filesystem::remove(file_path, ec);
        std::filesystem::remove(file_path + "-journal", ec);
    }
    return rc;
}

std::string WorkspaceFileProblemText(WorkspaceFileState state, std::string_view path,
                                     std::string_view detail) {
    const std::string quoted = "\"" + std::string(path) + "\"";
    switch (state) {
        case WorkspaceFileState::Workspace:
            return {};
        case WorkspaceFileState::Missing:
            return "File " + quoted + " does not exist.";
        case WorkspaceFileState::CannotOpen:
            return "Could not open the database " + quoted +
                   (detail.empty() ? std::string() : ": " + std::string(detail));
        case WorkspaceFileState::NotDatabase:
            return quoted + " is not a workspace file: it is not an SQLite database" +
                   (detail.empty() ? std::string() : " (" + std::string(detail) + ")");
        case WorkspaceFileState::NotWorkspace:
            return quoted +
                   " is an SQLite database but not a workspace: Cound not read program "
                   "options form the database.";
        case WorkspaceFileState::ReadOnly:
            return "The workspace file " + quoted +
                   " is read-only: history records and settings could not be saved.";
    }
    return {};
}

int LoadAndDecryptHosts(WorkspaceStore& store, std::string_view master,
                        std::vector<UnlockedHost>& out) {
    out.clear();
    std::vector<StoredHost> hosts;
    const int rc = store.LoadHosts(hosts);
    if (rc < 0) {
        return rc;
    }
    // A host whose password does not decrypt stays in the list with its flag false, so the
    // returned count includes it.
    for (auto& host : hosts) {
        std::string plain;
        const bool ok = DecryptSecret(host.encrypted_password, master, plain) == 1;
        out.push_back(UnlockedHost{std::move(host), ok});
    }
    return static_cast<int>(out.size());
}

}  // namespace fleetdesk
