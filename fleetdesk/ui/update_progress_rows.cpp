#include "fleetdesk/ui/update_progress_rows.h"

#include "fleetdesk/console/device_data.h"
#include "fleetdesk/ui/list_column_rules.h"

namespace fleetdesk::ui {
namespace {

const DeviceData* Host(const wxListCtrl& list, long row) {
    return reinterpret_cast<const DeviceData*>(list.GetItemData(row));
}

}  // namespace

std::vector<int> ListProgressRows::RowHostIds() const {
    std::vector<int> ids;
    for (long row = 0; row < list_.GetItemCount(); ++row) {
        if (const DeviceData* host = Host(list_, row)) {
            ids.push_back(host->GetHostId());
        }
    }
    return ids;
}

long ListProgressRows::RowOf(int hostId) {
    // Rows rarely move during a run: the remembered row is checked first,
    // and the list is scanned again only when it no longer shows the host.
    if (const auto it = rowOf_.find(hostId); it != rowOf_.end()) {
        const long row = it->second;
        if (row < list_.GetItemCount()) {
            const DeviceData* host = Host(list_, row);
            if (host != nullptr && host->GetHostId() == hostId) {
                return row;
            }
        }
    }
    rowOf_.clear();
    long found = -1;
    for (long row = 0; row < list_.GetItemCount(); ++row) {
        if (const DeviceData* host = Host(list_, row)) {
            rowOf_[host->GetHostId()] = row;
            if (host->GetHostId() == hostId) {
                found = row;
            }
        }
    }
    return found;
}

void ListProgressRows::SetRowText(int hostId, int column, const wxString& text) {
    const long row = RowOf(hostId);
    if (row < 0 || list_.GetItemText(row, column) == text) {
        return;
    }
    list_.SetItem(row, column, text);
    // The state and step names may need more room than the column's nominal
    // width in this toolkit's font: widen it, never narrow it, so the column
    // does not jump.
    const int needed = list_.GetTextExtent(text).x + kCellMargin;
    if (column < list_.GetColumnCount() && list_.GetColumnWidth(column) < needed) {
        list_.SetColumnWidth(column, needed);
    }
}

}  // namespace fleetdesk::ui
