// Every message box and yes/no question of the console's windows goes
// through ShowMessage, so that tests can answer them without a person: a test
// installs a responder that records the text and returns the answer a person
// would give. Without a responder the toolkit's modal message box is shown.
//
// Thread: GUI thread only.
#pragma once

#include <functional>

#include <wx/string.h>
#include <wx/window.h>

namespace fleetdesk::ui {

struct MessageRequest {
    wxString text;
    wxString caption;
    long style = 0;  // wxOK, wxYES_NO, wxICON_*, wxNO_DEFAULT ...
    wxWindow* parent = nullptr;
};

// Returns what the toolkit's message box returns (wxOK, wxYES, wxNO, wxCANCEL).
using MessageResponder = std::function<int(const MessageRequest&)>;

int ShowMessage(const wxString& text, const wxString& caption, long style,
                wxWindow* parent = nullptr);

// Installs `responder` (empty: the real message box again); returns the
// previous one.
MessageResponder SetMessageResponder(MessageResponder responder);

}  // namespace fleetdesk::ui
