// EmailLogFB: the layout of the e-mail log form; controls and sizers only, each event
// routed to a protected virtual handler that skips it. EmailLog holds the
// behaviour.
//
// Thread: GUI thread only; controls are owned by the dialog.
#pragma once

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/textctrl.h>

namespace fleetdesk::ui {

class EmailLogFB : public wxDialog {
  public:
    EmailLogFB(wxWindow* parent, wxWindowID id = wxID_ANY,
               const wxString& title = "Email Log To Support",
               const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxSize(400, 400),
               long style = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX);

  protected:
    wxTextCtrl* fromText;
    wxTextCtrl* toText;
    wxTextCtrl* subjectText;
    wxTextCtrl* bodyText;
    wxButton* cancelButton;
    wxButton* sendButton;

    virtual void OnSend(wxCommandEvent& event) { event.Skip(); }
};

}  // namespace fleetdesk::ui
