// MainController: connects the main window to the model. It creates both,
// receives every window command as a MainWindowEvent, runs the matching flow
// (workspace create/open, adding hosts, checking a new host, the operations
// on hosts, cancelling upgrades) and reports problems through the view's
// message boxes.
//
// Threads: GUI thread only. The controller never waits for device work:
// operations are started and their progress arrives later as events posted
// by the model to the window.
//
// Ownership: the controller owns the model; it does not own the view (the
// real window is a top-level window that destroys itself when closed). The
// view must not be used by the controller after the window is gone: the
// program deletes the controller only after its event loop has ended.
#pragma once

#include <wx/string.h>

#include <exception>
#include <functional>
#include <memory>

#include "fleetdesk/console/fleetdesk_model.h"
#include "fleetdesk/console/main_view.h"

namespace fleetdesk {

struct ControllerOptions {
    ModelOptions model{};
    // Shuts the SNMP library down once, when the controller goes (after the
    // model, and with it every thread using SNMP, is gone). Empty: the
    // model's ShutdownSnmp.
    std::function<void()> shutdownSnmp;
};

class MainController final : public MainWindowEventHandler, public FleetDeskModelEventHandler {
  public:
    // Creates the model (no workspace), the window through `makeView`,
    // registers itself as the window's event handler, points the model's
    // event posts at the window, and shows the window in its no-workspace
    // state.
    explicit MainController(const MainViewFactory& makeView, ControllerOptions options = {});
    // The same, then the open-workspace flow for `workspacePath` (its
    // failures are reported by the flow; the console stays up).
    MainController(const MainViewFactory& makeView, const wxString& workspacePath,
                   ControllerOptions options = {});
    // Deletes the model (closing any open workspace, which stops its
    // refresher and waits for running jobs), then shuts SNMP down once.
    ~MainController();
    MainController(const MainController&) = delete;
    MainController& operator=(const MainController&) = delete;

    // Dispatches a window command by its code. Exceptions of a flow
    // (FleetDeskException, the text conversions' std::runtime_error) are
    // shown in the exception box here, so that one command's failure never
    // ends the console; an unknown code shows "Unhandeled event from
    // MainWindow.".
    void HandleEvent(const MainWindowEvent& event) override;
    // Hosts that another program removed from the workspace file: the view
    // lets go of their rows, the model drops them, and one information box
    // names them. Other model events are the dialogs' business.
    void OnModelEvent(const ModelEvent& event) override;

    // The exception box (caption "Exception", no parent).
    void ShowExceptionBox(const wxString& text);
    void ShowExceptionBox(const std::exception& error);
    // For the application's main-loop exception hook: rethrows the exception
    // being handled and shows a FleetDeskException (by value or as a heap
    // pointer, which is then deleted) or a std::exception in the exception
    // box. True when it was shown (the loop goes on); false for any other
    // exception, which the caller leaves to the toolkit.
    bool ShowCurrentException();

    // The flows of the workspace lifecycle (also reachable through
    // HandleEvent codes 0 and 1).
    void CreateWorkspace();
    void OpenWorkspace();
    void OpenWorkspace(const wxString& path);

    FleetDeskModel& GetModel() { return *model_; }
    MainView& GetView() { return *view_; }

  private:
    void AddHosts();
    void CheckNewHost(const StringPair& hostAndPassword);
    void SendConfiguration(const HostListPair& request);
    void GetConfiguration(const HostListPair& request);
    void SendFirmware(const HostListPair& request);
    void CancelUpgrade(const HostList& hosts);
    // Removes the hosts that are Ready (the others get the busy box), then
    // rebuilds the host list.
    void RemoveHosts(const HostList& hosts);
    void ConfigureHost(DeviceData* host);

    std::unique_ptr<FleetDeskModel> model_;
    MainView* view_ = nullptr;  // not owned
    std::function<void()> shutdownSnmp_;
};

// Whether a workspace file can be opened: it exists, is a regular file and
// can be opened for reading. The path is taken as UTF-8, so any characters
// work; the file is closed again before this returns, and a FIFO does not
// block it.
bool IsReadableFile(const wxString& path);

}  // namespace fleetdesk
