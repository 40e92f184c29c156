// Text at the device library boundary: the windows and the model speak
// wxString; everything handed to the library, the database and the file
// system is UTF-8.
#pragma once

#include <wx/string.h>

#include <string>
#include <string_view>

namespace fleetdesk {

// Both throw std::runtime_error("La falla!") for a text that cannot be
// converted (a lone surrogate, invalid UTF-8); the main-loop exception hook
// shows it.
std::string ToUtf8(const wxString& text);
wxString FromUtf8(std::string_view text);

}  // namespace fleetdesk
