// The data directories of the console: the per-user data root and the four
// folders below it, and their record in a workspace's program options.
// No workspace is needed except for StoreDirectoryOptions. Paths use the
// native separator '/'; every directory text ends with one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fleetdesk {

class WorkspaceStore;

// The names of the folders below a data root, in creation order.
inline constexpr const char* kDataSubdirectories[] = {"firmware", "configuration", "log",
                                                      "workspace"};

// The user's documents folder (XDG_DOCUMENTS_DIR of the user-dirs file, else
// ~/Documents when it exists, else the home folder), then "FleetDesk/".
std::string GetDataRoot();
// The same copied into buffer (cut to capacity - 1, always terminated).
// Returns 1, or 0 when no home folder is known (buffer then empty).
int GetDataRoot(char* buffer, std::size_t capacity);

// `root` joined with `name` and a trailing separator; no separator is doubled
// when root already ends with one.
std::string DataSubdirectory(std::string_view root, std::string_view name);

// Creates the root and its four folders, each only when missing. Failures
// are ignored (a later file operation reports them where it matters).
void CreateDataDirectories(std::string_view root);

// Options 3 to 6: the root, then its firmware, configuration and workspace
// folders. An absolute root is stored as given; a relative one is first made
// absolute against the current working directory, so every option names the
// same folder whatever directory the workspace is opened from later. Returns 1 when all four were
// stored, else the first failing SetOption result (0 or -39).
int StoreDirectoryOptions(WorkspaceStore& store, std::string_view root);

}  // namespace fleetdesk
