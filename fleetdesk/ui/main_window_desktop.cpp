// The main window's hand-offs to the desktop for Configure Host: opening the
// login page in the default browser and the flow's message boxes.
#include <wx/log.h>
#include <wx/utils.h>

#include "fleetdesk/ui/main_window.h"
#include "fleetdesk/ui/message_box.h"

namespace fleetdesk::ui {

bool MainWindow::LaunchBrowser(const wxString& url) {
    // The caller tells the operator; the toolkit's own complaint would be a
    // second box for the same failure.
    wxLogNull quiet;
    return wxLaunchDefaultBrowser(url);
}

void MainWindow::ShowErrorBox(const wxString& text, const wxString& caption, bool parented) {
    ShowMessage(text, caption, wxOK | wxICON_ERROR, parented ? this : nullptr);
}

}  // namespace fleetdesk::ui
