// SettingEmailFB: the layout of the e-mail server settings form; controls and sizers only, each
// event routed to a protected virtual handler that skips it. SettingEmail holds the behaviour.
//
// Thread: GUI thread only; controls are owned by the dialog.
#pragma once

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/textctrl.h>

namespace fleetdesk::ui {

class SettingEmailFB : public wxDialog {
  public:
    SettingEmailFB(wxWindow* parent, wxWindowID id = wxID_ANY,
                   const wxString& title = "Email Server Setting",
                   const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxSize(261, 136),
                   long style = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX);

  protected:
    wxTextCtrl* senderText;
    wxTextCtrl* serverText;
    // The secure relay, below the classic two fields: port, security (the
    // choice's items in MailSecurity order: None, STARTTLS, TLS), user name
    // and password (masked).
    wxTextCtrl* portText;
    wxChoice* securityChoice;
    wxTextCtrl* userText;
    wxTextCtrl* passwordText;
    wxButton* saveButton;
    wxButton* cancelButton;

    virtual void OnSave(wxCommandEvent& event) { event.Skip(); }
    virtual void OnSecurity(wxCommandEvent& event) { event.Skip(); }
};

}  // namespace fleetdesk::ui
