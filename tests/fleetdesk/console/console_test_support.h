// Pieces of the console tests: wx without a display, a fake main window that
// records what the controller asks of it and answers its prompts from a
// script, an event sink that records the model's posts, and a settings store
// on a temporary file (the user's own settings are never touched).
#pragma once

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/event.h>
#include <wx/fileconf.h>
#include <wx/init.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fleetdesk/console/fleetdesk_events.h"
#include "fleetdesk/console/fleetdesk_model.h"
#include "fleetdesk/console/main_controller.h"
#include "fleetdesk/console/main_view.h"
#include "fleetdesk/console/recent_workspaces.h"
#include "fleetdesk/console/text_convert.h"
#include "fleetdesk/vocabulary/fleetdesk_exception.h"
#include "tests/support/test_support.h"

// These programs start wx through wxInitializer without a GUI application, so
// the instance is the toolkit's console application object. The toolkit's
// wxTheApp casts it to the GUI wxApp, a downcast to a type the object does not
// have (UndefinedBehaviorSanitizer checks it, and the check needs wxApp's type
// information from a GUI library these programs do not link). Here wxTheApp
// names the instance by the type it has.
#undef wxTheApp
#define wxTheApp (wxAppConsole::GetInstance())

namespace fleetdesk::test {

inline std::string Utf8(const wxString& text) {
    return ToUtf8(text);
}
inline wxString Wide(const std::string& text) {
    return FromUtf8(text);
}

// One model event as the window's handler saw it.
struct PostedEvent {
    wxEventType type;
    int id;
    int value;
    wxString text;
    std::thread::id thread;
};

// The window's side of the model's posts: records every FleetDeskEvent and
// HistoryEvent delivered to it (by Deliver on the test thread).
class RecordingSink : public wxEvtHandler {
  public:
    RecordingSink() {
        Bind(EVT_UPDATE_DEVICE, &RecordingSink::OnFleetEvent, this, kUpdateDeviceId);
        Bind(EVT_UPDATE_PROGRESS, &RecordingSink::OnFleetEvent, this, kUpdateProgressId);
        Bind(EVT_HISTORY_CHANGED, &RecordingSink::OnHistoryEvent, this, kHistoryChangedId);
    }

    std::vector<PostedEvent> events;

    // Delivers everything queued so far, as the event loop would.
    void Deliver() { wxTheApp->ProcessPendingEvents(); }

    int Count(wxEventType type) const {
        int n = 0;
        for (const auto& e : events) {
            n += e.type == type ? 1 : 0;
        }
        return n;
    }
    bool Has(wxEventType type, int value) const {
        for (const auto& e : events) {
            if (e.type == type && e.value == value) {
                return true;
            }
        }
        return false;
    }

  private:
    void Record(wxThreadEvent& event) {
        events.push_back({event.GetEventType(), event.GetId(), event.GetInt(), event.GetString(),
                          std::this_thread::get_id()});
    }
    void OnFleetEvent(FleetDeskEvent& event) { Record(event); }
    void OnHistoryEvent(HistoryEvent& event) { Record(event); }
};

// A main window without windows. Every call is logged as one line ("Name" or
// "Name: text"); prompts take their answers from the queues (an empty queue
// answers "cancel"). The operation pages' host lists behave as the window's:
// saved into the workspace before it is dropped, restored when one opens.
class FakeView : public MainView {
  public:
    explicit FakeView(FleetDeskModel& model) : model_(model) {}

    std::vector<std::string> log;
    std::vector<MainWindowEventHandler*> handlers;
    RecordingSink sink;

    std::deque<std::optional<WorkspaceSettings>> newWorkspaceAnswers;
    // One entry per password prompt: the candidates typed in order; when
    // none of them is right the prompt is cancelled.
    std::deque<std::vector<std::string>> passwordAnswers;
    std::deque<FileDialogAnswer> fileAnswers;
    std::deque<bool> removeMissingAnswers;
    std::deque<std::optional<std::vector<HostCredentials>>> hostsToAdd;
    std::deque<bool> checksumAnswers;

    // The operation pages' lists (records of the model's table).
    HostList configList;
    HostList firmwareList;

    std::vector<std::string> Lines(const std::string& name) const {
        std::vector<std::string> out;
        for (const auto& line : log) {
            if (line.rfind(name + ": ", 0) == 0) {
                out.push_back(line.substr(name.size() + 2));
            } else if (line == name) {
                out.push_back({});
            }
        }
        return out;
    }
    bool Called(const std::string& name) const { return !Lines(name).empty(); }
    std::size_t IndexOf(const std::string& line) const {
        for (std::size_t i = 0; i < log.size(); ++i) {
            if (log[i] == line) {
                return i;
            }
        }
        return log.size();
    }

    // Sends a command as the window does.
    void Send(MainWindowEventCode code, MainWindowEventPayload data = {}) {
        const MainWindowEvent event{code, std::move(data)};
        for (auto* handler : handlers) {
            handler->HandleEvent(event);
        }
    }

    void AddEventHandler(MainWindowEventHandler* handler) override {
        log.push_back("AddEventHandler");
        handlers.push_back(handler);
    }
    wxEvtHandler* EventSink() override { return &sink; }
    void ShowWorkspaceClosed() override {
        log.push_back("ShowWorkspaceClosed");
        configList.clear();
        firmwareList.clear();
    }
    void ShowWorkspaceOpened() override {
        log.push_back("ShowWorkspaceOpened");
        configList = model_.LoadConfigurationList();
        firmwareList = model_.LoadFirmwareList();
    }
    void RebuildHostList() override { log.push_back("RebuildHostList"); }
    void RefreshRecentWorkspaces() override { log.push_back("RefreshRecentWorkspaces"); }
    void RememberSelectedHosts() override {
        log.push_back("RememberSelectedHosts");
        if (model_.HasWorkspace()) {
            model_.SaveConfigurationList(configList);
            model_.SaveFirmwareList(firmwareList);
        }
    }
    void ShowError(const wxString& text) override { log.push_back("ShowError: " + Utf8(text)); }
    void ShowInfo(const wxString& text) override { log.push_back("ShowInfo: " + Utf8(text)); }
    void ShowExceptionBox(const wxString& text) override {
        log.push_back("Exception: " + Utf8(text));
    }
    void SetStatusTextNow(const wxString& text) override { log.push_back("Status: " + Utf8(text)); }
    std::optional<WorkspaceSettings> AskNewWorkspace() override {
        log.push_back("AskNewWorkspace");
        return Pop(newWorkspaceAnswers, std::optional<WorkspaceSettings>());
    }
    bool AskMasterPassword(FleetDeskModel& model) override {
        log.push_back("AskMasterPassword");
        for (const auto& candidate : Pop(passwordAnswers, std::vector<std::string>())) {
            if (model.CheckPassword(Wide(candidate))) {
                return true;
            }
            log.push_back("Failed: Incorrect password");
        }
        return false;
    }
    FileDialogAnswer AskWorkspaceFile(const wxString& message, const wxString& wildcard) override {
        log.push_back("AskWorkspaceFile: " + Utf8(message) + " | " + Utf8(wildcard));
        return Pop(fileAnswers, FileDialogAnswer{wxID_CANCEL, {}});
    }
    bool AskFileDoesNotExist(const wxString& text) override {
        log.push_back("AskFileDoesNotExist: " + Utf8(text));
        return Pop(removeMissingAnswers, false);
    }
    std::optional<std::vector<HostCredentials>> AskHostsToAdd() override {
        log.push_back("AskHostsToAdd");
        return Pop(hostsToAdd, std::optional<std::vector<HostCredentials>>());
    }
    void OnConfigSendStarted() override { log.push_back("OnConfigSendStarted"); }
    void OnConfigGetStarted() override { log.push_back("OnConfigGetStarted"); }
    void OnFirmwareSendStarted() override { log.push_back("OnFirmwareSendStarted"); }
    bool AskFirmwareChecksum(DeviceData&, const wxString&) override {
        log.push_back("AskFirmwareChecksum");
        return Pop(checksumAnswers, false);
    }
    void ShowCancelUpgradeError(const wxString& text) override {
        log.push_back("CancelUpgrade: " + Utf8(text));
    }
    void ShowRemoveHostBusy(const wxString& text) override {
        log.push_back("RemoveHostBusy: " + Utf8(text));
    }
    void OnHostsRemoving(const std::vector<DeviceData*>& hosts) override {
        // The records must still be in the model's table while the view
        // lets go of them.
        const DeviceDataTable* table = model_.GetDeviceTable();
        for (DeviceData* host : hosts) {
            const bool filed = table != nullptr && table->Find(host->GetHostId()) == host;
            log.push_back("OnHostRemoving: " + Utf8(host->GetIpAddress()) +
                          (filed ? "" : " (gone)"));
        }
    }

  private:
    template <class T>
    static T Pop(std::deque<T>& queue, T fallback) {
        if (!queue.empty()) {
            fallback = std::move(queue.front());
            queue.pop_front();
        }
        return fallback;
    }

    FleetDeskModel& model_;
};

// wx initialised once for the process (base only: no display needed), and a
// settings store on a temporary file for each test.
class ConsoleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        static wxInitializer wx;
        ASSERT_TRUE(wx.IsOk());
        // A failed toolkit assertion fails the test instead of asking on
        // the terminal whether to stop.
        wxSetAssertHandler([](const wxString& file, int line, const wxString& func,
                              const wxString& cond, const wxString& msg) {
            ADD_FAILURE_AT(file.utf8_str().data(), line)
                << "wx assertion in " << func.utf8_str().data() << ": " << cond.utf8_str().data()
                << " " << msg.utf8_str().data();
        });
        settingsFile_ = settingsDir_ / "fleetDesk.ini";
        delete wxConfigBase::Set(new wxFileConfig(kSettingsApplication, kSettingsVendor,
                                                  Wide(settingsFile_), wxString(),
                                                  wxCONFIG_USE_LOCAL_FILE));
    }
    void TearDown() override {
        controller_.reset();
        delete wxConfigBase::Set(nullptr);
    }

    // A controller whose window is a FakeView owned by the test.
    MainController& StartController(const wxString& path = {}, ModelOptions model = {}) {
        ControllerOptions options;
        options.model = model;
        options.shutdownSnmp = [this] { ++snmpShutdowns_; };
        controller_.reset();  // its model posts to the old view until it is gone
        controller_ = std::make_unique<MainController>(
            [this](FleetDeskModel& m) {
                view_ = std::make_unique<FakeView>(m);
                PrepareView(*view_);
                return view_.get();
            },
            path, std::move(options));
        return *controller_;
    }
    // Called on the fresh view before the controller uses it (scripts for a
    // start-up with a workspace path).
    std::function<void(FakeView&)> PrepareView = [](FakeView&) {};

    // The create-dialog's record for workspace `name` in `dir`.
    static WorkspaceSettings NewWorkspace(const std::string& dir, const std::string& name,
                                          const std::string& master) {
        WorkspaceSettings s;
        s.workspaceDirectory = Wide(dir);
        s.workspaceName = Wide(name);
        s.masterPassword = Wide(master);
        s.workspaceFilePath = Wide(dir + "/workspace/" + name + ".fdw");
        return s;
    }

    // Creates a workspace through the controller's flow; returns its path.
    std::string CreateThroughController(const std::string& dir, const std::string& name,
                                        const std::string& master) {
        view_->newWorkspaceAnswers.push_back(NewWorkspace(dir, name, master));
        view_->Send(MainWindowEventCode::NewWorkspace);
        return dir + "/workspace/" + name + ".fdw";
    }

    // Delivers posted events on this thread until `cond` holds or the
    // deadline passes.
    bool PumpUntil(const std::function<bool()>& cond,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return WaitFor(
            [&] {
                view_->sink.Deliver();
                return cond();
            },
            timeout);
    }

    std::vector<std::string> RecentList() const {
        std::vector<std::string> out;
        for (const auto& entry : LoadRecentWorkspaces()) {
            out.push_back(Utf8(entry));
        }
        return out;
    }

    TempDir settingsDir_;
    std::string settingsFile_;
    std::unique_ptr<FakeView> view_;
    std::unique_ptr<MainController> controller_;
    int snmpShutdowns_ = 0;
};

}  // namespace fleetdesk::test
