/*
 * Builds the form's widgets and nothing else. The constructor creates the controls row by row in a
 * two-column grid, puts a line and the buttons below, then connects Save and the security choice
 * to virtual handlers, through which a derived class supplies the behaviour. The control pointers
 * are the state shared with that class and are valid once this constructor returns.
 */
#include "setting_email_fb.h"

#include "fleetdesk/ui/fit_to_contents.h"

#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>

namespace fleetdesk::ui {
namespace {

wxStaticLine* Line(wxWindow* parent) {
    return new wxStaticLine(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL);
}

void AddLabel(wxWindow* parent, wxFlexGridSizer* grid, const char* label) {
    grid->Add(new wxStaticText(parent, wxID_ANY, label, wxDefaultPosition, wxDefaultSize,
                               wxALIGN_CENTER_HORIZONTAL),
              0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
}

// A "label · field" row of a two-column grid.
wxTextCtrl* AddRow(wxWindow* parent, wxFlexGridSizer* grid, const char* label, int width,
                   long style = 0) {
    AddLabel(parent, grid, label);
    auto* field = new wxTextCtrl(parent, wxID_ANY, wxEmptyString, wxDefaultPosition,
                                 wxSize(width, -1), style);
    grid->Add(field, 0, wxALL, 5);
    return field;
}

// Zero rows lets the grid grow as items arrive. Cells fill left to right, so each row must add
// exactly a label and then a field; one item too many or too few shifts all later rows.
wxFlexGridSizer* TwoColumnGrid() {
    auto* grid = new wxFlexGridSizer(0, 2, 0, 0);
    grid->SetFlexibleDirection(wxBOTH);
    grid->SetNonFlexibleGrowMode(wxFLEX_GROWMODE_SPECIFIED);
    return grid;
}

}  // namespace

SettingEmailFB::SettingEmailFB(wxWindow* parent, wxWindowID id, const wxString& title,
                               const wxPoint& pos, const wxSize& size, long style)
    : wxDialog(parent, id, title, pos, size, style) {
    SetSizeHints(wxDefaultSize, wxDefaultSize);
    auto* top = new wxBoxSizer(wxVERTICAL);

    auto* grid = TwoColumnGrid();
    senderText = AddRow(this, grid, "Default Mail From", 150);
    serverText = AddRow(this, grid, "SMTP Server", 150);
    portText = AddRow(this, grid, "Port", 150);
    AddLabel(this, grid, "Security");
    // The count 3 passed below must match this array, and the index of an item is its meaning to
    // the derived class.
    const wxString securities[] = {"None", "STARTTLS", "TLS"};
    securityChoice =
        new wxChoice(this, wxID_ANY, wxDefaultPosition, wxSize(150, -1), 3, securities);
    // A new choice has nothing selected; this gives it a valid index from the start.
    securityChoice->SetSelection(0);
    grid->Add(securityChoice, 0, wxALL, 5);
    userText = AddRow(this, grid, "User Name", 150);
    passwordText = AddRow(this, grid, "Password", 150, wxTE_PASSWORD);
    top->Add(grid, 0, wxALIGN_CENTER_HORIZONTAL, 5);
    top->Add(Line(this), 0, wxEXPAND | wxALL, 5);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    // Save has no stock id, so wxDialog does not close by itself on it; OnSave decides.
    saveButton = new wxButton(this, wxID_ANY, "Save");
    saveButton->SetDefault();
    buttons->Add(saveButton, 0, wxALL, 5);
    // wxID_CANCEL makes wxDialog close the form on this button and on Escape, so no handler is
    // bound.
    cancelButton = new wxButton(this, wxID_CANCEL, "Cancel");
    buttons->Add(cancelButton, 0, wxALL, 5);
    top->Add(buttons, 0, wxALIGN_RIGHT, 5);

    SetSizer(top);
    FitWhenShown(*this);

    senderText->SetName("mailFrom");
    serverText->SetName("smtpServer");
    portText->SetName("smtpPort");
    securityChoice->SetName("smtpSecurity");
    userText->SetName("smtpUser");
    passwordText->SetName("smtpPassword");
    saveButton->SetName("save");
    cancelButton->SetName("cancel");

    // Binding a pointer to a virtual method still dispatches virtually, so the override in the
    // derived class runs.
    saveButton->Bind(wxEVT_BUTTON, &SettingEmailFB::OnSave, this);
    securityChoice->Bind(wxEVT_CHOICE, &SettingEmailFB::OnSecurity, this);
}

}  // namespace fleetdesk::ui
