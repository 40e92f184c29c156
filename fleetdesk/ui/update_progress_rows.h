// The rows of a Selected Hosts list as a progress tracker writes them:
// column 0 the IP address, column 1 the status, column 2 the progress; each
// row's item data is the host's DeviceData record.
//
// Thread: GUI thread only. The list is not owned and outlives this object.
#pragma once

#include <wx/listctrl.h>

#include <unordered_map>
#include <vector>

#include "fleetdesk/console/update_progress_manager.h"

namespace fleetdesk::ui {

class ListProgressRows final : public ProgressRows {
  public:
    explicit ListProgressRows(wxListCtrl& list) : list_(list) {}

    std::vector<int> RowHostIds() const override;
    // Finds the row by its record's host id each time: rows may have been
    // removed (a host deleted from the workspace) since the run began.
    void SetRowText(int hostId, int column, const wxString& text) override;

  private:
    long RowOf(int hostId);

    wxListCtrl& list_;
    std::unordered_map<int, long> rowOf_;  // host id -> row, checked before use
};

}  // namespace fleetdesk::ui
