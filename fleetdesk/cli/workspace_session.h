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
// `file` is the --workspace value.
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

// Options every command of these groups accepts.
inline const std::vector<std::string> kWorkspaceOptions = {"workspace", "password-file"};

// The common usage lines about the workspace and the master password.
inline constexpr const char* kWorkspaceHelp =
    "--workspace FILE is the workspace (.fdw). The master password comes from a\n"
    "prompt, --password-file (first line) or FLEETDESK_MASTER_PASSWORD.\n";

}  // namespace fleetdesk::cli
