// The History page's configuration versions, clicked through the X server
// (XTest) under openbox against a fleetsim unit: "Compare with previous" on
// a backup's record shows the unified diff with its added and removed lines
// coloured, and "Restore this version" makes that version's file the
// Configuration page's send file. Photographs go to build/test-artefacts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/log.h>
#include <wx/notebook.h>
#include <wx/radiobox.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include "fleetdesk/console/fleetdesk_model.h"
#include "fleetdesk/console/main_controller.h"
#include "fleetdesk/ui/config_diff_dialog.h"
#include "fleetdesk/ui/fleetdesk_app.h"
#include "fleetdesk/ui/history_panel.h"
#include "fleetdesk/ui/main_window.h"
#include "fleetdesk/ui/password_query.h"
#include "tests/support/console_app_test.h"
#include "tests/support/device_test_support.h"
#include "tests/support/fleetsim_fleet.h"
#include "tests/support/test_support.h"
#include "tests/support/wx_test_driver.h"
#include "tests/support/xvfb_display.h"

namespace fleetdesk::ui {

// The window's controls, for this test only.
struct MainWindowTestAccess {
    explicit MainWindowTestAccess(MainWindow& w) : window(w) {}
    MainWindow& window;
    wxNotebook* notebook() { return window.notebook; }
    wxRadioBox* operationRadio() { return window.operationRadio; }
    wxTextCtrl* configFile() { return window.configFileText; }
};

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::Find;
using test::FocusOn;
using test::PumpFor;
using test::PumpUntil;
using test::TempDir;
using test::WhenModal;
using test::XClick;
using test::XKey;
using test::XType;

std::string g_skip;
std::string g_display;

constexpr const char* kLocation = ".1.3.6.1.2.1.1.6.0";

void Photograph(wxTopLevelWindow& window, const std::string& name) {
    test::PhotographWindow(window, g_display, name);
}

// Clicks a row of a report list through the X server.
void XClickRow(wxListCtrl& list, long row) {
    wxRect rect;
    ASSERT_TRUE(list.GetItemRect(row, rect));
    // The rectangle is in the list's client coordinates, header included.
    const wxPoint at = list.ClientToScreen(wxPoint(rect.x + 40, rect.y + rect.height / 2));
    wxUIActionSimulator mouse;
    mouse.MouseMove(at);
    PumpFor(30ms);
    mouse.MouseClick();
    test::SettleInput();
}

// Runs a script on the modal dialog of type D once it is open. The dialog
// of a button opens inside the toolkit's dispatch of the key or click, where
// the application's queued calls wait until it closes; a timer still fires
// there.
template <typename D>
class ModalWatch : public wxTimer {
  public:
    explicit ModalWatch(std::function<void(D&)> script) : script_(std::move(script)) { Start(50); }
    void Notify() override {
        if (D* dialog = test::OpenModal<D>(); dialog != nullptr && !ran_) {
            ran_ = true;
            Stop();
            script_(*dialog);
        }
    }
    bool ran() const { return ran_; }

  private:
    std::function<void(D&)> script_;
    bool ran_ = false;
};

class ConfigHistoryWindow : public test::ConsoleAppTest {
  protected:
    ConfigHistoryWindow() : ConsoleAppTest(g_skip, 30s) {}

    void SetUp() override {
        if (g_skip.empty() && !test::IsRoot()) {
            GTEST_SKIP() << "the simulated unit listens on UDP port 161";
        }
        ConsoleAppTest::SetUp();
    }

    test::RunResult Cli(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {std::string(FLEETDESK_BINARY_DIR) +
                                         "/fleetdesk/cli/fleetdesk-cli"};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::Run(argv, {},
                         {{"FLEETDESK_MASTER_PASSWORD", "right"},
                          {"FLEETDESK_DEVICE_PASSWORD", "pw"},
                          {"FLEETDESK_TIME_SCALE", "0.02"}});
    }

    void OpenInConsole(const std::string& path) {
        OpenTypingMasterPassword(path, "right", std::chrono::seconds(3));
    }

    TempDir dir;
};

TEST_F(ConfigHistoryWindow, CompareWithPreviousAndRestoreThisVersion) {
    test::LoopbackBlock ip(1);
    test::FleetsimFleet fleet({"--time-scale", "0.02", "vardabox2@" + ip[0] + ",password=pw"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    test::RunResult r = Cli({"workspace", "create", "--dir", dir.path().string(), "--name", "H"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string ws = dir / "workspace/H.fdw";
    r = Cli({"host", "add", ip[0], "--workspace", ws});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = Cli({"backup", "--all", "--workspace", ws});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    r = test::Run({"snmpset", "-v1", "-c", "pw", ip[0], kLocation, "s", "Plant room"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = Cli({"backup", "--all", "--workspace", ws});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::vector<std::string> backups;
    for (const auto& entry : fs::directory_iterator(dir / "configuration")) {
        backups.push_back(entry.path().string());
    }
    std::sort(backups.begin(), backups.end());  // "_YYMMDD(2).cnf" sorts before "_YYMMDD.cnf"
    ASSERT_EQ(backups.size(), 2u);
    const std::string first = backups[1];

    OpenInConsole(ws);
    MainWindowTestAccess ui(*window);
    HistoryPanel* history = window->GetHistoryPanel();
    ui.notebook()->SetSelection(2);
    ASSERT_TRUE(PumpUntil([&] { return history->List()->GetItemCount() == 2; }, 20s));
    wxButton* compare = history->CompareButton();
    wxButton* restore = history->RestoreVersionButton();
    EXPECT_FALSE(compare->IsEnabled());  // nothing selected
    EXPECT_FALSE(restore->IsEnabled());
    // Newest first: the second backup, then the first.
    long second_row = -1;
    long first_row = -1;
    for (long row = 0; row < history->List()->GetItemCount(); ++row) {
        const wxString file = history->List()->GetItemText(row, 4);
        (file.Contains("(2)") ? second_row : first_row) = row;
    }
    ASSERT_GE(second_row, 0);
    ASSERT_GE(first_row, 0);

    ASSERT_TRUE(FocusOn(*history->List()));
    XClickRow(*history->List(), second_row);
    ASSERT_TRUE(PumpUntil([&] { return compare->IsEnabled(); }, 5s));
    EXPECT_TRUE(restore->IsEnabled());
    Photograph(*window, "history-configuration-versions.png");

    wxString shown;
    bool added_green = false;
    bool removed_red = false;
    bool monospace = false;
    const auto look = [&](ConfigDiffDialog& dialog) {
        wxTextCtrl* view = dialog.DiffView();
        shown = view->GetValue();
        const auto colour_of = [&](const wxString& line) {
            const int at = shown.Find(line);
            wxTextAttr attr;
            if (at == wxNOT_FOUND || !view->GetStyle(at + 1, attr)) {
                return wxColour();
            }
            return attr.GetTextColour();
        };
        added_green = colour_of(wxString("+") + kLocation) == DiffAddedColour();
        removed_red = colour_of(wxString("-") + kLocation) == DiffRemovedColour();
        monospace = view->GetFont().IsFixedWidth();
        Photograph(dialog, "compare-with-previous-dialog.png");
        XClick(dialog, "close");
        if (!PumpUntil([&] { return !dialog.IsModal(); }, 3s)) {
            dialog.EndModal(wxID_CANCEL);
        }
    };
    // The button pressed from the keyboard once it has the focus: a click
    // right after the list's selection may reach the button before the
    // toolkit has drawn it enabled.
    ASSERT_TRUE(FocusOn(*compare));
    ModalWatch<ConfigDiffDialog> watch(look);
    XKey(WXK_SPACE);
    ASSERT_TRUE(PumpUntil([&] { return watch.ran(); }, 20s));
    ASSERT_TRUE(PumpUntil([&] { return !shown.empty(); }, 20s));
    ASSERT_TRUE(PumpUntil([] { return test::OpenModal<ConfigDiffDialog>() == nullptr; }, 20s));
    EXPECT_NE(shown.Find(wxString("-") + kLocation + " s \"Sys Location\"\n"), wxNOT_FOUND)
        << shown;
    EXPECT_NE(shown.Find(wxString("+") + kLocation + " s \"Plant room\"\n"), wxNOT_FOUND) << shown;
    // "---", "+++", the hunk line, 3 lines of context, the two changed, 3 more.
    EXPECT_EQ(shown.Freq('\n'), 3 + 3 + 2 + 3u) << shown;
    EXPECT_TRUE(added_green);
    EXPECT_TRUE(removed_red);
    EXPECT_TRUE(monospace);

    // The first backup's version becomes the send file of the Configuration
    // page, byte for byte that backup.
    XClickRow(*history->List(), first_row);
    ASSERT_TRUE(PumpUntil([&] { return restore->IsEnabled(); }, 5s));
    ASSERT_TRUE(FocusOn(*restore));
    XKey(WXK_SPACE);
    ASSERT_TRUE(PumpUntil([&] { return ui.notebook()->GetSelection() == 0; }, 5s));
    EXPECT_EQ(ui.operationRadio()->GetSelection(), 0);  // send
    const std::string sent = ui.configFile()->GetValue().utf8_string();
    EXPECT_EQ(fs::path(sent).parent_path(), fs::path(ws).parent_path()) << sent;
    ASSERT_TRUE(fs::exists(sent)) << sent;
    EXPECT_EQ(test::ReadFile(sent), test::ReadFile(first));
    Photograph(*window, "configuration-page-version-to-send.png");
}

}  // namespace
}  // namespace fleetdesk::ui

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) {
        return RUN_ALL_TESTS();
    }
    fleetdesk::test::TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    setenv("FLEETDESK_TIME_SCALE", "0.05", 1);
    return fleetdesk::test::RunWindowTests(
        argv[0], new fleetdesk::ui::fleetDeskApp, fleetdesk::ui::g_skip, &fleetdesk::ui::g_display,
        [] { delete wxLog::SetActiveTarget(new wxLogStderr); },
        fleetdesk::test::WithWindowManager::Yes);
}
