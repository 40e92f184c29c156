#include "fleetdesk/console/main_controller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/defs.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/stdpaths.h>
#include <wx/timer.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <utility>
#include <vector>

#include "fleetdesk/console/recent_workspaces.h"
#include "fleetdesk/console/refusal_list.h"
#include "fleetdesk/console/text_convert.h"
#include "fleetdesk/core/bulk_operation.h"
#include "fleetdesk/core/login_page.h"
#include "fleetdesk/core/operation_checks.h"
#include "fleetdesk/vocabulary/device_types.h"
#include "fleetdesk/vocabulary/fleetdesk_exception.h"

namespace fleetdesk {

namespace {

// Texts that come from the device library or the core are UTF-8.
wxString Display(std::string_view text) {
    wxString out = wxString::FromUTF8(text.data(), text.size());
    return out.empty() && !text.empty() ? wxString::From8BitData(text.data(), text.size()) : out;
}

// The payload a code needs; a command that carries anything else is refused
// with a message instead of being misread.
template <class T>
const T& Payload(const MainWindowEvent& event) {
    if (const T* payload = std::get_if<T>(&event.data)) {
        return *payload;
    }
    throw FleetDeskException("Invalid data in MainWindow event.");
}

}  // namespace

bool IsReadableFile(const wxString& path) {
    if (path.empty()) {
        return false;
    }
    std::string file;
    try {
        file = ToUtf8(path);
    } catch (const std::exception&) {
        return false;
    }
    // Non-blocking, so that a FIFO under a workspace name cannot hang the
    // console; a directory opens for reading but is no workspace file.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return regular;
}

MainController::MainController(const MainViewFactory& makeView, ControllerOptions options)
    : model_(std::make_unique<FleetDeskModel>(options.model)),
      shutdownSnmp_(options.shutdownSnmp ? std::move(options.shutdownSnmp)
                                         : std::function<void()>(&FleetDeskModel::ShutdownSnmp)) {
    view_ = makeView(*model_);
    if (view_ == nullptr) {
        throw std::logic_error("the view factory made no main window");
    }
    view_->AddEventHandler(this);
    model_->SetEventSink(view_->EventSink());
    model_->AddListener(this);
    view_->ShowWorkspaceClosed();
}

MainController::MainController(const MainViewFactory& makeView, const wxString& workspacePath,
                               ControllerOptions options)
    : MainController(makeView, std::move(options)) {
    if (workspacePath.empty()) {
        return;
    }
    try {
        OpenWorkspace(workspacePath);
    } catch (const FleetDeskException& e) {
        ShowExceptionBox(e);
    } catch (const std::exception& e) {
        ShowExceptionBox(e);
    }
}

MainController::~MainController() {
    model_->RemoveListener(this);
    model_.reset();
    shutdownSnmp_();
}

void MainController::ShowExceptionBox(const wxString& text) {
    view_->ShowExceptionBox(text);
}

void MainController::ShowExceptionBox(const std::exception& error) {
    ShowExceptionBox(Display(error.what()));
}

bool MainController::ShowCurrentException() {
    try {
        throw;
    } catch (const FleetDeskException& e) {
        ShowExceptionBox(e);
    } catch (FleetDeskException* e) {
        ShowExceptionBox(*e);
        delete e;
    } catch (const std::exception& e) {
        ShowExceptionBox(e);
    } catch (...) {
        return false;
    }
    return true;
}

void MainController::HandleEvent(const MainWindowEvent& event) {
    try {
        switch (event.code) {
            case MainWindowEventCode::NewWorkspace:
                CreateWorkspace();
                return;
            case MainWindowEventCode::OpenWorkspace:
                if (std::holds_alternative<std::monostate>(event.data)) {
                    OpenWorkspace();
                } else {
                    OpenWorkspace(Payload<StringPair>(event).first);
                }
                return;
            case MainWindowEventCode::AddHosts:
                AddHosts();
                return;
            case MainWindowEventCode::AddHost:
                CheckNewHost(Payload<StringPair>(event));
                return;
            case MainWindowEventCode::SendConfiguration:
                SendConfiguration(Payload<HostListPair>(event));
                return;
            case MainWindowEventCode::GetConfiguration:
                GetConfiguration(Payload<HostListPair>(event));
                return;
            case MainWindowEventCode::SendFirmware:
                SendFirmware(Payload<HostListPair>(event));
                return;
            case MainWindowEventCode::CancelUpgrade:
                CancelUpgrade(Payload<HostList>(event));
                return;
            case MainWindowEventCode::ConfigureHost:
                ConfigureHost(Payload<DeviceData*>(event));
                return;
            case MainWindowEventCode::RemoveHosts:
                RemoveHosts(Payload<HostList>(event));
                return;
        }
        ShowExceptionBox("Unhandeled event from MainWindow.");
    } catch (const FleetDeskException& e) {
        ShowExceptionBox(e);
    } catch (const std::exception& e) {
        ShowExceptionBox(e);
    }
}

// --- Workspace lifecycle ----------------------------------------------------

void MainController::CreateWorkspace() {
    std::optional<WorkspaceSettings> settings = view_->AskNewWorkspace();
    if (!settings) {
        return;
    }
    view_->RememberSelectedHosts();
    view_->ShowWorkspaceClosed();
    const wxString path = settings->workspaceFilePath;
    int rc = 0;
    try {
        rc = model_->CreateWorkspace(std::move(*settings));
    } catch (...) {
        model_->CloseWorkspace();
        throw;
    }
    if (rc < 0) {
        model_->CloseWorkspace();
        view_->ShowError("Could not create workspace file.\nError message: " +
                         Display(DeviceErrorText(rc)));
        return;
    }
    AddRecentWorkspace(path);
    view_->ShowWorkspaceOpened();
}

void MainController::OpenWorkspace() {
    const FileDialogAnswer answer =
        view_->AskWorkspaceFile("Select a workspace file",
                                wxString("fleetDesk workspace files (*") + ".fdw" + ")|*" + ".fdw");
    wxString path;
    if (answer.result == wxID_OK) {
        path = answer.path;
    } else if (answer.result != wxID_CANCEL) {
        throw FleetDeskException("Invalid input from wxFileDialog.");
    }
    if (!path.empty()) {
        OpenWorkspace(path);
    }
}

void MainController::OpenWorkspace(const wxString& path) {
    if (!IsReadableFile(path)) {
        if (IsRecentWorkspace(path)) {
            if (view_->AskFileDoesNotExist("The workspace file '" + path +
                                           "' does not exist.\n Do you want to remove it from "
                                           "File menu?")) {
                RemoveRecentWorkspace(path);
                view_->RefreshRecentWorkspaces();
            }
        } else {
            view_->ShowError("File \"" + path + "\" does not exist.");
        }
        return;
    }

    view_->RememberSelectedHosts();
    view_->ShowWorkspaceClosed();

    int rc = 0;
    try {
        rc = model_->OpenWorkspace(path);
    } catch (const FleetDeskException& e) {
        model_->CloseWorkspace();
        ShowExceptionBox(e);
        return;
    } catch (...) {
        model_->CloseWorkspace();
        throw;
    }
    if (rc == kWorkspaceReadOnly) {
        model_->CloseWorkspace();
        view_->ShowError("Workspace file \"" + path +
                         "\" cannot be written.\nfleetDesk records every operation in its "
                         "workspace; open a copy that can be changed.");
        return;
    }
    if (rc < 0) {
        model_->CloseWorkspace();
        view_->ShowError(Display(DeviceErrorText(rc)));
        return;
    }

    // A prompt that ends without the password having been verified leaves
    // the workspace locked: that counts as a cancel, so nothing is ever
    // loaded from, or saved into, a workspace whose password was not given.
    if (!view_->AskMasterPassword(*model_) || !model_->IsUnlocked()) {
        model_->CloseWorkspace();
        return;
    }

    view_->SetStatusTextNow("Opening workspace...");
    model_->LoadDevices();
    AddRecentWorkspace(path);
    view_->ShowWorkspaceOpened();
}

// --- Hosts ------------------------------------------------------------------

namespace {

// Whether some host of a run of the workspace is still running or waiting:
// the status bar then says "Operation in progress..." until the run ends.
bool AnyRunGoing(const FleetDeskModel& model) {
    using Slot = FleetDeskModel::RunSlot;
    for (const Slot slot : {Slot::GetConfiguration, Slot::SendConfiguration, Slot::Firmware}) {
        if (const core::BulkOperation* run = model.Run(slot)) {
            for (const core::HostRun& host : run->hosts()) {
                if (!host.done) {
                    return true;
                }
            }
        }
    }
    return false;
}

}  // namespace

void MainController::AddHosts() {
    if (model_->IsAddingHosts()) {
        return;  // the last hosts are still being identified
    }
    const auto hosts = view_->AskHostsToAdd();
    if (!hosts || hosts->empty()) {
        return;
    }
    // Identifying the units takes a round trip or more each: the window
    // keeps running meanwhile and lists them once all are through.
    if (!AnyRunGoing(*model_)) {
        view_->SetStatusTextNow("Adding hosts...");
    }
    const bool started =
        model_->StartAddHosts(*hosts, [this](const std::vector<HostCredentials>& failed) {
            if (!AnyRunGoing(*model_)) {
                view_->SetStatusTextNow("Ready");
            }
            if (!failed.empty()) {
                view_->ShowInfo("Some hosts could not be added.");
            }
            view_->RebuildHostList();
        });
    if (!started) {
        if (!AnyRunGoing(*model_)) {
            view_->SetStatusTextNow("Ready");
        }
        view_->ShowInfo("Some hosts could not be added.");
    }
}

void MainController::CheckNewHost(const StringPair& hostAndPassword) {
    model_->CheckNewHost(hostAndPassword.first, hostAndPassword.second);
}

// --- Operations on hosts ------------------------------------------------------

namespace {

using RunSlot = FleetDeskModel::RunSlot;

// One box for the hosts of the run whose job did not start, in list order:
// a single host's own failure text, or the list of them with their errors.
void ShowStartFailures(const core::BulkOperation& run, MainView& view) {
    const DeviceOp op = run.request().op;
    std::vector<Refusal> failed;
    for (const core::HostRun& host : run.hosts()) {
        if (host.start < 0) {
            failed.push_back(StartFailureRefusal(op, host.address, host.start));
        }
    }
    if (!failed.empty()) {
        view.ShowInfo(Display(RefusalListText(StartFailureHeading(op, failed.size()), failed)));
    }
}

}  // namespace

void MainController::SendConfiguration(const HostListPair& request) {
    const bool restore = request.text.empty();
    core::BulkRequest bulk;
    bulk.op = restore ? DeviceOp::RestoreDefaults : DeviceOp::SendConfiguration;
    bulk.file = ToUtf8(request.text);
    core::BulkOperation* run = model_->MakeRun(RunSlot::SendConfiguration, bulk, request.hosts);
    if (run == nullptr) {
        return;
    }
    // Every host's kind is checked against the file, once for the list.
    if (!run->Check().passed()) {
        view_->ShowError(Display(core::kConfigurationRejectedText));
        return;
    }
    view_->OnConfigSendStarting();
    model_->StartRun(RunSlot::SendConfiguration);
    ShowStartFailures(*run, *view_);
    view_->OnConfigSendStarted();
}

void MainController::GetConfiguration(const HostListPair& request) {
    core::BulkRequest bulk;
    bulk.op = DeviceOp::GetConfiguration;
    bulk.backup_dir = ToUtf8(request.text);
    core::BulkOperation* run = model_->MakeRun(RunSlot::GetConfiguration, bulk, request.hosts);
    if (run == nullptr) {
        return;
    }
    view_->OnConfigGetStarting();
    model_->StartRun(RunSlot::GetConfiguration);
    ShowStartFailures(*run, *view_);
    view_->OnConfigGetStarted();
}

void MainController::SendFirmware(const HostListPair& request) {
    if (request.hosts.empty()) {
        return;
    }
    core::BulkRequest bulk;
    bulk.op = DeviceOp::SendFirmware;
    bulk.file = ToUtf8(request.text);
    core::BulkOperation* run = model_->MakeRun(RunSlot::Firmware, bulk, request.hosts);
    if (run == nullptr) {
        return;
    }
    // The window admits hosts of one kind only: the file is checked for it.
    const core::CheckResult check = run->Check();
    switch (check.outcome) {
        case core::FileCheck::Passed:
            break;
        case core::FileCheck::ChecksumMissing:
            if (!view_->AskFirmwareChecksum(*request.hosts.front(), request.text)) {
                return;
            }
            break;
        default:
            view_->ShowError(Display(check.message));
            return;
    }
    view_->OnFirmwareSendStarting();
    model_->StartRun(RunSlot::Firmware);
    ShowStartFailures(*run, *view_);
    view_->OnFirmwareSendStarted();
}

void MainController::CancelUpgrade(const HostList& hosts) {
    if (hosts.empty()) {
        return;
    }
    // The run asks every host of the list whose upgrade it can still cancel;
    // any other host of the list (not cancellable at its step, or not
    // upgrading in the run at all) means that not every upgrade could be
    // cancelled. The box's text goes by the list's first host.
    const core::CancelReport report = model_->CancelRun(RunSlot::Firmware, hosts);
    if (report.requested == static_cast<int>(hosts.size())) {
        return;
    }
    view_->ShowCancelUpgradeError(Display(IsVardaBoxFamily(hosts.front()->GetKind())
                                              ? core::kVardaBoxNotCancellableText
                                              : core::kNotAllCancelledText));
}

void MainController::RemoveHosts(const HostList& hosts) {
    // Which hosts go is decided first; the hosts that are not Ready are
    // named in one box before the others are removed.
    std::vector<DeviceData*> removable;
    std::vector<Refusal> busy;
    for (DeviceData* host : hosts) {
        const DeviceFields fields = host->Snapshot();
        if (fields.state != static_cast<int>(DeviceState::Ready)) {
            busy.push_back(RemoveBusyRefusal(ToUtf8(fields.ipAddress), fields.state));
            continue;
        }
        removable.push_back(host);
    }
    if (!busy.empty()) {
        view_->ShowRemoveHostBusy(Display(RefusalListText(RemoveBusyHeading(busy.size()), busy)));
    }
    if (!removable.empty()) {
        std::vector<int> ids;
        for (DeviceData* host : removable) {
            ids.push_back(host->GetHostId());
        }
        // The window lets go of the records before the model frees them.
        view_->OnHostsRemoving(removable);
        model_->RemoveHosts(ids);
    }
    view_->RebuildHostList();
}

void MainController::OnModelEvent(const ModelEvent& event) {
    if (event.type != kHostsRemovedElsewhere || event.removedHosts == nullptr) {
        return;
    }
    std::vector<wxString> addresses;
    for (DeviceData* host : *event.removedHosts) {
        addresses.push_back(host->Snapshot().ipAddress);
    }
    view_->OnHostsRemoving(*event.removedHosts);
    for (DeviceData* host : *event.removedHosts) {
        model_->DropRemovedHost(host->GetHostId());
    }
    view_->RebuildHostList();
    wxString text;
    if (addresses.size() == 1) {
        text = "Host \"" + addresses.front() +
               "\" was removed from the workspace by another program. It is no longer listed; "
               "its history records are kept in the workspace.";
    } else {
        text =
            "These hosts were removed from the workspace by another program. They are no "
            "longer listed; their history records are kept in the workspace:";
        for (const wxString& address : addresses) {
            text += "\n" + address;
        }
    }
    view_->ShowInfo(text);
}

// --- Configure Host: the browser login page ----------------------------------

namespace {

// How long the login page stays readable after the browser was asked to
// open it.
constexpr Millis kLoginPageLifetime{10'000};

// Empties the login page once its time is up, and at program exit when that
// time has not come yet. One eraser serves the whole process and every
// Configure Host restarts it: every command writes the same file, so an
// eraser started for an earlier page must not empty a newer one before the
// browser has read it; only the eraser of the latest page erases, 10 s after
// that page was opened (the earlier pages were overwritten by it already).
//
// GUI thread only (the timer fires through the event loop); the exit hook
// runs on the thread that ends the process. Made once and kept for the
// process's life, so the exit hook always finds it.
class LoginFileEraser final : public wxTimer {
  public:
    static LoginFileEraser& Instance() {
        static LoginFileEraser* const eraser = [] {
            auto* made = new LoginFileEraser();
            std::atexit([] { Instance().EraseNow(); });
            return made;
        }();
        return *eraser;
    }

    using wxTimer::Start;  // this overload names the file; the toolkit's stays callable
    void Start(const std::string& path, Millis after) {
        path_ = path;
        StartOnce(static_cast<int>(std::max<Millis::rep>(1, after.count())));
    }

    void Notify() override {
        if (!EraseNow()) {
            wxLogError("Erasing login form failed!");
        }
    }

  private:
    LoginFileEraser() = default;

    // True when nothing is pending or the page is empty now.
    bool EraseNow() {
        if (path_.empty()) {
            return true;
        }
        const bool erased = core::ErasePageFile(path_);
        path_.clear();
        return erased;
    }

    std::string path_;  // the page waiting to be emptied; empty: none
};

// Writes the login page for the host into the per-user data directory; the
// path, or empty after the failure box.
wxString WriteLoginPage(const DeviceData& host, MainView& view) {
    const DeviceFields fields = host.Snapshot();
    const wxString directory = wxStandardPaths::Get().GetUserDataDir();
    std::optional<std::string> path;
    std::string page;
    try {
        page = core::BuildLoginPage(fields.kind, ToUtf8(fields.ipAddress), ToUtf8(fields.password));
        path = core::WritePageFile(ToUtf8(directory), page);
    } catch (const std::runtime_error&) {
        path.reset();  // a text that cannot be converted: nothing written
    }
    // The page holds the password: no copy of it stays in this buffer.
    std::fill(page.begin(), page.end(), '\0');
    if (!path) {
        view.ShowErrorBox("Could not open \"" + directory + "\" folder for writing.",
                          "fleetDesk Error", false);
        return {};
    }
    return FromUtf8(*path);
}

}  // namespace

void MainController::ConfigureHost(DeviceData* host) {
    if (host == nullptr) {
        return;
    }
    const wxString path = WriteLoginPage(*host, *view_);
    if (path.empty()) {
        return;
    }
    if (!view_->LaunchBrowser(wxFileName::FileNameToURL(wxFileName(path)))) {
        view_->ShowErrorBox("Could not launch default browser.", "Configure Host", true);
    }
    LoginFileEraser::Instance().Start(ToUtf8(path),
                                      Pacing::Production().Scaled(kLoginPageLifetime));
}

}  // namespace fleetdesk
