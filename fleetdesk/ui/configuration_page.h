// ConfigurationPage: the behaviour of the main window's "Configuration"
// page: the operation choice (send or get), the file and directory rows,
// its Selected Hosts list, "Show Log", and the page's state while a send or
// get run is going on. The runs themselves are the controller's and the
// model's; their rows are drawn by the send and get trackers.
//
// Not a window: it works on the controls of the frame that owns it, which
// outlives it. GUI thread only.
#pragma once

#include <wx/event.h>
#include <wx/string.h>

#include "fleetdesk/console/main_view.h"

namespace fleetdesk::ui {

class MainWindow;

class ConfigurationPage {
  public:
    explicit ConfigurationPage(MainWindow& window) : w_(window) {}

    // The list's columns.
    void Construct();

    // Operation rules: the action button's label, the file row (send-file
    // rule) and the directory row follow the operation selected.
    void ApplyOperationRules();
    void ApplySendFileRule(bool sending);
    void SetOperationControlsEnabled(bool enabled);
    void UpdateShowLogButton();
    void AddHosts(const HostList& hosts, bool checkConnection);
    // A new workspace: no restore of the defaults ticked, "Show Log" shows
    // a send's log until a run says otherwise.
    void ResetForWorkspace();

    // A run started (send or restore, get) and its end.
    void OnSendStarted();
    void OnGetStarted();
    void OnRunFinished();
    // A closing workspace ends the page's run as far as the page goes.
    void EndRun();
    bool IsBusy() const { return busy_; }

    void OnAddHosts();
    void OnRemove();
    void OnRemoveAll();
    void OnShowLog();
    void OnAction();
    void OnFileBrowse();
    void OnBackupDirBrowse();

  private:
    MainWindow& w_;
    bool busy_ = false;
    // The operation (0 get, 1 send, 3 restore defaults) the page's last
    // command asked for, and the one its last run did: "Show Log" shows
    // that operation's log.
    int requestedOp_ = 1;
    int lastOp_ = 1;
};

}  // namespace fleetdesk::ui
