// FirmwarePage: the behaviour of the main window's "Firmware" page: the
// firmware file row, its Selected Hosts list, "Show Log", "Send Now" and
// "Cancel", and the page's state while an upgrade run is going on. The run
// itself is the controller's and the model's; its rows are drawn by the
// firmware tracker.
//
// Not a window: it works on the controls of the frame that owns it, which
// outlives it. GUI thread only.
#pragma once

#include "fleetdesk/console/main_view.h"

namespace fleetdesk::ui {

class MainWindow;

class FirmwarePage {
  public:
    explicit FirmwarePage(MainWindow& window) : w_(window) {}

    // The list's columns.
    void Construct();

    void SetOperationControlsEnabled(bool enabled);
    void UpdateShowLogButton();
    // "Cancel" is usable while the run has a host whose upgrade could be
    // cancelled at some step: a run of VardaBox hosts only never can.
    void UpdateCancelButton();
    void AddHosts(const HostList& hosts, bool checkConnection);

    void OnSendStarted();
    void OnRunFinished();
    // A closing workspace ends the page's run as far as the page goes.
    void EndRun();
    bool IsBusy() const { return busy_; }

    void OnAddHosts();
    void OnRemove();
    void OnRemoveAll();
    void OnShowLog();
    void OnSend();
    void OnCancel();
    void OnFileBrowse();

  private:
    MainWindow& w_;
    bool busy_ = false;
};

}  // namespace fleetdesk::ui
