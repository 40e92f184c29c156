/*
 * Fills the dialog once, in the constructor: the two labels come from the comparison, then the
 * diff text is cut into lines and appended one by one, each in a colour picked from its prefix.
 * After that only the close handler acts, ending the modal loop with wxID_CLOSE.
 */
#include "fleetdesk/ui/config_diff_dialog.h"

#include <wx/settings.h>
#include <wx/tokenzr.h>

namespace fleetdesk::ui {

wxColour DiffAddedColour() {
    return wxColour(0, 128, 0);
}
wxColour DiffRemovedColour() {
    return wxColour(192, 0, 0);
}
wxColour DiffHunkColour() {
    return wxColour(0, 64, 192);
}

ConfigDiffDialog::ConfigDiffDialog(wxWindow* parent,
                                   const FleetDeskModel::VersionComparison& comparison)
    : ConfigDiffDialogFB(parent) {
    titleText->SetLabel(comparison.title);
    // With 1 line added and 3 removed this reads "1 line added, 3 lines removed."; an empty diff
    // gets its own sentence.
    countText->SetLabel(comparison.diff.empty()
                            ? wxString("No line changed.")
                            : wxString::Format("%d %s added, %d %s removed.", comparison.added,
                                               comparison.added == 1 ? "line" : "lines",
                                               comparison.removed,
                                               comparison.removed == 1 ? "line" : "lines"));
    const wxFont mono(wxFontInfo(GetFont().GetPointSize()).Family(wxFONTFAMILY_TELETYPE));
    diffText->SetFont(mono);
    diffText->Freeze();
    const wxColour plain = wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT);
    wxStringTokenizer lines(comparison.diff, "\n", wxTOKEN_RET_EMPTY);
    while (lines.HasMoreTokens()) {
        const wxString line = lines.GetNextToken();
        if (!lines.HasMoreTokens() && line.empty()) {
            break;  // the text's final line end
        }
        wxColour colour = plain;
        // The header prefixes must be tested first, since "+++" also starts with "+" and would
        // turn green.
        if (line.StartsWith("+++") || line.StartsWith("---")) {
            colour = plain;
        } else if (line.StartsWith("+")) {
            colour = DiffAddedColour();
        } else if (line.StartsWith("-")) {
            colour = DiffRemovedColour();
        } else if (line.StartsWith("@@")) {
            colour = DiffHunkColour();
        }
        // Appended text takes the default style, so it is set before each append.
        diffText->SetDefaultStyle(wxTextAttr(colour, wxNullColour, mono));
        diffText->AppendText(line + "\n");
    }
    diffText->SetInsertionPoint(0);
    diffText->ShowPosition(0);
    diffText->Thaw();
}

void ConfigDiffDialog::OnCloseButton(wxCommandEvent&) {
    EndModal(wxID_CLOSE);
}

}  // namespace fleetdesk::ui
