// PasswordQueryFB: the layout of the master password prompt; controls and
// sizers only, each event routed to a protected virtual handler that skips
// it. PasswordQuery holds the behaviour.
//
// Thread: GUI thread only; controls are owned by the dialog.
#pragma once

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace fleetdesk::ui {

class PasswordQueryFB : public wxDialog {
  public:
    PasswordQueryFB(wxWindow* parent, wxWindowID id = wxID_ANY, const wxString& title = "Password",
                    const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxSize(178, 130),
                    long style = wxCAPTION);

  protected:
    wxStaticText* promptText;
    wxTextCtrl* passwordText;
    wxButton* okButton;
    wxButton* cancelButton;

    virtual void OnInitDialog(wxInitDialogEvent& event) { event.Skip(); }
    virtual void OnPasswordChar(wxKeyEvent& event) { event.Skip(); }
    virtual void OnOk(wxCommandEvent& event) { event.Skip(); }
    virtual void OnCancel(wxCommandEvent& event) { event.Skip(); }
};

}  // namespace fleetdesk::ui
