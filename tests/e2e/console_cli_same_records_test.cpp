// One engine under both front ends: the same backup, restore and firmware
// upgrade over the same `fleetsim` units, once from the console (its pages
// driven through the X server under openbox: clicks, keys) and once from
// fleetdesk-cli, each in its own workspace holding the same hosts. The two
// workspaces then hold the same history records (read with the sqlite3
// shell), and the two backup folders the same files with the same bytes.
// Each operation runs in the console first and in the CLI right after, so
// both see the units in the same state.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/checkbox.h>
#include <wx/listctrl.h>
#include <wx/log.h>
#include <wx/notebook.h>
#include <wx/radiobox.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include "fleetdesk/console/device_data.h"
#include "fleetdesk/console/fleetdesk_model.h"
#include "fleetdesk/console/main_controller.h"
#include "fleetdesk/ui/fleetdesk_app.h"
#include "fleetdesk/ui/main_window.h"
#include "fleetdesk/ui/message_box.h"
#include "fleetdesk/ui/password_query.h"
#include "fleetdesk/vocabulary/device_types.h"
#include "tests/fleetdesk/core/core_test_files.h"
#include "tests/support/console_app_test.h"
#include "tests/support/fleetsim_fleet.h"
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
    wxButton* firmwareAdd() { return window.firmwareAddButton; }
    wxButton* firmwareSend() { return window.firmwareSendButton; }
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
using test::XSelectRange;
using test::XKey;
using test::XType;
namespace fs = std::filesystem;

// Operations on simulated units run through reboots and installations.
constexpr auto kOperationWait = std::chrono::seconds(120);

const std::string kCli = FLEETDESK_BINARY_DIR "/fleetdesk/cli/fleetdesk-cli";
const std::string kFleetsim = FLEETDESK_BINARY_DIR "/sim/fleetsim/fleetsim";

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

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The .cnf files of a folder: name -> bytes.
std::map<std::string, std::string> Backups(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() == ".cnf") {
            files[entry.path().filename().string()] = ReadFile(entry.path());
        }
    }
    return files;
}

class SameRecords : public test::ConsoleAppTest {
  protected:
    SameRecords() : ConsoleAppTest(g_skip, kOperationWait) {}

    void SetUp() override {
        if (g_skip.empty() && !test::IsRoot()) {
            GTEST_SKIP() << "simulated units listen on UDP ports 161 and 69 and TCP port 80";
        }
        if (g_skip.empty() && test::FindProgram("sqlite3").empty()) {
            GTEST_SKIP() << "sqlite3 (scripts/setup.sh installs it)";
        }
        ConsoleAppTest::SetUp();
        if (window != nullptr) {
            ui = std::make_unique<MainWindowTestAccess>(*window);
        }
    }

    void TearDown() override {
        answer = [](const MessageRequest& r) { return (r.style & wxYES_NO) != 0 ? wxYES : wxOK; };
        ConsoleAppTest::TearDown();
    }

    test::RunResult Cli(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {kCli};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::Run(argv, {},
                         {{"FLEETDESK_MASTER_PASSWORD", "right"},
                          {"FLEETDESK_DEVICE_PASSWORD", "pw"},
                          {"FLEETDESK_TIME_SCALE", "0.02"}});
    }

    // A workspace `name` holding the units at `addresses`, in that order
    // (so both workspaces give every unit the same host id).
    std::string MakeWorkspace(const std::string& name, const std::vector<std::string>& addresses) {
        test::RunResult r =
            Cli({"workspace", "create", "--dir", (Root() / name).string(), "--name", name});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        const std::string path = (Root() / name / "workspace" / (name + ".fdw")).string();
        for (const auto& address : addresses) {
            r = Cli({"host", "add", address, "--workspace", path});
            EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        }
        return path;
    }

    // Opens the workspace in the console; returns once a status pass has
    // named its units.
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

    long HostRow(const std::string& address) { return ui->hostList()->FindItem(-1, Wide(address)); }

    void ShowPage(int page) {
        ui->notebook()->SetSelection(page);
        PumpFor(50ms);
    }

    // Clicks the operation radio box's choice through the X server.
    void ChooseOperation(int choice) {
        wxRadioBox& radio = *ui->operationRadio();
        if (radio.GetSelection() == choice) {
            return;
        }
        const wxRect box = radio.GetScreenRect();
        wxPoint target(-1, -1);
        for (int y = box.y; y < box.GetBottom() && target.x < 0; y += 2) {
            for (int x = box.x; x < box.x + box.width / 2 && target.x < 0; x += 2) {
                if (radio.GetItemFromPoint(wxPoint(x, y)) == choice) {
                    target = wxPoint(x + 6, y + 6);  // inside the button, not on its edge
                }
            }
        }
        ASSERT_GE(target.x, 0) << "no point of the radio box shows choice " << choice;
        wxUIActionSimulator mouse;
        mouse.MouseMove(target);
        PumpFor(30ms);
        mouse.MouseClick();
        test::SettleInput();
        ASSERT_TRUE(PumpUntil([&] { return radio.GetSelection() == choice; }, 5s));
    }

    // Replaces a text field's value through the keyboard.
    void TypeInto(wxTextCtrl& field, const std::string& text) {
        ASSERT_TRUE(FocusOn(field));
        XKey('A', wxMOD_CONTROL);
        XType(Wide(text));
        ASSERT_EQ(field.GetValue(), Wide(text));
    }

    // The Configuration page's list := the units at rows first..last of
    // the host list.
    void ListForConfiguration(long first, long last) {
        ShowPage(0);
        XClick(*ui->configRemoveAll());
        XSelectRange(*ui->hostList(), first, last);
        XClick(*ui->configAdd());
        ASSERT_EQ(ui->configList()->GetItemCount(), last - first + 1);
    }

    // After the page's action button: the run started (its rows show
    // progress; a short run may be over already) and has ended.
    void WaitForConfigurationRun() {
        ASSERT_TRUE(window->IsConfigBusy() || !ui->configList()->GetItemText(0, 2).empty())
            << ::testing::PrintToString(MessageTexts());
        ASSERT_TRUE(PumpUntil([&] { return !window->IsConfigBusy(); }, kOperationWait));
    }

    std::vector<std::string> MessageTexts() const {
        std::vector<std::string> texts;
        for (const auto& m : messages) {
            texts.push_back(m.text.utf8_string());
        }
        return texts;
    }

    // The history of a workspace file as the sqlite3 shell reads it: one
    // line per record, "host|address|action|status|message", sorted (the
    // jobs of one run end in any order; dates differ between the runs).
    static std::vector<std::string> History(const std::string& workspace) {
        const test::RunResult r =
            test::Run({test::FindProgram("sqlite3"), workspace,
                       "SELECT host_id, host_name, action, action_status, message FROM host_log;"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::vector<std::string> lines;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) {
                lines.push_back(line);
            }
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    fs::path Root() const { return dir.path(); }

    std::unique_ptr<MainWindowTestAccess> ui;
    TempDir dir;
};

TEST_F(SameRecords, BackupRestoreAndUpgradeLeaveTheSameHistoryAndFiles) {
    test::LoopbackBlock ip(2);
    test::FleetsimFleet fleet({"--time-scale", "0.02", "kelmabox@" + ip[0] + ",password=pw",
                               "vardabox2@" + ip[1] + ",password=pw,firmware=v1"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    const std::string consoleWs = MakeWorkspace("Console", {ip[0], ip[1]});
    const std::string cliWs = MakeWorkspace("Cli", {ip[0], ip[1]});
    ASSERT_NO_FATAL_FAILURE(Open(consoleWs, 2));
    // The host list shows the units in kind order: the KelmaBox first.
    ASSERT_EQ(HostRow(ip[0]), 0);
    ASSERT_EQ(HostRow(ip[1]), 1);
    const fs::path consoleBackups = Root() / "console-backups";
    const fs::path cliBackups = Root() / "cli-backups";
    fs::create_directories(consoleBackups);
    fs::create_directories(cliBackups);

    // 1. A backup of both units: in the console one run per unit (a
    // Selected Hosts list takes one kind), in the CLI one run over all.
    for (long row = 0; row < 2; ++row) {
        SCOPED_TRACE(row);
        ASSERT_NO_FATAL_FAILURE(ListForConfiguration(row, row));
        ASSERT_NO_FATAL_FAILURE(ChooseOperation(1));
        if (row == 0) {
            ASSERT_NO_FATAL_FAILURE(TypeInto(*ui->backupDir(), consoleBackups.string()));
        }
        XClick(*ui->configAction());
        ASSERT_NO_FATAL_FAILURE(WaitForConfigurationRun());
        EXPECT_EQ(ui->configList()->GetItemText(0, 1), "Ready");
        EXPECT_EQ(ui->configList()->GetItemText(0, 2), "100 %");
    }
    Photograph(*window, "same-records-console-backup.png");
    test::RunResult r =
        Cli({"backup", "--all", "--dir", cliBackups.string(), "--workspace", cliWs});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto consoleFiles = Backups(consoleBackups);
    ASSERT_EQ(consoleFiles.size(), 2u);
    EXPECT_EQ(Backups(cliBackups), consoleFiles);
    std::string kelmaBackup;
    for (const auto& [name, bytes] : consoleFiles) {
        EXPECT_FALSE(bytes.empty()) << name;
        if (name.rfind(ip[0] + "_", 0) == 0) {
            kelmaBackup = name;
        }
    }
    ASSERT_FALSE(kelmaBackup.empty());

    // 2. The KelmaBox's backup restored onto it, each front end its own file.
    ASSERT_NO_FATAL_FAILURE(ListForConfiguration(0, 0));
    ASSERT_NO_FATAL_FAILURE(ChooseOperation(0));
    ASSERT_NO_FATAL_FAILURE(TypeInto(*ui->configFile(), (consoleBackups / kelmaBackup).string()));
    XClick(*ui->configAction());
    ASSERT_NO_FATAL_FAILURE(WaitForConfigurationRun());
    Photograph(*window, "same-records-console-restore.png");
    EXPECT_EQ(ui->configList()->GetItemText(0, 1), "Ready");
    EXPECT_EQ(ui->configList()->GetItemText(0, 2), "100 %");
    r = Cli({"restore", (cliBackups / kelmaBackup).string(), "--host", "1", "--workspace", cliWs});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

    // 3. A firmware upgrade of the VardaBox2 (its package carries its
    // checksum list: no question asked).
    const std::string package = (Root() / "vardabox2.zip").string();
    r = test::Run({kFleetsim, "write-firmware", "vardabox2", package});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    ShowPage(1);
    XSelectRange(*ui->hostList(), 1, 1);
    XClick(*ui->firmwareAdd());
    ASSERT_EQ(ui->firmwareList()->GetItemCount(), 1);
    ASSERT_NO_FATAL_FAILURE(TypeInto(*ui->firmwareFile(), package));
    XClick(*ui->firmwareSend());
    ASSERT_TRUE(window->IsFirmwareBusy());
    ASSERT_TRUE(PumpUntil([&] { return !window->IsFirmwareBusy(); }, kOperationWait));
    Photograph(*window, "same-records-console-upgrade.png");
    EXPECT_EQ(ui->firmwareList()->GetItemText(0, 1), "Ready");
    EXPECT_EQ(ui->firmwareList()->GetItemText(0, 2), "100 %");
    r = Cli({"upgrade", package, "--host", "2", "--workspace", cliWs});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("1 of 1 hosts succeeded"), std::string::npos) << r.out;

    // No front end showed a failure box on the way.
    EXPECT_TRUE(messages.empty()) << ::testing::PrintToString(MessageTexts());

    // The same records in both workspaces: two backups, one restore named
    // after its file, one upgrade named after its package, all at 100.
    const std::vector<std::string> consoleHistory = History(consoleWs);
    const std::vector<std::string> expected = {
        "1|" + ip[0] + "|3|100|" + kelmaBackup,
        "1|" + ip[0] + "|4|100|" + kelmaBackup,
        "2|" + ip[1] + "|2|100|vardabox2.zip",
    };
    ASSERT_EQ(consoleHistory.size(), 4u) << ::testing::PrintToString(consoleHistory);
    for (const std::string& line : expected) {
        EXPECT_NE(std::find(consoleHistory.begin(), consoleHistory.end(), line),
                  consoleHistory.end())
            << line << "\n"
            << ::testing::PrintToString(consoleHistory);
    }
    EXPECT_EQ(History(cliWs), consoleHistory);
}

// A Linux unit that takes the firmware, restarts, but comes back with the
// version it had: the upgrade is a failure in both front ends, with the
// same text in the console's row and in the CLI's line, and the same
// records in both histories.
TEST_F(SameRecords, UpgradeThatComesBackWithTheOldFirmwareFailsInBothFrontEnds) {
    test::LoopbackBlock ip(1);
    test::FleetsimFleet fleet(
        {"--time-scale", "0.02",
         "kelmabox@" + ip[0] + ",password=pw,firmware=4.1.7,fault=keeps-firmware"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    const std::string consoleWs = MakeWorkspace("Console", {ip[0]});
    const std::string cliWs = MakeWorkspace("Cli", {ip[0]});
    const TempDir files;
    const std::string image = test::LinuxImage(files, "kelma.bin", '2');
    const std::string failure = "came back with the old firmware 4.1.7";

    ASSERT_NO_FATAL_FAILURE(Open(consoleWs, 1));
    ShowPage(1);
    XSelectRange(*ui->hostList(), 0, 0);
    XClick(*ui->firmwareAdd());
    ASSERT_EQ(ui->firmwareList()->GetItemCount(), 1);
    ASSERT_NO_FATAL_FAILURE(TypeInto(*ui->firmwareFile(), image));
    XClick(*ui->firmwareSend());
    ASSERT_TRUE(window->IsFirmwareBusy());
    ASSERT_TRUE(PumpUntil([&] { return !window->IsFirmwareBusy(); }, kOperationWait));
    Photograph(*window, "same-records-console-old-firmware.png");
    EXPECT_EQ(ui->firmwareList()->GetItemText(0, 2), Wide(failure));
    EXPECT_EQ(ui->firmwareList()->GetItemText(0, 1), "Error");
    // The whole text is in the row: its column is wide enough for it.
    wxListCtrl& list = *ui->firmwareList();
    EXPECT_GE(list.GetColumnWidth(2), list.GetTextExtent(Wide(failure)).x);

    test::RunResult r = Cli({"upgrade", image, "--host", "1", "--workspace", cliWs});
    EXPECT_NE(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(failure), std::string::npos) << r.out << r.err;
    // Both histories hold the job's record and the failure's, the same.
    const std::vector<std::string> consoleHistory = History(consoleWs);
    const std::string failed =
        "1|" + ip[0] + "|2|" + std::to_string(err::kUpgradeFailed) + "|kelma.bin: " + failure;
    EXPECT_NE(std::find(consoleHistory.begin(), consoleHistory.end(), failed), consoleHistory.end())
        << failed << "\n"
        << ::testing::PrintToString(consoleHistory);
    EXPECT_EQ(History(cliWs), consoleHistory);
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
