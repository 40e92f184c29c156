/*
 * Lists the workspace's history records and offers two actions on a stored configuration version,
 * comparing and restoring. The host filter and the tick boxes make up a query; RefreshList runs
 * it, keeps the result in entries_ and adds one row per entry in the same order. That shared order
 * is what lets SelectedBackup go from the selected row back to its record, on which both buttons
 * depend. A failed query is reported in the error line above the list.
 */
#include "fleetdesk/ui/history_panel.h"

#include <algorithm>

#include <wx/artprov.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "fleetdesk/console/fleetdesk_model.h"
#include "fleetdesk/ui/config_diff_dialog.h"
#include "fleetdesk/ui/list_column_rules.h"
#include "fleetdesk/ui/message_box.h"

namespace fleetdesk::ui {

HistoryPanel::HistoryPanel(FleetDeskModel& model, wxWindow* parent, wxWindowID id,
                           const wxPoint& pos, const wxSize& size, long style)
    : wxPanel(parent, id, pos, size, style), model_(model) {
    auto* top = new wxBoxSizer(wxVERTICAL);

    auto* box =
        new wxStaticBoxSizer(new wxStaticBox(this, wxID_ANY, "Show on the List"), wxVERTICAL);
    auto* grid = new wxFlexGridSizer(3, 0, 0);
    grid->SetFlexibleDirection(wxBOTH);
    grid->SetNonFlexibleGrowMode(wxFLEX_GROWMODE_SPECIFIED);
    // Controls placed in a static box sizer are made children of the box itself, as wxWidgets
    // advises.
    wxWindow* boxParent = box->GetStaticBox();
    grid->Add(new wxStaticText(boxParent, wxID_ANY, "Action:"), 0, wxALL | wxALIGN_CENTER_VERTICAL,
              5);
    getConfigurationCheck_ = new wxCheckBox(boxParent, wxID_ANY, "Get Configuration");
    getConfigurationCheck_->SetName("getConfigurationCheck");
    grid->Add(getConfigurationCheck_, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    sendConfigurationCheck_ = new wxCheckBox(boxParent, wxID_ANY, "Send Configuration");
    sendConfigurationCheck_->SetName("sendConfigurationCheck");
    grid->Add(sendConfigurationCheck_, 0, wxALL, 5);
    // An empty cell under "Action:", so that "Send Firmware" starts the second row below "Get
    // Configuration".
    grid->Add(0, 0, 1, wxEXPAND, 5);
    sendFirmwareCheck_ = new wxCheckBox(boxParent, wxID_ANY, "Send Firmware");
    sendFirmwareCheck_->SetName("sendFirmwareCheck");
    grid->Add(sendFirmwareCheck_, 0, wxALL, 5);
    box->Add(grid, 1, wxEXPAND, 5);
    top->Add(box, 0, wxEXPAND | wxALL, 5);

    // Hidden until a refresh finds the workspace unreadable.
    errorRow_ = new wxBoxSizer(wxHORIZONTAL);
    errorRow_->Add(new wxStaticBitmap(this, wxID_ANY,
                                      wxArtProvider::GetBitmap(wxART_ERROR, wxART_MESSAGE_BOX)),
                   0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    errorText_ = new wxStaticText(this, wxID_ANY, wxEmptyString);
    errorText_->SetName("historyError");
    errorRow_->Add(errorText_, 1, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    top->Add(errorRow_, 0, wxEXPAND | wxLEFT | wxRIGHT, 5);
    top->Show(errorRow_, false);

    list_ = new wxListCtrl(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT);
    list_->SetName("historyList");
    list_->InsertColumn(0, "Date Time", wxLIST_FORMAT_LEFT, 120);
    list_->InsertColumn(1, "Host Name", wxLIST_FORMAT_LEFT);
    list_->InsertColumn(2, "Action", wxLIST_FORMAT_LEFT, 100);
    list_->InsertColumn(3, "Status", wxLIST_FORMAT_LEFT);
    list_->InsertColumn(4, "File Name", wxLIST_FORMAT_LEFT, 200);
    top->Add(list_, 1, wxEXPAND | wxLEFT | wxRIGHT, 5);

    auto* versionRow = new wxBoxSizer(wxHORIZONTAL);
    compareButton_ = new wxButton(this, wxID_ANY, "Compare with previous");
    compareButton_->SetName("compareWithPrevious");
    versionRow->Add(compareButton_, 0, wxALL, 5);
    restoreVersionButton_ = new wxButton(this, wxID_ANY, "Restore this version");
    restoreVersionButton_->SetName("restoreThisVersion");
    versionRow->Add(restoreVersionButton_, 0, wxALL, 5);
    top->Add(versionRow, 0, wxLEFT | wxRIGHT, 0);
    compareButton_->Disable();
    restoreVersionButton_->Disable();

    for (wxCheckBox* check :
         {getConfigurationCheck_, sendConfigurationCheck_, sendFirmwareCheck_}) {
        check->SetValue(true);
    }
    SetSizer(top);
    Layout();
    // The panel starts disabled as a whole; HistoryPage::Enable switches it on.
    Disable();

    // Check box events travel up to the parent windows, so one binding on the panel serves all
    // three boxes.
    Bind(wxEVT_CHECKBOX, &HistoryPanel::OnCheckBox, this);
    Bind(wxEVT_SIZE, &HistoryPanel::OnSize, this);
    list_->Bind(wxEVT_LIST_COL_END_DRAG, &HistoryPanel::OnColEndDrag, this);
    list_->Bind(wxEVT_LIST_ITEM_SELECTED, &HistoryPanel::OnSelectionChanged, this);
    list_->Bind(wxEVT_LIST_ITEM_DESELECTED, &HistoryPanel::OnSelectionChanged, this);
    compareButton_->Bind(wxEVT_BUTTON, &HistoryPanel::OnCompare, this);
    restoreVersionButton_->Bind(wxEVT_BUTTON, &HistoryPanel::OnRestoreVersion, this);
}

void HistoryPanel::SetHostFilter(const std::vector<int>& hostIds) {
    // Kept as a copy, so that a tick box can repeat the query for the same hosts.
    hostFilter_ = hostIds;
    RefreshList();
}

void HistoryPanel::RefreshList() {
    if (!model_.HasWorkspace()) {
        // With no entries SelectedBackup returns null even if a row is still selected, so the
        // update below turns both buttons off.
        entries_.clear();
        UpdateVersionButtons();
        ShowError({});
        return;
    }
    FleetDeskModel::HistoryQuery query;
    query.hostIds = hostFilter_;
    query.getConfiguration = getConfigurationCheck_->IsChecked();
    query.sendConfiguration = sendConfigurationCheck_->IsChecked();
    query.sendFirmware = sendFirmwareCheck_->IsChecked();

    wxString failure;
    entries_ = model_.QueryHistory(query, &failure);
    const std::vector<FleetDeskModel::HistoryEntry>& entries = entries_;
    // An empty text hides the error line, so a query that succeeds also clears an earlier failure.
    ShowError(failure);
    list_->Freeze();
    list_->DeleteAllItems();
    // No box ticked, or no record selected: the list stays empty. A
    // workspace that can no longer be read shows its error line as well.
    for (const FleetDeskModel::HistoryEntry& entry : entries) {
        // Appending keeps row n equal to entries_[n]. Sorting or removing rows without doing the
        // same to entries_ would make the buttons act on the wrong record.
        const long index = list_->InsertItem(list_->GetItemCount(), entry.date);
        list_->SetItem(index, 1, entry.hostName);
        list_->SetItem(index, 2, entry.action);
        list_->SetItem(index, 3, entry.status);
        list_->SetItem(index, 4, entry.message);
    }
    // The nominal widths clip the date, the address, the action names and
    // long file names in this toolkit's font: every column grows to its
    // texts (never narrower than it is).
    for (int column = 0; column < list_->GetColumnCount(); ++column) {
        int needed = 0;
        for (long row = 0; row < list_->GetItemCount(); ++row) {
            // Widest text plus 16 pixels. If the widest measures 150, needed is 166: a column of
            // 120 grows to 166, one of 200 stays. Header texts are not measured.
            needed = std::max(needed, list_->GetTextExtent(list_->GetItemText(row, column)).x + 16);
        }
        if (list_->GetColumnWidth(column) < needed) {
            list_->SetColumnWidth(column, needed);
        }
    }
    list_->Thaw();
    // The new rows start unselected, so both buttons go off until a row is picked.
    UpdateVersionButtons();
}

void HistoryPanel::ShowError(const wxString& text) {
    const bool show = !text.empty();
    if (show == ShowsError() && text == errorText_->GetLabel()) {
        return;
    }
    errorText_->SetLabel(text);
    GetSizer()->Show(errorRow_, show);
    if (show) {
        // Leaves 80 pixels beside the text but never wraps below 200: a panel 500 wide wraps at
        // 420, one 250 wide at 200. Wrapping puts line breaks into the label, which are counted
        // next.
        errorText_->Wrap(std::max(200, GetClientSize().GetWidth() - 80));
        // Room for every wrapped line: the toolkit's best height of a
        // wrapped label can fall one line short.
        const int lines = 1 + static_cast<int>(errorText_->GetLabel().Freq('\n'));
        // Two line breaks make three lines; at a character height of 17 that is 3 * 17 + 4 = 55
        // pixels.
        errorText_->SetMinSize(wxSize(-1, lines * errorText_->GetCharHeight() + 4));
    }
    Layout();
}

void HistoryPanel::OnCheckBox(wxCommandEvent&) {
    RefreshList();
}

// Without horizontal scrolling the last column takes the room the others
// leave (less a scroll bar's width); it is never narrowed.
void HistoryPanel::OnSize(wxSizeEvent& event) {
    event.Skip();
    if (list_ == nullptr) {
        return;
    }
    const int width = event.GetSize().GetWidth();
    const int columns = list_->GetColumnCount();
    int sum = 0;
    for (int column = 0; column < columns; ++column) {
        sum += list_->GetColumnWidth(column);
    }
    if (columns == 0 || width - 4 < sum) {
        return;
    }
    const int last = columns - 1;
    // Room for the last column once the others have theirs. With a width of 600 and columns
    // totalling 580, the last being 200, room is 220 and the column grows to 206. At 590 the
    // target is 196, below 200, and nothing changes.
    const int room = width - (sum - list_->GetColumnWidth(last));
    if (list_->GetColumnWidth(last) < room - 14) {
        list_->SetColumnWidth(last, room - 14);
    }
}

void HistoryPanel::OnColEndDrag(wxListEvent& event) {
    ApplyColumnEndRule(*list_, event);
}

// Gives the record only when exactly one row is selected and it is a backup, otherwise null. The
// pointer leads into entries_ and is good until the next RefreshList replaces them.
const FleetDeskModel::HistoryEntry* HistoryPanel::SelectedBackup() const {
    if (list_->GetSelectedItemCount() != 1) {
        return nullptr;
    }
    const long row = list_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
    // Rows can outlast their entries, since RefreshList without a workspace empties entries_ but
    // not the list.
    if (row < 0 || static_cast<std::size_t>(row) >= entries_.size()) {
        return nullptr;
    }
    const FleetDeskModel::HistoryEntry& entry = entries_[static_cast<std::size_t>(row)];
    return FleetDeskModel::IsBackupRecord(entry) ? &entry : nullptr;
}

void HistoryPanel::UpdateVersionButtons() {
    const bool backup = SelectedBackup() != nullptr;
    compareButton_->Enable(backup);
    restoreVersionButton_->Enable(backup);
}

void HistoryPanel::OnSelectionChanged(wxListEvent& event) {
    event.Skip();
    UpdateVersionButtons();
}

void HistoryPanel::OnCompare(wxCommandEvent&) {
    const FleetDeskModel::HistoryEntry* entry = SelectedBackup();
    if (entry == nullptr) {
        return;
    }
    const FleetDeskModel::VersionComparison comparison = model_.CompareWithPrevious(*entry);
    if (!comparison.ok) {
        ShowMessage(comparison.error, "fleetDesk", wxOK | wxICON_ERROR, this);
        return;
    }
    // The comparison is declared before the dialog and so outlives it.
    ConfigDiffDialog dialog(wxGetTopLevelParent(this), comparison);
    dialog.ShowModal();
}

void HistoryPanel::OnRestoreVersion(wxCommandEvent&) {
    const FleetDeskModel::HistoryEntry* entry = SelectedBackup();
    if (entry == nullptr) {
        return;
    }
    wxString error;
    const wxString path = model_.WriteVersionFile(*entry, &error);
    // An empty path is the sign of failure; the reason is then in error.
    if (path.empty()) {
        ShowMessage(error, "fleetDesk", wxOK | wxICON_ERROR, this);
        return;
    }
    // HistoryPage::Construct sets this handler. With none set, the version file is written and
    // nothing else happens.
    if (restoreHandler_) {
        restoreHandler_(path);
    }
}

}  // namespace fleetdesk::ui
