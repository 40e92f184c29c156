// fleetDeskApp: the console's application object. Initialisation refuses a
// second console of the same user, makes sure the per-user data directory
// exists and builds the object graph (MainController, which owns the model
// and creates the MainWindow), opening the workspace named by the first
// command-line argument. The exit hook tears it down in reverse order. An
// exception escaping an event handler is shown in the "Exception" box and
// the console keeps running.
//
// SIGTERM asks the main window to close, as File > Exit does, so a session
// manager or script ends the console cleanly, also while it idles with no
// workspace (TerminationWatch).
//
// Thread: GUI thread only.
#pragma once

#include <memory>

#include <wx/app.h>
#include <wx/snglinst.h>

#include "fleetdesk/ui/termination_watch.h"

namespace fleetdesk {
class MainController;
}

namespace fleetdesk::ui {

// The refusal shown (and printed) by a second console of the same user.
inline constexpr const char* kAnotherInstanceText =
    "Another instance of fleetDesk is already running, aborting.";

class fleetDeskApp : public wxApp {
  public:
    fleetDeskApp();
    ~fleetDeskApp() override;

    bool OnInit() override;
    int OnExit() override;
    bool OnExceptionInMainLoop() override;

    // Null before initialisation and after the exit hook.
    MainController* GetController() { return controller_; }

  private:
    MainController* controller_ = nullptr;
    wxSingleInstanceChecker* instanceChecker_ = nullptr;
    std::unique_ptr<TerminationWatch> terminationWatch_;
};

}  // namespace fleetdesk::ui
