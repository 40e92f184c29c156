// The contract between the controller (this folder, no windows) and the main
// window (the user-interface folder), which this folder may not include.
//
// Commands go down: the window packs every user command into a
// MainWindowEvent and hands it synchronously, on the GUI thread, to every
// registered MainWindowEventHandler (in practice the one MainController).
// Calls go up: the controller drives the window only through MainView. Every
// MainView operation is called on the GUI thread.
//
// Notifications from worker threads never use MainView: the model posts
// FleetDeskEvent / HistoryEvent (fleetdesk_events.h) to the wxEvtHandler that
// the view names in EventSink().
#pragma once

#include <wx/string.h>

#include <functional>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "fleetdesk/console/workspace_settings.h"

class wxEvtHandler;

namespace fleetdesk {

class DeviceData;
class FleetDeskModel;

// Command codes of the main window. The numbers are fixed; an event may carry
// any other number (a handler shows "Unhandeled event from MainWindow.").
enum class MainWindowEventCode : int {
    NewWorkspace = 0,       // payload: none
    OpenWorkspace = 1,      // none (ask for the file) or StringPair (path, path)
    AddHosts = 2,           // none (the controller runs the add-hosts wizard)
    AddHost = 3,            // StringPair (IP address, password)
    SendConfiguration = 4,  // HostListPair (hosts, configuration file; empty = restore default)
    GetConfiguration = 5,   // HostListPair (hosts, backup directory)
    SendFirmware = 6,       // HostListPair (hosts, firmware file)
    CancelUpgrade = 7,      // HostList
    ConfigureHost = 8,      // DeviceData*
    // Numbered apart from the nine commands of the menus and pages, whose
    // neighbours stay unhandled.
    RemoveHosts = 20,  // HostList (the host list's selection, already confirmed)
};

using StringPair = std::pair<wxString, wxString>;
// Records of the model's DeviceDataTable, in the row order of the list that
// sent them; not owned.
using HostList = std::vector<DeviceData*>;
struct HostListPair {
    HostList hosts;
    wxString text;  // file or directory path
};

// The payload is a value held by the event (the window needs to free
// nothing); records inside are borrowed from the model's table.
using MainWindowEventPayload =
    std::variant<std::monostate, StringPair, HostListPair, HostList, DeviceData*>;

struct MainWindowEvent {
    MainWindowEventCode code;
    MainWindowEventPayload data;
};

class MainWindowEventHandler {
  public:
    // GUI thread, synchronously inside the window's command handler. The
    // event (and what it points to) is valid for the duration of the call.
    virtual void HandleEvent(const MainWindowEvent& event) = 0;

  protected:
    ~MainWindowEventHandler() = default;
};

// One (IP address, password) pair of the add-hosts wizard.
struct HostCredentials {
    wxString address;
    wxString password;
};

// Outcome of the workspace file dialog: its modal result (wxID_OK,
// wxID_CANCEL or anything else) and, on OK, the chosen path.
struct FileDialogAnswer {
    int result;
    wxString path;
};

// The window operations the controller uses. Implemented by MainWindow; tests
// implement it with a recording fake that answers the prompts from a script.
class MainView {
  public:
    virtual ~MainView() = default;

    // The handler that receives the window's commands from now on (not owned).
    virtual void AddEventHandler(MainWindowEventHandler* handler) = 0;
    // The handler for FleetDeskEvent / HistoryEvent posts (the window itself).
    // Must stay valid until the view has called
    // FleetDeskModel::SetEventSink(nullptr), which a view that is destroyed
    // before its model must do first (the model posts from worker threads).
    virtual wxEvtHandler* EventSink() = 0;

    // No-workspace state; also shows the frame.
    virtual void ShowWorkspaceClosed() = 0;
    // Workspace state after a create or open: title, host list, the stored
    // host lists of the operation pages, recent-workspace menu.
    virtual void ShowWorkspaceOpened() = 0;
    // Rebuild the host list from the model's DeviceDataTable.
    virtual void RebuildHostList() = 0;
    // Re-read the recent-workspace list into the File menu.
    virtual void RefreshRecentWorkspaces() = 0;
    // Save the operation pages' host lists into the open workspace (only when
    // the model HasWorkspace). May throw FleetDeskException.
    virtual void RememberSelectedHosts() = 0;

    // Modal boxes, caption "fleetDesk", OK, error / information icon, parent
    // the window.
    virtual void ShowError(const wxString& text) = 0;
    virtual void ShowInfo(const wxString& text) = 0;
    // Modal box without parent, caption "Exception", OK, information icon.
    virtual void ShowExceptionBox(const wxString& text) = 0;
    // Status bar field 0 := text, and repaint the window at once so that the
    // text is visible during the work that follows on the GUI thread.
    virtual void SetStatusTextNow(const wxString& text) = 0;

    // Modal prompts. Each returns the user's answer; a test fake answers from
    // a script.

    // The create-workspace dialog, centred: the filled record on OK
    // (directory, name, master password, file path), nothing otherwise.
    virtual std::optional<WorkspaceSettings> AskNewWorkspace() = 0;
    // The master password query, centred. It checks every candidate with
    // model.CheckPassword and stays open (showing "Incorrect password",
    // caption "Failed") until one is right or the user cancels. True when
    // it ended with OK, false when cancelled.
    virtual bool AskMasterPassword(FleetDeskModel& model) = 0;
    // File dialog, parent the window, the given message and wildcard, no
    // default directory or file, open mode.
    virtual FileDialogAnswer AskWorkspaceFile(const wxString& message,
                                              const wxString& wildcard) = 0;
    // Message box without parent, caption "File does not exist", the given
    // text, Yes/No with No as default, question icon. True on Yes.
    virtual bool AskFileDoesNotExist(const wxString& text) = 0;
    // The add-hosts wizard, centred, bound to the model: the (IP address,
    // password) pairs on OK, nothing otherwise.
    virtual std::optional<std::vector<HostCredentials>> AskHostsToAdd() = 0;

    // Operation runs. The controller announces a run right before it starts
    // its jobs (after the run's checks passed), so that the window follows
    // every job from its first report on, also while the per-host failure
    // boxes that follow the start are open; a view that tracks nothing
    // ignores it.
    virtual void OnConfigSendStarting() {}
    virtual void OnConfigGetStarting() {}
    virtual void OnFirmwareSendStarting() {}
    // ... and calls these after it started the jobs and showed the failure
    // box of every host whose job did not start.
    virtual void OnConfigSendStarted() = 0;
    virtual void OnConfigGetStarted() = 0;
    virtual void OnFirmwareSendStarted() = 0;
    // The checksum query for a firmware package without a checksum, for one
    // host and the file, modal. True when it ended with OK.
    virtual bool AskFirmwareChecksum(DeviceData& host, const wxString& file) = 0;
    // Modal box, parent the window, caption "Cancel upgrade", OK, error icon.
    virtual void ShowCancelUpgradeError(const wxString& text) = 0;

    // Host removal. The one box for the hosts that are not Ready: caption
    // "Remove host", error icon, `text` (for a single host "Host \"ADDRESS\"
    // is busy, cannot remove right now.", else the list of them).
    virtual void ShowRemoveHostBusy(const wxString& text) { (void)text; }
    // Right before the model frees the records of `hosts`: the view drops
    // every row that holds one of them (in one pass: a removal can take
    // thousands of hosts).
    virtual void OnHostsRemoving(const std::vector<DeviceData*>& hosts) { (void)hosts; }

    // Configure Host. These have defaults so that a view without a desktop
    // (a test's fake) needs nothing: no browser, boxes as ShowError.
    // Asks the desktop to open `url` in the default browser; false when no
    // browser could be started.
    virtual bool LaunchBrowser(const wxString& url) {
        (void)url;
        return false;
    }
    // Modal box, OK, error icon, the given caption; parent the window when
    // `parented`, none otherwise.
    virtual void ShowErrorBox(const wxString& text, const wxString& caption, bool parented) {
        (void)caption;
        (void)parented;
        ShowError(text);
    }
};

// How the controller creates its window: the program passes a factory that
// makes the real MainWindow (a top-level window that destroys itself when
// closed, so the controller does not own it); tests pass one that returns a
// fake they own. Called once, on the GUI thread, from the controller's
// constructor; the model outlives the view.
using MainViewFactory = std::function<MainView*(FleetDeskModel& model)>;

}  // namespace fleetdesk
