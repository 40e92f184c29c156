/*
 * Measures report-list columns and their texts in pixels: one function answers a dragged column
 * border, the other two only return a width and leave the list as it is.
 */
#include "fleetdesk/ui/list_column_rules.h"

#include <algorithm>

namespace fleetdesk::ui {

void ApplyColumnEndRule(wxListCtrl& list, wxListEvent& event) {
    const int columns = list.GetColumnCount();
    int sum = 0;
    for (int column = 0; column < columns; ++column) {
        sum += list.GetColumnWidth(column);
    }
    const int width = list.GetSize().GetWidth();
    if (columns == 0 || sum >= width) {
        event.Skip();
        return;
    }
    const int last = columns - 1;
    // In a 400-pixel list, columns of 100, 100 and 120 sum to 320, so the last becomes 400 - 200 -
    // 4 = 196.
    list.SetColumnWidth(last, width - (sum - list.GetColumnWidth(last)) - 4);
    event.Veto();
}

int ColumnWidthForCells(const wxListCtrl& list, int column, int minimum) {
    int width = minimum;
    for (long row = 0; row < list.GetItemCount(); ++row) {
        const wxString text = list.GetItemText(row, column);
        if (!text.empty()) {
            width = std::max(width, list.GetTextExtent(text).x + kCellMargin);
        }
    }
    return width;
}

int ColumnHeaderWidth(const wxListCtrl& list, int column) {
    wxListItem item;
    // GetColumn fills in only the fields the mask names; without this the header text would stay
    // empty.
    item.SetMask(wxLIST_MASK_TEXT);
    if (!list.GetColumn(column, item)) {
        return 0;
    }
    return list.GetTextExtent(item.GetText()).x + 2 * kCellMargin + 8;
}

}  // namespace fleetdesk::ui
