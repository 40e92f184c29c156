/*
 * Builds the controls in one vertical sizer, names them and binds the button. Only the diff view
 * has a nonzero proportion, so it alone takes up extra height when the dialog is resized.
 */
#include "fleetdesk/ui/config_diff_dialog_fb.h"

#include <wx/sizer.h>
#include <wx/statline.h>

namespace fleetdesk::ui {

ConfigDiffDialogFB::ConfigDiffDialogFB(wxWindow* parent, wxWindowID id, const wxString& title,
                                       const wxPoint& pos, const wxSize& size, long style)
    : wxDialog(parent, id, title, pos, size, style) {
    SetSizeHints(wxSize(480, 320), wxDefaultSize);
    auto* top = new wxBoxSizer(wxVERTICAL);

    titleText = new wxStaticText(this, wxID_ANY, wxEmptyString);
    top->Add(titleText, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 8);
    countText = new wxStaticText(this, wxID_ANY, wxEmptyString);
    top->Add(countText, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 8);

    // The rich control lets lines differ in colour on Windows; without wrapping, a long diff line
    // stays on one row and scrolls sideways.
    diffText =
        new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                       wxTE_MULTILINE | wxTE_READONLY | wxTE_RICH2 | wxTE_DONTWRAP | wxHSCROLL);
    top->Add(diffText, 1, wxEXPAND | wxALL, 8);
    top->Add(new wxStaticLine(this, wxID_ANY), 0, wxEXPAND | wxLEFT | wxRIGHT, 8);

    closeButton = new wxButton(this, wxID_ANY, "Close");
    closeButton->SetDefault();
    // Escape presses "Close": no button carries the toolkit's cancel id.
    SetEscapeId(closeButton->GetId());
    top->Add(closeButton, 0, wxALIGN_RIGHT | wxALL, 8);

    SetSizer(top);
    Layout();

    titleText->SetName("versionsText");
    countText->SetName("changedLinesText");
    diffText->SetName("diffText");
    closeButton->SetName("close");

    // The member is virtual, so binding the base's pointer still calls the derived class's
    // override.
    closeButton->Bind(wxEVT_BUTTON, &ConfigDiffDialogFB::OnCloseButton, this);
}

}  // namespace fleetdesk::ui
