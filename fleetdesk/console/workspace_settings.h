// WorkspaceSettings: the in-memory record of the open workspace (display
// strings). The create-workspace dialog fills directory, name, master
// password and file path and hands the record to the model; the model fills
// the configuration and firmware directories (options 5 and 4) and the name
// (option 2) from the workspace database.
#pragma once

#include <wx/string.h>

namespace fleetdesk {

struct WorkspaceSettings {
    wxString workspaceDirectory;
    wxString configurationDirectory;
    wxString firmwareDirectory;
    wxString workspaceName;
    wxString workspaceFilePath;
    // Filled only while a workspace is being created; the model does not keep
    // it afterwards (an open workspace never holds its master password).
    wxString masterPassword;
};

}  // namespace fleetdesk
