#include "fleetdesk/console/recent_workspaces.h"

#include <wx/config.h>
#include <wx/tokenzr.h>

#include <algorithm>
#include <memory>

namespace fleetdesk {

namespace {

// The installed global config, or a fresh store of the user's settings that
// the caller releases (through `owned`) before returning.
wxConfigBase* OpenStore(std::unique_ptr<wxConfigBase>& owned) {
    wxConfigBase* store = wxConfigBase::Get(false);
    if (store == nullptr) {
        owned = std::make_unique<wxConfig>(kSettingsApplication, kSettingsVendor);
        store = owned.get();
    }
    // Paths are taken as they are: "$HOME" in a folder name is not a variable.
    store->SetExpandEnvVars(false);
    return store;
}

std::vector<wxString> Read(wxConfigBase& store) {
    std::vector<wxString> entries;
    wxString value;
    if (!store.Read(kRecentWorkspacesValue, &value)) {
        return entries;
    }
    wxStringTokenizer tokens(value, ";", wxTOKEN_RET_EMPTY);
    while (tokens.HasMoreTokens()) {
        wxString entry = tokens.GetNextToken();
        if (!entry.empty()) {
            entries.push_back(entry);
        }
    }
    return entries;
}

void Write(wxConfigBase& store, const std::vector<wxString>& entries, std::size_t limit) {
    wxString value;
    for (std::size_t i = 0; i < entries.size() && i < limit; ++i) {
        value << entries[i] << ';';
    }
    store.Write(kRecentWorkspacesValue, value);
    store.Flush();
}

std::vector<wxString> Without(std::vector<wxString> entries, const wxString& path) {
    entries.erase(std::remove(entries.begin(), entries.end(), path), entries.end());
    return entries;
}

}  // namespace

std::vector<wxString> LoadRecentWorkspaces() {
    std::unique_ptr<wxConfigBase> owned;
    return Read(*OpenStore(owned));
}

void AddRecentWorkspace(const wxString& path) {
    // Such a path would come back as two wrong entries.
    if (path.empty() || path.Contains(";")) {
        return;
    }
    std::unique_ptr<wxConfigBase> owned;
    wxConfigBase& store = *OpenStore(owned);
    auto entries = Without(Read(store), path);
    entries.insert(entries.begin(), path);
    Write(store, entries, kRecentWorkspacesKept);
}

void RemoveRecentWorkspace(const wxString& path) {
    std::unique_ptr<wxConfigBase> owned;
    wxConfigBase& store = *OpenStore(owned);
    const auto entries = Without(Read(store), path);
    Write(store, entries, entries.size());
}

bool IsRecentWorkspace(const wxString& path) {
    const auto entries = LoadRecentWorkspaces();
    return std::find(entries.begin(), entries.end(), path) != entries.end();
}

}  // namespace fleetdesk
