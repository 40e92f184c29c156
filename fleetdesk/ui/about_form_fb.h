// AboutFormFB: the layout of the About box; controls and sizers only, the
// "Ok" button routed to a protected virtual handler that skips it.
//
// Thread: GUI thread only; controls are owned by the dialog.
#pragma once

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

namespace fleetdesk::ui {

class AboutFormFB : public wxDialog {
  public:
    AboutFormFB(wxWindow* parent, wxWindowID id = wxID_ANY, const wxString& title = "About...",
                const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxSize(228, 271),
                long style = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX);

  protected:
    wxStaticBitmap* pictureBitmap;
    wxStaticText* nameText;
    wxStaticText* versionText;
    wxStaticText* noticeText;
    wxButton* okButton;

    virtual void OnOk(wxCommandEvent& event) { event.Skip(); }
};

}  // namespace fleetdesk::ui
