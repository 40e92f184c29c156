// ConfigDiffDialog: the modal "Compare with previous" dialog of a backup's
// history record: which versions it compares, how many lines changed, and
// the unified diff in a monospace view, added lines green and removed lines
// red (hunk lines blue). The comparison is the model's; the dialog only
// shows it.
//
// Thread: GUI thread only.
#pragma once

#include "fleetdesk/console/fleetdesk_model.h"
#include "fleetdesk/ui/config_diff_dialog_fb.h"

namespace fleetdesk::ui {

// Colours of the diff view's lines.
wxColour DiffAddedColour();
wxColour DiffRemovedColour();
wxColour DiffHunkColour();

class ConfigDiffDialog : public ConfigDiffDialogFB {
  public:
    ConfigDiffDialog(wxWindow* parent, const FleetDeskModel::VersionComparison& comparison);

    wxTextCtrl* DiffView() const { return diffText; }

  protected:
    void OnCloseButton(wxCommandEvent& event) override;
};

}  // namespace fleetdesk::ui
