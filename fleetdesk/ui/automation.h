// Hooks that let a script or test run the console without a person at the
// screen. Both are off unless their environment variable is set:
//
//   FLEETDESK_MASTER_PASSWORD_FILE  a file whose first line is the master
//       password; the password prompt submits it once, through its own "Ok"
//       path, when it opens (a wrong one is refused like a typed one and the
//       prompt stays open for a person).
//   FLEETDESK_AUTOMATION_LOG  a file to which the console appends one line
//       per milestone, so that a waiting script has a condition to wait for:
//         painted                 the main window's first paint
//         workspace-opened NAME   a workspace is shown
//         workspace-closed        the no-workspace state is shown
//         hosts-listed N connected C     the host list was rebuilt and painted
//         hosts-refreshed N connected C  a status pass was shown and painted
//         login-notice            the "Host login failed" notice was shown
//         exception TEXT          the exception box was shown
//
// Thread: GUI thread only.
#pragma once

#include <optional>
#include <string>

#include <wx/string.h>

namespace fleetdesk::ui {

inline constexpr const char* kMasterPasswordFileVariable = "FLEETDESK_MASTER_PASSWORD_FILE";
inline constexpr const char* kAutomationLogVariable = "FLEETDESK_AUTOMATION_LOG";

// The first line of the master password file, or nullopt when the variable is
// unset or the file cannot be read.
std::optional<wxString> AutomationMasterPassword();

// Appends `line` and a line feed to the automation log when one is named.
void AutomationNote(const std::string& line);

}  // namespace fleetdesk::ui
