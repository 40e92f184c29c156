// The recent-workspace list of the File menu, kept in the user's settings
// store (vendor "Nordwell", application "fleetDesk", value "LastWorkspaces")
// as the paths each followed by ";", most recent first, no spaces added.
//
// Every operation reads the list afresh. It uses the process's global config
// object when one was installed with wxConfigBase::Set (tests install a file
// config on a temporary file), otherwise it opens the user's store and
// releases it before returning. The store is never reported on: a list that
// cannot be read counts as empty, a failed write is ignored. GUI thread.
#pragma once

#include <wx/string.h>

#include <vector>

namespace fleetdesk {

inline constexpr const char* kSettingsVendor = "Nordwell";
inline constexpr const char* kSettingsApplication = "fleetDesk";
inline constexpr const char* kRecentWorkspacesValue = "LastWorkspaces";
// Writing the list keeps this many entries.
inline constexpr std::size_t kRecentWorkspacesKept = 4;

// The entries in stored order. Empty pieces (";;" in a damaged value) name
// no file and are left out, so the menu never gets an item without a label.
std::vector<wxString> LoadRecentWorkspaces();
// Puts `path` first (dropping any equal entry, case-sensitive) and writes
// back at most kRecentWorkspacesKept entries. An empty path, or one holding
// the separator ";", is not listed.
void AddRecentWorkspace(const wxString& path);
// Drops every entry equal to `path` and writes back the others.
void RemoveRecentWorkspace(const wxString& path);
bool IsRecentWorkspace(const wxString& path);

}  // namespace fleetdesk
