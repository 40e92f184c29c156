// The open workspace changed by another program while the console works on
// it, under openbox through the X server: a host that fleetdesk-cli removes
// while the console backs it up keeps its backup's history record and
// leaves the host list once the backup has ended, with a box that says
// why; a workspace file overwritten with text makes the History page say
// that the workspace can no longer be read instead of showing an empty
// history. Screenshots go to build/test-artefacts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/listctrl.h>
#include <wx/log.h>
#include <wx/notebook.h>
#include <wx/radiobox.h>
#include <wx/uiaction.h>

#include "fleetdesk/console/device_data.h"
#include "fleetdesk/console/fleetdesk_model.h"
#include "fleetdesk/console/main_controller.h"
#include "fleetdesk/jobs/device_library.h"
#include "fleetdesk/ui/fleetdesk_app.h"
#include "fleetdesk/ui/history_panel.h"
#include "fleetdesk/ui/main_window.h"
#include "fleetdesk/ui/message_box.h"
#include "fleetdesk/ui/password_query.h"
#include "tests/support/console_app_test.h"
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
    wxNotebook* notebook() { return window.notebook; }
    wxRadioBox* operationRadio() { return window.operationRadio; }
    wxButton* configAdd() { return window.configAddButton; }
    wxButton* configAction() { return window.configActionButton; }
    wxTextCtrl* backupDir() { return window.backupDirText; }
};

namespace {

using namespace std::chrono_literals;
using test::Find;
using test::PumpFor;
using test::PumpUntil;
using test::TempDir;
using test::WhenModal;

constexpr auto kWait = std::chrono::seconds(90);

std::string g_skip;     // why the GUI cannot run here (empty: it can)
std::string g_display;  // the Xvfb display, for screenshots

wxString Wide(const std::string& text) {
    return wxString::FromUTF8(text);
}

void Photograph(wxWindow& window, const std::string& name) {
    window.Refresh();
    window.Update();
    PumpFor(300ms);  // lets the X server draw what was painted
    const std::string path = test::ArtefactPath(name);
    EXPECT_TRUE(test::SaveScreenshot(g_display, "root", path)) << path;
}

// Clicks row `row` of a report list through the X server.
void XClickRow(wxListCtrl& list, long row) {
    wxRect rect;
    ASSERT_TRUE(list.GetItemRect(row, rect)) << row;
    const wxPoint at = list.ClientToScreen(wxPoint(rect.x + 12, rect.y + rect.height / 2));
    wxUIActionSimulator input;
    input.MouseMove(at);
    PumpFor(30ms);
    input.MouseClick();
    test::SettleInput();
}

// Selects one row by a click; a click that reaches the list while the
// window manager still hands it the focus can be lost, so it is repeated.
void XSelectRow(wxListCtrl& list, long row) {
    const auto selected = [&] {
        return list.GetSelectedItemCount() == 1 && list.GetItemState(row, wxLIST_STATE_SELECTED);
    };
    for (int attempt = 0; attempt < 3 && !selected(); ++attempt) {
        XClickRow(list, row);
        PumpUntil(selected, 1s);
    }
    EXPECT_TRUE(selected()) << "row " << row << " not selected";
}

// Clicks the radio box's second choice ("Get Configuration from Host").
void XChooseSecond(wxRadioBox& radio) {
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
}

class WorkspaceChangedElsewhere : public test::ConsoleAppTest {
  protected:
    WorkspaceChangedElsewhere() : ConsoleAppTest(g_skip, kWait) {}

    void SetUp() override {
        home_ = std::make_unique<TempDir>();
        setenv("HOME", home_->path().c_str(), 1);
        ConsoleAppTest::SetUp();
        if (window != nullptr) {
            ui = std::make_unique<MainWindowTestAccess>(*window);
        }
    }

    test::RunResult Cli(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {std::string(FLEETDESK_BINARY_DIR) +
                                         "/fleetdesk/cli/fleetdesk-cli"};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::Run(
            argv, {},
            {{"FLEETDESK_MASTER_PASSWORD", "right"}, {"FLEETDESK_DEVICE_PASSWORD", "pw"}});
    }

    std::string MakeWorkspace(const std::vector<std::string>& addresses) {
        const test::RunResult r =
            Cli({"workspace", "create", "--dir", dir.path().string(), "--name", "Fleet"});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        const std::string path = dir / "workspace/Fleet.fdw";
        for (const std::string& address : addresses) {
            const test::RunResult added =
                Cli({"host", "add", address, "--workspace", path, "--no-check"});
            EXPECT_EQ(added.exit_code, 0) << added.out << added.err;
        }
        return path;
    }

    void Open(const std::string& path) {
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
    }

    // The host list's addresses, sorted.
    std::vector<wxString> ListedAddresses() {
        std::vector<wxString> out;
        for (const auto& row : window->HostRows()) {
            out.push_back(row.address);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    DeviceData* Record(const std::string& address) {
        for (DeviceData* record : Model().GetDeviceTable()->Records()) {
            if (record->Snapshot().ipAddress == Wide(address)) {
                return record;
            }
        }
        return nullptr;
    }

    std::unique_ptr<TempDir> home_;
    TempDir dir;
    std::unique_ptr<MainWindowTestAccess> ui;
};

// fleetdesk-cli removes a host while the console backs it up: the backup
// runs to its end and its record stays in the history (nothing is lost),
// then, at the next status pass, the host leaves the list and one box says
// that another program removed it. The other host stays.
TEST_F(WorkspaceChangedElsewhere, AHostRemovedByTheCliLeavesTheListOnceItsBackupHasEnded) {
    if (!test::IsRoot()) {
        GTEST_SKIP() << "simulated units listen on UDP port 161 and TCP port 80";
    }
    test::LoopbackBlock ip(2);
    // A VardaBox2 backup reads the unit's object tables: it is still running
    // when the CLI has removed the host.
    test::FleetsimFleet fleet({"--time-scale", "0.02", "vardabox2@" + ip[0] + ",password=pw",
                               "vardabox2@" + ip[1] + ",password=pw"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    const std::string path = MakeWorkspace({ip[0], ip[1]});
    ASSERT_NO_FATAL_FAILURE(Open(path));
    // Both units answered a status pass (a host is added to a page once known).
    ASSERT_TRUE(PumpUntil(
        [&] {
            const auto records = Model().GetDeviceTable()->Records();
            return records.size() == 2 &&
                   std::all_of(records.begin(), records.end(),
                               [](DeviceData* r) { return r->Snapshot().connected; });
        },
        kWait))
        << fleet.output();
    DeviceData* removed = Record(ip[0]);
    ASSERT_NE(removed, nullptr);
    const int removedId = removed->GetHostId();
    CDeviceLibrary& library = *test::ModelInternals::Library(Model());
    const auto recordsOf = [&](int id) {
        return library.QueryHistory("host_id=" + std::to_string(id)).size();
    };

    // The backup, from the Configuration page as the operator starts it.
    const std::string backups = dir / "backups";
    std::filesystem::create_directories(backups);
    ui->notebook()->SetSelection(0);
    PumpFor(50ms);
    XSelectRow(*ui->hostList(), ui->hostList()->FindItem(-1, Wide(ip[0])));
    test::XClick(*ui->configAdd());
    ASSERT_EQ(ui->configList()->GetItemCount(), 1);
    ASSERT_NO_FATAL_FAILURE(XChooseSecond(*ui->operationRadio()));
    ASSERT_EQ(ui->configAction()->GetLabel(), "Get Now");
    ASSERT_TRUE(test::FocusOn(*ui->backupDir()));
    test::XKey('A', wxMOD_CONTROL);
    test::XType(Wide(backups));
    ASSERT_EQ(ui->backupDir()->GetValue(), Wide(backups));
    test::XClick(*ui->configAction());
    // The run starts (or, quick as a loopback unit is, has already ended
    // with its record) and no box refused it.
    ASSERT_TRUE(PumpUntil(
        [&] { return window->IsConfigBusy() || !messages.empty() || recordsOf(removedId) > 0; },
        10s));
    ASSERT_TRUE(messages.empty()) << messages[0].text;
    // A loopback unit's backup may already have ended here: the removal then
    // comes after it, and the record must still be there when the box shows.
    const bool backingUp = library.HasRunningJob(removedId);
    RecordProperty("removed-while-backing-up", backingUp ? "yes" : "no");

    // When the box shows, the backup's record is already in the workspace.
    std::size_t recordsWhenTold = 0;
    answer = [&](const MessageRequest& request) {
        recordsWhenTold = recordsOf(removedId);
        return (request.style & wxYES_NO) != 0 ? wxNO : wxOK;
    };
    const test::RunResult cli =
        Cli({"host", "remove", std::to_string(removedId), "--workspace", path});
    ASSERT_EQ(cli.exit_code, 0) << cli.out << cli.err;
    // A status pass after the removal while the backup still runs: the host
    // stays listed, nothing is said yet.
    const auto passes = library.StatusPasses();
    ASSERT_TRUE(PumpUntil(
        [&] { return library.StatusPasses() > passes || !library.HasRunningJob(removedId); },
        kWait));
    if (library.HasRunningJob(removedId)) {
        std::vector<wxString> both = {Wide(ip[0]), Wide(ip[1])};
        std::sort(both.begin(), both.end());
        EXPECT_EQ(ListedAddresses(), both);
        EXPECT_TRUE(messages.empty());
        Photograph(*window, "workspace-changed-host-removed-while-backed-up.png");
    }

    ASSERT_TRUE(PumpUntil([&] { return !messages.empty(); }, kWait)) << fleet.output();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].caption, "fleetDesk");
    EXPECT_NE(messages[0].style & wxICON_INFORMATION, 0);
    EXPECT_EQ(messages[0].text,
              "Host \"" + Wide(ip[0]) +
                  "\" was removed from the workspace by another program. It is no longer "
                  "listed; its history records are kept in the workspace.");
    EXPECT_EQ(recordsWhenTold, 1u);
    EXPECT_EQ(ui->configList()->GetItemCount(), 0);  // the page let go of it too
    EXPECT_FALSE(window->IsConfigBusy());
    EXPECT_EQ(ListedAddresses(), std::vector<wxString>{Wide(ip[1])});
    EXPECT_EQ(Record(ip[0]), nullptr);
    const auto record = library.QueryHistory("host_id=" + std::to_string(removedId));
    ASSERT_EQ(record.size(), 1u);
    EXPECT_EQ(record[0].action, 3);  // get configuration
    EXPECT_EQ(record[0].host_name, ip[0]);
    EXPECT_FALSE(library.HasRunningJob(removedId));

    // Said once: later passes find nothing more to tell.
    const auto after = library.StatusPasses();
    ASSERT_TRUE(PumpUntil([&] { return library.StatusPasses() >= after + 3; }, kWait));
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_EQ(ListedAddresses(), std::vector<wxString>{Wide(ip[1])});
    EXPECT_EQ(recordsOf(removedId), 1u);
    Photograph(*window, "workspace-changed-host-removed-after-backup.png");
}

// The History page of a workspace whose file another program overwrote
// with text: an error line says the workspace can no longer be read; an
// empty selection of a readable workspace says nothing; the hosts stay
// listed (an unreadable file says nothing about its hosts).
TEST_F(WorkspaceChangedElsewhere, HistoryPageSaysSoWhenTheWorkspaceFileWasOverwritten) {
    const std::string path = MakeWorkspace({"127.0.250.7"});
    ASSERT_NO_FATAL_FAILURE(Open(path));
    CDeviceLibrary& library = *test::ModelInternals::Library(Model());
    const int id = Model().GetDeviceTable()->HostIds().at(0);
    ASSERT_GT(library.AddHistory(id, "127.0.250.7", 2, 100, 1706700000, "fw.bin"), 0);
    ASSERT_TRUE(PumpUntil([] { return !wxTheApp->HasPendingEvents(); }, kWait));

    ui->notebook()->SetSelection(2);
    HistoryPanel& history = *window->GetHistoryPanel();
    wxListCtrl& list = *history.List();
    ASSERT_TRUE(PumpUntil([&] { return list.GetItemCount() == 1; }, 10s));
    EXPECT_FALSE(history.ShowsError());

    // Send Firmware unticked through the X server: nothing selected, and
    // nothing wrong.
    test::XClick(*history.SendFirmwareBox());
    ASSERT_TRUE(PumpUntil([&] { return !history.SendFirmwareBox()->IsChecked(); }, 10s));
    EXPECT_EQ(list.GetItemCount(), 0);
    EXPECT_FALSE(history.ShowsError());
    test::XClick(*history.SendFirmwareBox());
    ASSERT_TRUE(PumpUntil([&] { return list.GetItemCount() == 1; }, 10s));

    // Another program writes text over the file.
    const test::RunResult overwrite =
        test::Run({"sh", "-c", "printf 'these are my notes now\\n' > \"$0\"", path});
    ASSERT_EQ(overwrite.exit_code, 0) << overwrite.err;

    test::XClick(*history.GetConfigurationBox());
    ASSERT_TRUE(PumpUntil([&] { return history.ShowsError(); }, 10s));
    EXPECT_EQ(list.GetItemCount(), 0);
    wxString text = history.ErrorText()->GetLabel();
    text.Replace("\n", " ");  // the line is wrapped to the page's width
    EXPECT_TRUE(text.StartsWith("The workspace can no longer be read: " + Wide(path))) << text;
    EXPECT_NE(text.Find("no longer a workspace database"), wxNOT_FOUND) << text;
    EXPECT_NE(text.Find("The history cannot be shown."), wxNOT_FOUND) << text;
    EXPECT_TRUE(history.ErrorText()->IsShownOnScreen());

    // Status passes over the unreadable file take no host away.
    const auto passes = library.StatusPasses();
    ASSERT_TRUE(PumpUntil([&] { return library.StatusPasses() >= passes + 3; }, kWait));
    EXPECT_EQ(ListedAddresses(), std::vector<wxString>{"127.0.250.7"});
    Photograph(*window, "workspace-changed-history-unreadable.png");
    messages.clear();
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
