/*
 * Drives the configuration controls of the main window through a send, restore or get run.
 * OnAction checks the input, notes the operation in requestedOp_ and sends the hosts with a path
 * to the window as an event. The started handlers then lock the controls, set lastOp_ and raise
 * busy_; OnRunFinished or EndRun unlocks them and clears it. OnShowLog reads lastOp_, so a command
 * that never starts a run leaves the log choice as it was.
 */
#include "fleetdesk/ui/configuration_page.h"

#include <wx/checkbox.h>
#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/filefn.h>
#include <wx/radiobox.h>

#include <initializer_list>

#include "fleetdesk/console/device_data.h"
#include "fleetdesk/console/fleetdesk_model.h"
#include "fleetdesk/ui/automation.h"
#include "fleetdesk/ui/host_list_page.h"
#include "fleetdesk/ui/log_viewer.h"
#include "fleetdesk/ui/main_window.h"
#include "fleetdesk/vocabulary/fleetdesk_exception.h"

namespace fleetdesk::ui {
namespace {

constexpr const char* kConfigurationWildcard = "Configuration files (*.cnf)|*.cnf";

}  // namespace

void ConfigurationPage::Construct() {
    wxListCtrl* list = w_.configHostList;
    list->InsertColumn(0, "Host", wxLIST_FORMAT_LEFT, wxLIST_AUTOSIZE_USEHEADER);
    list->InsertColumn(1, "Status", wxLIST_FORMAT_LEFT, wxLIST_AUTOSIZE_USEHEADER);
    list->InsertColumn(2, "Progress", wxLIST_FORMAT_LEFT, wxLIST_AUTOSIZE_USEHEADER);
}

// Selection 0 of the radio box means send, any other means get. The directory row is enabled only
// for get and the file row is left to ApplySendFileRule, so the two are not usable together.
void ConfigurationPage::ApplyOperationRules() {
    const bool sending = w_.operationRadio->GetSelection() == 0;
    w_.configActionButton->SetLabel(sending ? "Send Now" : "Get Now");
    ApplySendFileRule(sending);
    w_.backupDirText->Enable(!sending);
    w_.backupDirBrowseButton->Enable(!sending);
    w_.backupDirLabel->Enable(!sending);
    w_.configPanel->Layout();
}

void ConfigurationPage::ApplySendFileRule(bool sending) {
    w_.restoreDefaultCheck->Enable(sending);
    // The tick counts only while sending: send without it enables the file row, while send with
    // it, or get, greys the row out.
    const bool fileRow = sending && !w_.restoreDefaultCheck->IsChecked();
    w_.sendFileLabel->Enable(fileRow);
    w_.configFileText->Enable(fileRow);
    w_.configFileBrowseButton->Enable(fileRow);
}

// Switches the whole set alike, whatever the operation, so enabling also turns on rows the current
// operation does not use; ApplyOperationRules narrows them again.
void ConfigurationPage::SetOperationControlsEnabled(bool enabled) {
    for (wxWindow* control : std::initializer_list<wxWindow*>{
             w_.configAddButton, w_.configRemoveButton, w_.configRemoveAllButton,
             w_.configActionButton, w_.operationRadio, w_.backupDirText, w_.backupDirBrowseButton,
             w_.configFileText, w_.configFileBrowseButton, w_.restoreDefaultCheck}) {
        control->Enable(enabled);
    }
}

// Logs open for selected rows only, so the button needs at least one. OnRemove calls this because
// it deletes exactly the selected rows.
void ConfigurationPage::UpdateShowLogButton() {
    w_.configShowLogButton->Enable(w_.configHostList->GetSelectedItemCount() > 0);
}

void ConfigurationPage::AddHosts(const HostList& hosts, bool checkConnection) {
    AddToSelectedList(w_.model_, w_.configHostList, busy_, w_.configActionButton, hosts,
                      checkConnection, [this](const wxString& text) { w_.ShowError(text); });
}

void ConfigurationPage::ResetForWorkspace() {
    // A restore of the defaults is asked for in the workspace it is meant
    // for: a tick left from the previous workspace would reset the units of
    // another site with one click on "Send Now".
    w_.restoreDefaultCheck->SetValue(false);
    requestedOp_ = 1;
    lastOp_ = 1;
}

void ConfigurationPage::OnSendStarted() {
    SetOperationControlsEnabled(false);
    // Only 3 is kept as a restore and anything else counts as a plain send: a requestedOp_ still
    // at 0 from an earlier get gives 1 here.
    lastOp_ = requestedOp_ == 3 ? 3 : 1;
    busy_ = true;
}

void ConfigurationPage::OnGetStarted() {
    SetOperationControlsEnabled(false);
    lastOp_ = 0;
    busy_ = true;
}

// The order matters: everything is enabled first, then the rules grey out what the selected
// operation does not use. The other way round, the blanket enable would undo the rules.
void ConfigurationPage::OnRunFinished() {
    SetOperationControlsEnabled(true);
    ApplyOperationRules();
    busy_ = false;
}

// Does nothing when no run is going on, so an idle page keeps its control states.
void ConfigurationPage::EndRun() {
    if (busy_) {
        SetOperationControlsEnabled(true);
        busy_ = false;
    }
}

void ConfigurationPage::OnAddHosts() {
    AddHosts(SelectedHosts(w_.hostList), true);
}

void ConfigurationPage::OnRemove() {
    wxListCtrl* list = w_.configHostList;
    // Goes from the last row up because deleting a row shifts those below it: with row 1 of 0 to 3
    // gone, old row 2 becomes row 1, and an upward count would step over it.
    for (long row = list->GetItemCount() - 1; row >= 0; --row) {
        if (list->GetItemState(row, wxLIST_STATE_SELECTED) != 0) {
            list->DeleteItem(row);
        }
    }
    if (list->GetItemCount() == 0) {
        w_.configActionButton->Enable(false);
    }
    UpdateShowLogButton();
}

void ConfigurationPage::OnRemoveAll() {
    w_.configHostList->DeleteAllItems();
    w_.configActionButton->Enable(false);
}

// Opens one viewer per selected host. Show() does not block, so several can be open side by side.
void ConfigurationPage::OnShowLog() {
    for (DeviceData* host : SelectedHosts(w_.configHostList)) {
        // The log of what the page ran last: a backup, a send or a restore.
        auto* viewer = new LogViewer(&w_, w_.model_, *host, lastOp_);  // destroys itself
        if (lastOp_ == 0) {
            viewer->SetTitle(host->GetIpAddress() + " configuration get log");
        } else if (lastOp_ == 3) {
            viewer->SetTitle(host->GetIpAddress() + " configuration send log");
        }
        viewer->CentreOnParent();
        viewer->Show();
    }
}

// The path doubles as the choice between send and restore. With the restore box ticked it stays
// empty; without it an empty path returns early, so an empty path at the event can only mean
// restore.
void ConfigurationPage::OnAction() {
    if (w_.operationRadio->GetSelection() == 0) {
        wxString path;
        if (!w_.restoreDefaultCheck->IsChecked()) {
            path = w_.configFileText->GetValue();
            if (path.empty()) {
                w_.ShowInfo("Configuration file not selected.");
                return;
            }
            if (!wxFileExists(path)) {
                w_.ShowInfo("Configuration file does not exist.");
                return;
            }
        }
        // Set before the event goes out, since OnSendStarted derives lastOp_ from it.
        requestedOp_ = path.empty() ? 3 : 1;
        w_.Send(MainWindowEventCode::SendConfiguration,
                HostListPair{AllHosts(w_.configHostList), path});
        return;
    }
    const wxString directory = w_.backupDirText->GetValue();
    // An empty field and a missing directory end in the same message; neither changes requestedOp_
    // nor sends anything.
    if (!directory.empty() && wxDirExists(directory)) {
        requestedOp_ = 0;
        w_.Send(MainWindowEventCode::GetConfiguration,
                HostListPair{AllHosts(w_.configHostList), directory});
    } else {
        w_.ShowInfo("Backup directory does not exist.");
    }
}

void ConfigurationPage::OnFileBrowse() {
    const WorkspaceSettings* settings = w_.model_.GetSettings();
    wxFileDialog dialog(&w_, "Select a configuration file",
                        settings ? settings->configurationDirectory : wxString(), wxEmptyString,
                        kConfigurationWildcard, wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    dialog.CentreOnParent();
    const int result = dialog.ShowModal();
    if (result == wxID_OK) {
        // ChangeValue, unlike SetValue, raises no text event. The caret goes to the end so that
        // the tail of a long path, the file name, is in view.
        w_.configFileText->ChangeValue(dialog.GetPath());
        w_.configFileText->SetInsertionPointEnd();
    } else if (result != wxID_CANCEL) {
        throw FleetDeskException("Invalid input from wxFileDialog.");
    }
}

void ConfigurationPage::OnBackupDirBrowse() {
    const WorkspaceSettings* settings = w_.model_.GetSettings();
    wxDirDialog dialog(&w_, "Choose a directory for configuration files",
                       settings ? settings->configurationDirectory : wxString(),
                       wxDD_DEFAULT_STYLE);
    dialog.CentreOnParent();
    if (dialog.ShowModal() == wxID_OK) {
        w_.backupDirText->ChangeValue(dialog.GetPath());
        w_.backupDirText->SetInsertionPointEnd();
    }
}

}  // namespace fleetdesk::ui
