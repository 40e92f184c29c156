// CreateWorkspaceDialogFB: the layout of the "Create new workspace" dialog;
// controls and sizers only, each event routed to a protected virtual handler
// that skips it. CreateWorkspaceDialog holds the behaviour.
//
// Thread: GUI thread only; controls are owned by the dialog.
#pragma once

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace fleetdesk::ui {

class CreateWorkspaceDialogFB : public wxDialog {
  public:
    CreateWorkspaceDialogFB(wxWindow* parent, wxWindowID id = wxID_ANY,
                            const wxString& title = "Create new workspace",
                            const wxPoint& pos = wxDefaultPosition,
                            const wxSize& size = wxSize(354, 227),
                            long style = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX);

  protected:
    wxTextCtrl* nameText;
    wxTextCtrl* directoryText;
    wxButton* directoryButton;
    wxTextCtrl* passwordText;
    wxTextCtrl* retypeText;
    wxButton* okButton;
    wxButton* cancelButton;

    virtual void OnDirectoryBrowse(wxCommandEvent& event) { event.Skip(); }
    virtual void OnPasswordChar(wxKeyEvent& event) { event.Skip(); }
    virtual void OnRetypeChar(wxKeyEvent& event) { event.Skip(); }
    virtual void OnOk(wxCommandEvent& event) { event.Skip(); }
    virtual void OnCancel(wxCommandEvent& event) { event.Skip(); }
};

}  // namespace fleetdesk::ui
