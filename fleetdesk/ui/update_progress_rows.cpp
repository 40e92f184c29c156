#include "fleetdesk/ui/update_progress_rows.h"

#include "fleetdesk/console/device_data.h"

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

void ListProgressRows::SetRowText(int hostId, int column, const wxString& text) {
    for (long row = 0; row < list_.GetItemCount(); ++row) {
        const DeviceData* host = Host(list_, row);
        if (host != nullptr && host->GetHostId() == hostId) {
            if (list_.GetItemText(row, column) != text) {
                list_.SetItem(row, column, text);
                // The state and step names may need more room than the
                // column's nominal width in this toolkit's font: widen it,
                // never narrow it, so the column does not jump.
                const int needed = list_.GetTextExtent(text).x + 16;
                if (column < list_.GetColumnCount() && list_.GetColumnWidth(column) < needed) {
                    list_.SetColumnWidth(column, needed);
                }
            }
            return;
        }
    }
}

}  // namespace fleetdesk::ui
