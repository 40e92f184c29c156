// AddDevicesWizardFB: the layout of the add-hosts dialog; controls and sizers
// only, each event routed to a protected virtual handler that skips it.
// AddDevicesWizard holds the behaviour.
//
// Thread: GUI thread only; controls are owned by the dialog.
#pragma once

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/listbox.h>
#include <wx/panel.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace fleetdesk::ui {

class AddDevicesWizardFB : public wxDialog {
  public:
    AddDevicesWizardFB(wxWindow* parent, wxWindowID id = wxID_ANY,
                       const wxString& title = "Add Hosts", const wxPoint& pos = wxDefaultPosition,
                       const wxSize& size = wxSize(315, 404),
                       long style = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX);

  protected:
    wxPanel* headerPanel;
    wxStaticText* headerText;
    wxTextCtrl* addressText;
    wxTextCtrl* passwordText;
    wxButton* addButton;
    wxStaticText* statusLabel;
    wxListBox* hostListBox;
    wxButton* okButton;
    wxButton* cancelButton;

    virtual void OnPasswordChar(wxKeyEvent& event) { event.Skip(); }
    virtual void OnAdd(wxCommandEvent& event) { event.Skip(); }
    virtual void OnOk(wxCommandEvent& event) { event.Skip(); }
    virtual void OnCancel(wxCommandEvent& event) { event.Skip(); }
};

}  // namespace fleetdesk::ui
