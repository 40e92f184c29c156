/*
 * Lays out a fixed dialog in its constructor: a row with the icon and version text above an OK
 * button.
 */
#include "about_dialog.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include "banner_art.h"
#include "tool_version.h"

namespace tolvane::ui {

AboutDialog::AboutDialog(wxWindow* parent) : wxDialog(parent, 100, "About Tolvane") {
    auto* top = new wxBoxSizer(wxVERTICAL);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    wxBitmap icon;
    icon.CopyFromIcon(DrawProgramIcon(32));
    row->Add(new wxStaticBitmap(this, wxID_ANY, icon), 0, wxALL, 10);
    row->Add(new wxStaticText(this, wxID_ANY,
                              wxString::Format("Tolvane Version %s,  %s", kToolVersion, kToolDate)),
             0, wxALIGN_CENTER_VERTICAL | wxALL, 10);
    top->Add(row);
    // The stock wxID_OK lets wxDialog close itself without a handler here.
    top->Add(new wxButton(this, wxID_OK, "OK"), 0, wxALIGN_RIGHT | wxALL, 10);
    // Comes last, since the fit measures the children added so far.
    SetSizerAndFit(top);
}

}  // namespace tolvane::ui
