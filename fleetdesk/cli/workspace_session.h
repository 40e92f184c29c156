// Opening a workspace for the host and operation commands of fleetdesk-cli
// the way the console does: inspect the file (never creating one), ask for
// the master password, open the device library and unlock it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "fleetdesk/cli/cli_common.h"
#include "fleetdesk/jobs/device_library.h"
#include "fleetdesk/storage/workspace_store.h"

namespace fleetdesk::cli {

// The library of an unlocked workspace, or null after a message on stderr.
// `file` is the --workspace value. Opening asks no unit anything: the status
// passes are set to ask no host (SetStatusHosts with an empty set) before
// the unlock, so a command that shows no states starts no status pass; a
// command that needs states or names asks for them over its own hosts
// (host_selection.h, host list).
//
// A failure other than a missing --workspace (a file that is missing, no
// workspace, unreadable or locked, no master password to read, a wrong
// one) is remembered: WorkspaceOpenFailed() turns true, and the command
// ends with kExitWorkspace.
std::unique_ptr<CDeviceLibrary> OpenWorkspace(const std::string& file,
                                              const std::string& password_file);

// A workspace opened only to be read (never creating a file or tables), its
// master password verified; nullopt after a message on stderr.
struct VerifiedStore {
    std::unique_ptr<WorkspaceStore> store;
    std::string master_password;
};
std::optional<VerifiedStore> OpenVerifiedStore(const std::string& file,
                                               const std::string& password_file);

// True once an OpenWorkspace or OpenVerifiedStore of this process failed to
// open its workspace (see above). main() turns the generic failure status of
// a command that ended so into kExitWorkspace.
bool WorkspaceOpenFailed();

// The workspace file: --workspace FILE, or the positional FILE at `index`
// where a command takes one (nullopt index: none). Empty when neither is
// given; nullopt after a message when both name different files.
std::optional<std::string> WorkspacePath(const Options& opts, std::optional<std::size_t> index);

// The master password file of a workspace command (--master-password-file,
// or --password-file, its older name there); nullopt after a message.
std::optional<std::string> MasterPasswordFile(const Options& opts);

// The workspace that --workspace names, unlocked with the master password
// that its options give; null after a message, with `exit_code` set to what
// the command then ends with: kExitUsage for a wrong or missing option,
// kExitWorkspace when the workspace could not be opened.
std::unique_ptr<CDeviceLibrary> OpenWorkspaceOf(const Options& opts, int& exit_code);

// What `workspace info` says about rows of the host table that are neither
// active nor removed hosts (the console does not load them).
std::string UnreadableHostRowsText(int count);

// Reads the host table of `file` as the library loads it, so that a command
// that lists the library's hosts can tell an empty workspace from a table it
// cannot read: the number of rows it leaves out (UnreadableHostRowsText), or
// nullopt after "cannot read the hosts: ..." when the table itself cannot be
// read (a lost column, say).
std::optional<int> CheckHostTable(const std::string& file);

// The common usage lines about the workspace and the master password.
std::string WorkspaceHelp();

// Where the CLI keeps the operation logs of a workspace's hosts
// (DATA_ROOT/log/ADDRESS_OP.log), so that `host log` and `mail-log` of a
// later process read what an earlier bulk command did. Empty when the
// workspace names no data folder.
std::string HostLogPath(CDeviceLibrary& lib, const std::string& address, int op);
// Saves a host's log there (owner-only); false when it could not be written.
bool SaveHostLog(CDeviceLibrary& lib, const std::string& address, int op, const std::string& text);
// The saved log; nullopt when there is none.
std::optional<std::string> ReadHostLog(CDeviceLibrary& lib, const std::string& address, int op);

// The data folder the console offers for a new workspace (GetDataRoot: the
// user's documents folder, then "FleetDesk"), without a trailing separator;
// empty when no home folder is known.
std::string DefaultDataFolder();

}  // namespace fleetdesk::cli
