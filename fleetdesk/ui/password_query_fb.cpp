/*
 * Builds the prompt's window: the text on top, below it one column with the field above the two
 * buttons. The constructor creates the controls, hands the sizers to the dialog and then routes
 * the events to the virtual handlers, so a derived dialog changes behaviour by overriding them and
 * binds nothing again.
 */
#include "password_query_fb.h"

#include <wx/sizer.h>

#include "fleetdesk/ui/fit_to_contents.h"

namespace fleetdesk::ui {

PasswordQueryFB::PasswordQueryFB(wxWindow* parent, wxWindowID id, const wxString& title,
                                 const wxPoint& pos, const wxSize& size, long style)
    : wxDialog(parent, id, title, pos, size, style) {
    SetSizeHints(wxDefaultSize, wxDefaultSize);
    auto* top = new wxBoxSizer(wxVERTICAL);

    promptText = new wxStaticText(this, wxID_ANY, "Enter the master password.");
    promptText->Wrap(160);
    top->Add(promptText, 0, wxEXPAND | wxALL, 10);

    auto* row = new wxBoxSizer(wxHORIZONTAL);
    auto* column = new wxBoxSizer(wxVERTICAL);
    passwordText = new wxTextCtrl(this, wxID_ANY, wxEmptyString);
    column->Add(passwordText, 0, wxEXPAND | wxALL, 5);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    okButton = new wxButton(this, wxID_ANY, "Ok");
    okButton->SetDefault();
    buttons->Add(okButton, 0, wxALL, 5);
    cancelButton = new wxButton(this, wxID_ANY, "Cancel");
    buttons->Add(cancelButton, 0, wxALL, 5);
    // A vertical box places its items top to bottom; the bottom alignment a
    // vertical box cannot give is left out here.
    column->Add(buttons, 0, 0, 5);
    // Proportion 1 gives the column the row's full width; the bottom alignment keeps field and
    // buttons at the lower edge when the row is taller than they are.
    row->Add(column, 1, wxALIGN_BOTTOM, 5);
    top->Add(row, 1, wxEXPAND, 5);

    SetSizer(top);
    FitWhenShown(*this);

    // Names by which scripts and tests find the fields.
    passwordText->SetName("masterPassword");
    okButton->SetName("ok");
    cancelButton->SetName("cancel");

    // Bound through pointers to virtual members, so the override is chosen when an event arrives,
    // although the derived part does not exist yet here.
    Bind(wxEVT_INIT_DIALOG, &PasswordQueryFB::OnInitDialog, this);
    passwordText->Bind(wxEVT_CHAR, &PasswordQueryFB::OnPasswordChar, this);
    okButton->Bind(wxEVT_BUTTON, &PasswordQueryFB::OnOk, this);
    cancelButton->Bind(wxEVT_BUTTON, &PasswordQueryFB::OnCancel, this);
}

}  // namespace fleetdesk::ui
