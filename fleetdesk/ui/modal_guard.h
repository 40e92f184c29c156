// ModalGuard: knows every modal dialog the console shows, so that a request
// to close the main window can end them before the window goes.
//
// Why: the dialogs live on the stacks of their ShowModal callers (the main
// window's Ask* operations, the browse handlers, the controller's flows
// behind them). Destroying the frame while one is up deletes those stack
// objects as children of the frame, and the callers then return into freed
// memory. So a close request that finds a modal dialog open ends every open
// dialog as cancelled, innermost first, and asks again once their loops have
// returned; the flows see "cancel" and the close then proceeds as it would
// have without the dialogs.
//
// The guard is a modal-dialog hook of the toolkit: every ShowModal of a
// toolkit dialog reports to it, the console's own dialogs as well as the file
// and directory pickers and the native message boxes (which the toolkit runs
// with the native dialog loop rather than its own, and which therefore end
// through a native response).
//
// Thread: GUI thread only. Install() before the first dialog can open
// (fleetDeskApp::OnInit), Uninstall() in the exit hook. Without an installed
// guard nothing is ever reported open.
#pragma once

#include <functional>

namespace fleetdesk::ui {

class ModalGuard {
  public:
    static void Install();
    static void Uninstall();

    // True while a modal dialog's ShowModal has not returned.
    static bool AnyOpen();

    // Ends every open modal dialog as cancelled (wxID_CANCEL), innermost
    // first, each once the dialogs inside it have returned, and then runs
    // `then` from the event loop, when no ShowModal call is left on the stack.
    // A dialog that opens meanwhile ends too. `then` is dropped when the guard
    // is uninstalled first.
    static void EndAllThen(std::function<void()> then);
};

}  // namespace fleetdesk::ui
