/*
 * Turns the actions on the Firmware page into requests and keeps its buttons in step with the run.
 * Sending and cancelling leave through the main window's Send, as an event code with a list of
 * hosts. The run's progress comes back through OnSendStarted, OnRunFinished and EndRun, which set
 * busy_ and lock or release the controls.
 */
#include "fleetdesk/ui/firmware_page.h"

#include <wx/filedlg.h>
#include <wx/filefn.h>
#include <wx/msgdlg.h>

#include <initializer_list>

#include "fleetdesk/console/device_data.h"
#include "fleetdesk/console/fleetdesk_model.h"
#include "fleetdesk/ui/host_list_page.h"
#include "fleetdesk/ui/log_viewer.h"
#include "fleetdesk/ui/main_window.h"
#include "fleetdesk/ui/message_box.h"
#include "fleetdesk/vocabulary/device_types.h"
#include "fleetdesk/vocabulary/fleetdesk_exception.h"

namespace fleetdesk::ui {
namespace {

// OnFileBrowse selects these filters by position, 0 for *.bin and 1 for *.zip, so their order must
// not change alone.
constexpr const char* kFirmwareWildcard =
    "kelmaBox or tiriBox firmware (*.bin)|*.bin|vardaBox firmware (*.zip)|*.zip";

}  // namespace

void FirmwarePage::Construct() {
    wxListCtrl* list = w_.firmwareHostList;
    list->InsertColumn(0, "Host", wxLIST_FORMAT_LEFT, wxLIST_AUTOSIZE_USEHEADER);
    list->InsertColumn(1, "Status", wxLIST_FORMAT_LEFT, wxLIST_AUTOSIZE_USEHEADER);
    list->InsertColumn(2, "Progress", wxLIST_FORMAT_LEFT, wxLIST_AUTOSIZE_USEHEADER);
}

// "Show Log" and "Cancel" are left out on purpose: the first follows the selection, the second the
// run.
void FirmwarePage::SetOperationControlsEnabled(bool enabled) {
    for (wxWindow* control : std::initializer_list<wxWindow*>{
             w_.firmwareAddButton, w_.firmwareRemoveButton, w_.firmwareRemoveAllButton,
             w_.firmwareSendButton, w_.firmwareFileText, w_.firmwareFileBrowseButton}) {
        control->Enable(enabled);
    }
}

void FirmwarePage::UpdateShowLogButton() {
    w_.firmwareShowLogButton->Enable(w_.firmwareHostList->GetSelectedItemCount() > 0);
}

void FirmwarePage::UpdateCancelButton() {
    bool cancellable = false;
    if (busy_) {
        DeviceDataTable* table = w_.model_.GetDeviceTable();
        // One running host outside the VardaBox family is enough. With a VardaBox and a tiriBox
        // running, the button is on; once only the VardaBox runs, it goes off. Ids that the device
        // table does not know count as not cancellable.
        for (const int hostId : w_.Trackers().firmware.RunningHostIds()) {
            const DeviceData* host = table != nullptr ? table->Find(hostId) : nullptr;
            if (host != nullptr && !IsVardaBoxFamily(host->GetKind())) {
                cancellable = true;
                break;
            }
        }
    }
    if (w_.firmwareCancelButton->IsEnabled() != cancellable) {
        w_.firmwareCancelButton->Enable(cancellable);
    }
}

void FirmwarePage::AddHosts(const HostList& hosts, bool checkConnection) {
    AddToSelectedList(w_.model_, w_.firmwareHostList, busy_, w_.firmwareSendButton, hosts,
                      checkConnection, [this](const wxString& text) { w_.ShowError(text); });
}

void FirmwarePage::OnSendStarted() {
    SetOperationControlsEnabled(false);
    // On at once, whatever the kinds of the hosts; the next UpdateCancelButton corrects it.
    w_.firmwareCancelButton->Enable(true);
    busy_ = true;
}

void FirmwarePage::OnRunFinished() {
    SetOperationControlsEnabled(true);
    w_.firmwareCancelButton->Enable(false);
    busy_ = false;
}

void FirmwarePage::EndRun() {
    // Without this test, closing a workspace while idle would enable "Send Now" even for an empty
    // list.
    if (busy_) {
        SetOperationControlsEnabled(true);
        w_.firmwareCancelButton->Enable(false);
        busy_ = false;
    }
}

void FirmwarePage::OnAddHosts() {
    AddHosts(SelectedHosts(w_.hostList), true);
}

void FirmwarePage::OnRemove() {
    wxListCtrl* list = w_.firmwareHostList;
    // Runs from the bottom up because a deletion moves the later rows up. Going down with rows 1
    // and 2 selected, deleting row 1 would make the old row 2 the new row 1, and it would be
    // skipped.
    for (long row = list->GetItemCount() - 1; row >= 0; --row) {
        if (list->GetItemState(row, wxLIST_STATE_SELECTED) != 0) {
            list->DeleteItem(row);
        }
    }
    if (list->GetItemCount() == 0) {
        w_.firmwareSendButton->Enable(false);
    }
    UpdateShowLogButton();
}

void FirmwarePage::OnRemoveAll() {
    w_.firmwareHostList->DeleteAllItems();
    w_.firmwareSendButton->Enable(false);
    UpdateShowLogButton();
}

void FirmwarePage::OnShowLog() {
    for (DeviceData* host : SelectedHosts(w_.firmwareHostList)) {
        auto* viewer = new LogViewer(&w_, w_.model_, *host, 2);  // destroys itself
        viewer->CentreOnParent();
        viewer->Show();
    }
}

void FirmwarePage::OnSend() {
    const wxString path = w_.firmwareFileText->GetValue();
    if (path.empty()) {
        w_.ShowInfo("Firmware file not selected.");
    } else if (wxFileExists(path)) {
        // Sends to every host on the list, whatever is selected.
        w_.Send(MainWindowEventCode::SendFirmware,
                HostListPair{AllHosts(w_.firmwareHostList), path});
    } else {
        w_.ShowInfo("Firmware file does not exist.");
    }
}

void FirmwarePage::OnCancel() {
    constexpr long kQuestion = wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION;
    if (w_.firmwareHostList->GetSelectedItemCount() > 0) {
        if (ShowMessage("Do you want to cancel selected upgrades?", "Cancel upgrade", kQuestion,
                        &w_) != wxYES) {
            // Answering no to the question about the selection ends here; it must not lead on to
            // the question about all upgrades.
            return;
        }
        w_.Send(MainWindowEventCode::CancelUpgrade, SelectedHosts(w_.firmwareHostList));
        return;
    }
    if (ShowMessage("Do you want to cancel all upgrades?", "Cancel upgrade", kQuestion, &w_) ==
        wxYES) {
        w_.Send(MainWindowEventCode::CancelUpgrade, AllHosts(w_.firmwareHostList));
    }
}

void FirmwarePage::OnFileBrowse() {
    const WorkspaceSettings* settings = w_.model_.GetSettings();
    wxFileDialog dialog(&w_, "Select a firmware file",
                        settings ? settings->firmwareDirectory : wxString(), wxEmptyString,
                        kFirmwareWildcard, wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    // The first row alone decides the filter shown: a VardaBox there opens the dialog on *.zip,
    // another kind or an empty list on *.bin. The count is tested first, so row 0 is never asked
    // of an empty list.
    const bool vardaBox = w_.firmwareHostList->GetItemCount() > 0 &&
                          IsVardaBoxFamily(RowHost(w_.firmwareHostList, 0)->GetKind());
    dialog.SetFilterIndex(vardaBox ? 1 : 0);
    dialog.CentreOnParent();
    const int result = dialog.ShowModal();
    if (result == wxID_OK) {
        w_.firmwareFileText->ChangeValue(dialog.GetPath());
        // Puts the end of a long path, the file name, into view.
        w_.firmwareFileText->SetInsertionPointEnd();
    } else if (result != wxID_CANCEL) {
        throw FleetDeskException("Invalid input from wxFileDialog.");
    }
}

}  // namespace fleetdesk::ui
