/*
 * Lays out the add-hosts dialog from top to bottom: a coloured heading, the entry fields, a status
 * line, the list of added hosts and the closing buttons. The constructor creates the controls,
 * hands the sizer tree to the dialog, names the controls and binds their events. The handlers are
 * virtual, so the derived wizard receives the events although the binding happens here, and it
 * reads and updates the same controls through the protected pointers.
 */
#include "add_devices_wizard_fb.h"

#include "fleetdesk/ui/fit_to_contents.h"

#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statline.h>

namespace fleetdesk::ui {

AddDevicesWizardFB::AddDevicesWizardFB(wxWindow* parent, wxWindowID id, const wxString& title,
                                       const wxPoint& pos, const wxSize& size, long style)
    : wxDialog(parent, id, title, pos, size, style) {
    SetSizeHints(wxDefaultSize, wxDefaultSize);
    auto* top = new wxBoxSizer(wxVERTICAL);

    headerPanel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
    headerPanel->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHTTEXT));
    auto* headerSizer = new wxBoxSizer(wxVERTICAL);
    headerText = new wxStaticText(headerPanel, wxID_ANY,
                                  "Give the IP address and the password of the hosts you want "
                                  "to add.");
    headerText->Wrap(240);
    wxFont bold = wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT);
    bold.SetWeight(wxFONTWEIGHT_BOLD);
    headerText->SetFont(bold);
    headerSizer->Add(headerText, 0, wxALL, 5);
    // The heading text is a child of the panel, not of the dialog, so the panel needs its own
    // sizer, fitted before the panel joins the outer one.
    headerPanel->SetSizer(headerSizer);
    headerPanel->Layout();
    headerSizer->Fit(headerPanel);
    top->Add(headerPanel, 0, wxEXPAND, 5);

    top->Add(new wxStaticLine(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL), 0,
             wxEXPAND | wxBOTTOM, 10);

    auto* grid = new wxFlexGridSizer(2, 3, 0, 0);
    grid->SetFlexibleDirection(wxBOTH);
    grid->SetNonFlexibleGrowMode(wxFLEX_GROWMODE_SPECIFIED);
    grid->Add(new wxStaticText(this, wxID_ANY, "Host IP"), 0, wxALL, 5);
    grid->Add(new wxStaticText(this, wxID_ANY, "Password"), 0, wxALL, 5);
    // The grid fills row by row with three cells each. This empty cell ends the title row; without
    // it the address field would land in the third column and every later control would shift by
    // one.
    grid->Add(0, 0, 1, wxEXPAND, 5);
    addressText = new wxTextCtrl(this, wxID_ANY, wxEmptyString);
    grid->Add(addressText, 0, wxALL, 5);
    passwordText = new wxTextCtrl(this, wxID_ANY, wxEmptyString);
    grid->Add(passwordText, 0, wxALL, 5);
    addButton = new wxButton(this, wxID_ANY, "Add");
    grid->Add(addButton, 0, wxALL, 5);
    top->Add(grid, 0, wxEXPAND, 5);

    auto* status = new wxBoxSizer(wxHORIZONTAL);
    status->Add(new wxStaticText(this, wxID_ANY, "Status:"), 0, wxALL, 5);
    statusLabel = new wxStaticText(this, wxID_ANY, "Ready");
    status->Add(statusLabel, 0, wxALL, 5);
    top->Add(status, 0, wxEXPAND, 5);

    auto* result = new wxBoxSizer(wxHORIZONTAL);
    // No sort style is set: entries stay in the order they were appended, which is the order the
    // wizard's result follows.
    hostListBox =
        new wxListBox(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr, wxLB_ALWAYS_SB);
    result->Add(hostListBox, 1, wxEXPAND | wxALL, 5);
    // This is the only row with a non-zero proportion, so the list takes all the spare height.
    top->Add(result, 1, wxEXPAND, 5);

    top->Add(new wxStaticLine(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL), 0,
             wxEXPAND | wxTOP | wxRIGHT | wxLEFT, 5);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    okButton = new wxButton(this, wxID_ANY, "Ok");
    buttons->Add(okButton, 0, wxALL, 5);
    // Neither closing button has a stock identifier, so wxDialog does not link Escape to this one
    // by itself; the derived wizard does that with SetEscapeId.
    cancelButton = new wxButton(this, wxID_ANY, "Cancel");
    buttons->Add(cancelButton, 0, wxALL, 5);
    top->Add(buttons, 0, wxALIGN_RIGHT, 5);

    SetSizer(top);
    FitWhenShown(*this);

    // Names by which scripts and tests find the controls.
    addressText->SetName("hostAddress");
    passwordText->SetName("hostPassword");
    addButton->SetName("add");
    statusLabel->SetName("status");
    hostListBox->SetName("addedHosts");
    okButton->SetName("ok");
    cancelButton->SetName("cancel");

    // Key events do not travel up to the parent window, so the handler must be bound on the field
    // itself. A character reaches the native control only if the handler skips the event.
    passwordText->Bind(wxEVT_CHAR, &AddDevicesWizardFB::OnPasswordChar, this);
    addButton->Bind(wxEVT_BUTTON, &AddDevicesWizardFB::OnAdd, this);
    okButton->Bind(wxEVT_BUTTON, &AddDevicesWizardFB::OnOk, this);
    cancelButton->Bind(wxEVT_BUTTON, &AddDevicesWizardFB::OnCancel, this);
}

}  // namespace fleetdesk::ui
