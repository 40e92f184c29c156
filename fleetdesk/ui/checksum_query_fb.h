// ChecksumQueryFB: the layout of the missing-checksum dialog; controls and
// sizers only, each event routed to a protected virtual handler that skips
// it. ChecksumQuery holds the behaviour.
//
// Thread: GUI thread only; controls are owned by the dialog.
#pragma once

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace fleetdesk::ui {

class ChecksumQueryFB : public wxDialog {
  public:
    ChecksumQueryFB(wxWindow* parent, wxWindowID id = wxID_ANY,
                    const wxString& title = "Missing MD5 checksum",
                    const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxSize(253, 242),
                    long style = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX);

  protected:
    wxStaticBitmap* warningBitmap;
    wxStaticText* explanationText;
    wxTextCtrl* checksumText;
    wxButton* okButton;
    wxButton* cancelButton;
    wxStaticText* hintText;
    wxStaticText* supportLink;

    virtual void OnOk(wxCommandEvent& event) { event.Skip(); }
    virtual void OnCancel(wxCommandEvent& event) { event.Skip(); }
    virtual void OnSupportLinkDown(wxMouseEvent& event) { event.Skip(); }
};

}  // namespace fleetdesk::ui
