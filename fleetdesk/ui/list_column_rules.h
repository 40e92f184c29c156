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

// The width that shows every cell of `column` unclipped in the list's font
// (the text and the cell's margins), but at least `minimum`.
int ColumnWidthForCells(const wxListCtrl& list, int column, int minimum);

// The width that shows the header of `column` unclipped, with room for a
// sort arrow beside the text.
int ColumnHeaderWidth(const wxListCtrl& list, int column);

// The room a report list's cell needs beside its text.
inline constexpr int kCellMargin = 16;

}  // namespace fleetdesk::ui
