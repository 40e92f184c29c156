/*
 * Builds the log dialog in its constructor: two action buttons on top, the text area in the
 * middle, a line and the close button below. The controls are created and laid out first, then
 * named and bound. Because the handlers are virtual, a binding made here still reaches a derived
 * class's override when the event arrives.
 */
#include "log_viewer_fb.h"

#include "fleetdesk/ui/fit_to_contents.h"

#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>

namespace fleetdesk::ui {
namespace {

wxStaticLine* Line(wxWindow* parent) {
    return new wxStaticLine(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL);
}

}  // namespace

LogViewerFB::LogViewerFB(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                         const wxSize& size, long style)
    : wxDialog(parent, id, title, pos, size, style) {
    SetSizeHints(wxDefaultSize, wxDefaultSize);
    auto* top = new wxBoxSizer(wxVERTICAL);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    saveButton = new wxButton(this, wxID_ANY, "Save to file");
    buttons->Add(saveButton, 0, wxALL, 5);
    emailButton = new wxButton(this, wxID_ANY, "Send email to Support");
    buttons->Add(emailButton, 0, wxALL, 5);
    top->Add(buttons, 0, 0, 5);

    logText = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                             wxTE_MULTILINE);
    // Proportion 1 gives the log all the spare height; the other rows have 0 and keep their own.
    top->Add(logText, 1, wxEXPAND | wxALL, 5);
    top->Add(Line(this), 0, wxEXPAND | wxLEFT | wxRIGHT, 5);

    auto* close = new wxBoxSizer(wxHORIZONTAL);
    closeButton = new wxButton(this, wxID_ANY, "Close");
    closeButton->SetDefault();
    // Escape presses "Close": the dialog has no button with the toolkit's
    // cancel id for its own Escape handling to find.
    SetEscapeId(closeButton->GetId());
    close->Add(closeButton, 0, wxALL, 5);
    top->Add(close, 0, wxALIGN_RIGHT, 5);

    SetSizer(top);
    FitWhenShown(*this);

    saveButton->SetName("saveToFile");
    emailButton->SetName("sendEmail");
    logText->SetName("log");
    closeButton->SetName("close");

    saveButton->Bind(wxEVT_BUTTON, &LogViewerFB::OnSaveToFile, this);
    emailButton->Bind(wxEVT_BUTTON, &LogViewerFB::OnSendEmail, this);
    closeButton->Bind(wxEVT_BUTTON, &LogViewerFB::OnCloseButton, this);
    // Handlers bound this way run before wxDialog's own close handling, so an override that does
    // not skip the event replaces it and has to end the window itself.
    Bind(wxEVT_CLOSE_WINDOW, &LogViewerFB::OnCloseWindow, this);
}

}  // namespace fleetdesk::ui
