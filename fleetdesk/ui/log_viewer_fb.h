// LogViewerFB: the layout of the log viewer; controls and sizers only, each event
// routed to a protected virtual handler that skips it. LogViewer holds the
// behaviour.
//
// Thread: GUI thread only; controls are owned by the dialog.
#pragma once

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/textctrl.h>

namespace fleetdesk::ui {

class LogViewerFB : public wxDialog {
  public:
    LogViewerFB(wxWindow* parent, wxWindowID id = wxID_ANY, const wxString& title = wxEmptyString,
                const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxSize(400, 400),
                long style = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX);

  protected:
    wxButton* saveButton;
    wxButton* emailButton;
    wxTextCtrl* logText;
    wxButton* closeButton;

    virtual void OnSaveToFile(wxCommandEvent& event) { event.Skip(); }
    virtual void OnSendEmail(wxCommandEvent& event) { event.Skip(); }
    virtual void OnCloseButton(wxCommandEvent& event) { event.Skip(); }
    virtual void OnCloseWindow(wxCloseEvent& event) { event.Skip(); }
};

}  // namespace fleetdesk::ui
