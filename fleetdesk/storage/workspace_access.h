// Creating a workspace and opening one for inspection, below the windows:
// the name and password rules of the creation dialog, the creation sequence
// of the console (data folders, database, tables, directory options, master
// digest, name) and the master password check. fleetdesk-cli uses these; they
// call the same store operations as the host registry.
//
// Called from one thread at a time per workspace; no state is kept.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fleetdesk/storage/workspace_store.h"

namespace fleetdesk {

// Letters and digits only (ASCII: the name becomes a file name).
bool IsValidWorkspaceName(std::string_view name);

// dir + "/workspace/" + name + ".fdw".
std::string WorkspaceFilePath(std::string_view dir, std::string_view name);

// The creation dialog's checks of directory and name, as one text of the
// dialog's messages in its order; empty when both are acceptable.
std::string ValidateNewWorkspace(std::string_view dir, std::string_view name);

// The dialog's password checks (empty, outside ASCII, mismatch); empty text
// when acceptable.
std::string ValidateNewMasterPassword(std::string_view password, std::string_view retyped);

// Creates the workspace `name` below `dir` exactly as the console does: the
// data folders, the database file and its tables, options 3 to 6, the master
// digest (option 1) and the name (option 2). On a failure the file created by
// this call is removed again. Returns 1 and the file path, or a negative
// result code (-39 cannot create the file, -30 an option was not stored,
// -37 hashing failed, -22 the file exists already).
int CreateWorkspaceFiles(std::string_view dir, std::string_view name, std::string_view password,
                         std::string& file_path);

// Stores the digest of `password` as option 1. 1; -37 hashing failed; -30
// the option could not be stored.
int StoreMasterDigest(WorkspaceStore& store, std::string_view password);

// Compares the digest of `password` with the first 40 characters of option 1,
// exactly. 1 matches; -26 differs; -33 no digest stored; -37 hashing failed;
// -39 no session.
int CheckMasterPassword(WorkspaceStore& store, std::string_view password);

// The message for a file that cannot be opened as a workspace (empty for
// WorkspaceFileState::Workspace).
std::string WorkspaceFileProblemText(WorkspaceFileState state, std::string_view path,
                                     std::string_view detail);

// A stored host with the outcome of decrypting its password.
struct UnlockedHost {
    StoredHost host;
    bool decrypts = false;
};

// Loads the active hosts and tries each password with the master password.
// Returns the number of hosts or a negative result code of LoadHosts.
int LoadAndDecryptHosts(WorkspaceStore& store, std::string_view master,
                        std::vector<UnlockedHost>& out);

}  // namespace fleetdesk
