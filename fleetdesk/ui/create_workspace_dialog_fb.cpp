/*
 * Lays out a grid of labelled fields above a separator and a right-aligned button row, then names
 * the controls and binds their events to the virtual handlers. Fields are created in reading
 * order, which is also the order in which Tab visits them.
 */
#include "create_workspace_dialog_fb.h"

#include <wx/sizer.h>
#include <wx/statline.h>

#include "fleetdesk/ui/fit_to_contents.h"

namespace fleetdesk::ui {

CreateWorkspaceDialogFB::CreateWorkspaceDialogFB(wxWindow* parent, wxWindowID id,
                                                 const wxString& title, const wxPoint& pos,
                                                 const wxSize& size, long style)
    : wxDialog(parent, id, title, pos, size, style) {
    SetSizeHints(wxDefaultSize, wxDefaultSize);
    auto* top = new wxBoxSizer(wxVERTICAL);

    // Three columns (label, field, button) and as many rows as the cells need. Cells fill from
    // left to right, so each row must add exactly three; the middle column takes the spare width.
    auto* grid = new wxFlexGridSizer(0, 3, 0, 0);
    grid->AddGrowableCol(1);
    grid->SetFlexibleDirection(wxBOTH);
    grid->SetNonFlexibleGrowMode(wxFLEX_GROWMODE_SPECIFIED);

    grid->Add(new wxStaticText(this, wxID_ANY, "Workspace Name"), 0,
              wxALL | wxALIGN_CENTER_VERTICAL, 5);
    nameText = new wxTextCtrl(this, wxID_ANY, wxEmptyString);
    grid->Add(nameText, 0, wxEXPAND | wxALL, 5);
    // An empty cell for the missing button. Without it the next label would land in the third
    // column of this row and shift all that follows.
    grid->Add(0, 0);

    grid->Add(new wxStaticText(this, wxID_ANY, "Workspace Directory"), 0,
              wxALL | wxALIGN_CENTER_VERTICAL, 5);
    directoryText = new wxTextCtrl(this, wxID_ANY, wxEmptyString);
    grid->Add(directoryText, 1, wxEXPAND | wxALL, 5);
    directoryButton =
        new wxButton(this, wxID_ANY, "...", wxDefaultPosition, wxDefaultSize, wxBU_EXACTFIT);
    grid->Add(directoryButton, 0, wxALL, 5);

    grid->Add(new wxStaticText(this, wxID_ANY, "Master Password"), 0,
              wxALL | wxALIGN_CENTER_VERTICAL, 5);
    // A plain text control: the derived class hands its key events to a MaskedPasswordEntry, so
    // the binding of wxEVT_CHAR below is part of how this field works.
    passwordText = new wxTextCtrl(this, wxID_ANY, wxEmptyString);
    grid->Add(passwordText, 1, wxEXPAND | wxALL, 5);
    grid->Add(0, 0);

    grid->Add(new wxStaticText(this, wxID_ANY, "Retype Password"), 0,
              wxALL | wxALIGN_CENTER_VERTICAL, 5);
    retypeText = new wxTextCtrl(this, wxID_ANY, wxEmptyString);
    grid->Add(retypeText, 1, wxEXPAND | wxALL, 5);
    grid->Add(0, 0);

    top->Add(grid, 1, wxEXPAND | wxALL, 10);
    top->Add(new wxStaticLine(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL), 0,
             wxEXPAND | wxALL, 5);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    okButton = new wxButton(this, wxID_ANY, "Ok");
    buttons->Add(okButton, 0, wxALL, 5);
    cancelButton = new wxButton(this, wxID_ANY, "Cancel");
    buttons->Add(cancelButton, 0, wxALL, 5);
    top->Add(buttons, 0, wxALIGN_RIGHT, 5);

    SetSizer(top);
    // Comes after SetSizer, as fitting to the contents relies on the sizer being in place.
    FitWhenShown(*this);

    // Names by which scripts and tests find the fields.
    nameText->SetName("workspaceName");
    directoryText->SetName("workspaceDirectory");
    passwordText->SetName("masterPassword");
    retypeText->SetName("retypePassword");
    okButton->SetName("ok");
    cancelButton->SetName("cancel");

    // These pointers name virtual members, so the overrides in the derived class run. An event
    // left without an override is skipped and goes on to its default handling.
    directoryButton->Bind(wxEVT_BUTTON, &CreateWorkspaceDialogFB::OnDirectoryBrowse, this);
    passwordText->Bind(wxEVT_CHAR, &CreateWorkspaceDialogFB::OnPasswordChar, this);
    retypeText->Bind(wxEVT_CHAR, &CreateWorkspaceDialogFB::OnRetypeChar, this);
    okButton->Bind(wxEVT_BUTTON, &CreateWorkspaceDialogFB::OnOk, this);
    cancelButton->Bind(wxEVT_BUTTON, &CreateWorkspaceDialogFB::OnCancel, this);
}

}  // namespace fleetdesk::ui
