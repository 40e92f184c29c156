/*
 * Lays out the host properties dialog in one constructor: a grid of labelled text fields, a
 * separator and a right-aligned button row, stacked in one vertical sizer. The derived class fills
 * the fields and supplies the behaviour; the one event bound here, a press of "Save", reaches it
 * through the virtual OnSave.
 */
#include "device_properties_dlg_fb.h"

#include "fleetdesk/ui/fit_to_contents.h"

#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>

namespace fleetdesk::ui {

DevicePropertiesDlgFB::DevicePropertiesDlgFB(wxWindow* parent, wxWindowID id, const wxString& title,
                                             const wxPoint& pos, const wxSize& size, long style)
    : wxDialog(parent, id, title, pos, size, style) {
    SetSizeHints(wxDefaultSize, wxDefaultSize);
    const wxFont normal = wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT);
    auto* top = new wxBoxSizer(wxVERTICAL);

    auto* grid = new wxFlexGridSizer(0, 2, 0, 0);
    grid->SetFlexibleDirection(wxBOTH);
    grid->SetNonFlexibleGrowMode(wxFLEX_GROWMODE_SPECIFIED);
    // Adds one label cell and one field cell per call, so the order of the calls is the order of
    // the rows. An invalid colour such as wxNullColour keeps the control's own background.
    const auto row = [&](const char* label, long style, const wxColour& background) {
        auto* text = new wxStaticText(this, wxID_ANY, label);
        text->SetFont(normal);
        grid->Add(text, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
        auto* field =
            new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, style);
        field->SetMinSize(wxSize(300, -1));
        field->SetFont(normal);
        if (background.IsOk()) {
            field->SetBackgroundColour(background);
        }
        grid->Add(field, 0, wxALL, 5);
        return field;
    };
    addressText = row("IP Address", 0, wxSystemSettings::GetColour(wxSYS_COLOUR_INACTIVEBORDER));
    nameText = row("Name", 0, wxSystemSettings::GetColour(wxSYS_COLOUR_3DLIGHT));
    descriptionText = row("Description", 0, wxSystemSettings::GetColour(wxSYS_COLOUR_3DLIGHT));
    passwordText = row("Password", wxTE_PASSWORD, wxNullColour);
    top->Add(grid, 0, 0, 5);

    top->Add(new wxStaticLine(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL), 0,
             wxEXPAND | wxALL, 5);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    saveButton = new wxButton(this, wxID_ANY, "Save");
    saveButton->SetDefault();
    buttons->Add(saveButton, 0, wxALL, 5);
    // The stock id lets wxDialog close itself on this button, Escape and the close box, so no
    // handler is bound for it.
    cancelButton = new wxButton(this, wxID_CANCEL, "Cancel");
    buttons->Add(cancelButton, 0, wxALL, 5);
    top->Add(buttons, 0, wxALIGN_RIGHT, 5);

    SetSizer(top);
    // Has to follow SetSizer: without a sizer GrowToFit returns at once.
    FitWhenShown(*this);

    addressText->SetName("address");
    nameText->SetName("name");
    descriptionText->SetName("description");
    passwordText->SetName("password");
    saveButton->SetName("save");
    cancelButton->SetName("cancel");

    saveButton->Bind(wxEVT_BUTTON, &DevicePropertiesDlgFB::OnSave, this);
}

}  // namespace fleetdesk::ui
