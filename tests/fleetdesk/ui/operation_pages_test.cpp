// The operation pages driven through the X server (XTest clicks and keys)
// under openbox, against `fleetsim` units on the test's own loopback
// addresses: a run whose start loop is held by a per-host failure box while
// another host's job ends, the restore tick across a workspace switch, the
// Configuration page's log after a backup, the Delete key and the removal
// question of the host list, "Cancel" during an upgrade that can never be
// cancelled, and the Selected Hosts lists behind their error boxes.
// Message boxes are answered by a recording responder; screenshots go to
// build/test-artefacts.
#include <gtest/gtest.h>

#include <signal.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/checkbox.h>
#include <wx/listctrl.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/radiobox.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include "fleetdesk/console/device_data.h"
#include "fleetdesk/console/fleetdesk_model.h"
#include "fleetdesk/console/main_controller.h"
#include "fleetdesk/device/firmware_check.h"
#include "fleetdesk/jobs/device_library.h"
#include "fleetdesk/ui/fleetdesk_app.h"
#include "fleetdesk/ui/log_viewer.h"
#include "fleetdesk/ui/main_window.h"
#include "fleetdesk/ui/message_box.h"
#include "fleetdesk/ui/password_query.h"
#include "fleetdesk/vocabulary/device_types.h"
#include "tests/codeupdate/image_builder.h"
#include "tests/fleetdesk/core/core_test_files.h"
#include "tests/support/console_app_test.h"
#include "tests/support/device_test_support.h"
#include "tests/support/fleetsim_fleet.h"
#include "tests/support/model_internals.h"
#include "tests/support/test_support.h"
#include "tests/support/tmpfs_mount.h"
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
    wxButton* configRemove() { return window.configRemoveButton; }
    wxButton* configShowLog() { return window.configShowLogButton; }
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
using test::Find;
using test::FocusOn;
using test::PumpFor;
using test::PumpUntil;
using test::TempDir;
using test::WhenModal;
using test::XClick;
using test::XClickRow;
using test::XKey;
using test::XSelectRange;
using test::XType;
namespace fs = std::filesystem;

// Operations on simulated units run through reboots and installations.
constexpr auto kOperationWait = std::chrono::seconds(90);

std::string g_skip;     // why the GUI cannot run here (empty: it can)
std::string g_display;  // the Xvfb display, for screenshots

wxString Wide(const std::string& text) {
    return wxString::FromUTF8(text);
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

void Photograph(wxWindow& window, const std::string& name) {
    window.Refresh();
    window.Update();
    PumpFor(300ms);  // lets the X server draw what was painted
    const std::string path = test::ArtefactPath(name);
    EXPECT_TRUE(test::SaveScreenshot(g_display, "root", path)) << path;
}

class OperationPages : public test::ConsoleAppTest {
  protected:
    OperationPages() : ConsoleAppTest(g_skip, kOperationWait) {}

    void SetUp() override {
        if (g_skip.empty() && !test::IsRoot()) {
            GTEST_SKIP() << "simulated units listen on UDP port 161 and TCP port 80";
        }
        ConsoleAppTest::SetUp();
        if (window != nullptr) {
            ui = std::make_unique<MainWindowTestAccess>(*window);
        }
    }

    void TearDown() override {
        // A close that asks (a run still going) is answered Yes.
        answer = [](const MessageRequest& r) { return (r.style & wxYES_NO) != 0 ? wxYES : wxOK; };
        ConsoleAppTest::TearDown();
    }

    CDeviceLibrary& Library() { return *test::ModelInternals::Library(Model()); }

    test::RunResult Cli(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {std::string(FLEETDESK_BINARY_DIR) +
                                         "/fleetdesk/cli/fleetdesk-cli"};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::Run(
            argv, {},
            {{"FLEETDESK_MASTER_PASSWORD", "right"}, {"FLEETDESK_DEVICE_PASSWORD", "pw"}});
    }

    // A workspace `name` holding the units at `addresses` (password "pw").
    std::string MakeWorkspace(const std::string& name, const std::vector<std::string>& addresses) {
        test::RunResult r =
            Cli({"workspace", "create", "--dir", dir.path().string(), "--name", name});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        const std::string path = dir / ("workspace/" + name + ".fdw");
        for (const auto& address : addresses) {
            r = Cli({"host", "add", address, "--workspace", path, "--no-check"});
            EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        }
        return path;
    }

    // Opens the workspace file; returns once a status pass has named its
    // `hosts` units. The prompt is answered through its handlers: it is the
    // way in, not what these tests look at (the keyboard tests type into it).
    void Open(const std::string& path, std::size_t hosts) {
        WhenModal<PasswordQuery>([](PasswordQuery& query) {
            auto* field = Find<wxTextCtrl>(query, "masterPassword");
            ASSERT_NE(field, nullptr);
            for (const char c : std::string("right")) {
                test::Key(*field, c);
            }
            test::Click(query, "ok");
        });
        Controller().OpenWorkspace(Wide(path));
        ASSERT_TRUE(Model().IsUnlocked());
        ASSERT_TRUE(PumpUntil(
            [&] {
                const auto rows = window->HostRows();
                return rows.size() == hosts &&
                       std::all_of(rows.begin(), rows.end(),
                                   [](const auto& row) { return !row.name.empty(); });
            },
            kOperationWait));
    }

    void OpenFleet(const std::vector<std::string>& addresses) {
        Open(MakeWorkspace("Ops", addresses), addresses.size());
    }

    long HostRow(const std::string& address) { return ui->hostList()->FindItem(-1, Wide(address)); }

    DeviceData* Record(const std::string& address) {
        for (DeviceData* record : Model().GetDeviceTable()->Records()) {
            if (record->GetIpAddress() == Wide(address)) {
                return record;
            }
        }
        ADD_FAILURE() << "no record for " << address;
        return nullptr;
    }

    // History records of one host and action.
    std::size_t Records(int hostId, int action) {
        std::size_t count = 0;
        for (const HistoryRecord& record : Library().QueryHistory("")) {
            count += record.host_id == hostId && record.action == action ? 1 : 0;
        }
        return count;
    }

    void ShowPage(int page) {
        ui->notebook()->SetSelection(page);
        PumpFor(50ms);
    }

    // Starts a firmware upgrade of the unit at `address` from the Firmware
    // page and returns once its host is upgrading.
    void StartUpgrade(const std::string& address) {
        ShowPage(1);
        const std::string image = test::LinuxImage(dir, "kelma.bin", '2');
        XSelectRange(*ui->hostList(), HostRow(address), HostRow(address));
        XClick(*ui->firmwareAdd());
        ASSERT_EQ(ui->firmwareList()->GetItemCount(), 1);
        ASSERT_TRUE(FocusOn(*ui->firmwareFile()));
        XType(Wide(image));
        ASSERT_EQ(ui->firmwareFile()->GetValue(), Wide(image));
        XClick(*ui->firmwareSend());
        ASSERT_TRUE(window->IsFirmwareBusy());
        // A KelmaBox upgrade can be cancelled until its image is uploaded.
        EXPECT_TRUE(ui->firmwareCancel()->IsEnabled());
        DeviceData* host = Record(address);
        ASSERT_TRUE(PumpUntil(
            [&] {
                return Library().GetState(host->GetHostId()) ==
                       static_cast<int>(DeviceState::SendingFirmware);
            },
            kOperationWait));
    }

    // Clicks "Get Configuration from Host" through the X server.
    void ChooseGetConfiguration() {
        wxRadioBox& radio = *ui->operationRadio();
        const wxRect box = radio.GetScreenRect();
        wxPoint target(-1, -1);
        for (int y = box.y; y < box.GetBottom() && target.x < 0; y += 2) {
            for (int x = box.x; x < box.x + box.width / 2 && target.x < 0; x += 2) {
                if (radio.GetItemFromPoint(wxPoint(x, y)) == 1) {
                    target = wxPoint(x + 6, y + 6);  // inside the button, not on its edge
                }
            }
        }
        ASSERT_GE(target.x, 0) << "no point of the radio box shows its second choice";
        wxUIActionSimulator mouse;
        mouse.MouseMove(target);
        PumpFor(30ms);
        mouse.MouseClick();
        test::SettleInput();
        ASSERT_TRUE(PumpUntil([&] { return radio.GetSelection() == 1; }, 5s));
        ASSERT_EQ(ui->configAction()->GetLabel(), "Get Now");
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

    std::unique_ptr<MainWindowTestAccess> ui;
    TempDir dir;
};

// A run over [a KelmaBox, a host that is upgrading]: the upgrading host's
// start fails and its box holds the start loop while the KelmaBox's job
// ends (for the restore, until the unit has also restarted). The run still
// ends once the upgrade has ended: every row final, the page unlocked.
struct HeldBoxCase {
    const char* name;
    bool restore;          // restore defaults; otherwise get configuration
    const char* boxStart;  // the per-host failure message's beginning
    int action;            // the history action of the KelmaBox's job
};

void PrintTo(const HeldBoxCase& c, std::ostream* out) {
    *out << c.name;
}

class HeldFailureBox : public OperationPages, public ::testing::WithParamInterface<HeldBoxCase> {};

TEST_P(HeldFailureBox, RunEndsOnceEveryHostsJobEnded) {
    const HeldBoxCase& c = GetParam();
    test::LoopbackBlock ip(2);
    test::FleetsimFleet fleet({"--time-scale", "0.02", "--reboot-seconds", "50",
                               "--install-seconds", "250", "kelmabox@" + ip[0] + ",password=pw",
                               "kelmabox@" + ip[1] + ",password=pw"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    OpenFleet({ip[0], ip[1]});
    DeviceData* ready = Record(ip[0]);
    DeviceData* upgrading = Record(ip[1]);
    ASSERT_TRUE(ready != nullptr && upgrading != nullptr);

    ASSERT_NO_FATAL_FAILURE(StartUpgrade(ip[1]));
    ShowPage(0);
    XSelectRange(*ui->hostList(), HostRow(ip[0]), HostRow(ip[1]));
    XClick(*ui->configAdd());
    ASSERT_EQ(ui->configList()->GetItemCount(), 2);
    ASSERT_EQ(ui->configList()->GetItemText(0), Wide(ip[0]));
    if (c.restore) {
        XClick(*ui->restoreDefault());
        ASSERT_TRUE(ui->restoreDefault()->IsChecked());
        ASSERT_FALSE(ui->configFile()->IsEnabled());
    } else {
        ASSERT_NO_FATAL_FAILURE(ChooseGetConfiguration());
        fs::create_directories(ui->backupDir()->GetValue().utf8_string());
    }

    // The box for the upgrading host stays open until the other host's job
    // has written its record (and, for the restore, its unit was gone from
    // a status pass and came back).
    bool held = false;
    bool jobEnded = false;
    bool restarted = false;
    answer = [&](const MessageRequest& request) {
        if (!request.text.StartsWith(Wide(c.boxStart))) {
            return (request.style & wxYES_NO) != 0 ? wxNO : wxOK;
        }
        held = true;
        jobEnded = PumpUntil(
            [&] {
                return Records(ready->GetHostId(), c.action) == 1 &&
                       CanStartOperation(Library().GetState(ready->GetHostId()));
            },
            kOperationWait);
        if (c.restore) {
            restarted = PumpUntil([&] { return !ready->IsConnected(); }, kOperationWait) &&
                        PumpUntil([&] { return ready->IsConnected(); }, kOperationWait);
        }
        Photograph(*window, std::string("operation-pages-held-box-") + c.name + ".png");
        return wxOK;
    };
    XClick(*ui->configAction());
    ASSERT_TRUE(held) << "no failure box for the upgrading host";
    EXPECT_TRUE(jobEnded);
    EXPECT_EQ(!c.restore || restarted, true);
    EXPECT_EQ(Texts("fleetDesk"), std::vector<wxString>{Wide(c.boxStart) + Wide(ip[1]) +
                                                        " failed.\nError message: Device is busy"});
    ASSERT_TRUE(window->IsConfigBusy());
    EXPECT_EQ(ui->configList()->GetItemText(0, 1), "Ready");
    EXPECT_EQ(ui->configList()->GetItemText(0, 2), "100 %");

    // The run ends with the upgrade that kept the other host busy.
    ASSERT_TRUE(PumpUntil([&] { return !window->IsConfigBusy(); }, kOperationWait))
        << ::testing::PrintToString(Rows(ui->configList()));
    for (const auto& row : Rows(ui->configList())) {
        EXPECT_EQ(row[1], "Ready") << row[0];
        EXPECT_EQ(row[2], "100 %") << row[0];
    }
    EXPECT_TRUE(ui->configAdd()->IsEnabled());
    EXPECT_TRUE(ui->configAction()->IsEnabled());
    EXPECT_TRUE(ui->operationRadio()->IsEnabled());
    ASSERT_TRUE(PumpUntil([&] { return !window->IsFirmwareBusy(); }, kOperationWait));
    EXPECT_EQ(window->GetStatusBar()->GetStatusText(0), "Ready");
    Photograph(*window, std::string("operation-pages-held-box-") + c.name + "-ended.png");
}

INSTANTIATE_TEST_SUITE_P(
    Operations, HeldFailureBox,
    ::testing::Values(HeldBoxCase{"get", false, "Getting configuration from host: ", 3},
                      HeldBoxCase{"restore", true, "Sending configuration to host: ", 5}),
    [](const ::testing::TestParamInfo<HeldBoxCase>& info) { return info.param.name; });

// The lists show their rows while a kind or connection error box is open,
// and a busy host's state fits its Status column.
TEST_F(OperationPages, ListsStayDrawnBehindTheirBoxesAndStatusesFit) {
    test::LoopbackBlock ip(3);
    test::FleetsimFleet fleet({"--time-scale", "0.02", "--reboot-seconds", "50",
                               "--install-seconds", "250", "kelmabox@" + ip[0] + ",password=pw",
                               "kelmabox@" + ip[1] + ",password=pw",
                               "vardabox2@" + ip[2] + ",password=pw"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    OpenFleet({ip[0], ip[1], ip[2]});
    ASSERT_NO_FATAL_FAILURE(StartUpgrade(ip[1]));
    ShowPage(0);

    // Kind order: the two KelmaBox units come first, the VardaBox is refused.
    std::vector<bool> frozen;
    std::vector<int> rowsShown;
    std::string boxShot = "operation-pages-kind-box.png";
    answer = [&](const MessageRequest& request) {
        frozen.push_back(ui->configList()->IsFrozen());
        rowsShown.push_back(ui->configList()->GetItemCount());
        Photograph(*window, boxShot);
        return (request.style & wxYES_NO) != 0 ? wxNO : wxOK;
    };
    XSelectRange(*ui->hostList(), 0, 2);
    XClick(*ui->configAdd());
    EXPECT_EQ(Texts("fleetDesk"),
              std::vector<wxString>{"Hardware of \"" + Wide(ip[2]) +
                                    "\" is different from other hosts.\nExcluded from the list."});
    EXPECT_EQ(frozen, std::vector<bool>{false});
    EXPECT_EQ(rowsShown, std::vector<int>{2});
    ASSERT_EQ(ui->configList()->GetItemCount(), 2);

    // The upgrading host's row: its whole state name fits the column.
    wxListCtrl& list = *ui->configList();
    const wxString busy = list.GetItemText(1, 1);
    EXPECT_EQ(busy, "Sending firmware");
    EXPECT_GE(list.GetColumnWidth(1), list.GetTextExtent(busy).x + 8);
    EXPECT_GE(list.GetColumnWidth(1), 100);
    Photograph(*window, "operation-pages-status-column.png");

    // A unit that stops answering is refused with its box, the list drawn
    // behind it. (The upgrading unit is not polled while its job runs: the
    // idle KelmaBox is the one seen gone.)
    XSelectRange(list, 0, 0);
    XClick(*ui->configRemove());
    ASSERT_EQ(list.GetItemCount(), 1);
    messages.clear();
    frozen.clear();
    rowsShown.clear();
    boxShot = "operation-pages-connection-box.png";
    ASSERT_EQ(kill(fleet.pid(), SIGSTOP), 0);
    DeviceData* stopped = Record(ip[0]);
    ASSERT_TRUE(PumpUntil([&] { return !stopped->IsConnected(); }, kOperationWait));
    XSelectRange(*ui->hostList(), HostRow(ip[0]), HostRow(ip[0]));
    XClick(*ui->configAdd());
    ASSERT_EQ(kill(fleet.pid(), SIGCONT), 0);
    EXPECT_EQ(Texts("fleetDesk"),
              std::vector<wxString>{"Host \"" + Wide(ip[0]) +
                                    "\" cannot be connected.\nExcluded from the list."});
    EXPECT_EQ(frozen, std::vector<bool>{false});
    EXPECT_EQ(rowsShown, std::vector<int>{1});
}

// A restore of the defaults ticked in one workspace is not carried into the
// next one, whose stored list comes back: "Send Now" there asks for a file
// instead of resetting that site's units.
TEST_F(OperationPages, RestoreTickIsClearedWhenAWorkspaceOpens) {
    test::LoopbackBlock ip(2);
    test::FleetsimFleet fleet({"--time-scale", "0.02", "vardabox2@" + ip[0] + ",password=pw",
                               "vardabox2@" + ip[1] + ",password=pw"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    const std::string north = MakeWorkspace("North", {ip[0]});
    const std::string south = MakeWorkspace("South", {ip[1]});

    // South's Configuration list holds its unit when the console leaves it.
    Open(south, 1);
    XSelectRange(*ui->hostList(), 0, 0);
    XClick(*ui->configAdd());
    ASSERT_EQ(ui->configList()->GetItemCount(), 1);
    // In North the restore is ticked, then South opens again.
    Open(north, 1);
    XClick(*ui->restoreDefault());
    ASSERT_TRUE(ui->restoreDefault()->IsChecked());
    ASSERT_FALSE(ui->configFile()->IsEnabled());
    Open(south, 1);
    ASSERT_EQ(ui->configList()->GetItemCount(), 1);
    EXPECT_FALSE(ui->restoreDefault()->IsChecked());
    EXPECT_TRUE(ui->configFile()->IsEnabled());
    Photograph(*window, "operation-pages-workspace-switched.png");

    messages.clear();
    XClick(*ui->configAction());
    EXPECT_EQ(Texts("fleetDesk"), std::vector<wxString>{"Configuration file not selected."});
    EXPECT_FALSE(window->IsConfigBusy());
    const int unit = Record(ip[1])->GetHostId();
    EXPECT_EQ(Library().GetState(unit), static_cast<int>(DeviceState::Ready));
    PumpFor(200ms);
    EXPECT_TRUE(Library().QueryHistory("").empty());
}

// "Show Log" on the Configuration page shows the log of the page's last
// run: after a backup, the backup's log (here why it failed), not the
// absent send log.
TEST_F(OperationPages, ShowLogAfterABackupShowsTheBackupsLog) {
    test::TmpfsMount readOnly;
    if (!readOnly.mounted() || !readOnly.SetReadOnly(true)) {
        GTEST_SKIP() << "no read-only file system to back up into";
    }
    test::LoopbackBlock ip(1);
    test::FleetsimFleet fleet({"--time-scale", "0.02", "kelmabox@" + ip[0] + ",password=pw"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    OpenFleet({ip[0]});
    const int unit = Record(ip[0])->GetHostId();
    XSelectRange(*ui->hostList(), 0, 0);
    XClick(*ui->configAdd());
    ASSERT_NO_FATAL_FAILURE(ChooseGetConfiguration());
    ASSERT_TRUE(FocusOn(*ui->backupDir()));
    XKey('A', wxMOD_CONTROL);
    XType(Wide(readOnly.path().string()));
    ASSERT_EQ(ui->backupDir()->GetValue(), Wide(readOnly.path().string()));
    XClick(*ui->configAction());
    ASSERT_TRUE(PumpUntil([&] { return !window->IsConfigBusy(); }, kOperationWait));
    EXPECT_EQ(ui->configList()->GetItemText(0, 2), "File error");
    const std::optional<std::string> backupLog = Library().LogText(unit, 0);
    ASSERT_TRUE(backupLog.has_value());
    ASSERT_NE(backupLog->find("Cannot create " + readOnly.path().string()), std::string::npos)
        << *backupLog;
    ASSERT_EQ(Library().LogText(unit, 1), "n/a");

    XSelectRange(*ui->configList(), 0, 0);
    ASSERT_TRUE(ui->configShowLog()->IsEnabled());
    XClick(*ui->configShowLog());
    LogViewer* viewer = nullptr;
    ASSERT_TRUE(PumpUntil(
        [&] {
            for (wxWindow* top : wxTopLevelWindows) {
                if (auto* shown = dynamic_cast<LogViewer*>(top); shown && shown->IsShown()) {
                    viewer = shown;
                }
            }
            return viewer != nullptr;
        },
        10s));
    EXPECT_EQ(viewer->GetTitle(), Wide(ip[0]) + " configuration get log");
    auto* text = Find<wxTextCtrl>(*viewer, "log");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->GetValue(), Wide(*backupLog));
    Photograph(*viewer, "operation-pages-backup-log.png");
    XClick(*viewer, "close");
    EXPECT_TRUE(PumpUntil(
        [&] {
            return std::none_of(wxTopLevelWindows.begin(), wxTopLevelWindows.end(),
                                [](wxWindow* top) { return dynamic_cast<LogViewer*>(top); });
        },
        10s));
}

// The Delete key in the host list asks the removal question, which names
// the selected hosts: ten at most, then how many more.
TEST_F(OperationPages, DeleteKeyAsksTheRemoveQuestionNamingTheHosts) {
    test::LoopbackBlock ip(12);
    std::vector<std::string> units = {"--time-scale", "0.02"};
    std::vector<std::string> addresses;
    for (int i = 0; i < 12; ++i) {
        addresses.push_back(ip[i]);
        units.push_back("vardabox2@" + ip[i] + ",password=pw");
    }
    test::FleetsimFleet fleet(units);
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    OpenFleet(addresses);
    wxListCtrl& hosts = *ui->hostList();

    const struct {
        long selected;
        const char* tail;  // after the named hosts
    } cases[] = {{12, "\nand 2 more"}, {11, "\nand 1 more"}, {10, ""}, {1, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selected);
        messages.clear();
        XSelectRange(hosts, 0, c.selected - 1);
        ASSERT_EQ(hosts.GetSelectedItemCount(), c.selected);
        XKey(WXK_DELETE);
        wxString expected = "Are you sure you want to remove the selected hosts?\n";
        for (long row = 0; row < std::min(c.selected, 10L); ++row) {
            expected += "\n" + hosts.GetItemText(row, 0);
        }
        expected += c.tail;
        EXPECT_EQ(Texts("Host remove"), std::vector<wxString>{expected});
        EXPECT_EQ(hosts.GetItemCount(), 12);  // answered No
    }
    Photograph(*window, "operation-pages-host-list.png");

    // The toolkit's own box for the question, photographed from inside its
    // loop and closed with Escape: nothing is removed.
    bool boxSeen = false;
    const MessageResponder responder = SetMessageResponder([&](const MessageRequest& request) {
        wxTheApp->CallAfter([&] {
            boxSeen = true;
            PumpFor(700ms);  // lets the box draw
            Photograph(*window, "operation-pages-remove-question.png");
            XKey(WXK_ESCAPE);
        });
        return wxMessageBox(request.text, request.caption, request.style, request.parent);
    });
    XSelectRange(hosts, 0, 11);
    XKey(WXK_DELETE);
    SetMessageResponder(responder);
    EXPECT_TRUE(boxSeen);
    EXPECT_EQ(hosts.GetItemCount(), 12);

    // Yes removes the two selected hosts from the workspace.
    answer = [](const MessageRequest& r) { return (r.style & wxYES_NO) != 0 ? wxYES : wxOK; };
    const wxString first = hosts.GetItemText(0, 0);
    const wxString second = hosts.GetItemText(1, 0);
    XSelectRange(hosts, 0, 1);
    XKey(WXK_DELETE);
    ASSERT_EQ(hosts.GetItemCount(), 10);
    EXPECT_EQ(hosts.FindItem(-1, first), -1);
    EXPECT_EQ(hosts.FindItem(-1, second), -1);
    EXPECT_EQ(Model().GetDeviceTable()->Records().size(), 10u);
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
    wxSetAssertHandler([](const wxString& file, int line, const wxString& func,
                          const wxString& cond, const wxString& msg) {
        ADD_FAILURE_AT(file.utf8_str().data(), line)
            << "wx assertion in " << func.utf8_str().data() << ": " << cond.utf8_str().data() << " "
            << msg.utf8_str().data();
    });
    return fleetdesk::test::RunWindowTests(
        argv[0], new fleetdesk::ui::fleetDeskApp, fleetdesk::ui::g_skip, &fleetdesk::ui::g_display,
        [] { delete wxLog::SetActiveTarget(new wxLogStderr); },
        fleetdesk::test::WithWindowManager::Yes);
}
