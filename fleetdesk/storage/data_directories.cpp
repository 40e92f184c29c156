/*
 * Finds the per-user data root, creates the folders below it and records their paths in a
 * workspace's options. GetDataRoot tries the user-dirs file, then the Documents folder, then the
 * home folder itself. DataSubdirectory does the joining for the root, for folder creation and for
 * the stored options, so the three agree on the form of a path. Finding the root creates nothing;
 * that is left to CreateDataDirectories.
 */
#include "fleetdesk/storage/data_directories.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "fleetdesk/storage/workspace_store.h"

namespace fleetdesk {

namespace {

std::string HomeDirectory() {
    const char* home = std::getenv("HOME");
    return home != nullptr ? std::string(home) : std::string();
}

// XDG_DOCUMENTS_DIR from the user-dirs file: a line such as
// XDG_DOCUMENTS_DIR="$HOME/Documents". Empty when absent.
std::string XdgDocumentsDirectory(const std::string& home) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // An XDG_CONFIG_HOME that is set but empty counts as unset. If the file cannot be opened, the
    // loop below reads nothing and the result is empty.
    const std::string base = config != nullptr && *config != '\0' ? config : home + "/.config";
    std::ifstream in(base + "/user-dirs.dirs");
    std::string line;
    const std::string key = "XDG_DOCUMENTS_DIR=";
    while (std::getline(in, line)) {
        // The key must start the line, so a line commented out with '#' does not match. The first
        // matching line decides.
        if (line.compare(0, key.size(), key) != 0) {
            continue;
        }
        std::string value = line.substr(key.size());
        // The size test keeps a value of one lone quote from being taken as both the opening and
        // the closing one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        // With home "/home/u", "$HOME/Documents" keeps "/Documents" after the five characters are
        // cut and becomes "/home/u/Documents".
        if (value.compare(0, 5, "$HOME") == 0) {
            value = home + value.substr(5);
        }
        return value;
    }
    return {};
}

}  // namespace

std::string GetDataRoot() {
    const std::string home = HomeDirectory();
    if (home.empty()) {
        return {};
    }
    std::string documents = XdgDocumentsDirectory(home);
    if (documents.empty()) {
        std::error_code ec;
        documents =
            std::filesystem::is_directory(home + "/Documents", ec) ? home + "/Documents" : home;
    }
    return DataSubdirectory(documents, "FleetDesk");
}

int GetDataRoot(char* buffer, std::size_t capacity) {
    if (buffer == nullptr || capacity == 0) {
        return 0;
    }
    const std::string root = GetDataRoot();
    // One byte is kept for the terminator: with capacity 5 at most 4 bytes are copied and
    // buffer[4] ends the text. A cut path still returns 1.
    const std::size_t n = root.size() < capacity - 1 ? root.size() : capacity - 1;
    std::memcpy(buffer, root.data(), n);
    buffer[n] = '\0';
    return root.empty() ? 0 : 1;
}

std::string DataSubdirectory(std::string_view root, std::string_view name) {
    std::string path(root);
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    path += name;
    path += '/';
    return path;
}

void CreateDataDirectories(std::string_view root) {
    namespace fs = std::filesystem;
    // Backups hold units' settings and the workspace folder the workspaces:
    // folders this program creates are its owner's only. Folders that exist
    // already keep what their owner chose.
    auto create = [](const fs::path& path) {
        std::error_code ec;
        // create_directory returns true only if it made the folder, which is what keeps the
        // permissions of existing folders untouched. It makes a single level, so the root has to
        // come before its subfolders.
        if (fs::create_directory(path, ec)) {
            fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
        }
    };
    create(fs::path(root));
    for (const char* name : kDataSubdirectories) {
        create(fs::path(DataSubdirectory(root, name)));
    }
}

int StoreDirectoryOptions(WorkspaceStore& store, std::string_view given) {
    // A relative folder would name another place for every later working
    // directory (the console, cron): it is anchored here, once.
    std::string root(given);
    if (!root.empty() && root.front() != '/') {
        std::error_code ec;
        const std::filesystem::path absolute = std::filesystem::absolute(root, ec);
        if (!ec) {
            // Normalizing works on the text alone and resolves no symbolic links: "data/../fd"
            // given in /srv becomes "/srv/fd".
            root = absolute.lexically_normal().string();
        }
    }
    const std::pair<int, std::string> values[] = {
        {option::kDataRoot, std::string(root)},
        {option::kFirmwareDirectory, DataSubdirectory(root, "firmware")},
        {option::kConfigurationDirectory, DataSubdirectory(root, "configuration")},
        {option::kWorkspaceDirectory, DataSubdirectory(root, "workspace")},
    };
    // Stops at the first failure; the options before it have already been handed to the store. The
    // log folder is created above but gets no option here.
    for (const auto& [key, value] : values) {
        const int rc = store.SetOption(key, value);
        if (rc != 1) {
            return rc;
        }
    }
    return 1;
}

}  // namespace fleetdesk
