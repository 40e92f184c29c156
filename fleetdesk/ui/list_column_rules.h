// Column rules shared by the console's report lists.
//
// Thread: GUI thread only.
#pragma once

#include <wx/listctrl.h>

namespace fleetdesk::ui {

// After a column border was dragged: when the columns no longer fill the
// list, the last column takes the rest (less 4 pixels) and the drag is
// vetoed; otherwise the event goes on.
void ApplyColumnEndRule(wxListCtrl& list, wxListEvent& event);

}  // namespace fleetdesk::ui
