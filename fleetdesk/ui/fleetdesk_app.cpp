#include "fleetdesk_app.h"

#include <cstdio>

#include <wx/filefn.h>
#include <wx/stdpaths.h>
#include <wx/utils.h>

#include "common/pacing.h"
#include "fleetdesk/console/main_controller.h"
#include "fleetdesk/console/process_secrets.h"
#include "fleetdesk/ui/main_window.h"
#include "fleetdesk/ui/message_box.h"
#include "fleetdesk/ui/modal_guard.h"

namespace fleetdesk::ui {
namespace {

// The console's main frame, or null once it is gone. Not the toolkit's top
// window: while a dialog is up that may be the dialog.
MainWindow* FindMainWindow() {
    for (wxWindow* window : wxTopLevelWindows) {
        if (auto* main = dynamic_cast<MainWindow*>(window); main && !main->IsBeingDeleted()) {
            return main;
        }
    }
    return nullptr;
}

// On the GUI thread, posted by the termination watch. The main window ends
// any open dialog first (MainWindow::OnClose).
void CloseOnSignal() {
    if (MainWindow* main = FindMainWindow()) {
        main->Close(false);
    } else if (wxTheApp != nullptr) {
        wxTheApp->ExitMainLoop();
    }
}

}  // namespace

fleetDeskApp::fleetDeskApp() = default;

fleetDeskApp::~fleetDeskApp() {
    // Only when the exit hook did not run (initialisation failed late).
    delete controller_;
    delete instanceChecker_;
    ModalGuard::Uninstall();
}

bool fleetDeskApp::OnInit() {
    // Before anything reads a password: decrypted device passwords live in
    // this process.
    fleetdesk::KeepSecretsOutOfDumps();
    if (const auto error = TimeScaleEnvironmentError()) {
        std::fprintf(stderr, "fleetdesk: %s\n", error->c_str());
        return false;
    }

    const wxString instanceName = wxString::Format("fleetDesk-%s", wxGetUserId());
    instanceChecker_ = new wxSingleInstanceChecker(instanceName);
    if (instanceChecker_->IsAnotherRunning()) {
        // Also on the standard error stream, for a console started from a
        // terminal or a script.
        std::fprintf(stderr, "fleetdesk: %s\n", kAnotherInstanceText);
        ShowMessage(kAnotherInstanceText, "Message", wxOK | wxCENTRE, nullptr);
        return false;
    }

    // Before the first dialog: a close request must find every open one.
    ModalGuard::Install();

    // The browser login page is written here; a failure shows only then.
    const wxString dataDir = wxStandardPaths::Get().GetUserDataDir();
    if (!wxDirExists(dataDir)) {
        wxMkdir(dataDir);
    }

    // Not the toolkit's signal hook: it runs its handler only once the idle
    // loop wakes for some other reason (an X event), and never when the
    // starter left SIGTERM blocked.
    terminationWatch_.reset();
    terminationWatch_ = std::make_unique<TerminationWatch>(
        [app = this] { app->CallAfter([] { CloseOnSignal(); }); });

    const MainViewFactory makeWindow = [](FleetDeskModel& model) -> MainView* {
        return new MainWindow(model);
    };
    const wxString path = argc > 1 ? argv[1] : wxString();
    controller_ =
        path.empty() ? new MainController(makeWindow) : new MainController(makeWindow, path);
    return true;
}

int fleetDeskApp::OnExit() {
    // The controller deletes the model (closing the workspace, which stops
    // the status refresher) and then shuts SNMP down.
    // First: no close request may be posted while the graph goes.
    terminationWatch_.reset();
    delete controller_;
    controller_ = nullptr;
    ModalGuard::Uninstall();
    delete instanceChecker_;
    instanceChecker_ = nullptr;
    return wxApp::OnExit();
}

bool fleetDeskApp::OnExceptionInMainLoop() {
    if (controller_ != nullptr && controller_->ShowCurrentException()) {
        return true;
    }
    return wxApp::OnExceptionInMainLoop();
}

}  // namespace fleetdesk::ui
