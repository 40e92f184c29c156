/*
 * Builds the content of the About box once, in the constructor, by nesting rows of controls in one
 * vertical sizer. The controls are children of the dialog, which destroys them, so the member
 * pointers are plain handles for derived classes. The button is bound last to the virtual OnOk, so
 * a click reaches the derived form's override.
 */
#include "about_form_fb.h"

#include <wx/sizer.h>

#include "build_constants.h"
#include "fleetdesk/ui/program_icon.h"

namespace fleetdesk::ui {

AboutFormFB::AboutFormFB(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                         const wxSize& size, long style)
    : wxDialog(parent, id, title, pos, size, style) {
    // Default sizes set no minimum and no maximum, so a derived form stays free to choose another
    // height.
    SetSizeHints(wxDefaultSize, wxDefaultSize);
    auto* top = new wxBoxSizer(wxVERTICAL);

    auto* header = new wxBoxSizer(wxHORIZONTAL);
    pictureBitmap = new wxStaticBitmap(this, wxID_ANY, DrawProgramBitmap(32));
    header->Add(pictureBitmap, 0, wxALL | wxALIGN_CENTER_VERTICAL, 10);
    nameText = new wxStaticText(this, wxID_ANY, "fleetDesk");
    nameText->SetFont(wxFont(wxFontInfo(11).Bold()));
    header->Add(nameText, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    top->Add(header, 0, wxEXPAND, 5);

    auto* versionRow = new wxBoxSizer(wxHORIZONTAL);
    // A spacer 30 pixels wide indents the version row without needing a window.
    versionRow->Add(30, 0, 0, 0, 5);
    versionRow->Add(new wxStaticText(this, wxID_ANY, "Version:"), 0, wxALL, 5);
    // The length goes with the pointer, so the version text needs no terminating null.
    versionText = new wxStaticText(
        this, wxID_ANY, wxString::FromUTF8(build::kVersion.data(), build::kVersion.size()));
    versionRow->Add(versionText, 0, wxALL, 5);
    top->Add(versionRow, 0, wxEXPAND, 5);

    noticeText = new wxStaticText(this, wxID_ANY,
                                  "Console for a fleet of networked\n"
                                  "environmental-monitoring units.",
                                  wxDefaultPosition, wxDefaultSize, wxALIGN_CENTRE_HORIZONTAL);
    noticeText->SetFont(wxFont(wxFontInfo(7)));
    top->Add(noticeText, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 5);

    top->Add(5, 20, 0, wxALIGN_CENTER_HORIZONTAL, 0);

    okButton = new wxButton(this, wxID_ANY, "Ok");
    top->Add(okButton, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 5);

    // The dialog takes ownership of the whole sizer tree here. Layout() then places the controls
    // within the current size and does not resize the dialog.
    SetSizer(top);
    Layout();

    okButton->Bind(wxEVT_BUTTON, &AboutFormFB::OnOk, this);
}

}  // namespace fleetdesk::ui
