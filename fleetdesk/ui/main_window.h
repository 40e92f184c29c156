// MainWindow: the console's main frame. It completes the layout of
// MainWindowFB (icon, title, History page, list columns, pop-up menu),
// implements the window operations the controller calls (MainView), and
// turns every user command into a MainWindowEvent for the registered
// handlers. The frame keeps the menus, the window states and the model's
// events; each part of the window has its own class that the frame's
// handlers hand over to: HostListPage (the left pane), ConfigurationPage,
// FirmwarePage and HistoryPage (the notebook's pages). Device state reaches it only as
// FleetDeskEvent / HistoryEvent posts from the model, which the toolkit delivers on the GUI thread.
//
// Ownership: a top-level window that destroys itself when closed; the
// controller does not own it. The model is not owned and outlives the
// window; list rows keep pointers to the model's DeviceData records, valid
// until the next RebuildHostList / ShowWorkspaceClosed. Before the window
// goes it stops the model's posts to it (SetEventSink(nullptr)).
//
// Thread: GUI thread only.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fleetdesk/console/fleetdesk_events.h"
#include "fleetdesk/console/main_view.h"
#include "fleetdesk/console/update_progress_manager.h"
#include "fleetdesk/ui/configuration_page.h"
#include "fleetdesk/ui/firmware_page.h"
#include "fleetdesk/ui/history_page.h"
#include "fleetdesk/ui/host_list_page.h"
#include "fleetdesk/ui/main_window_fb.h"

#include <wx/dialog.h>
#include <wx/dnd.h>
#include <wx/timer.h>
#include <wx/weakref.h>

namespace fleetdesk {
class FleetDeskModel;
}

namespace fleetdesk::ui {

class HistoryPanel;
class ListProgressRows;

// Ids of the host list's pop-up menu (the toolkit's add, remove and
// properties ids); "&Configure Host" shares kConfigureHostId.
inline constexpr int kPopupAddHostsId = wxID_ADD;            // 5118
inline constexpr int kPopupRemoveHostsId = wxID_REMOVE;      // 5119
inline constexpr int kPopupSetPasswordId = wxID_PROPERTIES;  // 5041

class MainWindow : public MainWindowFB, public MainView {
  public:
    explicit MainWindow(FleetDeskModel& model);
    MainWindow(wxWindow* parent, FleetDeskModel& model);
    ~MainWindow() override;

    // --- MainView ------------------------------------------------------------
    void AddEventHandler(MainWindowEventHandler* handler) override;
    wxEvtHandler* EventSink() override { return this; }
    void ShowWorkspaceClosed() override;
    void ShowWorkspaceOpened() override;
    void RebuildHostList() override;
    void RefreshRecentWorkspaces() override;
    void RememberSelectedHosts() override;
    void ShowError(const wxString& text) override;
    void ShowInfo(const wxString& text) override;
    void ShowExceptionBox(const wxString& text) override;
    void SetStatusTextNow(const wxString& text) override;
    std::optional<WorkspaceSettings> AskNewWorkspace() override;
    bool AskMasterPassword(FleetDeskModel& model) override;
    FileDialogAnswer AskWorkspaceFile(const wxString& message, const wxString& wildcard) override;
    bool AskFileDoesNotExist(const wxString& text) override;
    std::optional<std::vector<HostCredentials>> AskHostsToAdd() override;
    void OnConfigSendStarting() override;
    void OnConfigGetStarting() override;
    void OnFirmwareSendStarting() override;
    void OnConfigSendStarted() override;
    void OnConfigGetStarted() override;
    void OnFirmwareSendStarted() override;
    bool AskFirmwareChecksum(DeviceData& host, const wxString& file) override;
    void ShowCancelUpgradeError(const wxString& text) override;
    bool LaunchBrowser(const wxString& url) override;
    void ShowErrorBox(const wxString& text, const wxString& caption, bool parented) override;
    void ShowRemoveHostBusy(const wxString& text) override;
    void OnHostsRemoving(const std::vector<DeviceData*>& hosts) override;

    // --- Further operations ------------------------------------------------------
    // Adds the stored operation-page host lists of the open workspace.
    void RestoreSelectedHosts();
    // Add hosts to a Selected Hosts list (page not busy); `checkConnection`
    // refuses hosts that did not answer the last status pass.
    void AddToConfigList(const HostList& hosts, bool checkConnection);
    void AddToFirmwareList(const HostList& hosts, bool checkConnection);
    // Sends an AddHost command (used by the add-hosts wizard).
    void RequestAddHost(const wxString& address, const wxString& password);
    FleetDeskModel& GetModel() { return model_; }

    // What the window shows, for the program's checks and the tests.
    struct HostRow {
        wxString address;
        wxString name;
        wxString firmware;
        wxString description;
        wxColour colour;
        wxString state;
        wxString kind;
    };
    std::vector<HostRow> HostRows() const;
    // The record behind a row of the given list (null when there is none).
    static DeviceData* RowHost(const wxListCtrl* list, long row) { return ui::RowHost(list, row); }

    // The progress trackers of the operation pages and the History page.
    OperationTrackers& Trackers() { return *trackers_; }
    HistoryPanel* GetHistoryPanel() const { return history_.Panel(); }
    bool IsConfigBusy() const { return configuration_.IsBusy(); }
    bool IsFirmwareBusy() const { return firmware_.IsBusy(); }

    // How a drag of hosts out of the host list runs: the toolkit's drag
    // loop by default (it returns how the drag ended). A test replaces it,
    // since a real drag needs a pointer held down.
    using DragRunner = HostListPage::DragRunner;
    void SetDragRunner(DragRunner runner) { hosts_.SetDragRunner(std::move(runner)); }

  protected:
    void OnClose(wxCloseEvent& event) override;
    void OnKeyDown(wxKeyEvent& event) override;
    void OnHostListDClick(wxMouseEvent& event) override;
    void OnHostListBeginDrag(wxListEvent& event) override;
    void OnListColEndDrag(wxListEvent& event) override;
    void OnHostListSelectionChanged(wxListEvent& event) override;
    void OnHostListRightDown(wxMouseEvent& event) override;
    void OnHostListSize(wxSizeEvent& event) override;
    void OnNotebookPageChanged(wxNotebookEvent& event) override;
    void OnOperationSelected(wxCommandEvent& event) override;
    void OnConfigAddHosts(wxCommandEvent& event) override;
    void OnConfigRemove(wxCommandEvent& event) override;
    void OnConfigRemoveAll(wxCommandEvent& event) override;
    void OnConfigShowLog(wxCommandEvent& event) override;
    void OnConfigAction(wxCommandEvent& event) override;
    void OnConfigListSelectionChanged(wxListEvent& event) override;
    void OnConfigListSize(wxSizeEvent& event) override;
    void OnConfigFileTextSize(wxSizeEvent& event) override;
    void OnConfigFileBrowse(wxCommandEvent& event) override;
    void OnRestoreDefaultChecked(wxCommandEvent& event) override;
    void OnBackupDirTextSize(wxSizeEvent& event) override;
    void OnBackupDirBrowse(wxCommandEvent& event) override;
    void OnFirmwareAddHosts(wxCommandEvent& event) override;
    void OnFirmwareRemove(wxCommandEvent& event) override;
    void OnFirmwareRemoveAll(wxCommandEvent& event) override;
    void OnFirmwareShowLog(wxCommandEvent& event) override;
    void OnFirmwareSend(wxCommandEvent& event) override;
    void OnFirmwareCancel(wxCommandEvent& event) override;
    void OnFirmwareListSelectionChanged(wxListEvent& event) override;
    void OnFirmwareListSize(wxSizeEvent& event) override;
    void OnFirmwareFileTextSize(wxSizeEvent& event) override;
    void OnFirmwareFileBrowse(wxCommandEvent& event) override;
    void OnNewWorkspace(wxCommandEvent& event) override;
    void OnOpenWorkspace(wxCommandEvent& event) override;
    void OnExit(wxCommandEvent& event) override;
    void OnAddHosts(wxCommandEvent& event) override;
    void OnRemoveHosts(wxCommandEvent& event) override;
    void OnUpdateHostItems(wxUpdateUIEvent& event) override;
    void OnSetPassword(wxCommandEvent& event) override;
    void OnConfigureHost(wxCommandEvent& event) override;
    void OnEmailSettings(wxCommandEvent& event) override;
    void OnAbout(wxCommandEvent& event) override;

  private:
    // Tests reach the controls through this (defined in the tests).
    friend struct MainWindowTestAccess;
    // The parts of the window work on the frame's controls.
    friend class HostListPage;
    friend class ConfigurationPage;
    friend class FirmwarePage;
    friend class HistoryPage;

    void Construct();
    void Send(MainWindowEventCode code, MainWindowEventPayload payload = {});
    void SetWorkspaceControlsEnabled(bool enabled);
    void ClearListsAndFields();
    void UpdateShowLogButtons();
    void UpdateTitle();
    void ShowAbout();
    // Size, position, sash and host list column widths, per user.
    void LoadGeometry();
    void SaveGeometry();

    void OnRecentWorkspace(wxCommandEvent& event);
    void OnFirstPaint(wxPaintEvent& event);
    void OnUpdateDevice(FleetDeskEvent& event);
    void OnUpdateProgress(FleetDeskEvent& event);
    void OnOperationFinished(FleetDeskEvent& event);
    void OnHistoryChanged(HistoryEvent& event);

    FleetDeskModel& model_;
    std::vector<MainWindowEventHandler*> handlers_;
    HostListPage hosts_{*this};
    ConfigurationPage configuration_{*this};
    FirmwarePage firmware_{*this};
    HistoryPage history_{*this};
    std::unique_ptr<ListProgressRows> configRows_;
    std::unique_ptr<ListProgressRows> firmwareRows_;
    // Send and get trackers on configHostList, firmware on firmwareHostList.
    std::unique_ptr<OperationTrackers> trackers_;
    // Hosts whose progress rewrite is queued (OnUpdateProgress).
    std::set<int> progressPending_;
    // What a status pass found while it still runs is drawn from this timer:
    // after the window has painted and handled its input (several such
    // updates that come meanwhile are drawn once).
    wxTimer passProgressTimer_;
    void ShowStatusPass();
    bool busyCursorOn = false;

    bool workspaceShown = false;
    int baseFileItemCount = 0;
    // Recent-workspace menu items: id and the workspace file path.
    std::vector<std::pair<int, wxString>> recentItems_;
};

}  // namespace fleetdesk::ui
