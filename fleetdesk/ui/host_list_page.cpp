#include "fleetdesk/ui/host_list_page.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "fleetdesk/console/device_data.h"
#include "fleetdesk/console/fleetdesk_model.h"
#include "fleetdesk/console/refusal_list.h"
#include "fleetdesk/ui/automation.h"
#include "fleetdesk/ui/device_properties_dlg.h"
#include "fleetdesk/ui/host_list_ctrl.h"
#include "fleetdesk/ui/list_column_rules.h"
#include "fleetdesk/ui/main_window.h"
#include "fleetdesk/ui/message_box.h"
#include "fleetdesk/vocabulary/device_types.h"
#include "fleetdesk/vocabulary/fleetdesk_exception.h"

namespace fleetdesk::ui {

DeviceData* RowHost(const wxListCtrl* list, long row) {
    if (const auto* hosts = dynamic_cast<const HostListCtrl*>(list)) {
        return hosts->HostAt(row);
    }
    return reinterpret_cast<DeviceData*>(list->GetItemData(row));
}

HostList SelectedHosts(const wxListCtrl* list) {
    HostList hosts;
    for (long row = list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); row != -1;
         row = list->GetNextItem(row, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED)) {
        hosts.push_back(RowHost(list, row));
    }
    return hosts;
}

HostList AllHosts(const wxListCtrl* list) {
    HostList hosts;
    for (long row = 0; row < list->GetItemCount(); ++row) {
        hosts.push_back(RowHost(list, row));
    }
    return hosts;
}

void FillLastColumn(wxListCtrl* list) {
    const int columns = list->GetColumnCount();
    if (columns == 0) {
        return;
    }
    const wxSize window = list->GetSize();
    const wxSize virtualSize = list->GetVirtualSize();
    if (window.GetWidth() - 4 < virtualSize.GetWidth()) {
        return;
    }
    int others = 0;
    for (int column = 0; column < columns - 1; ++column) {
        others += list->GetColumnWidth(column);
    }
    const int room = virtualSize.GetWidth() - others;
    if (list->GetColumnWidth(columns - 1) < room) {
        list->SetColumnWidth(columns - 1, room);
    }
    list->SetVirtualSize(window.GetWidth() - 4, virtualSize.GetHeight());
}

void PutCaretAtEnd(wxTextCtrl* text) {
    text->SetInsertionPoint(0);
    text->SetInsertionPointEnd();
}

void AddToSelectedList(FleetDeskModel& model, wxListCtrl* list, bool busy, wxButton* actionButton,
                       const HostList& hosts, bool checkConnection,
                       const std::function<void(const wxString&)>& showError) {
    if (busy || hosts.empty()) {
        return;
    }
    // The refused hosts, in the given order, for one box once the list is
    // filled and drawn again (a frozen list would not paint behind it).
    std::vector<Refusal> refused;
    list->Freeze();
    for (DeviceData* host : hosts) {
        if (host == nullptr) {
            continue;
        }
        model.ResetError(*host);
        const DeviceFields fields = host->Snapshot();
        if (list->GetItemCount() > 0 && RowHost(list, 0)->GetKind() != fields.kind) {
            refused.push_back(OtherKindRefusal(fields.ipAddress.utf8_string()));
            continue;
        }
        if (list->FindItem(-1, reinterpret_cast<wxUIntPtr>(host)) != -1) {
            continue;
        }
        if (fields.connected || !checkConnection) {
            const long row = list->InsertItem(list->GetItemCount(), fields.ipAddress);
            list->SetItem(row, 1, wxString::FromUTF8(DeviceStateName(fields.state)));
            list->SetItem(row, 2, wxEmptyString);
            list->SetItemPtrData(row, reinterpret_cast<wxUIntPtr>(host));
        } else {
            refused.push_back(NotConnectedRefusal(fields.ipAddress.utf8_string()));
        }
    }
    list->SetColumnWidth(0, wxLIST_AUTOSIZE);
    // The nominal 100 pixels, wider when a status would be clipped.
    list->SetColumnWidth(1, ColumnWidthForCells(*list, 1, 100));
    list->SetColumnWidth(2, wxLIST_AUTOSIZE_USEHEADER);
    list->Thaw();
    if (actionButton != nullptr && list->GetItemCount() > 0) {
        actionButton->Enable(true);
    }
    if (!refused.empty()) {
        showError(wxString::FromUTF8(RefusalListText(ExcludedHeading(refused.size()), refused)));
    }
}

wxString HostStateText(const DeviceFields& fields) {
    if (!fields.connected) {
        return "Not answering";
    }
    if (!fields.passwordAccepted) {
        return "Login failed";
    }
    return wxString::FromUTF8(DeviceStateName(fields.state));
}

bool HostMatchesFilter(const DeviceFields& fields, const wxString& filter) {
    if (filter.empty()) {
        return true;
    }
    const wxString wanted = filter.Lower();
    for (const wxString* text :
         {&fields.ipAddress, &fields.name, &fields.description, &fields.firmwareVersion}) {
        if (text->Lower().Contains(wanted)) {
            return true;
        }
    }
    return false;
}

namespace {

// The four numbers of a dotted quad, or nothing.
std::optional<std::uint32_t> AddressNumber(const wxString& text) {
    std::uint32_t value = 0;
    int parts = 0;
    long part = -1;
    for (const wxUniChar c : text + ".") {
        if (c >= '0' && c <= '9') {
            part = (part < 0 ? 0 : part * 10) + (c - '0');
            if (part > 255) {
                return std::nullopt;
            }
        } else if (c == '.' && part >= 0 && parts < 4) {
            value = (value << 8) | static_cast<std::uint32_t>(part);
            ++parts;
            part = -1;
        } else {
            return std::nullopt;
        }
    }
    return parts == 4 ? std::optional<std::uint32_t>(value) : std::nullopt;
}

int Sign(int value) {
    return (value > 0) - (value < 0);
}

// Orders rows by a column, ascending or descending; rows that tie on
// their column keep to address order.
struct RowOrder {
    int column;
    bool ascending;
    bool operator()(const HostListCtrl::Row& left, const HostListCtrl::Row& right) const {
        int order = 0;
        if (column != kAddressColumn) {
            order = Sign(left.cells[static_cast<std::size_t>(column)].CmpNoCase(
                right.cells[static_cast<std::size_t>(column)]));
        }
        if (order == 0) {
            order = CompareAddresses(left.cells[kAddressColumn], right.cells[kAddressColumn]);
        }
        return ascending ? order < 0 : order > 0;
    }
};

// The colours of the host list's rows: grey when the unit did not answer,
// red when it refused its password.
struct RowColours {
    wxColour grey = wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT);
    wxColour red{"RED"};
    wxColour normal = wxSystemSettings::GetColour(wxSYS_COLOUR_BTNTEXT);
};

// Takes the texts out of `fields`: a list of thousands of hosts is built in
// one go, with no copy more than needed.
HostListCtrl::Row MakeRow(DeviceData* host, DeviceFields&& fields, const RowColours& colours) {
    HostListCtrl::Row row;
    row.host = host;
    // A braced list is evaluated in order: the state's words are taken from
    // the flags, which the moves above them leave alone.
    row.cells = {std::move(fields.ipAddress),
                 std::move(fields.name),
                 std::move(fields.firmwareVersion),
                 std::move(fields.description),
                 HostStateText(fields),
                 wxString::FromUTF8(DeviceKindName(fields.kind))};
    row.colour = !fields.connected          ? colours.grey
                 : !fields.passwordAccepted ? colours.red
                                            : colours.normal;
    return row;
}

}  // namespace

int CompareAddresses(const wxString& a, const wxString& b) {
    const auto left = AddressNumber(a);
    const auto right = AddressNumber(b);
    if (left && right) {
        return *left < *right ? -1 : *left > *right ? 1 : 0;
    }
    if (left || right) {
        return left ? -1 : 1;
    }
    return Sign(a.Cmp(b));
}

static_assert(kHostListColumns == kHostListCellColumns);

// --- HostListPage ------------------------------------------------------------------

HostListPage::HostListPage(MainWindow& window) : w_(window) {}

HostListPage::~HostListPage() {
    // The notice has no parent; it does not outlive the console's frame.
    if (loginNotice_) {
        loginNotice_->Destroy();
    }
    delete contextMenu_;
}

void HostListPage::Construct() {
    wxListCtrl* hostList = w_.hostList;
    dragRunner_ = [](wxDropSource& source) { return source.DoDragDrop(wxDrag_AllowMove); };

    // "Description" goes in before "Firmware Version", which then takes
    // index 2: rows write column 2 = firmware version, 3 = description.
    hostList->InsertColumn(0, "IP Address", wxLIST_FORMAT_LEFT, wxLIST_AUTOSIZE_USEHEADER);
    hostList->InsertColumn(1, "Name", wxLIST_FORMAT_LEFT, wxLIST_AUTOSIZE_USEHEADER);
    hostList->InsertColumn(3, "Description", wxLIST_FORMAT_LEFT, wxLIST_AUTOSIZE_USEHEADER);
    hostList->InsertColumn(2, "Firmware Version", wxLIST_FORMAT_LEFT, wxLIST_AUTOSIZE_USEHEADER);
    // The state in words (not only by the row's colour) and the kind.
    hostList->InsertColumn(kStateColumn, "State", wxLIST_FORMAT_LEFT, wxLIST_AUTOSIZE_USEHEADER);
    hostList->InsertColumn(kKindColumn, "Kind", wxLIST_FORMAT_LEFT, wxLIST_AUTOSIZE_USEHEADER);

    hostList->Bind(wxEVT_LIST_COL_CLICK, &HostListPage::OnColumnClick, this);
    // Ctrl+A selects every row. The report list hands its keys to the
    // control first.
    hostList->Bind(wxEVT_KEY_DOWN, [this](wxKeyEvent& event) {
        if (event.GetKeyCode() == 'A' && event.GetModifiers() == wxMOD_CONTROL) {
            SelectAll();
            return;
        }
        event.Skip();
    });
    w_.hostFilterText->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { ApplyFilter(); });
    w_.hostFilterText->Bind(wxEVT_SEARCHCTRL_CANCEL_BTN, [this](wxCommandEvent&) {
        w_.hostFilterText->Clear();
        ApplyFilter();
    });

    hostList->Bind(wxEVT_LIST_ITEM_RIGHT_CLICK, [this, hostList](wxListEvent& event) {
        w_.PopupMenu(contextMenu_, hostList->GetPosition() + event.GetPoint());
    });
    // Delete removes the selected hosts, as "Remove Selected Hosts" does.
    hostList->Bind(wxEVT_LIST_KEY_DOWN, [this, hostList](wxListEvent& event) {
        const int key = event.GetKeyCode();
        if ((key == WXK_DELETE || key == WXK_NUMPAD_DELETE) && w_.workspaceShown &&
            hostList->GetSelectedItemCount() > 0) {
            OnRemoveHosts();
            return;
        }
        event.Skip();
    });

    contextMenu_ = new wxMenu();
    contextMenu_->Append(kPopupAddHostsId, "&Add Hosts...");
    contextMenu_->Append(kPopupRemoveHostsId, "&Remove Host(s)");
    contextMenu_->AppendSeparator();
    contextMenu_->Append(kPopupSetPasswordId, "&Set Password");
    contextMenu_->Append(kConfigureHostId, "&Configure Host");
    loginWarningShown_ = false;

    // The report list draws its rows and header in child windows of its own.
    for (wxWindow* part : hostList->GetChildren()) {
        part->Bind(wxEVT_PAINT, &HostListPage::OnPainted, this);
    }
}

HostListCtrl& HostListPage::List() const {
    return *static_cast<HostListCtrl*>(w_.hostList);
}

void HostListPage::Rebuild() {
    HostListCtrl& hostList = List();
    Populate({});
    if (hostList.Count() > 0 && !fixedWidths_) {
        // The address column fits its addresses; the name column at least
        // the nominal 90 pixels, wider when the font would clip a name.
        hostList.SetColumnWidth(kAddressColumn, hostList.CellsWidth(kAddressColumn, 0));
        hostList.SetColumnWidth(kNameColumn, hostList.CellsWidth(kNameColumn, 90));
        hostList.SetColumnWidth(kDescriptionColumn, 250);
        hostList.SetColumnWidth(
            kFirmwareColumn,
            hostList.CellsWidth(kFirmwareColumn, ColumnHeaderWidth(hostList, kFirmwareColumn)));
        for (int column : {kStateColumn, kKindColumn}) {
            hostList.SetColumnWidth(
                column, hostList.CellsWidth(column, ColumnHeaderWidth(hostList, column)));
        }
    }
    NoteHostCountsAfterPaint("hosts-listed");
}

void HostListPage::Populate(const std::set<DeviceData*>& selected) {
    HostListCtrl& hostList = List();
    filter_ = w_.hostFilterText->GetValue();
    std::vector<HostListCtrl::Row> rows;
    const RowColours colours;
    if (DeviceDataTable* table = w_.model_.GetDeviceTable()) {
        for (DeviceData* record : table->Records()) {
            DeviceFields fields = record->Snapshot();
            if (HostMatchesFilter(fields, filter_)) {
                rows.push_back(MakeRow(record, std::move(fields), colours));
            }
        }
    }
    if (sortColumn_ >= 0 && rows.size() > 1) {
        std::stable_sort(rows.begin(), rows.end(), RowOrder{sortColumn_, sortAscending_});
    }
    selectingRows_ = true;
    hostList.SetRows(std::move(rows), selected);
    selectingRows_ = false;
}

void HostListPage::SortRows() {
    if (sortColumn_ < 0 || List().Count() < 2) {
        return;
    }
    selectingRows_ = true;
    List().SortRowsBy(RowOrder{sortColumn_, sortAscending_});
    selectingRows_ = false;
}

void HostListPage::SortBy(int column, bool ascending) {
    sortColumn_ = column;
    sortAscending_ = ascending;
    HostListCtrl& hostList = List();
    if (column < 0) {
        // The table's order: the rows come again from the table.
        Populate(hostList.SelectedSet());
        hostList.RemoveSortIndicator();
        return;
    }
    SortRows();
    hostList.ShowSortIndicator(column, ascending);
    // The focused row stays in view.
    const long focused = hostList.GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_FOCUSED);
    if (focused != -1) {
        hostList.EnsureVisible(focused);
    }
}

void HostListPage::OnColumnClick(wxListEvent& event) {
    const int column = event.GetColumn();
    if (column < 0 || column >= kHostListColumns) {
        return;
    }
    // A first click sorts ascending, the next on the same column reverses.
    SortBy(column, column == sortColumn_ ? !sortAscending_ : true);
}

void HostListPage::ApplyFilter() {
    if (w_.hostFilterText->GetValue() == filter_) {
        return;
    }
    Populate(List().SelectedSet());
    // The history follows the rows the list shows.
    w_.history_.OnHostSelectionChanged();
    NoteHostCountsAfterPaint("hosts-filtered");
}

void HostListPage::SelectAll() {
    HostListCtrl& hostList = List();
    if (hostList.Count() == 0) {
        return;
    }
    std::set<DeviceData*> all;
    for (long row = 0; row < hostList.Count(); ++row) {
        all.insert(hostList.HostAt(row));
    }
    selectingRows_ = true;
    hostList.Select(all);
    selectingRows_ = false;
    w_.history_.OnHostSelectionChanged();
}

std::vector<int> HostListPage::ColumnWidths() const {
    std::vector<int> widths;
    for (int column = 0; column < w_.hostList->GetColumnCount(); ++column) {
        widths.push_back(w_.hostList->GetColumnWidth(column));
    }
    return widths;
}

void HostListPage::UseColumnWidths(const std::vector<int>& widths) {
    if (widths.size() != static_cast<std::size_t>(w_.hostList->GetColumnCount())) {
        return;
    }
    for (std::size_t column = 0; column < widths.size(); ++column) {
        w_.hostList->SetColumnWidth(static_cast<int>(column), std::max(widths[column], 10));
    }
    fixedWidths_ = true;
}

void HostListPage::RefreshRows() {
    HostListCtrl& hostList = List();
    bool refusedPassword = false;
    bool resort = false;
    bool refilter = false;
    // Names arrive with the status passes, after the list was built: the
    // Name column widens when a name would be clipped (never narrows, so the
    // columns do not jump with every pass). Only rows whose text or colour
    // changed are drawn again: a pass over a large fleet changes few of them.
    bool namesChanged = false;
    const RowColours colours;
    for (long row = 0; row < hostList.Count(); ++row) {
        const HostListCtrl::Row& old = hostList.At(row);
        if (old.host == nullptr) {
            continue;
        }
        DeviceFields fields = old.host->Snapshot();
        refusedPassword = refusedPassword || (fields.connected && !fields.passwordAccepted);
        refilter = refilter || !HostMatchesFilter(fields, filter_);
        HostListCtrl::Row fresh = MakeRow(old.host, std::move(fields), colours);
        if (fresh.cells == old.cells && fresh.colour == old.colour) {
            continue;
        }
        namesChanged = namesChanged || fresh.cells[kNameColumn] != old.cells[kNameColumn];
        resort =
            resort || (sortColumn_ > 0 && fresh.cells[static_cast<std::size_t>(sortColumn_)] !=
                                              old.cells[static_cast<std::size_t>(sortColumn_)]);
        hostList.SetRow(row, std::move(fresh));
    }
    // A name or firmware that arrived with this pass may bring a host into
    // the filtered rows, or take one out.
    if (!filter_.empty() && !refilter) {
        std::size_t matching = 0;
        if (DeviceDataTable* table = w_.model_.GetDeviceTable()) {
            for (DeviceData* record : table->Records()) {
                matching += HostMatchesFilter(record->Snapshot(), filter_) ? 1 : 0;
            }
        }
        refilter = matching != static_cast<std::size_t>(hostList.Count());
    }
    if (refilter) {
        Populate(hostList.SelectedSet());
        w_.history_.OnHostSelectionChanged();
    } else if (resort) {
        SortRows();
    }
    if (namesChanged) {
        const int width = hostList.GetColumnWidth(kNameColumn);
        const int wanted = hostList.CellsWidth(kNameColumn, width);
        if (wanted != width) {
            hostList.SetColumnWidth(kNameColumn, wanted);
        }
    }
    if (refusedPassword && !loginWarningShown_) {
        ShowLoginNotice();
    }
    NoteHostCountsAfterPaint("hosts-refreshed");
}

void HostListPage::ShowLoginNotice() {
    // Modeless and without parent: the operator may keep working while it
    // is up. It destroys itself when dismissed. (The toolkit's generic
    // message dialog builds its window only when shown modally, so the
    // notice is a plain dialog laid out like one.)
    auto* notice = new wxDialog(nullptr, wxID_ANY, "Host login failed");
    notice->SetName("loginNotice");
    auto* top = new wxBoxSizer(wxVERTICAL);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new wxStaticBitmap(notice, wxID_ANY,
                                wxArtProvider::GetBitmap(wxART_ERROR, wxART_MESSAGE_BOX)),
             0, wxALL, 10);
    row->Add(new wxStaticText(notice, wxID_ANY,
                              "Login failed to some of devices. Hosts with invalid passwords "
                              "appear in red.\nTo set the password select the host from the "
                              "list and select Hosts->Set Password from the main menu."),
             1, wxALL | wxALIGN_CENTER_VERTICAL, 10);
    top->Add(row, 1, wxEXPAND);
    top->Add(notice->CreateStdDialogButtonSizer(wxOK), 0, wxEXPAND | wxALL, 10);
    notice->SetSizerAndFit(top);
    notice->Bind(wxEVT_BUTTON, [notice](wxCommandEvent&) { notice->Destroy(); });
    notice->Bind(wxEVT_CLOSE_WINDOW, [notice](wxCloseEvent&) { notice->Destroy(); });
    notice->Centre();
    notice->Show();
    loginNotice_ = notice;
    loginWarningShown_ = true;
    AutomationNote("login-notice");
}

void HostListPage::NoteHostCountsAfterPaint(const char* what) {
    const HostListCtrl& hostList = List();
    const wxColour grey = wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT);
    int connected = 0;
    for (long row = 0; row < hostList.Count(); ++row) {
        connected += hostList.At(row).colour != grey ? 1 : 0;
    }
    pendingHostNote_ = std::string(what) + " " + std::to_string(hostList.Count()) + " connected " +
                       std::to_string(connected);
    if (!w_.IsShownOnScreen()) {
        AutomationNote(pendingHostNote_);
        pendingHostNote_.clear();
        return;
    }
    // A pass that changed no row paints nothing by itself: the note still
    // comes, after the next paint of the rows in view.
    List().Refresh();
}

void HostListPage::OnPainted(wxPaintEvent& event) {
    event.Skip();
    if (!pendingHostNote_.empty()) {
        // After this paint cycle, so a screenshot taken on the note shows it.
        w_.CallAfter(
            [note = std::exchange(pendingHostNote_, std::string())] { AutomationNote(note); });
    }
}

void HostListPage::ForgetHosts(const std::set<DeviceData*>& hosts) {
    if (hosts.empty()) {
        return;
    }
    for (wxListCtrl* list : {w_.configHostList, w_.firmwareHostList}) {
        for (long row = list->GetItemCount() - 1; row >= 0; --row) {
            if (hosts.count(RowHost(list, row)) != 0) {
                list->DeleteItem(row);
            }
        }
    }
    // The host list is rebuilt once, whatever the number of hosts: the
    // rows and the selection that remain.
    HostListCtrl& hostList = List();
    std::set<DeviceData*> selected = hostList.SelectedSet();
    std::vector<HostListCtrl::Row> rows;
    rows.reserve(static_cast<std::size_t>(hostList.Count()));
    bool changed = false;
    for (long row = 0; row < hostList.Count(); ++row) {
        if (hosts.count(hostList.At(row).host) == 0) {
            rows.push_back(hostList.At(row));
        } else {
            changed = true;
            selected.erase(hostList.At(row).host);
        }
    }
    if (changed) {
        selectingRows_ = true;
        hostList.SetRows(std::move(rows), selected);
        selectingRows_ = false;
    }
}

void HostListPage::OnDClick(wxMouseEvent& event) {
    int flags = 0;
    const long row = w_.hostList->HitTest(event.GetPosition(), flags);
    if (row != wxNOT_FOUND && (flags & wxLIST_HITTEST_ONITEM) != 0) {
        w_.Send(MainWindowEventCode::ConfigureHost, RowHost(w_.hostList, row));
    }
}

void HostListPage::OnBeginDrag(wxListEvent& event) {
    if (w_.notebook->GetSelection() == 2) {
        event.Veto();
        return;
    }
    // The data is only a token: the drop targets accept any text, and the
    // hosts are taken from this list's selection once the drag has ended.
    wxTextDataObject data(wxEmptyString);
    wxDropSource source(data, w_.hostList);
    const wxDragResult result = dragRunner_(source);
    if (result == wxDragCopy || result == wxDragMove) {
        switch (w_.notebook->GetSelection()) {
            case 0:
                w_.AddToConfigList(SelectedHosts(w_.hostList), true);
                break;
            case 1:
                w_.AddToFirmwareList(SelectedHosts(w_.hostList), true);
                break;
            default:
                throw FleetDeskException(
                    "Drag and drop failed. Maybe the page order on the NoteBook has been "
                    "changed.");
        }
    }
    event.Skip();
}

void HostListPage::OnRightDown(wxMouseEvent& event) {
    wxListCtrl* hostList = w_.hostList;
    int flags = 0;
    const long row = hostList->HitTest(event.GetPosition(), flags);
    const bool onRow = row != wxNOT_FOUND && (flags & wxLIST_HITTEST_ONITEM) != 0;
    if (!onRow && hostList->GetSelectedItemCount() == 0) {
        for (int id :
             {kPopupRemoveHostsId, kPopupSetPasswordId, static_cast<int>(kConfigureHostId)}) {
            contextMenu_->Enable(id, false);
        }
        contextMenu_->Enable(kPopupAddHostsId, true);
        hostList->PopupMenu(contextMenu_, event.GetPosition());
        return;
    }
    for (int id : {kPopupRemoveHostsId, kPopupSetPasswordId, static_cast<int>(kConfigureHostId),
                   static_cast<int>(kPopupAddHostsId)}) {
        contextMenu_->Enable(id, true);
    }
    event.Skip();
}

void HostListPage::OnRemoveHosts() {
    const HostList selected = SelectedHosts(w_.hostList);
    if (ShowMessage(RemoveQuestion(selected), "Host remove",
                    wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION, &w_) != wxYES) {
        return;
    }
    // The controller removes the Ready ones and rebuilds the list.
    w_.Send(MainWindowEventCode::RemoveHosts, selected);
}

wxString HostListPage::RemoveQuestion(const HostList& hosts) {
    constexpr std::size_t kNamed = 10;
    wxString text = "Are you sure you want to remove the selected hosts?\n";
    for (std::size_t i = 0; i < hosts.size() && i < kNamed; ++i) {
        text += "\n" + hosts[i]->GetIpAddress();
    }
    if (hosts.size() > kNamed) {
        text += wxString::Format("\nand %zu more", hosts.size() - kNamed);
    }
    return text;
}

void HostListPage::OnUpdateHostItems(wxUpdateUIEvent& event) {
    event.Enable(w_.workspaceShown && w_.hostList->GetSelectedItemCount() > 0);
}

void HostListPage::OnSetPassword() {
    const HostList selected = SelectedHosts(w_.hostList);
    if (selected.empty()) {
        ShowMessage("Please select at least one host.", "Message", wxOK, &w_);
        return;
    }
    if (selected.size() > 1) {
        ShowMessage("Changing properties on multiple hosts is not supported.", "Message", wxOK,
                    &w_);
        return;
    }
    DevicePropertiesDlg dialog(&w_, *selected.front(), w_.model_);
    dialog.CentreOnParent();
    dialog.ShowModal();
}

void HostListPage::OnConfigureHost() {
    const HostList selected = SelectedHosts(w_.hostList);
    if (selected.size() >= 2) {
        w_.ShowError("Please select only one device.");
        return;
    }
    if (!selected.empty()) {
        w_.Send(MainWindowEventCode::ConfigureHost, selected.front());
    }
}

}  // namespace fleetdesk::ui
