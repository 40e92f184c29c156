// DevicePropertiesDlgFB: the layout of the host properties dialog; controls
// and sizers only, each event routed to a protected virtual handler that
// skips it. DevicePropertiesDlg holds the behaviour.
//
// Thread: GUI thread only; controls are owned by the dialog.
#pragma once

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/textctrl.h>

namespace fleetdesk::ui {

class DevicePropertiesDlgFB : public wxDialog {
  public:
    DevicePropertiesDlgFB(wxWindow* parent, wxWindowID id = wxID_ANY,
                          const wxString& title = "Host Properties",
                          const wxPoint& pos = wxDefaultPosition,
                          const wxSize& size = wxSize(394, 201),
                          long style = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX);

  protected:
    wxTextCtrl* addressText;
    wxTextCtrl* nameText;
    wxTextCtrl* descriptionText;
    wxTextCtrl* passwordText;
    wxButton* saveButton;
    wxButton* cancelButton;

    virtual void OnSave(wxCommandEvent& event) { event.Skip(); }
};

}  // namespace fleetdesk::ui
