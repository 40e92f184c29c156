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
#include <string>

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
    // The removal question naming the selected hosts.
    static wxString RemoveQuestion(const HostList& hosts);
    // Drops every row that holds `host` (the record is about to go).
    void ForgetHost(DeviceData& host);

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
};

}  // namespace fleetdesk::ui
