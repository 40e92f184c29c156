#include "main_window.h"

#include <algorithm>
#include <initializer_list>

#include <wx/artprov.h>
#include <wx/busyinfo.h>
#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/filefn.h>
#include <wx/msgdlg.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include "fleetdesk/console/device_data.h"
#include "fleetdesk/console/fleetdesk_model.h"
#include "fleetdesk/console/recent_workspaces.h"
#include "fleetdesk/ui/about_form.h"
#include "fleetdesk/ui/add_devices_wizard.h"
#include "fleetdesk/ui/automation.h"
#include "fleetdesk/ui/checksum_query.h"
#include "fleetdesk/ui/create_workspace_dialog.h"
#include "fleetdesk/ui/device_drop_target.h"
#include "fleetdesk/ui/device_properties_dlg.h"
#include "fleetdesk/ui/history_panel.h"
#include "fleetdesk/ui/list_column_rules.h"
#include "fleetdesk/ui/log_viewer.h"
#include "fleetdesk/ui/message_box.h"
#include "fleetdesk/ui/modal_guard.h"
#include "fleetdesk/ui/password_query.h"
#include "fleetdesk/ui/program_icon.h"
#include "fleetdesk/ui/setting_email.h"
#include "fleetdesk/ui/update_progress_rows.h"
#include "fleetdesk/vocabulary/device_types.h"
#include "fleetdesk/vocabulary/fleetdesk_exception.h"

namespace fleetdesk::ui {
namespace {

constexpr const char* kTitle = "fleetDesk";
constexpr const char* kConfigurationWildcard = "Configuration files (*.cnf)|*.cnf";
constexpr const char* kFirmwareWildcard =
    "kelmaBox or tiriBox firmware (*.bin)|*.bin|vardaBox firmware (*.zip)|*.zip";

// Items whose windows do not exist yet: they stay disabled, so that no
// command reaches a missing window. Every dialog is there now.
// Escapes the mnemonic marker so that a path is shown as it is.
wxString MenuLabel(const wxString& path) {
    wxString label = path;
    label.Replace("&", "&&");
    return label;
}

void PutCaretAtEnd(wxTextCtrl* text) {
    text->SetInsertionPoint(0);
    text->SetInsertionPointEnd();
}

}  // namespace

MainWindow::MainWindow(FleetDeskModel& model) : MainWindowFB(nullptr), model_(model) {
    Construct();
}

MainWindow::MainWindow(wxWindow* parent, FleetDeskModel& model)
    : MainWindowFB(parent), model_(model) {
    Construct();
}

void MainWindow::Construct() {
    SetIcons(ProgramIcons());

    historyPanel = new HistoryPanel(model_, notebook, wxID_ANY, wxDefaultPosition, wxSize(553, 392),
                                    wxTAB_TRAVERSAL);
    notebook->AddPage(historyPanel, "History", false);

    configRows_ = std::make_unique<ListProgressRows>(*configHostList);
    firmwareRows_ = std::make_unique<ListProgressRows>(*firmwareHostList);
    trackers_ = std::make_unique<OperationTrackers>(this, model_, *configRows_, *firmwareRows_);

    configHostList->SetDropTarget(new DeviceDropTarget(configHostList));
    firmwareHostList->SetDropTarget(new DeviceDropTarget(firmwareHostList));
    dragRunner_ = [](wxDropSource& source) { return source.DoDragDrop(wxDrag_AllowMove); };

    // "Description" goes in before "Firmware Version", which then takes
    // index 2: rows write column 2 = firmware version, 3 = description.
    hostList->InsertColumn(0, "IP Address", wxLIST_FORMAT_LEFT, wxLIST_AUTOSIZE_USEHEADER);
    hostList->InsertColumn(1, "Name", wxLIST_FORMAT_LEFT, wxLIST_AUTOSIZE_USEHEADER);
    hostList->InsertColumn(3, "Description", wxLIST_FORMAT_LEFT, wxLIST_AUTOSIZE_USEHEADER);
    hostList->InsertColumn(2, "Firmware Version", wxLIST_FORMAT_LEFT, wxLIST_AUTOSIZE_USEHEADER);

    Bind(wxEVT_MENU, &MainWindow::OnAddHosts, this, kPopupAddHostsId);
    Bind(wxEVT_MENU, &MainWindow::OnRemoveHosts, this, kPopupRemoveHostsId);
    Bind(wxEVT_MENU, &MainWindow::OnSetPassword, this, kPopupSetPasswordId);
    hostList->Bind(wxEVT_LIST_ITEM_RIGHT_CLICK, [this](wxListEvent& event) {
        PopupMenu(hostContextMenu, hostList->GetPosition() + event.GetPoint());
    });
    // Delete removes the selected hosts, as "Remove Selected Hosts" does.
    hostList->Bind(wxEVT_LIST_KEY_DOWN, [this](wxListEvent& event) {
        const int key = event.GetKeyCode();
        if ((key == WXK_DELETE || key == WXK_NUMPAD_DELETE) && workspaceShown &&
            hostList->GetSelectedItemCount() > 0) {
            wxCommandEvent command(wxEVT_MENU, kRemoveHostsId);
            OnRemoveHosts(command);
            return;
        }
        event.Skip();
    });

    for (wxListCtrl* list : {configHostList, firmwareHostList}) {
        list->InsertColumn(0, "Host", wxLIST_FORMAT_LEFT, wxLIST_AUTOSIZE_USEHEADER);
        list->InsertColumn(1, "Status", wxLIST_FORMAT_LEFT, wxLIST_AUTOSIZE_USEHEADER);
        list->InsertColumn(2, "Progress", wxLIST_FORMAT_LEFT, wxLIST_AUTOSIZE_USEHEADER);
    }

    hostContextMenu = new wxMenu();
    hostContextMenu->Append(kPopupAddHostsId, "&Add Hosts...");
    hostContextMenu->Append(kPopupRemoveHostsId, "&Remove Host(s)");
    hostContextMenu->AppendSeparator();
    hostContextMenu->Append(kPopupSetPasswordId, "&Set Password");
    hostContextMenu->Append(kConfigureHostId, "&Configure Host");

    configBusy = false;
    firmwareBusy = false;
    loginWarningShown = false;
    // The toolkit's fonts may need more room than the frame's nominal width
    // gives the right pane: widen the frame so that no control is clipped.
    const int needed = 350 + splitter->GetSashSize() + rightPanel->GetBestSize().GetWidth();
    if (GetClientSize().GetWidth() < needed) {
        SetClientSize(needed, GetClientSize().GetHeight());
    }

    baseFileItemCount = static_cast<int>(fileMenu->GetMenuItemCount());
    RefreshRecentWorkspaces();

    Bind(EVT_UPDATE_DEVICE, &MainWindow::OnUpdateDevice, this, kUpdateDeviceId);
    Bind(EVT_UPDATE_PROGRESS, &MainWindow::OnUpdateProgress, this, kUpdateProgressId);
    Bind(EVT_OPERATION_FINISHED, &MainWindow::OnOperationFinished, this, kOperationFinishedId);
    Bind(EVT_HISTORY_CHANGED, &MainWindow::OnHistoryChanged, this, kHistoryChangedId);
    statusBar->Bind(wxEVT_PAINT, &MainWindow::OnFirstPaint, this);
    // The report list draws its rows and header in child windows of its own.
    for (wxWindow* part : hostList->GetChildren()) {
        part->Bind(wxEVT_PAINT, &MainWindow::OnHostListPainted, this);
    }
}

MainWindow::~MainWindow() {
    // The model posts from worker threads: no post may reach this window
    // once it is gone.
    model_.SetEventSink(nullptr);
    if (busyCursorOn) {
        wxEndBusyCursor();
    }
    // Before the lists they write go with the frame's children.
    trackers_.reset();
    // The notice has no parent; it does not outlive the console's frame.
    if (loginNotice_) {
        loginNotice_->Destroy();
    }
    delete hostContextMenu;
}

// --- MainView ----------------------------------------------------------------

void MainWindow::AddEventHandler(MainWindowEventHandler* handler) {
    handlers_.push_back(handler);
}

void MainWindow::Send(MainWindowEventCode code, MainWindowEventPayload payload) {
    const MainWindowEvent event{code, std::move(payload)};
    // A copy: a handler may register another while the command runs.
    const auto handlers = handlers_;
    for (MainWindowEventHandler* handler : handlers) {
        handler->HandleEvent(event);
    }
}

void MainWindow::ShowWorkspaceClosed() {
    // A run still going in the workspace that closes is no longer shown:
    // its rows go, and the pages are usable again in the next workspace.
    trackers_->Reset();
    if (configBusy || firmwareBusy) {
        SetConfigOperationControlsEnabled(true);
        SetFirmwareOperationControlsEnabled(true);
        firmwareCancelButton->Enable(false);
        configBusy = false;
        firmwareBusy = false;
    }
    ClearListsAndFields();
    historyPanel->List()->DeleteAllItems();
    UpdateTitle();
    SetWorkspaceControlsEnabled(false);
    workspaceShown = false;
    Show();
    AutomationNote("workspace-closed");
}

void MainWindow::ShowWorkspaceOpened() {
    SetWorkspaceControlsEnabled(true);
    // A restore of the defaults is asked for in the workspace it is meant
    // for: a tick left from the previous workspace would reset the units of
    // another site with one click on "Send Now".
    restoreDefaultCheck->SetValue(false);
    requestedConfigOp_ = 1;
    lastConfigOp_ = 1;
    ApplyOperationRules();
    ClearListsAndFields();
    UpdateTitle();
    if (const WorkspaceSettings* settings = model_.GetSettings()) {
        backupDirText->ChangeValue(settings->configurationDirectory);
        backupDirText->SetInsertionPointEnd();
    }
    workspaceShown = true;
    RebuildHostList();
    SetStatusText("Ready", 0);
    historyStale = true;
    ApplyHistoryFilter();
    RefreshRecentWorkspaces();
    // The hourglass stays until the first status pass has refreshed the rows.
    if (!busyCursorOn) {
        wxBeginBusyCursor();
        busyCursorOn = true;
    }
    const WorkspaceSettings* settings = model_.GetSettings();
    AutomationNote("workspace-opened " +
                   (settings ? settings->workspaceName : wxString()).utf8_string());
    // Last: a stored list naming a removed host throws, and nothing above
    // may be cut short by it.
    RestoreSelectedHosts();
}

void MainWindow::RebuildHostList() {
    hostList->Freeze();
    hostList->DeleteAllItems();
    if (DeviceDataTable* table = model_.GetDeviceTable()) {
        for (DeviceData* record : table->Records()) {
            const DeviceFields fields = record->Snapshot();
            const long row = hostList->InsertItem(hostList->GetItemCount(), fields.ipAddress);
            hostList->SetItemPtrData(row, reinterpret_cast<wxUIntPtr>(record));
            hostList->SetItem(row, 1, fields.name);
            hostList->SetItem(row, 3, fields.description);
            hostList->SetItem(row, 2, fields.firmwareVersion);
            if (!fields.connected) {
                hostList->SetItemTextColour(row,
                                            wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT));
            } else if (!fields.passwordAccepted) {
                hostList->SetItemTextColour(row, wxColour("RED"));
            }
        }
    }
    hostList->Thaw();
    if (hostList->GetItemCount() > 0) {
        hostList->SetColumnWidth(0, wxLIST_AUTOSIZE);
        // At least the nominal 90 pixels, wider when the toolkit's font
        // would clip a unit's name.
        hostList->SetColumnWidth(1, wxLIST_AUTOSIZE);
        hostList->SetColumnWidth(1, std::max(90, hostList->GetColumnWidth(1)));
        hostList->SetColumnWidth(3, 250);
        hostList->SetColumnWidth(2, wxLIST_AUTOSIZE_USEHEADER);
    }
    historyStale = true;
    NoteHostCountsAfterPaint("hosts-listed");
}

void MainWindow::RefreshHostRows() {
    if (busyCursorOn) {
        wxEndBusyCursor();
        busyCursorOn = false;
    }
    bool refusedPassword = false;
    // Names arrive with the status passes, after the list was built: the
    // Name column widens when a name would be clipped (never narrows, so the
    // columns do not jump with every pass). Only cells whose text or colour
    // changed are written: a pass over a large fleet changes few of them.
    int nameWidth = hostList->GetColumnWidth(1);
    const wxColour grey = wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT);
    const wxColour normal = wxSystemSettings::GetColour(wxSYS_COLOUR_BTNTEXT);
    const wxColour red("RED");
    for (long row = 0; row < hostList->GetItemCount(); ++row) {
        DeviceData* record = RowHost(hostList, row);
        if (record == nullptr) {
            continue;
        }
        const DeviceFields fields = record->Snapshot();
        if (hostList->GetItemText(row, 1) != fields.name) {
            hostList->SetItem(row, 1, fields.name);
            nameWidth = std::max(nameWidth, hostList->GetTextExtent(fields.name).x + 16);
        }
        if (hostList->GetItemText(row, 3) != fields.description) {
            hostList->SetItem(row, 3, fields.description);
        }
        if (hostList->GetItemText(row, 2) != fields.firmwareVersion) {
            hostList->SetItem(row, 2, fields.firmwareVersion);
        }
        const wxColour& colour = !fields.connected ? grey : fields.passwordAccepted ? normal : red;
        refusedPassword = refusedPassword || (fields.connected && !fields.passwordAccepted);
        if (hostList->GetItemTextColour(row) != colour) {
            hostList->SetItemTextColour(row, colour);
        }
    }
    if (nameWidth != hostList->GetColumnWidth(1)) {
        hostList->SetColumnWidth(1, nameWidth);
    }
    if (refusedPassword && !loginWarningShown) {
        ShowLoginNotice();
    }
    NoteHostCountsAfterPaint("hosts-refreshed");
}

void MainWindow::ShowLoginNotice() {
    // Modeless and without parent: the operator may keep working while it
    // is up. It destroys itself when dismissed. (The toolkit's generic
    // message dialog builds its window only when shown modally, so the
    // notice is a plain dialog laid out like one.)
    auto* notice = new wxDialog(nullptr, wxID_ANY, "Host login failed");
    notice->SetName("loginNotice");
    auto* top = new wxBoxSizer(wxVERTICAL);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new wxStaticBitmap(notice, wxID_ANY,
                                wxArtProvider::GetBitmap(wxART_ERROR, wxART_MESSAGE_BOX)),
             0, wxALL, 10);
    row->Add(new wxStaticText(notice, wxID_ANY,
                              "Login failed to some of devices. Hosts with invalid passwords "
                              "appear in red.\nTo set the password select the host from the "
                              "list and select Hosts->Set Password from the main menu."),
             1, wxALL | wxALIGN_CENTER_VERTICAL, 10);
    top->Add(row, 1, wxEXPAND);
    top->Add(notice->CreateStdDialogButtonSizer(wxOK), 0, wxEXPAND | wxALL, 10);
    notice->SetSizerAndFit(top);
    notice->Bind(wxEVT_BUTTON, [notice](wxCommandEvent&) { notice->Destroy(); });
    notice->Bind(wxEVT_CLOSE_WINDOW, [notice](wxCloseEvent&) { notice->Destroy(); });
    notice->Centre();
    notice->Show();
    loginNotice_ = notice;
    loginWarningShown = true;
    AutomationNote("login-notice");
}

void MainWindow::NoteHostCountsAfterPaint(const char* what) {
    int connected = 0;
    for (const HostRow& row : HostRows()) {
        connected += row.colour != wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT) ? 1 : 0;
    }
    pendingHostNote_ = std::string(what) + " " + std::to_string(hostList->GetItemCount()) +
                       " connected " + std::to_string(connected);
    if (!IsShownOnScreen()) {
        AutomationNote(pendingHostNote_);
        pendingHostNote_.clear();
    }
}

void MainWindow::OnHostListPainted(wxPaintEvent& event) {
    event.Skip();
    if (!pendingHostNote_.empty()) {
        // After this paint cycle, so a screenshot taken on the note shows it.
        CallAfter(
            [note = std::exchange(pendingHostNote_, std::string())] { AutomationNote(note); });
    }
}

void MainWindow::RefreshRecentWorkspaces() {
    for (const auto& [id, path] : recentItems_) {
        Unbind(wxEVT_MENU, &MainWindow::OnRecentWorkspace, this, id);
    }
    recentItems_.clear();
    while (static_cast<int>(fileMenu->GetMenuItemCount()) > baseFileItemCount) {
        fileMenu->Destroy(fileMenu->FindItemByPosition(fileMenu->GetMenuItemCount() - 1));
    }
    for (const wxString& path : LoadRecentWorkspaces()) {
        wxMenuItem* item = fileMenu->Append(wxID_ANY, MenuLabel(path));
        recentItems_.emplace_back(item->GetId(), path);
        Bind(wxEVT_MENU, &MainWindow::OnRecentWorkspace, this, item->GetId());
    }
}

void MainWindow::OnRecentWorkspace(wxCommandEvent& event) {
    for (const auto& [id, path] : recentItems_) {
        if (id == event.GetId()) {
            const wxString chosen = path;  // the menu is rebuilt by the flow
            Send(MainWindowEventCode::OpenWorkspace, StringPair(chosen, chosen));
            return;
        }
    }
}

void MainWindow::RememberSelectedHosts() {
    if (!model_.HasWorkspace()) {
        return;
    }
    model_.SaveConfigurationList(AllHosts(configHostList));
    model_.SaveFirmwareList(AllHosts(firmwareHostList));
}

void MainWindow::RestoreSelectedHosts() {
    AddToConfigList(model_.LoadConfigurationList(), false);
    AddToFirmwareList(model_.LoadFirmwareList(), false);
}

void MainWindow::ShowError(const wxString& text) {
    ShowMessage(text, kTitle, wxOK | wxICON_ERROR, this);
}

void MainWindow::ShowInfo(const wxString& text) {
    ShowMessage(text, kTitle, wxOK | wxICON_INFORMATION, this);
}

void MainWindow::ShowExceptionBox(const wxString& text) {
    AutomationNote("exception " + text.utf8_string());
    ShowMessage(text, "Exception", wxOK | wxICON_INFORMATION, nullptr);
}

void MainWindow::SetStatusTextNow(const wxString& text) {
    SetStatusText(text, 0);
    statusBar->Refresh();
    statusBar->Update();
}

std::optional<WorkspaceSettings> MainWindow::AskNewWorkspace() {
    CreateWorkspaceDialog dialog(this);
    dialog.CentreOnParent();
    if (dialog.ShowModal() != wxID_OK || !dialog.Result()) {
        return std::nullopt;
    }
    const NewWorkspaceData& data = *dialog.Result();
    WorkspaceSettings settings;
    settings.workspaceDirectory = data.directory;
    settings.workspaceName = data.name;
    settings.masterPassword = data.password;
    settings.workspaceFilePath = data.file_path;
    return settings;
}

bool MainWindow::AskMasterPassword(FleetDeskModel& model) {
    PasswordQuery query(
        this, [&model](const wxString& password) { return model.CheckPassword(password); });
    query.CentreOnParent();
    // Only a cancel abandons the opening; any other end counts as accepted.
    return query.ShowModal() != wxID_CANCEL;
}

FileDialogAnswer MainWindow::AskWorkspaceFile(const wxString& message, const wxString& wildcard) {
    wxFileDialog dialog(this, message, wxEmptyString, wxEmptyString, wildcard, wxFD_OPEN);
    const int result = dialog.ShowModal();
    return FileDialogAnswer{result, result == wxID_OK ? dialog.GetPath() : wxString()};
}

bool MainWindow::AskFileDoesNotExist(const wxString& text) {
    return ShowMessage(text, "File does not exist", wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION,
                       nullptr) == wxYES;
}

void MainWindow::RequestAddHost(const wxString& address, const wxString& password) {
    Send(MainWindowEventCode::AddHost, StringPair(address, password));
}

std::optional<std::vector<HostCredentials>> MainWindow::AskHostsToAdd() {
    AddDevicesWizard wizard(this, model_,
                            [this](const wxString& address, const wxString& password) {
                                RequestAddHost(address, password);
                            });
    wizard.CentreOnParent();
    if (wizard.ShowModal() != wxID_OK) {
        return std::nullopt;
    }
    return wizard.Result();
}

void MainWindow::OnConfigSendStarting() {
    trackers_->send.Prepare();
}

void MainWindow::OnConfigGetStarting() {
    trackers_->get.Prepare();
}

void MainWindow::OnFirmwareSendStarting() {
    trackers_->firmware.Prepare();
}

void MainWindow::OnConfigSendStarted() {
    SetStatusText("Operation in progress...", 0);
    SetConfigOperationControlsEnabled(false);
    lastConfigOp_ = requestedConfigOp_ == 3 ? 3 : 1;
    configBusy = true;
    trackers_->send.Start();
    AutomationNote("operation-started send-configuration");
}

void MainWindow::OnConfigGetStarted() {
    SetStatusText("Operation in progress...", 0);
    SetConfigOperationControlsEnabled(false);
    lastConfigOp_ = 0;
    configBusy = true;
    trackers_->get.Start();
    AutomationNote("operation-started get-configuration");
}

void MainWindow::OnFirmwareSendStarted() {
    SetStatusText("Operation in progress...", 0);
    SetFirmwareOperationControlsEnabled(false);
    firmwareCancelButton->Enable(true);
    firmwareBusy = true;
    trackers_->firmware.Start();
    UpdateCancelButton();
    AutomationNote("operation-started send-firmware");
}

bool MainWindow::AskFirmwareChecksum(DeviceData& host, const wxString& file) {
    ChecksumQuery query(this, model_, host, file);
    query.CentreOnParent();
    return query.ShowModal() == wxID_OK;
}

void MainWindow::ShowCancelUpgradeError(const wxString& text) {
    ShowMessage(text, "Cancel upgrade", wxOK | wxICON_ERROR, this);
}

// --- Window states -----------------------------------------------------------

void MainWindow::SetWorkspaceControlsEnabled(bool enabled) {
    for (int id = kAddHostsId; id <= kEmailSettingsId; ++id) {
        if (id == kRemoveHostsId || id == kSetPasswordId || id == kConfigureHostId) {
            continue;  // follow the host selection (OnUpdateHostItems)
        }
        menuBar->Enable(id, enabled);
    }
    hostList->Enable(enabled);
    historyPanel->Enable(enabled);
    configPanel->Enable(enabled);
    for (wxWindow* control : std::initializer_list<wxWindow*>{
             firmwareAddButton, firmwareRemoveButton, firmwareRemoveAllButton,
             firmwareFileBrowseButton, firmwareFileText, firmwareHostList}) {
        control->Enable(enabled);
    }
    if (enabled) {
        configHostList->Enable(true);
        // The action buttons follow whether their list has rows, the log
        // buttons the lists' selections.
        configActionButton->Enable(!configBusy && configHostList->GetItemCount() > 0);
        firmwareSendButton->Enable(!firmwareBusy && firmwareHostList->GetItemCount() > 0);
        UpdateShowLogButtons();
    }
}

void MainWindow::ApplyOperationRules() {
    const bool sending = operationRadio->GetSelection() == 0;
    configActionButton->SetLabel(sending ? "Send Now" : "Get Now");
    ApplySendFileRule(sending);
    backupDirText->Enable(!sending);
    backupDirBrowseButton->Enable(!sending);
    backupDirLabel->Enable(!sending);
    configPanel->Layout();
}

void MainWindow::ApplySendFileRule(bool sending) {
    restoreDefaultCheck->Enable(sending);
    const bool fileRow = sending && !restoreDefaultCheck->IsChecked();
    sendFileLabel->Enable(fileRow);
    configFileText->Enable(fileRow);
    configFileBrowseButton->Enable(fileRow);
}

void MainWindow::SetConfigOperationControlsEnabled(bool enabled) {
    for (wxWindow* control : std::initializer_list<wxWindow*>{
             configAddButton, configRemoveButton, configRemoveAllButton, configActionButton,
             operationRadio, backupDirText, backupDirBrowseButton, configFileText,
             configFileBrowseButton, restoreDefaultCheck}) {
        control->Enable(enabled);
    }
}

void MainWindow::SetFirmwareOperationControlsEnabled(bool enabled) {
    for (wxWindow* control : std::initializer_list<wxWindow*>{
             firmwareAddButton, firmwareRemoveButton, firmwareRemoveAllButton, firmwareSendButton,
             firmwareFileText, firmwareFileBrowseButton}) {
        control->Enable(enabled);
    }
}

void MainWindow::ClearListsAndFields() {
    configHostList->DeleteAllItems();
    configFileText->Clear();
    firmwareHostList->DeleteAllItems();
    firmwareFileText->Clear();
    hostList->DeleteAllItems();
    // Empty lists: nothing to send, nothing selected.
    configActionButton->Enable(false);
    firmwareSendButton->Enable(false);
    UpdateShowLogButtons();
}

void MainWindow::UpdateCancelButton() {
    bool cancellable = false;
    if (firmwareBusy) {
        DeviceDataTable* table = model_.GetDeviceTable();
        for (const int hostId : trackers_->firmware.RunningHostIds()) {
            const DeviceData* host = table != nullptr ? table->Find(hostId) : nullptr;
            if (host != nullptr && !IsVardaBoxFamily(host->GetKind())) {
                cancellable = true;
                break;
            }
        }
    }
    if (firmwareCancelButton->IsEnabled() != cancellable) {
        firmwareCancelButton->Enable(cancellable);
    }
}

void MainWindow::UpdateShowLogButtons() {
    configShowLogButton->Enable(configHostList->GetSelectedItemCount() > 0);
    firmwareShowLogButton->Enable(firmwareHostList->GetSelectedItemCount() > 0);
}

std::vector<int> MainWindow::HistoryFilterIds() const {
    std::vector<int> ids;
    const bool selection = hostList->GetSelectedItemCount() > 0;
    for (long row = 0; row < hostList->GetItemCount(); ++row) {
        if (selection && hostList->GetItemState(row, wxLIST_STATE_SELECTED) == 0) {
            continue;
        }
        if (const DeviceData* host = RowHost(hostList, row)) {
            ids.push_back(host->GetHostId());
        }
    }
    return ids;
}

void MainWindow::ApplyHistoryFilter() {
    if (!historyStale) {
        return;
    }
    historyPanel->SetHostFilter(HistoryFilterIds());
    historyStale = false;
}

void MainWindow::UpdateTitle() {
    const WorkspaceSettings* settings = model_.GetSettings();
    SetTitle(settings ? settings->workspaceName + " - " + kTitle : wxString(kTitle));
}

// --- Selected Hosts lists ------------------------------------------------------

DeviceData* MainWindow::RowHost(const wxListCtrl* list, long row) {
    return reinterpret_cast<DeviceData*>(list->GetItemData(row));
}

HostList MainWindow::SelectedHosts(const wxListCtrl* list) const {
    HostList hosts;
    for (long row = list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); row != -1;
         row = list->GetNextItem(row, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED)) {
        hosts.push_back(RowHost(list, row));
    }
    return hosts;
}

HostList MainWindow::AllHosts(const wxListCtrl* list) const {
    HostList hosts;
    for (long row = 0; row < list->GetItemCount(); ++row) {
        hosts.push_back(RowHost(list, row));
    }
    return hosts;
}

void MainWindow::AddToConfigList(const HostList& hosts, bool checkConnection) {
    AddToList(configHostList, configBusy, configActionButton, hosts, checkConnection);
}

void MainWindow::AddToFirmwareList(const HostList& hosts, bool checkConnection) {
    AddToList(firmwareHostList, firmwareBusy, firmwareSendButton, hosts, checkConnection);
}

void MainWindow::AddToList(wxListCtrl* list, bool busy, wxButton* actionButton,
                           const HostList& hosts, bool checkConnection) {
    if (busy || hosts.empty()) {
        return;
    }
    list->Freeze();
    for (DeviceData* host : hosts) {
        if (host == nullptr) {
            continue;
        }
        model_.ResetError(*host);
        const DeviceFields fields = host->Snapshot();
        if (list->GetItemCount() > 0 && RowHost(list, 0)->GetKind() != fields.kind) {
            ShowListError(list, "Hardware of \"" + fields.ipAddress +
                                    "\" is different from other hosts.\nExcluded from the list.");
            continue;
        }
        if (list->FindItem(-1, reinterpret_cast<wxUIntPtr>(host)) != -1) {
            continue;
        }
        if (fields.connected || !checkConnection) {
            const long row = list->InsertItem(list->GetItemCount(), fields.ipAddress);
            list->SetItem(row, 1, wxString::FromUTF8(DeviceStateName(fields.state)));
            list->SetItem(row, 2, wxEmptyString);
            list->SetItemPtrData(row, reinterpret_cast<wxUIntPtr>(host));
        } else {
            ShowListError(list, "Host \"" + fields.ipAddress +
                                    "\" cannot be connected.\nExcluded from the list.");
        }
    }
    list->SetColumnWidth(0, wxLIST_AUTOSIZE);
    // The nominal 100 pixels, wider when a status would be clipped.
    list->SetColumnWidth(1, ColumnWidthForCells(*list, 1, 100));
    list->SetColumnWidth(2, wxLIST_AUTOSIZE_USEHEADER);
    list->Thaw();
    if (actionButton != nullptr && list->GetItemCount() > 0) {
        actionButton->Enable(true);
    }
}

void MainWindow::ShowListError(wxListCtrl* list, const wxString& text) {
    // The list shows the rows added so far while the box is open: a frozen
    // list would not paint at all behind it.
    list->Thaw();
    ShowError(text);
    list->Freeze();
}

void MainWindow::RemoveSelectedRows(wxListCtrl* list, wxButton* actionButton) {
    for (long row = list->GetItemCount() - 1; row >= 0; --row) {
        if (list->GetItemState(row, wxLIST_STATE_SELECTED) != 0) {
            list->DeleteItem(row);
        }
    }
    if (list->GetItemCount() == 0) {
        actionButton->Enable(false);
    }
    UpdateShowLogButtons();
}

std::vector<MainWindow::HostRow> MainWindow::HostRows() const {
    std::vector<HostRow> rows;
    for (long row = 0; row < hostList->GetItemCount(); ++row) {
        rows.push_back(HostRow{hostList->GetItemText(row, 0), hostList->GetItemText(row, 1),
                               hostList->GetItemText(row, 2), hostList->GetItemText(row, 3),
                               hostList->GetItemTextColour(row)});
    }
    return rows;
}

// Last-column fill: without horizontal scrolling the last column takes the
// room the others leave; it is never narrowed.
void MainWindow::FillLastColumn(wxListCtrl* list) {
    const int columns = list->GetColumnCount();
    if (columns == 0) {
        return;
    }
    const wxSize window = list->GetSize();
    const wxSize virtualSize = list->GetVirtualSize();
    if (window.GetWidth() - 4 < virtualSize.GetWidth()) {
        return;
    }
    int others = 0;
    for (int column = 0; column < columns - 1; ++column) {
        others += list->GetColumnWidth(column);
    }
    const int room = virtualSize.GetWidth() - others;
    if (list->GetColumnWidth(columns - 1) < room) {
        list->SetColumnWidth(columns - 1, room);
    }
    list->SetVirtualSize(window.GetWidth() - 4, virtualSize.GetHeight());
}

// --- Handlers ------------------------------------------------------------------

void MainWindow::OnClose(wxCloseEvent& event) {
    // The open dialogs live on the stacks of their callers, which must
    // return before the frame (their parent) goes: they end as cancelled and
    // the request comes again once none is open.
    if (ModalGuard::AnyOpen()) {
        const bool force = !event.CanVeto();
        if (!force) {
            event.Veto();
        }
        ModalGuard::EndAllThen([window = wxWeakRef<MainWindow>(this), force] {
            if (window) {
                window->Close(force);
            }
        });
        return;
    }
    if ((configBusy || firmwareBusy) && event.CanVeto()) {
        if (ShowMessage("Operation in progress.\nAre you sure you want to close current "
                        "workspace?",
                        "Close Workspace", wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION,
                        this) != wxYES) {
            event.Veto();
            return;
        }
    }
    RememberSelectedHosts();
    event.Skip();
}

void MainWindow::OnKeyDown(wxKeyEvent& event) {
    if (event.GetKeyCode() == WXK_F1) {
        ShowAbout();
    }
    event.Skip();
}

void MainWindow::OnHostListDClick(wxMouseEvent& event) {
    int flags = 0;
    const long row = hostList->HitTest(event.GetPosition(), flags);
    if (row != wxNOT_FOUND && (flags & wxLIST_HITTEST_ONITEM) != 0) {
        Send(MainWindowEventCode::ConfigureHost, RowHost(hostList, row));
    }
}

void MainWindow::OnHostListBeginDrag(wxListEvent& event) {
    if (notebook->GetSelection() == 2) {
        event.Veto();
        return;
    }
    // The data is only a token: the drop targets accept any text, and the
    // hosts are taken from this list's selection once the drag has ended.
    wxTextDataObject data(wxEmptyString);
    wxDropSource source(data, hostList);
    const wxDragResult result = dragRunner_(source);
    if (result == wxDragCopy || result == wxDragMove) {
        switch (notebook->GetSelection()) {
            case 0:
                AddToConfigList(SelectedHosts(hostList), true);
                break;
            case 1:
                AddToFirmwareList(SelectedHosts(hostList), true);
                break;
            default:
                throw FleetDeskException(
                    "Drag and drop failed. Maybe the page order on the NoteBook has been "
                    "changed.");
        }
    }
    event.Skip();
}

void MainWindow::OnListColEndDrag(wxListEvent& event) {
    wxListCtrl* list = nullptr;
    switch (event.GetId()) {
        case kHostListId:
            list = hostList;
            break;
        case kConfigHostListId:
            list = configHostList;
            break;
        case kFirmwareHostListId:
            list = firmwareHostList;
            break;
        default:
            return;
    }
    ApplyColumnEndRule(*list, event);
}

void MainWindow::OnHostListSelectionChanged(wxListEvent& event) {
    historyStale = true;
    if (notebook->GetSelection() == 2) {
        ApplyHistoryFilter();
    }
    event.Skip();
}

void MainWindow::OnHostListRightDown(wxMouseEvent& event) {
    int flags = 0;
    const long row = hostList->HitTest(event.GetPosition(), flags);
    const bool onRow = row != wxNOT_FOUND && (flags & wxLIST_HITTEST_ONITEM) != 0;
    if (!onRow && hostList->GetSelectedItemCount() == 0) {
        for (int id :
             {kPopupRemoveHostsId, kPopupSetPasswordId, static_cast<int>(kConfigureHostId)}) {
            hostContextMenu->Enable(id, false);
        }
        hostContextMenu->Enable(kPopupAddHostsId, true);
        hostList->PopupMenu(hostContextMenu, event.GetPosition());
        return;
    }
    for (int id : {kPopupRemoveHostsId, kPopupSetPasswordId, static_cast<int>(kConfigureHostId),
                   static_cast<int>(kPopupAddHostsId)}) {
        hostContextMenu->Enable(id, true);
    }
    event.Skip();
}

void MainWindow::OnHostListSize(wxSizeEvent& event) {
    FillLastColumn(hostList);
    event.Skip();
}

void MainWindow::OnNotebookPageChanged(wxNotebookEvent& event) {
    if (event.GetSelection() == 2) {
        ApplyHistoryFilter();
    }
    event.Skip();
}

void MainWindow::OnOperationSelected(wxCommandEvent&) {
    ApplyOperationRules();
}

void MainWindow::OnConfigAddHosts(wxCommandEvent&) {
    AddToConfigList(SelectedHosts(hostList), true);
}

void MainWindow::OnConfigRemove(wxCommandEvent&) {
    RemoveSelectedRows(configHostList, configActionButton);
}

void MainWindow::OnConfigRemoveAll(wxCommandEvent&) {
    configHostList->DeleteAllItems();
    configActionButton->Enable(false);
}

void MainWindow::OnConfigShowLog(wxCommandEvent&) {
    for (DeviceData* host : SelectedHosts(configHostList)) {
        // The log of what the page ran last: a backup, a send or a restore.
        auto* viewer = new LogViewer(this, model_, *host, lastConfigOp_);  // destroys itself
        if (lastConfigOp_ == 0) {
            viewer->SetTitle(host->GetIpAddress() + " configuration get log");
        } else if (lastConfigOp_ == 3) {
            viewer->SetTitle(host->GetIpAddress() + " configuration send log");
        }
        viewer->CentreOnParent();
        viewer->Show();
    }
}

void MainWindow::OnConfigAction(wxCommandEvent&) {
    if (operationRadio->GetSelection() == 0) {
        wxString path;
        if (!restoreDefaultCheck->IsChecked()) {
            path = configFileText->GetValue();
            if (path.empty()) {
                ShowInfo("Configuration file not selected.");
                return;
            }
            if (!wxFileExists(path)) {
                ShowInfo("Configuration file does not exist.");
                return;
            }
        }
        requestedConfigOp_ = path.empty() ? 3 : 1;
        Send(MainWindowEventCode::SendConfiguration, HostListPair{AllHosts(configHostList), path});
        return;
    }
    const wxString directory = backupDirText->GetValue();
    if (!directory.empty() && wxDirExists(directory)) {
        requestedConfigOp_ = 0;
        Send(MainWindowEventCode::GetConfiguration,
             HostListPair{AllHosts(configHostList), directory});
    } else {
        ShowInfo("Backup directory does not exist.");
    }
}

void MainWindow::OnConfigListSelectionChanged(wxListEvent& event) {
    UpdateShowLogButtons();
    event.Skip();
}

void MainWindow::OnConfigListSize(wxSizeEvent& event) {
    FillLastColumn(configHostList);
    event.Skip();
}

void MainWindow::OnConfigFileTextSize(wxSizeEvent& event) {
    PutCaretAtEnd(configFileText);
    event.Skip();
}

void MainWindow::OnConfigFileBrowse(wxCommandEvent&) {
    const WorkspaceSettings* settings = model_.GetSettings();
    wxFileDialog dialog(this, "Select a configuration file",
                        settings ? settings->configurationDirectory : wxString(), wxEmptyString,
                        kConfigurationWildcard, wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    dialog.CentreOnParent();
    const int result = dialog.ShowModal();
    if (result == wxID_OK) {
        configFileText->ChangeValue(dialog.GetPath());
        configFileText->SetInsertionPointEnd();
    } else if (result != wxID_CANCEL) {
        throw FleetDeskException("Invalid input from wxFileDialog.");
    }
}

void MainWindow::OnRestoreDefaultChecked(wxCommandEvent&) {
    ApplySendFileRule(true);
}

void MainWindow::OnBackupDirTextSize(wxSizeEvent& event) {
    PutCaretAtEnd(backupDirText);
    event.Skip();
}

void MainWindow::OnBackupDirBrowse(wxCommandEvent&) {
    const WorkspaceSettings* settings = model_.GetSettings();
    wxDirDialog dialog(this, "Choose a directory for configuration files",
                       settings ? settings->configurationDirectory : wxString(),
                       wxDD_DEFAULT_STYLE);
    dialog.CentreOnParent();
    if (dialog.ShowModal() == wxID_OK) {
        backupDirText->ChangeValue(dialog.GetPath());
        backupDirText->SetInsertionPointEnd();
    }
}

void MainWindow::OnFirmwareAddHosts(wxCommandEvent&) {
    AddToFirmwareList(SelectedHosts(hostList), true);
}

void MainWindow::OnFirmwareRemove(wxCommandEvent&) {
    RemoveSelectedRows(firmwareHostList, firmwareSendButton);
}

void MainWindow::OnFirmwareRemoveAll(wxCommandEvent&) {
    firmwareHostList->DeleteAllItems();
    firmwareSendButton->Enable(false);
    UpdateShowLogButtons();
}

void MainWindow::OnFirmwareShowLog(wxCommandEvent&) {
    for (DeviceData* host : SelectedHosts(firmwareHostList)) {
        auto* viewer = new LogViewer(this, model_, *host, 2);  // destroys itself
        viewer->CentreOnParent();
        viewer->Show();
    }
}

void MainWindow::OnFirmwareSend(wxCommandEvent&) {
    const wxString path = firmwareFileText->GetValue();
    if (path.empty()) {
        ShowInfo("Firmware file not selected.");
    } else if (wxFileExists(path)) {
        Send(MainWindowEventCode::SendFirmware, HostListPair{AllHosts(firmwareHostList), path});
    } else {
        ShowInfo("Firmware file does not exist.");
    }
}

void MainWindow::OnFirmwareCancel(wxCommandEvent&) {
    constexpr long kQuestion = wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION;
    if (firmwareHostList->GetSelectedItemCount() > 0) {
        if (ShowMessage("Do you want to cancel selected upgrades?", "Cancel upgrade", kQuestion,
                        this) != wxYES) {
            return;
        }
        Send(MainWindowEventCode::CancelUpgrade, SelectedHosts(firmwareHostList));
        return;
    }
    if (ShowMessage("Do you want to cancel all upgrades?", "Cancel upgrade", kQuestion, this) ==
        wxYES) {
        Send(MainWindowEventCode::CancelUpgrade, AllHosts(firmwareHostList));
    }
}

void MainWindow::OnFirmwareListSelectionChanged(wxListEvent& event) {
    UpdateShowLogButtons();
    event.Skip();
}

void MainWindow::OnFirmwareListSize(wxSizeEvent& event) {
    FillLastColumn(firmwareHostList);
    event.Skip();
}

void MainWindow::OnFirmwareFileTextSize(wxSizeEvent& event) {
    PutCaretAtEnd(firmwareFileText);
    event.Skip();
}

void MainWindow::OnFirmwareFileBrowse(wxCommandEvent&) {
    const WorkspaceSettings* settings = model_.GetSettings();
    wxFileDialog dialog(this, "Select a firmware file",
                        settings ? settings->firmwareDirectory : wxString(), wxEmptyString,
                        kFirmwareWildcard, wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    const bool vardaBox = firmwareHostList->GetItemCount() > 0 &&
                          IsVardaBoxFamily(RowHost(firmwareHostList, 0)->GetKind());
    dialog.SetFilterIndex(vardaBox ? 1 : 0);
    dialog.CentreOnParent();
    const int result = dialog.ShowModal();
    if (result == wxID_OK) {
        firmwareFileText->ChangeValue(dialog.GetPath());
        firmwareFileText->SetInsertionPointEnd();
    } else if (result != wxID_CANCEL) {
        throw FleetDeskException("Invalid input from wxFileDialog.");
    }
}

void MainWindow::OnNewWorkspace(wxCommandEvent&) {
    Send(MainWindowEventCode::NewWorkspace);
}

void MainWindow::OnOpenWorkspace(wxCommandEvent&) {
    Send(MainWindowEventCode::OpenWorkspace);
}

void MainWindow::OnExit(wxCommandEvent&) {
    Close(false);
}

void MainWindow::OnAddHosts(wxCommandEvent&) {
    Send(MainWindowEventCode::AddHosts);
}

void MainWindow::OnRemoveHosts(wxCommandEvent&) {
    const HostList selected = SelectedHosts(hostList);
    if (ShowMessage(RemoveQuestion(selected), "Host remove",
                    wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION, this) != wxYES) {
        return;
    }
    for (DeviceData* host : selected) {
        const DeviceFields fields = host->Snapshot();
        if (fields.state != static_cast<int>(DeviceState::Ready)) {
            ShowMessage("Host \"" + fields.ipAddress + "\" is busy, cannot remove right now.",
                        "Remove host", wxOK | wxICON_ERROR, this);
            continue;
        }
        for (wxListCtrl* list : {configHostList, firmwareHostList}) {
            const long row = list->FindItem(-1, reinterpret_cast<wxUIntPtr>(host));
            if (row != -1) {
                list->DeleteItem(row);
            }
        }
        // Frees the record: nothing may touch `host` afterwards.
        model_.RemoveHost(host->GetHostId());
    }
    RebuildHostList();
}

wxString MainWindow::RemoveQuestion(const HostList& hosts) {
    constexpr std::size_t kNamed = 10;
    wxString text = "Are you sure you want to remove the selected hosts?\n";
    for (std::size_t i = 0; i < hosts.size() && i < kNamed; ++i) {
        text += "\n" + hosts[i]->GetIpAddress();
    }
    if (hosts.size() > kNamed) {
        text += wxString::Format("\nand %zu more", hosts.size() - kNamed);
    }
    return text;
}

void MainWindow::OnUpdateHostItems(wxUpdateUIEvent& event) {
    event.Enable(workspaceShown && hostList->GetSelectedItemCount() > 0);
}

void MainWindow::OnSetPassword(wxCommandEvent&) {
    const HostList selected = SelectedHosts(hostList);
    if (selected.empty()) {
        ShowMessage("Please select at least one host.", "Message", wxOK, this);
        return;
    }
    if (selected.size() > 1) {
        ShowMessage("Changing properties on multiple hosts is not supported.", "Message", wxOK,
                    this);
        return;
    }
    DevicePropertiesDlg dialog(this, *selected.front(), model_);
    dialog.CentreOnParent();
    dialog.ShowModal();
}

void MainWindow::OnConfigureHost(wxCommandEvent&) {
    const HostList selected = SelectedHosts(hostList);
    if (selected.size() >= 2) {
        ShowError("Please select only one device.");
        return;
    }
    if (!selected.empty()) {
        Send(MainWindowEventCode::ConfigureHost, selected.front());
    }
}

void MainWindow::OnEmailSettings(wxCommandEvent&) {
    CDeviceLibrary* library = model_.GetLibrary();
    if (library == nullptr) {
        ShowMessage("Please create or open workspace first.", "Message", wxOK, this);
        return;
    }
    SettingEmail dialog(this, model_);
    dialog.CentreOnParent();
    dialog.ShowModal();
}

void MainWindow::OnAbout(wxCommandEvent&) {
    ShowAbout();
}

void MainWindow::ShowAbout() {
    AboutForm about(this);
    about.CentreOnParent();
    about.ShowModal();
}

// --- Model events ----------------------------------------------------------------

void MainWindow::OnFirstPaint(wxPaintEvent& event) {
    event.Skip();
    statusBar->Unbind(wxEVT_PAINT, &MainWindow::OnFirstPaint, this);
    // Noted once this paint cycle is over.
    CallAfter([] { AutomationNote("painted"); });
}

void MainWindow::OnUpdateDevice(FleetDeskEvent&) {
    RefreshHostRows();
    trackers_->OnStatusPass();
    UpdateCancelButton();
}

void MainWindow::OnUpdateProgress(FleetDeskEvent& event) {
    // A row is rewritten from the host's latest values, not from the event:
    // reports of one host that queue up while the GUI thread is busy come to
    // one rewrite, made after all of them (so the last one is never lost).
    const int hostId = event.GetInt();
    if (!progressPending_.insert(hostId).second) {
        return;
    }
    CallAfter([this, hostId] {
        progressPending_.erase(hostId);
        trackers_->OnProgress(hostId);
        UpdateCancelButton();
    });
}

void MainWindow::OnOperationFinished(FleetDeskEvent& event) {
    const int kind = event.GetInt();
    if (kind == 0 || kind == 1) {
        SetConfigOperationControlsEnabled(true);
        ApplyOperationRules();
        configBusy = false;
    } else if (kind == 2) {
        SetFirmwareOperationControlsEnabled(true);
        firmwareCancelButton->Enable(false);
        firmwareBusy = false;
    }
    if (!configBusy && !firmwareBusy) {
        SetStatusText("Ready", 0);
    }
    AutomationNote("operation-finished " + std::to_string(kind));
}

void MainWindow::OnHistoryChanged(HistoryEvent& event) {
    historyStale = true;
    const std::vector<int> ids = HistoryFilterIds();
    if (notebook->GetSelection() == 2 &&
        std::find(ids.begin(), ids.end(), event.GetInt()) != ids.end()) {
        ApplyHistoryFilter();
    }
    event.Skip();
}

}  // namespace fleetdesk::ui
