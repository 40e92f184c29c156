// HostListPage: the behaviour of the main window's left pane, the list of
// the workspace's hosts (`hostList`): its rows and colours, the login
// notice, the pop-up menu, dragging hosts onto an operation page, and the
// Hosts menu commands that act on the selection (remove, set password,
// configure). Also the helpers every Selected Hosts list shares.
//
// Not a window: it works on the controls of the frame that owns it, which
// outlives it. GUI thread only.
#pragma once

#include <wx/dnd.h>
#include <wx/listctrl.h>
#include <wx/weakref.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "fleetdesk/console/device_data.h"
#include "fleetdesk/console/main_view.h"

class wxButton;
class wxDialog;
class wxMenu;
class wxTextCtrl;

namespace fleetdesk {
class FleetDeskModel;
}

namespace fleetdesk::ui {

class MainWindow;
class HostListCtrl;

// Columns of the host list. "Description" is inserted before "Firmware
// Version", which then takes index 2; "State" and "Kind" follow.
inline constexpr int kAddressColumn = 0;
inline constexpr int kNameColumn = 1;
inline constexpr int kFirmwareColumn = 2;
inline constexpr int kDescriptionColumn = 3;
inline constexpr int kStateColumn = 4;
inline constexpr int kKindColumn = 5;
inline constexpr int kHostListColumns = 6;

// The host's state in words: "Not answering" for a unit that did not
// answer the last status pass, "Login failed" for one that refused its
// password, otherwise the DeviceState's display text.
wxString HostStateText(const DeviceFields& fields);
// Whether a host's address, name, description or firmware version holds
// `filter` (case-insensitive; an empty filter keeps every host).
bool HostMatchesFilter(const DeviceFields& fields, const wxString& filter);
// Orders IPv4 addresses by their numbers ("10.0.0.9" before "10.0.0.10");
// text that is no dotted quad sorts after every address, by its text.
// Negative, zero or positive as for a three-way comparison.
int CompareAddresses(const wxString& a, const wxString& b);

// The record behind a row of a list (null when there is none).
DeviceData* RowHost(const wxListCtrl* list, long row);
HostList SelectedHosts(const wxListCtrl* list);
HostList AllHosts(const wxListCtrl* list);
// Last-column fill: without horizontal scrolling the last column takes the
// room the others leave; it is never narrowed.
void FillLastColumn(wxListCtrl* list);
void PutCaretAtEnd(wxTextCtrl* text);
// Adds hosts to a Selected Hosts list (nothing while its page is busy):
// each host's Error is cleared first; a host of another kind than row 0's,
// or (with `checkConnection`) one that did not answer, is refused with
// `showError`; a host already listed is skipped. Enables `actionButton`
// once the list has rows.
void AddToSelectedList(FleetDeskModel& model, wxListCtrl* list, bool busy, wxButton* actionButton,
                       const HostList& hosts, bool checkConnection,
                       const std::function<void(const wxString&)>& showError);

class HostListPage {
  public:
    explicit HostListPage(MainWindow& window);
    ~HostListPage();
    HostListPage(const HostListPage&) = delete;
    HostListPage& operator=(const HostListPage&) = delete;

    // Columns, pop-up menu and the list's own key and click bindings.
    void Construct();

    void Rebuild();
    // Rewrites the rows from their records after a status pass; shows the
    // login notice once when a unit refused its password.
    void RefreshRows();
    // Rows are shown in this order: `column` ascending or descending;
    // column -1 is the table's own order.
    void SortBy(int column, bool ascending);
    int SortColumn() const { return sortColumn_; }
    bool SortAscending() const { return sortAscending_; }
    // Keeps only the rows that match the text of the filter field; rows
    // that stay keep their selection.
    void ApplyFilter();
    void SelectAll();
    // True while the page itself changes many rows' selection at once: the
    // per-row selection events are then followed by one history update.
    bool IsSelectingRows() const { return selectingRows_; }
    // The column widths the user left (remembered across runs). Widths set
    // here replace the automatic widths of Rebuild.
    std::vector<int> ColumnWidths() const;
    void UseColumnWidths(const std::vector<int>& widths);

    // The removal question naming the selected hosts.
    static wxString RemoveQuestion(const HostList& hosts);
    // Drops every row that holds `host` (the record is about to go).
    void ForgetHosts(const std::set<DeviceData*>& hosts);

    void OnDClick(wxMouseEvent& event);
    void OnBeginDrag(wxListEvent& event);
    void OnRightDown(wxMouseEvent& event);
    void OnRemoveHosts();
    void OnUpdateHostItems(wxUpdateUIEvent& event);
    void OnSetPassword();
    void OnConfigureHost();

    using DragRunner = std::function<wxDragResult(wxDropSource& source)>;
    void SetDragRunner(DragRunner runner) { dragRunner_ = std::move(runner); }

  private:
    // Fills the list with the table's records that match the filter, in
    // the sort order; `selected` records are selected again.
    void Populate(const std::set<DeviceData*>& selected);
    HostListCtrl& List() const;
    void SortRows();
    void OnColumnClick(wxListEvent& event);
    void ShowLoginNotice();
    // Notes "WHAT N connected C" in the automation log once the host list
    // has painted the rows it shows now.
    void NoteHostCountsAfterPaint(const char* what);
    void OnPainted(wxPaintEvent& event);

    MainWindow& w_;
    wxMenu* contextMenu_ = nullptr;
    DragRunner dragRunner_;
    // The login notice while it is open (it destroys itself when dismissed).
    wxWeakRef<wxDialog> loginNotice_;
    bool loginWarningShown_ = false;
    std::string pendingHostNote_;
    int sortColumn_ = -1;
    bool sortAscending_ = true;
    // The filter text the rows were chosen with.
    wxString filter_;
    // Widths remembered from an earlier run: Rebuild leaves them alone.
    bool fixedWidths_ = false;
    bool selectingRows_ = false;
};

}  // namespace fleetdesk::ui
