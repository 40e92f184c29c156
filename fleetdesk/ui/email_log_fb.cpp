/*
 * Lays out the e-mail form: three address and subject rows in a grid, the message body, and the
 * button row, with a separator line on either side of the body. Small helpers build the repeated
 * parts, and the constructor stacks them in one vertical sizer. A press of "Send" goes to the
 * virtual OnSend.
 */
#include "email_log_fb.h"

#include "fleetdesk/ui/fit_to_contents.h"

#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>

namespace fleetdesk::ui {
namespace {

wxStaticLine* Line(wxWindow* parent) {
    return new wxStaticLine(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL);
}

// A "label · field" row of a two-column grid.
wxTextCtrl* AddRow(wxWindow* parent, wxFlexGridSizer* grid, const char* label, int width) {
    grid->Add(new wxStaticText(parent, wxID_ANY, label, wxDefaultPosition, wxDefaultSize,
                               wxALIGN_CENTER_HORIZONTAL),
              0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    auto* field =
        new wxTextCtrl(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(width, -1));
    grid->Add(field, 0, wxALL, 5);
    return field;
}

// Zero rows means the grid grows by a row for every two cells added, so AddRow has to add exactly
// two.
wxFlexGridSizer* TwoColumnGrid() {
    auto* grid = new wxFlexGridSizer(0, 2, 0, 0);
    grid->SetFlexibleDirection(wxBOTH);
    grid->SetNonFlexibleGrowMode(wxFLEX_GROWMODE_SPECIFIED);
    return grid;
}

}  // namespace

EmailLogFB::EmailLogFB(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                       const wxSize& size, long style)
    : wxDialog(parent, id, title, pos, size, style) {
    SetSizeHints(wxDefaultSize, wxDefaultSize);
    auto* top = new wxBoxSizer(wxVERTICAL);

    auto* grid = TwoColumnGrid();
    fromText = AddRow(this, grid, "From", 300);
    toText = AddRow(this, grid, "To", 300);
    subjectText = AddRow(this, grid, "Subject", 300);
    top->Add(grid, 0, wxALIGN_CENTER_HORIZONTAL, 5);
    top->Add(Line(this), 0, wxEXPAND | wxALL, 5);

    bodyText = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                              wxTE_MULTILINE);
    // The only item with proportion 1: the body takes whatever height the rows and buttons leave.
    top->Add(bodyText, 1, wxEXPAND, 5);
    top->Add(Line(this), 0, wxEXPAND | wxALL, 5);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    // Created before "Send", so it also comes first in the tab order, although "Send" is the
    // default button.
    cancelButton = new wxButton(this, wxID_CANCEL, "Cancel");
    buttons->Add(cancelButton, 0, wxALL, 5);
    sendButton = new wxButton(this, wxID_ANY, "Send");
    sendButton->SetDefault();
    buttons->Add(sendButton, 0, wxALL, 5);
    top->Add(buttons, 0, wxALIGN_RIGHT, 5);

    SetSizer(top);
    // Reads the current size as the nominal one and needs the sizer set just above.
    FitWhenShown(*this);

    fromText->SetName("from");
    toText->SetName("to");
    subjectText->SetName("subject");
    bodyText->SetName("body");
    cancelButton->SetName("cancel");
    sendButton->SetName("send");

    sendButton->Bind(wxEVT_BUTTON, &EmailLogFB::OnSend, this);
}

}  // namespace fleetdesk::ui
