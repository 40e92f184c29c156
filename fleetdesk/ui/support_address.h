// The support e-mail address that the checksum query's link and the e-mail
// log form use: the per-user setting "SupportEmail" of the console's settings
// store, empty unless configured.
//
// Thread: GUI thread only.
#pragma once

#include <wx/string.h>

namespace fleetdesk::ui {

inline constexpr const char* kSupportEmailValue = "SupportEmail";

wxString SupportEmailAddress();

}  // namespace fleetdesk::ui
