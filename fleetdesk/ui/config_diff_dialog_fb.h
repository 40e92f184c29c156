// ConfigDiffDialogFB: the layout of the "Compare with previous" dialog; controls
// and sizers only, each event routed to a protected virtual handler that
// skips it. ConfigDiffDialog holds the behaviour.
//
// Thread: GUI thread only; controls are owned by the dialog.
#pragma once

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace fleetdesk::ui {

class ConfigDiffDialogFB : public wxDialog {
  public:
    ConfigDiffDialogFB(wxWindow* parent, wxWindowID id = wxID_ANY,
                       const wxString& title = "Compare with previous",
                       const wxPoint& pos = wxDefaultPosition,
                       const wxSize& size = wxSize(720, 480),
                       long style = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER);

  protected:
    wxStaticText* titleText;
    wxStaticText* countText;
    wxTextCtrl* diffText;
    wxButton* closeButton;

    virtual void OnCloseButton(wxCommandEvent& event) { event.Skip(); }
};

}  // namespace fleetdesk::ui
