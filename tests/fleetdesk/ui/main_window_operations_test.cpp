// The main window's operation pages and History page driven in-process under
// an Xvfb display of the test's own, against `fleetsim` units (each on its
// own loopback address, every wait time-scaled): runs started from the
// pages' buttons, their rows, the pages' enable rules while a run goes on,
// the kind check of the Selected Hosts lists, drag and drop, the cancel
// question and its refusal, closing during a run, the busy cursor, and the
// History page's filters. Message boxes are answered by a recording
// responder; screenshots go to build/test-artefacts.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/checkbox.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/notebook.h>
#include <wx/radiobox.h>
#include <wx/settings.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include "fleetdesk/console/device_data.h"
#include "fleetdesk/console/fleetdesk_model.h"
#include "fleetdesk/console/main_controller.h"
#include "fleetdesk/device/firmware_check.h"
#include "fleetdesk/jobs/device_library.h"
#include "fleetdesk/ui/fleetdesk_app.h"
#include "fleetdesk/ui/history_panel.h"
#include "fleetdesk/ui/main_window.h"
#include "fleetdesk/ui/message_box.h"
#include "fleetdesk/ui/password_query.h"
#include "tests/codeupdate/image_builder.h"
#include "tests/fleetdesk/core/core_test_files.h"
#include "tests/support/device_test_support.h"
#include "tests/support/fleetsim_fleet.h"
#include "tests/support/model_internals.h"
#include "tests/support/test_support.h"
#include "tests/support/wx_test_driver.h"
#include "tests/support/xvfb_display.h"

namespace fleetdesk::ui {

// The window's controls, for the tests only.
struct MainWindowTestAccess {
    explicit MainWindowTestAccess(MainWindow& w) : window(w) {}
    MainWindow& window;
    wxListCtrl* hostList() { return window.hostList; }
    wxListCtrl* configList() { return window.configHostList; }
    wxListCtrl* firmwareList() { return window.firmwareHostList; }
    wxNotebook* notebook() { return window.notebook; }
    wxRadioBox* operationRadio() { return window.operationRadio; }
    wxButton* configAdd() { return window.configAddButton; }
    wxButton* configAction() { return window.configActionButton; }
    wxButton* configRemoveAll() { return window.configRemoveAllButton; }
    wxTextCtrl* backupDir() { return window.backupDirText; }
    wxTextCtrl* configFile() { return window.configFileText; }
    wxCheckBox* restoreDefault() { return window.restoreDefaultCheck; }
    wxButton* firmwareAdd() { return window.firmwareAddButton; }
    wxButton* firmwareSend() { return window.firmwareSendButton; }
    wxButton* firmwareCancel() { return window.firmwareCancelButton; }
    wxTextCtrl* firmwareFile() { return window.firmwareFileText; }
};

namespace {

using namespace std::chrono_literals;
using test::Click;
using test::OpenModal;
using test::PumpFor;
using test::PumpUntil;
using test::TempDir;
using test::WhenModal;

// Operations on simulated units run through reboots and installations.
constexpr auto kOperationWait = std::chrono::seconds(60);
namespace fs = std::filesystem;

std::string g_skip;     // why the GUI cannot run here (empty: it can)
std::string g_display;  // the Xvfb display, for screenshots

fleetDeskApp& App() {
    return *static_cast<fleetDeskApp*>(wxTheApp);
}

// Selects exactly `rows` of a list, as the operator's clicks would, with
// the list's selection events.
void Select(wxListCtrl* list, const std::vector<long>& rows) {
    for (long row = 0; row < list->GetItemCount(); ++row) {
        const bool wanted = std::find(rows.begin(), rows.end(), row) != rows.end();
        list->SetItemState(row, wanted ? wxLIST_STATE_SELECTED : 0, wxLIST_STATE_SELECTED);
        wxListEvent event(wanted ? wxEVT_LIST_ITEM_SELECTED : wxEVT_LIST_ITEM_DESELECTED,
                          list->GetId());
        event.SetEventObject(list);
        event.m_itemIndex = row;
        list->GetEventHandler()->ProcessEvent(event);
    }
}

std::vector<std::vector<wxString>> Rows(wxListCtrl* list) {
    std::vector<std::vector<wxString>> rows;
    for (long row = 0; row < list->GetItemCount(); ++row) {
        std::vector<wxString> cells;
        for (int column = 0; column < list->GetColumnCount(); ++column) {
            cells.push_back(list->GetItemText(row, column));
        }
        rows.push_back(cells);
    }
    return rows;
}

void Screenshot(wxWindow& window, const std::string& name) {
    window.Refresh();
    window.Update();
    PumpFor(100ms);  // lets the X server draw what was painted
    const std::string path = test::ArtefactPath(name);
    EXPECT_TRUE(test::SaveScreenshot(g_display, "root", path)) << path;
}

class MainWindowOperations : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!g_skip.empty()) {
            GTEST_SKIP() << g_skip;
        }
        if (!test::IsRoot()) {
            GTEST_SKIP() << "simulated units listen on UDP port 161 and TCP port 80";
        }
        SetMessageResponder([this](const MessageRequest& request) {
            messages.push_back(request);
            return answer(request);
        });
        ASSERT_TRUE(App().OnInit());
        window = dynamic_cast<MainWindow*>(&App().GetController()->GetView());
        ASSERT_NE(window, nullptr);
        ui = std::make_unique<MainWindowTestAccess>(*window);
        ASSERT_TRUE(PumpUntil([&] { return window->IsShownOnScreen(); }, kOperationWait));
    }

    void TearDown() override {
        if (window == nullptr) {
            return;
        }
        answer = [](const MessageRequest& r) { return (r.style & wxYES_NO) != 0 ? wxYES : wxOK; };
        window->Close(true);
        EXPECT_TRUE(PumpUntil([] { return wxTopLevelWindows.empty(); }, kOperationWait));
        App().OnExit();
        SetMessageResponder(nullptr);
    }

    MainController& Controller() { return *App().GetController(); }
    FleetDeskModel& Model() { return Controller().GetModel(); }

    test::RunResult Cli(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {std::string(FLEETDESK_BINARY_DIR) +
                                         "/fleetdesk/cli/fleetdesk-cli"};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::Run(
            argv, {},
            {{"FLEETDESK_MASTER_PASSWORD", "right"}, {"FLEETDESK_DEVICE_PASSWORD", "pw"}});
    }

    // A workspace holding the units at `addresses` (password "pw"), opened
    // in the console; returns once a status pass has named every unit.
    void OpenFleet(const std::vector<std::string>& addresses) {
        test::RunResult r =
            Cli({"workspace", "create", "--dir", dir.path().string(), "--name", "Ops"});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        const std::string path = dir / "workspace/Ops.fdw";
        for (const auto& address : addresses) {
            r = Cli({"host", "add", address, "--workspace", path});
            ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        }
        WhenModal<PasswordQuery>([](PasswordQuery& query) {
            auto* field = dynamic_cast<wxTextCtrl*>(query.FindWindow("masterPassword"));
            ASSERT_NE(field, nullptr);
            for (const char c : std::string("right")) {  // key by key, as typed
                wxKeyEvent key(wxEVT_CHAR);
                key.m_keyCode = c;
                key.m_uniChar = static_cast<wxChar>(c);
                key.SetEventObject(field);
                field->GetEventHandler()->ProcessEvent(key);
            }
            auto* ok = dynamic_cast<wxButton*>(query.FindWindow("ok"));
            ASSERT_NE(ok, nullptr);
            wxCommandEvent click(wxEVT_BUTTON, ok->GetId());
            click.SetEventObject(ok);
            ok->GetEventHandler()->ProcessEvent(click);
        });
        Controller().OpenWorkspace(wxString::FromUTF8(path));
        ASSERT_TRUE(Model().IsUnlocked());
        // The hourglass stays until the first status pass reached the rows.
        EXPECT_TRUE(wxIsBusy());
        ASSERT_TRUE(PumpUntil([] { return !wxIsBusy(); }, kOperationWait));
        ASSERT_TRUE(PumpUntil(
            [&] {
                const auto rows = window->HostRows();
                return rows.size() == addresses.size() &&
                       std::all_of(rows.begin(), rows.end(),
                                   [](const auto& row) { return !row.name.empty(); });
            },
            kOperationWait));
    }

    // The host list's row of a unit.
    long HostRow(const std::string& address) {
        return ui->hostList()->FindItem(-1, wxString::FromUTF8(address));
    }

    std::vector<wxString> Texts(const wxString& caption) const {
        std::vector<wxString> out;
        for (const auto& m : messages) {
            if (m.caption == caption) {
                out.push_back(m.text);
            }
        }
        return out;
    }

    std::vector<MessageRequest> messages;
    std::function<int(const MessageRequest&)> answer = [](const MessageRequest& request) {
        return (request.style & wxYES_NO) != 0 ? wxNO : wxOK;
    };
    MainWindow* window = nullptr;
    std::unique_ptr<MainWindowTestAccess> ui;
    TempDir dir;
};

TEST_F(MainWindowOperations, GetConfigurationRunAndTheHistoryPage) {
    test::LoopbackBlock ip(3);
    test::FleetsimFleet fleet({"--time-scale", "0.02", "vardabox2@" + ip[0] + ",password=pw",
                               "vardabox2@" + ip[1] + ",password=pw",
                               "vardabox2@" + ip[2] + ",password=pw"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    OpenFleet({ip[0], ip[1], ip[2]});
    const std::string backups = dir / "backups";
    fs::create_directories(backups);

    Select(ui->hostList(), {0, 1, 2});
    Click(*ui->configAdd());
    ASSERT_EQ(ui->configList()->GetItemCount(), 3);
    ui->operationRadio()->SetSelection(1);
    wxCommandEvent radio(wxEVT_RADIOBOX, ui->operationRadio()->GetId());
    radio.SetEventObject(ui->operationRadio());
    ui->operationRadio()->GetEventHandler()->ProcessEvent(radio);
    EXPECT_EQ(ui->configAction()->GetLabel(), "Get Now");
    EXPECT_TRUE(ui->backupDir()->IsEnabled());
    EXPECT_FALSE(ui->configFile()->IsEnabled());

    ui->backupDir()->ChangeValue(wxString::FromUTF8(dir / "missing"));
    Click(*ui->configAction());
    EXPECT_EQ(Texts("fleetDesk"), std::vector<wxString>{"Backup directory does not exist."});
    EXPECT_FALSE(window->IsConfigBusy());

    ui->backupDir()->ChangeValue(wxString::FromUTF8(backups));
    Click(*ui->configAction());
    ASSERT_TRUE(window->IsConfigBusy());
    EXPECT_EQ(window->GetStatusBar()->GetStatusText(0), "Operation in progress...");
    for (wxWindow* control :
         std::vector<wxWindow*>{ui->configAdd(), ui->configAction(), ui->operationRadio(),
                                ui->backupDir(), ui->configRemoveAll()}) {
        EXPECT_FALSE(control->IsEnabled()) << control->GetLabel();
    }
    EXPECT_TRUE(ui->firmwareAdd()->IsEnabled());  // the other page stays usable
    Screenshot(*window, "main-window-get-configuration-running.png");

    ASSERT_TRUE(PumpUntil([&] { return !window->IsConfigBusy(); }, kOperationWait));
    EXPECT_EQ(window->GetStatusBar()->GetStatusText(0), "Ready");
    EXPECT_TRUE(ui->configAction()->IsEnabled());
    EXPECT_TRUE(ui->configAdd()->IsEnabled());
    for (const auto& row : Rows(ui->configList())) {
        EXPECT_EQ(row[1], "Ready") << row[0];
        EXPECT_EQ(row[2], "100 %") << row[0];
    }
    int files = 0;
    for (const auto& entry : fs::directory_iterator(backups)) {
        files += entry.path().extension() == ".cnf" ? 1 : 0;
    }
    EXPECT_EQ(files, 3);

    // The History page: every record of the listed hosts, newest first.
    HistoryPanel* history = window->GetHistoryPanel();
    ASSERT_TRUE(PumpUntil(
        [&] { return test::ModelInternals::Library(Model())->QueryHistory("").size() == 3; },
        kOperationWait));
    Select(ui->hostList(), {});
    ui->notebook()->SetSelection(2);
    ASSERT_TRUE(PumpUntil([&] { return history->List()->GetItemCount() == 3; }, 10s));
    for (const auto& row : Rows(history->List())) {
        EXPECT_EQ(row[2], "Get Configuration");
        EXPECT_EQ(row[3], "Success");
        EXPECT_TRUE(row[4].EndsWith(".cnf")) << row[4];
    }
    // By selection: one host.
    Select(ui->hostList(), {HostRow(ip[1])});
    auto rows = Rows(history->List());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][4].BeforeFirst('_'), wxString::FromUTF8(ip[1]));
    // By action: no get-configuration box, no record.
    history->GetConfigurationBox()->SetValue(false);
    wxCommandEvent box(wxEVT_CHECKBOX, history->GetConfigurationBox()->GetId());
    box.SetEventObject(history->GetConfigurationBox());
    history->GetConfigurationBox()->GetEventHandler()->ProcessEvent(box);
    EXPECT_EQ(history->List()->GetItemCount(), 0);
    history->GetConfigurationBox()->SetValue(true);
    history->GetConfigurationBox()->GetEventHandler()->ProcessEvent(box);
    EXPECT_EQ(history->List()->GetItemCount(), 1);
    Select(ui->hostList(), {});
    EXPECT_EQ(history->List()->GetItemCount(), 3);
    Screenshot(*window, "main-window-history.png");
}

TEST_F(MainWindowOperations, ListsRefuseOtherKindsAndStayLockedDuringARun) {
    test::LoopbackBlock ip(2);
    test::FleetsimFleet fleet({"--time-scale", "0.02", "--reboot-seconds", "50",
                               "vardabox2@" + ip[0] + ",password=pw",
                               "kelmabox@" + ip[1] + ",password=pw"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    OpenFleet({ip[0], ip[1]});
    const long varda = HostRow(ip[0]);
    const long kelma = HostRow(ip[1]);

    // The KelmaBox is listed first (kind order): the VardaBox is refused.
    Select(ui->hostList(), {varda, kelma});
    Click(*ui->configAdd());
    EXPECT_EQ(Texts("fleetDesk"),
              std::vector<wxString>{"Hardware of \"" + wxString::FromUTF8(ip[0]) +
                                    "\" is different from other hosts.\nExcluded from the list."});
    ASSERT_EQ(ui->configList()->GetItemCount(), 1);
    EXPECT_EQ(ui->configList()->GetItemText(0), wxString::FromUTF8(ip[1]));
    messages.clear();
    Select(ui->hostList(), {kelma});
    Click(*ui->configAdd());  // the same host again: silently once
    EXPECT_EQ(ui->configList()->GetItemCount(), 1);
    EXPECT_TRUE(messages.empty());

    // Dragging onto the Firmware page adds the selection there; on the
    // History page no drag starts.
    int drags = 0;
    window->SetDragRunner([&](wxDropSource&) {
        ++drags;
        return wxDragCopy;
    });
    auto drag = [&] {
        wxListEvent begin(wxEVT_LIST_BEGIN_DRAG, kHostListId);
        begin.SetEventObject(ui->hostList());
        ui->hostList()->GetEventHandler()->ProcessEvent(begin);
    };
    Select(ui->hostList(), {varda});
    ui->notebook()->SetSelection(1);
    drag();
    EXPECT_EQ(drags, 1);
    ASSERT_EQ(ui->firmwareList()->GetItemCount(), 1);
    EXPECT_TRUE(ui->firmwareSend()->IsEnabled());
    ui->notebook()->SetSelection(2);
    drag();
    EXPECT_EQ(drags, 1);

    // A restore of the defaults on the KelmaBox: its page locks, the other
    // one does not; a drag onto the locked list adds nothing.
    ui->notebook()->SetSelection(0);
    ui->restoreDefault()->SetValue(true);
    wxCommandEvent check(wxEVT_CHECKBOX, ui->restoreDefault()->GetId());
    check.SetEventObject(ui->restoreDefault());
    ui->restoreDefault()->GetEventHandler()->ProcessEvent(check);
    EXPECT_FALSE(ui->configFile()->IsEnabled());
    EXPECT_EQ(ui->configAction()->GetLabel(), "Send Now");
    Click(*ui->configAction());
    ASSERT_TRUE(window->IsConfigBusy());
    EXPECT_FALSE(ui->configAdd()->IsEnabled());
    EXPECT_TRUE(ui->firmwareAdd()->IsEnabled());
    Select(ui->hostList(), {varda});
    drag();
    EXPECT_EQ(ui->configList()->GetItemCount(), 1);

    // Closing asks first; No keeps the window and the run.
    messages.clear();
    window->Close(false);
    EXPECT_EQ(Texts("Close Workspace"),
              std::vector<wxString>{
                  "Operation in progress.\nAre you sure you want to close current workspace?"});
    EXPECT_TRUE(window->IsShown());
    EXPECT_TRUE(window->IsConfigBusy());

    // The unit restarts after its defaults: "Rebooting", then "Ready".
    ASSERT_TRUE(PumpUntil([&] { return ui->configList()->GetItemText(0, 1) == "Rebooting"; },
                          kOperationWait));
    ASSERT_TRUE(PumpUntil([&] { return !window->IsConfigBusy(); }, kOperationWait));
    EXPECT_EQ(ui->configList()->GetItemText(0, 1), "Ready");
    EXPECT_TRUE(ui->configAdd()->IsEnabled());
    EXPECT_FALSE(ui->configFile()->IsEnabled());  // the check box is still ticked
}

TEST_F(MainWindowOperations, CancelIsRefusedOnceTheImageIsInstalling) {
    test::LoopbackBlock ip(1);
    test::FleetsimFleet fleet({"--time-scale", "0.02", "--reboot-seconds", "50",
                               "--install-seconds", "300", "kelmabox@" + ip[0] + ",password=pw"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    OpenFleet({ip[0]});
    const std::string image = test::LinuxImage(dir, "kelma.bin", '2');

    ui->notebook()->SetSelection(1);
    Select(ui->hostList(), {0});
    Click(*ui->firmwareAdd());
    ASSERT_EQ(ui->firmwareList()->GetItemCount(), 1);
    EXPECT_FALSE(ui->firmwareCancel()->IsEnabled());
    Click(*ui->firmwareSend());
    EXPECT_EQ(Texts("fleetDesk"), std::vector<wxString>{"Firmware file not selected."});
    ui->firmwareFile()->ChangeValue(wxString::FromUTF8(image));
    Click(*ui->firmwareSend());
    ASSERT_TRUE(window->IsFirmwareBusy());
    EXPECT_TRUE(ui->firmwareCancel()->IsEnabled());
    EXPECT_FALSE(ui->firmwareSend()->IsEnabled());
    EXPECT_FALSE(ui->firmwareFile()->IsEnabled());

    ASSERT_TRUE(PumpUntil(
        [&] {
            return ui->firmwareList()->GetItemText(0, 1) == "Installing Firmware" &&
                   ui->firmwareList()->GetItemText(0, 2).EndsWith("%");
        },
        kOperationWait));
    Screenshot(*window, "main-window-firmware-running.png");

    // No answer to the question: nothing is asked of the unit.
    messages.clear();
    Click(*ui->firmwareCancel());
    EXPECT_EQ(Texts("Cancel upgrade"),
              std::vector<wxString>{"Do you want to cancel all upgrades?"});
    answer = [](const MessageRequest& r) { return (r.style & wxYES_NO) != 0 ? wxYES : wxOK; };
    messages.clear();
    Select(ui->firmwareList(), {0});
    Click(*ui->firmwareCancel());
    EXPECT_EQ(Texts("Cancel upgrade"),
              (std::vector<wxString>{"Do you want to cancel selected upgrades?",
                                     "Could not cancel all selected upgrades.\nUpgrade cannot be "
                                     "cancelled once the firmware has been uploaded to host."}));

    ASSERT_TRUE(PumpUntil([&] { return !window->IsFirmwareBusy(); }, 120s));
    EXPECT_EQ(ui->firmwareList()->GetItemText(0, 1), "Ready");
    EXPECT_FALSE(ui->firmwareCancel()->IsEnabled());
    EXPECT_TRUE(ui->firmwareSend()->IsEnabled());
    EXPECT_EQ(window->GetStatusBar()->GetStatusText(0), "Ready");
    // A unit switching modes or installing is not taken for one whose
    // password was refused: no login notice, the row was never red.
    EXPECT_EQ(wxWindow::FindWindowByName("loginNotice"), nullptr);
    EXPECT_EQ(window->HostRows().at(0).colour, wxSystemSettings::GetColour(wxSYS_COLOUR_BTNTEXT));
}

TEST_F(MainWindowOperations, VardaBox2FirmwareRowFinishesAtOneHundred) {
    test::LoopbackBlock ip(1);
    test::FleetsimFleet fleet(
        {"--time-scale", "0.02", "vardabox2@" + ip[0] + ",password=pw,firmware=v1"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    OpenFleet({ip[0]});
    const auto main = test::Microcode(3000, 2);
    const auto web = test::Pattern(1500, 3);
    const std::string list = Md5Hex(main.data(), main.size()) + "  main.enc\n" +
                             Md5Hex(web.data(), web.size()) + "  web.bin\n";
    const std::string package = test::MakePackage(
        dir, "fw", {{"main.enc", main}, {"web.bin", web}, {"fw.md5", {list.begin(), list.end()}}});

    ui->notebook()->SetSelection(1);
    Select(ui->hostList(), {0});
    Click(*ui->firmwareAdd());
    ui->firmwareFile()->ChangeValue(wxString::FromUTF8(package));
    // Step names as they go by in the status column.
    std::vector<wxString> statuses;
    Click(*ui->firmwareSend());
    ASSERT_TRUE(window->IsFirmwareBusy());
    // A VardaBox upgrade can never be cancelled: "Cancel" stays disabled for
    // the whole run (the controller's refusal box is for mixed runs).
    bool cancelOffered = false;
    ASSERT_TRUE(PumpUntil(
        [&] {
            const wxString status = ui->firmwareList()->GetItemText(0, 1);
            if (statuses.empty() || statuses.back() != status) {
                statuses.push_back(status);
            }
            cancelOffered = cancelOffered || ui->firmwareCancel()->IsEnabled();
            return !window->IsFirmwareBusy();
        },
        120s));
    EXPECT_FALSE(cancelOffered);
    EXPECT_TRUE(Texts("Cancel upgrade").empty());
    EXPECT_EQ(ui->firmwareList()->GetItemText(0, 1), "Ready");
    EXPECT_EQ(ui->firmwareList()->GetItemText(0, 2), "100 %");
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Upgrade Maga Flash"), statuses.end())
        << ::testing::PrintToString(statuses);
}

// The History page over records written straight into a workspace without
// hosts (no units needed): every record oldest first, then the action
// filter with its condition and order.
class HistoryPage : public MainWindowOperations {
  protected:
    void SetUp() override {
        if (!g_skip.empty()) {
            GTEST_SKIP() << g_skip;
        }
        SetMessageResponder([this](const MessageRequest& request) {
            messages.push_back(request);
            return answer(request);
        });
        ASSERT_TRUE(App().OnInit());
        window = dynamic_cast<MainWindow*>(&App().GetController()->GetView());
        ASSERT_NE(window, nullptr);
        ui = std::make_unique<MainWindowTestAccess>(*window);
    }
};

TEST_F(HistoryPage, ListsActionsAndStatusesAndFiltersByAction) {
    OpenFleet({});
    CDeviceLibrary& library = *test::ModelInternals::Library(Model());
    const struct {
        int host;
        int action;
        int status;
        std::int32_t date;
        const char* message;
    } records[] = {
        {1, 3, 100, 1706700000, "a.cnf"}, {2, 3, -6, 1706700100, "b.cnf"},
        {1, 5, 100, 1706700200, "-"},     {2, 9, 0, 1706700300, "x"},
        {1, 2, 1, 1706700400, "fw.zip"},
    };
    for (const auto& r : records) {
        ASSERT_GT(library.AddHistory(r.host, "host" + std::to_string(r.host), r.action, r.status,
                                     r.date, r.message),
                  0);
    }
    // The records' notifications mark the page stale; showing it refreshes.
    ASSERT_TRUE(PumpUntil([] { return !wxTheApp->HasPendingEvents(); }, kOperationWait));
    HistoryPanel* history = window->GetHistoryPanel();
    ASSERT_TRUE(history->IsEnabled());
    EXPECT_EQ(history->List()->GetItemCount(), 0);
    ui->notebook()->SetSelection(2);
    // No host listed: every record, oldest first.
    auto rows = Rows(history->List());
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0][1], "host1");
    EXPECT_EQ(rows[0][2], "Get Configuration");
    EXPECT_EQ(rows[0][3], "Success");
    EXPECT_EQ(rows[0][4], "a.cnf");
    EXPECT_EQ(rows[1][3], "Configuration backup failed");
    EXPECT_EQ(rows[2][2], "Restore to Default");
    EXPECT_EQ(rows[3][2], "Unknown");
    EXPECT_EQ(rows[3][3], "Fail");
    EXPECT_EQ(rows[4][2], "Send Firmware");
    EXPECT_EQ(rows[4][3], "Success");
    EXPECT_EQ(rows[0][0].length(), 19u);  // "%Y/%m/%d %H:%M:%S"

    auto toggle = [&](wxCheckBox* box, bool value) {
        box->SetValue(value);
        wxCommandEvent event(wxEVT_CHECKBOX, box->GetId());
        event.SetEventObject(box);
        box->GetEventHandler()->ProcessEvent(event);
    };
    // Without "Send Firmware": get and send configuration only, newest
    // first; the restore and the unknown action no longer match.
    toggle(history->SendFirmwareBox(), false);
    rows = Rows(history->List());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][4], "b.cnf");
    EXPECT_EQ(rows[1][4], "a.cnf");
    toggle(history->GetConfigurationBox(), false);
    toggle(history->SendConfigurationBox(), false);
    EXPECT_EQ(history->List()->GetItemCount(), 0);
    toggle(history->SendFirmwareBox(), true);
    rows = Rows(history->List());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][4], "fw.zip");
}

}  // namespace
}  // namespace fleetdesk::ui

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) {
        return RUN_ALL_TESTS();
    }
    // Every wait of the jobs and the status passes 50 times shorter.
    setenv("FLEETDESK_TIME_SCALE", "0.02", 1);
    fleetdesk::test::TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DOCUMENTS_DIR");
    // A failed toolkit assertion fails the test instead of opening a box
    // that nobody answers.
    wxSetAssertHandler([](const wxString& file, int line, const wxString& func,
                          const wxString& cond, const wxString& msg) {
        ADD_FAILURE_AT(file.utf8_str().data(), line)
            << "wx assertion in " << func.utf8_str().data() << ": " << cond.utf8_str().data() << " "
            << msg.utf8_str().data();
    });
    return fleetdesk::test::RunWindowTests(argv[0], new fleetdesk::ui::fleetDeskApp,
                                           fleetdesk::ui::g_skip, &fleetdesk::ui::g_display);
}
