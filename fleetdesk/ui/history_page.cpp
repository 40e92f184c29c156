/*
 * Passes the ids of the hosts to show from the host list to the history panel, but only when
 * someone can see the result. Changes set stale_; ApplyFilter does nothing unless it is set, and
 * clears it after handing over fresh ids. In the other direction, a version restored in the panel
 * is prepared on the Configuration page.
 */
#include "fleetdesk/ui/history_page.h"

#include <algorithm>

#include "fleetdesk/console/device_data.h"
#include "fleetdesk/ui/history_panel.h"
#include "fleetdesk/ui/host_list_page.h"
#include "fleetdesk/ui/main_window.h"

namespace fleetdesk::ui {

void HistoryPage::Construct() {
    panel_ = new HistoryPanel(w_.model_, w_.notebook, wxID_ANY, wxDefaultPosition, wxSize(553, 392),
                              wxTAB_TRAVERSAL);
    w_.notebook->AddPage(panel_, "History", false);
    // A version to restore becomes the Configuration page's send file, the
    // page set to send it.
    panel_->SetRestoreHandler([this](const wxString& path) {
        w_.operationRadio->SetSelection(0);
        w_.restoreDefaultCheck->SetValue(false);
        // The setters above send no events, so the rules for the new choice are applied by hand.
        w_.configuration_.ApplyOperationRules();
        w_.configFileText->ChangeValue(path);
        w_.notebook->SetSelection(0);
    });
}

bool HistoryPage::IsShowing() const {
    // Relies on this page being the third one added to the notebook.
    return w_.notebook->GetSelection() == 2;
}

std::vector<int> HistoryPage::FilterIds() const {
    const wxListCtrl* hostList = w_.hostList;
    std::vector<int> ids;
    const bool selection = hostList->GetSelectedItemCount() > 0;
    for (long row = 0; row < hostList->GetItemCount(); ++row) {
        if (selection && hostList->GetItemState(row, wxLIST_STATE_SELECTED) == 0) {
            continue;
        }
        if (const DeviceData* host = RowHost(hostList, row)) {
            ids.push_back(host->GetHostId());
        }
    }
    return ids;
}

void HistoryPage::ApplyFilter() {
    if (!stale_) {
        return;
    }
    panel_->SetHostFilter(FilterIds());
    stale_ = false;
}

void HistoryPage::OnHostSelectionChanged() {
    stale_ = true;
    if (IsShowing()) {
        ApplyFilter();
    }
}

void HistoryPage::OnPageShown() {
    ApplyFilter();
}

void HistoryPage::OnHistoryChanged(int hostId) {
    stale_ = true;
    const std::vector<int> ids = FilterIds();
    // For a host outside the filter stale_ stays set, and the next showing of the page queries
    // again.
    if (IsShowing() && std::find(ids.begin(), ids.end(), hostId) != ids.end()) {
        ApplyFilter();
    }
}

void HistoryPage::Clear() {
    panel_->List()->DeleteAllItems();
    panel_->ShowError({});
}

void HistoryPage::Enable(bool enabled) {
    panel_->Enable(enabled);
}

}  // namespace fleetdesk::ui
