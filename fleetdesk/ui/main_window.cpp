#include "fleetdesk/ui/main_window.h"

#include <algorithm>
#include <initializer_list>
#include <memory>

#include <wx/artprov.h>
#include <wx/busyinfo.h>
#include <wx/config.h>
#include <wx/dirdlg.h>
#include <wx/display.h>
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
#include "fleetdesk/console/status_texts.h"
#include "fleetdesk/ui/about_form.h"
#include "fleetdesk/ui/add_devices_wizard.h"
#include "fleetdesk/ui/automation.h"
#include "fleetdesk/ui/checksum_query.h"
#include "fleetdesk/ui/create_workspace_dialog.h"
#include "fleetdesk/ui/device_drop_target.h"
#include "fleetdesk/ui/device_properties_dlg.h"
#include "fleetdesk/ui/history_panel.h"
#include "fleetdesk/ui/host_list_ctrl.h"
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

// The sash's default place: the host list shows its address, name,
// firmware and 250-pixel description columns.
constexpr int kDefaultSashPosition = 640;

// Where the frame keeps its geometry in the per-user settings.
constexpr const char* kGeometryGroup = "/MainWindow/";

// The per-user settings store: the application's own when it set one,
// else the console's store.
wxConfigBase* SettingsStore(std::unique_ptr<wxConfigBase>& owned) {
    wxConfigBase* store = wxConfigBase::Get(false);
    if (store == nullptr) {
        owned = std::make_unique<wxConfig>(kSettingsApplication, kSettingsVendor);
        store = owned.get();
    }
    return store;
}

// Escapes the mnemonic marker so that a path is shown as it is.
wxString MenuLabel(const wxString& path) {
    wxString label = path;
    label.Replace("&", "&&");
    return label;
}

// The status bar's fields: 0 the window's state ("Ready", "Operation in
// progress...", written where the rest of the window sets status text), 1 the
// host counts, 2 how far the runs are.
constexpr int kCountsField = 1;
constexpr int kProgressField = 2;
constexpr int kStatusFields = 3;

void SetStatusField(wxStatusBar* bar, int field, const wxString& text) {
    if (bar->GetStatusText(field) != text) {
        bar->SetStatusText(text, field);
    }
}

// The state field fits its longest text and the counts field its text; the
// progress field takes the rest.
void SizeStatusFields(wxStatusBar* bar) {
    const int margin = 24;
    const int widths[kStatusFields] = {
        bar->GetTextExtent("Operation in progress...").x + margin,
        bar->GetTextExtent(bar->GetStatusText(kCountsField)).x + margin, -1};
    bar->SetStatusWidths(kStatusFields, widths);
}

// The workspace's hosts by how they answered the last status pass; empty
// without a workspace.
void ShowHostCounts(wxStatusBar* bar, FleetDeskModel& model) {
    wxString text;
    if (const DeviceDataTable* table = model.GetDeviceTable()) {
        HostCounts counts;
        for (const DeviceData* record : table->Records()) {
            const DeviceFields fields = record->Snapshot();
            counts.Count(fields.connected, fields.passwordAccepted);
        }
        text = wxString::FromUTF8(HostCountsText(counts));
    }
    if (bar->GetStatusText(kCountsField) != text) {
        bar->SetStatusText(text, kCountsField);
        SizeStatusFields(bar);
    }
}

// Every run with a host still going, as "Sending firmware: 3 of 10 done, 1
// failed" (both pages' runs side by side); empty when none is going.
void ShowRunProgress(wxStatusBar* bar, const FleetDeskModel& model) {
    wxString text;
    for (const auto slot :
         {FleetDeskModel::RunSlot::GetConfiguration, FleetDeskModel::RunSlot::SendConfiguration,
          FleetDeskModel::RunSlot::Firmware}) {
        const core::BulkOperation* run = model.Run(slot);
        if (run == nullptr || !RunGoing(*run)) {
            continue;
        }
        if (!text.empty()) {
            text += "; ";
        }
        text += wxString::FromUTF8(RunProgressText(*run));
    }
    SetStatusField(bar, kProgressField, text);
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
    passProgressTimer_.SetOwner(this);
    Bind(
        wxEVT_TIMER, [this](wxTimerEvent&) { ShowStatusPass(); }, passProgressTimer_.GetId());

    history_.Construct();

    configRows_ = std::make_unique<ListProgressRows>(*configHostList);
    firmwareRows_ = std::make_unique<ListProgressRows>(*firmwareHostList);
    trackers_ = std::make_unique<OperationTrackers>(this, model_, *configRows_, *firmwareRows_);

    configHostList->SetDropTarget(new DeviceDropTarget(configHostList));
    firmwareHostList->SetDropTarget(new DeviceDropTarget(firmwareHostList));

    hosts_.Construct();
    Bind(wxEVT_MENU, &MainWindow::OnAddHosts, this, kPopupAddHostsId);
    Bind(wxEVT_MENU, &MainWindow::OnRemoveHosts, this, kPopupRemoveHostsId);
    Bind(wxEVT_MENU, &MainWindow::OnSetPassword, this, kPopupSetPasswordId);
    configuration_.Construct();
    firmware_.Construct();

    // The toolkit's fonts may need more room than the frame's nominal width
    // gives the right pane: widen the frame so that no control is clipped.
    const int needed = 350 + splitter->GetSashSize() + rightPanel->GetBestSize().GetWidth();
    if (GetClientSize().GetWidth() < needed) {
        SetClientSize(needed, GetClientSize().GetHeight());
    }

    // Room for the host list's columns up to Description at their usual
    // widths, as long as the screen has it. (A fixed place, not one that
    // follows the fleet's texts: the panes do not jump when hosts load.)
    {
        initialSashPosition = kDefaultSashPosition;
        const int wanted =
            initialSashPosition + splitter->GetSashSize() + rightPanel->GetBestSize().GetWidth();
        const wxRect screen = wxDisplay(0u).GetClientArea();
        const int width = std::min(wanted, screen.GetWidth());
        if (GetClientSize().GetWidth() < width) {
            SetClientSize(width, GetClientSize().GetHeight());
        }
        splitter->SetSashPosition(initialSashPosition, false);
    }
    LoadGeometry();

    baseFileItemCount = static_cast<int>(fileMenu->GetMenuItemCount());
    RefreshRecentWorkspaces();

    Bind(EVT_UPDATE_DEVICE, &MainWindow::OnUpdateDevice, this, kUpdateDeviceId);
    Bind(EVT_UPDATE_PROGRESS, &MainWindow::OnUpdateProgress, this, kUpdateProgressId);
    Bind(EVT_OPERATION_FINISHED, &MainWindow::OnOperationFinished, this, kOperationFinishedId);
    Bind(EVT_HISTORY_CHANGED, &MainWindow::OnHistoryChanged, this, kHistoryChangedId);
    statusBar->Bind(wxEVT_PAINT, &MainWindow::OnFirstPaint, this);
    statusBar->SetFieldsCount(kStatusFields);
    SizeStatusFields(statusBar);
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
    configuration_.EndRun();
    firmware_.EndRun();
    ClearListsAndFields();
    history_.Clear();
    UpdateTitle();
    SetWorkspaceControlsEnabled(false);
    workspaceShown = false;
    ShowHostCounts(statusBar, model_);
    ShowRunProgress(statusBar, model_);
    Show();
    AutomationNote("workspace-closed");
}

void MainWindow::ShowWorkspaceOpened() {
    SetWorkspaceControlsEnabled(true);
    configuration_.ResetForWorkspace();
    configuration_.ApplyOperationRules();
    ClearListsAndFields();
    UpdateTitle();
    if (const WorkspaceSettings* settings = model_.GetSettings()) {
        backupDirText->ChangeValue(settings->configurationDirectory);
        backupDirText->SetInsertionPointEnd();
    }
    workspaceShown = true;
    RebuildHostList();
    SetStatusText("Ready", 0);
    history_.MarkStale();
    // The records are read when the History page is shown (not for another
    // page: a workspace of thousands of hosts opens without that query).
    if (history_.IsShowing()) {
        history_.ApplyFilter();
    }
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
    hosts_.Rebuild();
    history_.MarkStale();
    ShowHostCounts(statusBar, model_);
}

void MainWindow::LoadGeometry() {
    std::unique_ptr<wxConfigBase> owned;
    wxConfigBase& store = *SettingsStore(owned);
    const wxString group = kGeometryGroup;
    long x = 0;
    long y = 0;
    long width = 0;
    long height = 0;
    if (!store.Read(group + "X", &x) || !store.Read(group + "Y", &y) ||
        !store.Read(group + "Width", &width) || !store.Read(group + "Height", &height) ||
        width < 100 || height < 100) {
        return;
    }
    // A position on no display (a monitor that has gone) is not used.
    const wxRect rect(static_cast<int>(x), static_cast<int>(y), static_cast<int>(width),
                      static_cast<int>(height));
    if (wxDisplay::GetFromPoint(rect.GetTopLeft() + wxPoint(20, 20)) != wxNOT_FOUND) {
        SetSize(rect);
    } else {
        SetSize(rect.GetSize());
    }
    long sash = 0;
    if (store.Read(group + "Sash", &sash) && sash >= 10) {
        initialSashPosition = static_cast<int>(sash);
        splitter->SetSashPosition(initialSashPosition, false);
    }
    wxString columns;
    if (store.Read(group + "Columns", &columns)) {
        std::vector<int> widths;
        for (const wxString& part : wxSplit(columns, ',')) {
            long value = 0;
            if (!part.ToLong(&value)) {
                widths.clear();
                break;
            }
            widths.push_back(static_cast<int>(value));
        }
        hosts_.UseColumnWidths(widths);
    }
    bool maximized = false;
    if (store.Read(group + "Maximized", &maximized) && maximized) {
        Maximize(true);
    }
}

void MainWindow::SaveGeometry() {
    std::unique_ptr<wxConfigBase> owned;
    wxConfigBase& store = *SettingsStore(owned);
    const wxString group = kGeometryGroup;
    // A maximised or minimised frame keeps the normal geometry it had.
    if (!IsMaximized() && !IsIconized()) {
        const wxRect rect = GetRect();
        store.Write(group + "X", static_cast<long>(rect.x));
        store.Write(group + "Y", static_cast<long>(rect.y));
        store.Write(group + "Width", static_cast<long>(rect.width));
        store.Write(group + "Height", static_cast<long>(rect.height));
    }
    store.Write(group + "Maximized", IsMaximized());
    store.Write(group + "Sash", static_cast<long>(splitter->GetSashPosition()));
    wxString columns;
    for (int width : hosts_.ColumnWidths()) {
        columns += (columns.empty() ? "" : ",") + wxString::Format("%d", width);
    }
    store.Write(group + "Columns", columns);
    store.Flush();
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
    ShowRunProgress(statusBar, model_);
    configuration_.OnSendStarted();
    trackers_->send.Start();
    AutomationNote("operation-started send-configuration");
}

void MainWindow::OnConfigGetStarted() {
    SetStatusText("Operation in progress...", 0);
    ShowRunProgress(statusBar, model_);
    configuration_.OnGetStarted();
    trackers_->get.Start();
    AutomationNote("operation-started get-configuration");
}

void MainWindow::OnFirmwareSendStarted() {
    SetStatusText("Operation in progress...", 0);
    ShowRunProgress(statusBar, model_);
    firmware_.OnSendStarted();
    trackers_->firmware.Start();
    firmware_.UpdateCancelButton();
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

void MainWindow::ShowRemoveHostBusy(const wxString& text) {
    ShowMessage(text, "Remove host", wxOK | wxICON_ERROR, this);
}

void MainWindow::OnHostsRemoving(const std::vector<DeviceData*>& hosts) {
    hosts_.ForgetHosts(std::set<DeviceData*>(hosts.begin(), hosts.end()));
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
    hostFilterText->Enable(enabled);
    history_.Enable(enabled);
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
        configActionButton->Enable(!configuration_.IsBusy() && configHostList->GetItemCount() > 0);
        firmwareSendButton->Enable(!firmware_.IsBusy() && firmwareHostList->GetItemCount() > 0);
        UpdateShowLogButtons();
    }
}

void MainWindow::ClearListsAndFields() {
    configHostList->DeleteAllItems();
    configFileText->Clear();
    firmwareHostList->DeleteAllItems();
    firmwareFileText->Clear();
    hostFilterText->ChangeValue(wxEmptyString);
    static_cast<HostListCtrl*>(hostList)->Clear();
    // Empty lists: nothing to send, nothing selected.
    configActionButton->Enable(false);
    firmwareSendButton->Enable(false);
    UpdateShowLogButtons();
}

void MainWindow::UpdateShowLogButtons() {
    configuration_.UpdateShowLogButton();
    firmware_.UpdateShowLogButton();
}

void MainWindow::UpdateTitle() {
    const WorkspaceSettings* settings = model_.GetSettings();
    SetTitle(settings ? settings->workspaceName + " - " + kTitle : wxString(kTitle));
}

// --- Selected Hosts lists ------------------------------------------------------

void MainWindow::AddToConfigList(const HostList& hosts, bool checkConnection) {
    configuration_.AddHosts(hosts, checkConnection);
}

void MainWindow::AddToFirmwareList(const HostList& hosts, bool checkConnection) {
    firmware_.AddHosts(hosts, checkConnection);
}

std::vector<MainWindow::HostRow> MainWindow::HostRows() const {
    const auto& list = *static_cast<const HostListCtrl*>(hostList);
    std::vector<HostRow> rows;
    rows.reserve(static_cast<std::size_t>(list.Count()));
    for (long row = 0; row < list.Count(); ++row) {
        const HostListCtrl::Row& r = list.At(row);
        rows.push_back(HostRow{r.cells[kAddressColumn], r.cells[kNameColumn],
                               r.cells[kFirmwareColumn], r.cells[kDescriptionColumn], r.colour,
                               r.cells[kStateColumn], r.cells[kKindColumn]});
    }
    return rows;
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
    // A workspace being opened waits on a worker for a locked file; its
    // caller is on the stack below: the request comes again afterwards.
    if (model_.IsOpeningWorkspace()) {
        if (event.CanVeto()) {
            event.Veto();
        }
        const bool force = !event.CanVeto();
        CallAfter([this, force] { Close(force); });
        return;
    }
    if ((IsConfigBusy() || IsFirmwareBusy()) && event.CanVeto()) {
        if (ShowMessage("Operation in progress.\nAre you sure you want to close current "
                        "workspace?",
                        "Close Workspace", wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION,
                        this) != wxYES) {
            event.Veto();
            return;
        }
    }
    RememberSelectedHosts();
    SaveGeometry();
    event.Skip();
}

void MainWindow::OnKeyDown(wxKeyEvent& event) {
    if (event.GetKeyCode() == WXK_F1) {
        ShowAbout();
    }
    event.Skip();
}

void MainWindow::OnHostListDClick(wxMouseEvent& event) {
    hosts_.OnDClick(event);
}

void MainWindow::OnHostListBeginDrag(wxListEvent& event) {
    hosts_.OnBeginDrag(event);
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
    if (!hosts_.IsSelectingRows()) {
        history_.OnHostSelectionChanged();
    }
    event.Skip();
}

void MainWindow::OnHostListRightDown(wxMouseEvent& event) {
    hosts_.OnRightDown(event);
}

void MainWindow::OnHostListSize(wxSizeEvent& event) {
    FillLastColumn(hostList);
    event.Skip();
}

void MainWindow::OnNotebookPageChanged(wxNotebookEvent& event) {
    if (event.GetSelection() == 2) {
        history_.OnPageShown();
    }
    event.Skip();
}

void MainWindow::OnOperationSelected(wxCommandEvent&) {
    configuration_.ApplyOperationRules();
}

void MainWindow::OnConfigAddHosts(wxCommandEvent&) {
    configuration_.OnAddHosts();
}

void MainWindow::OnConfigRemove(wxCommandEvent&) {
    configuration_.OnRemove();
}

void MainWindow::OnConfigRemoveAll(wxCommandEvent&) {
    configuration_.OnRemoveAll();
}

void MainWindow::OnConfigShowLog(wxCommandEvent&) {
    configuration_.OnShowLog();
}

void MainWindow::OnConfigAction(wxCommandEvent&) {
    configuration_.OnAction();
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
    configuration_.OnFileBrowse();
}

void MainWindow::OnRestoreDefaultChecked(wxCommandEvent&) {
    configuration_.ApplySendFileRule(true);
}

void MainWindow::OnBackupDirTextSize(wxSizeEvent& event) {
    PutCaretAtEnd(backupDirText);
    event.Skip();
}

void MainWindow::OnBackupDirBrowse(wxCommandEvent&) {
    configuration_.OnBackupDirBrowse();
}

void MainWindow::OnFirmwareAddHosts(wxCommandEvent&) {
    firmware_.OnAddHosts();
}

void MainWindow::OnFirmwareRemove(wxCommandEvent&) {
    firmware_.OnRemove();
}

void MainWindow::OnFirmwareRemoveAll(wxCommandEvent&) {
    firmware_.OnRemoveAll();
}

void MainWindow::OnFirmwareShowLog(wxCommandEvent&) {
    firmware_.OnShowLog();
}

void MainWindow::OnFirmwareSend(wxCommandEvent&) {
    firmware_.OnSend();
}

void MainWindow::OnFirmwareCancel(wxCommandEvent&) {
    firmware_.OnCancel();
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
    firmware_.OnFileBrowse();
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
    hosts_.OnRemoveHosts();
}

void MainWindow::OnUpdateHostItems(wxUpdateUIEvent& event) {
    hosts_.OnUpdateHostItems(event);
}

void MainWindow::OnSetPassword(wxCommandEvent&) {
    hosts_.OnSetPassword();
}

void MainWindow::OnConfigureHost(wxCommandEvent&) {
    hosts_.OnConfigureHost();
}

void MainWindow::OnEmailSettings(wxCommandEvent&) {
    if (!model_.HasWorkspace()) {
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

void MainWindow::OnUpdateDevice(FleetDeskEvent& event) {
    if (event.GetString() == "UpdateDeviceProgress") {
        if (!passProgressTimer_.IsRunning()) {
            passProgressTimer_.StartOnce(1);
        }
        return;
    }
    passProgressTimer_.Stop();
    ShowStatusPass();
}

void MainWindow::ShowStatusPass() {
    if (busyCursorOn) {
        wxEndBusyCursor();
        busyCursorOn = false;
    }
    hosts_.RefreshRows();
    trackers_->OnStatusPass();
    firmware_.UpdateCancelButton();
    ShowHostCounts(statusBar, model_);
    ShowRunProgress(statusBar, model_);
}

void MainWindow::OnUpdateProgress(FleetDeskEvent& event) {
    // A row is rewritten from the host's latest values, not from the event:
    // reports of one host that queue up while the GUI thread is busy come to
    // one rewrite, made after all of them (so the last one is never lost).
    // The announcements that come while the GUI thread is busy are taken
    // together: one pass over their rows and one status bar text, so the
    // event queue empties and the window gets to draw during a large run.
    const bool first = progressPending_.empty();
    progressPending_.insert(event.GetInt());
    if (!first) {
        return;
    }
    CallAfter([this] {
        trackers_->OnProgress(std::exchange(progressPending_, {}));
        firmware_.UpdateCancelButton();
        ShowRunProgress(statusBar, model_);
    });
}

void MainWindow::OnOperationFinished(FleetDeskEvent& event) {
    const int kind = event.GetInt();
    if (kind == 0 || kind == 1) {
        configuration_.OnRunFinished();
    } else if (kind == 2) {
        firmware_.OnRunFinished();
    }
    if (!IsConfigBusy() && !IsFirmwareBusy()) {
        SetStatusText("Ready", 0);
    }
    ShowRunProgress(statusBar, model_);
    AutomationNote("operation-finished " + std::to_string(kind));
}

void MainWindow::OnHistoryChanged(HistoryEvent& event) {
    history_.OnHistoryChanged(event.GetInt());
    event.Skip();
}

}  // namespace fleetdesk::ui
