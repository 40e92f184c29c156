#include "fleetdesk/cli/workspace_session.h"

#include "fleetdesk/vocabulary/device_types.h"
#include "fleetdesk/storage/workspace_access.h"

namespace fleetdesk::cli {
namespace {

// Inspects the file without changing it; false after a message on stderr.
bool IsWorkspaceFile(const std::string& file, const SqliteOpenOptions& options) {
    WorkspaceStore probe(file, options);
    std::string detail;
    const WorkspaceFileState state = probe.Inspect(&detail);
    if (state != WorkspaceFileState::Workspace) {
        PrintError(WorkspaceFileProblemText(state, file, detail));
        return false;
    }
    return true;
}

}  // namespace

std::optional<VerifiedStore> OpenVerifiedStore(const std::string& file,
                                               const std::string& password_file) {
    SqliteOpenOptions options;
    options.create = false;  // a wrong path must never become a new file
    if (!IsWorkspaceFile(file, options)) {
        return std::nullopt;
    }
    auto password = ReadSecret(SecretKind::Master, password_file, "Master password: ");
    if (!password) {
        return std::nullopt;
    }
    VerifiedStore out{std::make_unique<WorkspaceStore>(file, options), std::move(*password)};
    if (const int rc = CheckMasterPassword(*out.store, out.master_password); rc != 1) {
        PrintError(DeviceErrorText(rc));
        return std::nullopt;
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
        return nullptr;
    }
    auto password = ReadSecret(SecretKind::Master, password_file, "Master password: ");
    if (!password) {
        return nullptr;
    }
    auto lib = std::make_unique<CDeviceLibrary>(file, std::nullopt, Pacing::Production(), options);
    if (const int rc = lib->Open(); rc < 0) {
        PrintError(DeviceErrorText(rc));
        return nullptr;
    }
    if (const int rc = lib->VerifyMasterPassword(*password); rc != 1) {
        PrintError(DeviceErrorText(rc));
        return nullptr;
    }
    return lib;
}

}  // namespace fleetdesk::cli
