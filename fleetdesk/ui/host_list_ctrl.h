// HostListCtrl: the report list of the workspace's hosts, drawn from rows
// kept here rather than items stored in the toolkit's list. The list asks
// for the cells of the rows it paints, so filling it with thousands of
// hosts, or rewriting them after a status pass, costs no drawing work for
// the rows out of view.
//
// Thread: GUI thread only.
#pragma once

#include <wx/listctrl.h>

#include <array>
#include <set>
#include <vector>

#include "fleetdesk/console/device_data.h"

namespace fleetdesk::ui {

inline constexpr int kHostListCellColumns = 6;

class HostListCtrl : public wxListCtrl {
  public:
    struct Row {
        DeviceData* host = nullptr;
        std::array<wxString, kHostListCellColumns> cells;
        wxColour colour;  // invalid: the list's own text colour
    };

    HostListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size,
                 long style);

    // Replaces every row; the rows of `selected` hosts are selected, no
    // other. Keeps the focused host focused when it is still listed.
    void SetRows(std::vector<Row> rows, const std::set<DeviceData*>& selected);
    // Reorders the rows; selection and focus stay with their hosts.
    template <typename Less>
    void SortRowsBy(Less less);
    void Clear();
    // Selects the rows of `selected` hosts and no other.
    void Select(const std::set<DeviceData*>& selected);

    long Count() const { return static_cast<long>(rows_.size()); }
    const Row& At(long row) const { return rows_.at(static_cast<std::size_t>(row)); }
    // A row's cells changed: it is drawn again when shown.
    void SetRow(long row, Row value);
    DeviceData* HostAt(long row) const;
    // The row of `host`, or -1.
    long RowOf(const DeviceData* host) const;
    // Every selected host, in row order.
    std::set<DeviceData*> SelectedSet() const;

    // The widest text of `column` in the list's font, plus the cell margin;
    // at least `minimum`. Measures only the texts that may be the widest.
    int CellsWidth(int column, int minimum) const;

  protected:
    wxString OnGetItemText(long item, long column) const override;
    wxListItemAttr* OnGetItemAttr(long item) const override;

  private:
    void Reselect(const std::set<DeviceData*>& selected, const DeviceData* focused);
    // The host of the focused row, or null.
    const DeviceData* FocusedHost() const;

    std::vector<Row> rows_;
    mutable wxListItemAttr attr_;
};

template <typename Less>
void HostListCtrl::SortRowsBy(Less less) {
    const std::set<DeviceData*> selected = SelectedSet();
    const DeviceData* focusedHost = FocusedHost();
    std::stable_sort(rows_.begin(), rows_.end(), less);
    Reselect(selected, focusedHost);
    Refresh();
}

}  // namespace fleetdesk::ui
