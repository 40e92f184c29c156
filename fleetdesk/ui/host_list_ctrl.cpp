/*
 * Keeps the rows of a virtual list in rows_ and answers the control's requests for text and colour
 * from it as rows are painted. The control itself knows only a row count and selection and focus
 * by row number, so the methods that replace the rows or the selection go through Reselect, which
 * maps hosts back to row numbers. The item count has to follow rows_, since the lookups here are
 * bounded by Count().
 */
#include "fleetdesk/ui/host_list_ctrl.h"

#include <algorithm>
#include <functional>
#include <map>
#include <utility>

#include "fleetdesk/ui/list_column_rules.h"

namespace fleetdesk::ui {

// wxLC_VIRTUAL is added whatever the caller passes: without it the control would not call
// OnGetItemText and OnGetItemAttr.
HostListCtrl::HostListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size,
                           long style)
    : wxListCtrl(parent, id, pos, size, style | wxLC_VIRTUAL) {}

void HostListCtrl::SetRows(std::vector<Row> rows, const std::set<DeviceData*>& selected) {
    // Read before rows_ is replaced, because the focused row number is turned into a host through
    // the old rows.
    const DeviceData* focusedHost = FocusedHost();
    rows_ = std::move(rows);
    // The new count comes before Reselect, which sets states on row numbers that must already
    // exist in the control.
    SetItemCount(Count());
    Reselect(selected, focusedHost);
    Refresh();
}

void HostListCtrl::Clear() {
    rows_.clear();
    DeleteAllItems();
}

void HostListCtrl::Select(const std::set<DeviceData*>& selected) {
    // The null focus leaves the focused row as it is.
    Reselect(selected, nullptr);
}

void HostListCtrl::SetRow(long row, Row value) {
    if (row < 0 || row >= Count()) {
        return;
    }
    // Selection stays with the row number, and the row keeps its place even if its new text would
    // sort elsewhere.
    rows_[static_cast<std::size_t>(row)] = std::move(value);
    RefreshItem(row);
}

const DeviceData* HostListCtrl::FocusedHost() const {
    const long focused = GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_FOCUSED);
    return focused >= 0 ? HostAt(focused) : nullptr;
}

DeviceData* HostListCtrl::HostAt(long row) const {
    return row >= 0 && row < Count() ? rows_[static_cast<std::size_t>(row)].host : nullptr;
}

long HostListCtrl::RowOf(const DeviceData* host) const {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].host == host) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

std::set<DeviceData*> HostListCtrl::SelectedSet() const {
    std::set<DeviceData*> hosts;
    for (long row = GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); row != -1;
         row = GetNextItem(row, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED)) {
        if (DeviceData* host = HostAt(row)) {
            hosts.insert(host);
        }
    }
    return hosts;
}

void HostListCtrl::Reselect(const std::set<DeviceData*>& selected, const DeviceData* focused) {
    // The selection of a list like this one is kept by row number: it is
    // moved with the hosts whenever the rows change order or content.
    std::vector<long> wasSelected;
    // The rows are collected first, so that clearing states does not disturb the walk over the
    // selection.
    for (long row = GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); row != -1;
         row = GetNextItem(row, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED)) {
        wasSelected.push_back(row);
    }
    for (const long row : wasSelected) {
        if (selected.count(HostAt(row)) == 0) {
            SetItemState(row, 0, wxLIST_STATE_SELECTED);
        }
    }
    for (long row = 0; row < Count(); ++row) {
        const bool wanted = selected.count(rows_[static_cast<std::size_t>(row)].host) != 0;
        // Only rows not yet selected are touched, which avoids needless selection events.
        if (wanted && GetItemState(row, wxLIST_STATE_SELECTED) == 0) {
            SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
        }
    }
    if (focused != nullptr) {
        const long row = RowOf(focused);
        if (row >= 0) {
            SetItemState(row, wxLIST_STATE_FOCUSED, wxLIST_STATE_FOCUSED);
        }
    }
}

int HostListCtrl::CellsWidth(int column, int minimum) const {
    if (column < 0 || column >= kHostListCellColumns) {
        return minimum;
    }
    // Pixel widths follow character counts closely in a list's font: the
    // distinct texts are measured longest first, up to kMeasured of them.
    constexpr std::size_t kMeasured = 60;
    // Longest first, each distinct text once: 3000 rows sharing one version text cost a single
    // measurement.
    std::map<std::size_t, std::set<wxString>, std::greater<>> byLength;
    for (const Row& row : rows_) {
        const wxString& text = row.cells[static_cast<std::size_t>(column)];
        if (!text.empty()) {
            byLength[text.length()].insert(text);
        }
    }
    int width = minimum;
    std::size_t measured = 0;
    for (const auto& [length, texts] : byLength) {
        for (const wxString& text : texts) {
            // The 61st distinct text ends the search, with the widest of the first 60.
            if (measured++ == kMeasured) {
                return width;
            }
            width = std::max(width, GetTextExtent(text).x + kCellMargin);
        }
    }
    return width;
}

wxString HostListCtrl::OnGetItemText(long item, long column) const {
    if (item < 0 || item >= Count() || column < 0 || column >= kHostListCellColumns) {
        return {};
    }
    return rows_[static_cast<std::size_t>(item)].cells[static_cast<std::size_t>(column)];
}

wxListItemAttr* HostListCtrl::OnGetItemAttr(long item) const {
    if (item < 0 || item >= Count() || !rows_[static_cast<std::size_t>(item)].colour.IsOk()) {
        return nullptr;
    }
    // One attribute object serves every row, so its colour holds only until the next call.
    attr_.SetTextColour(rows_[static_cast<std::size_t>(item)].colour);
    return &attr_;
}

}  // namespace fleetdesk::ui
