// The host list at fleet scale, driven through the X server (XTest clicks
// and keys) under openbox against `fleetsim` units on the test's own
// loopback addresses: sorting by a header click, the filter field, Ctrl+A,
// the State and Kind columns, the Description column in view at the
// default size; and the menus' mnemonics, Ctrl+Q and the window's geometry
// kept per user. Each test runs with a HOME of its own. Screenshots go to
// build/test-artefacts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <wx/app.h>
#include <wx/listctrl.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/notebook.h>
#include <wx/settings.h>
#include <wx/splitter.h>
#include <wx/srchctrl.h>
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
    wxSearchCtrl* filter() { return window.hostFilterText; }
    wxSplitterWindow* splitter() { return window.splitter; }
    wxMenu* fileMenu() { return window.fileMenu; }
    wxNotebook* notebook() { return window.notebook; }
};

namespace {

using namespace std::chrono_literals;
using test::Find;
using test::FocusOn;
using test::PumpFor;
using test::PumpUntil;
using test::TempDir;
using test::WhenModal;
using test::XKey;
using test::XType;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = std::chrono::seconds(120);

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

// The four numbers of an address, for comparing in numeric order.
unsigned long AddressValue(const wxString& address) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    EXPECT_EQ(std::sscanf(address.utf8_str().data(), "%u.%u.%u.%u", &a, &b, &c, &d), 4) << address;
    return (static_cast<unsigned long>(a) << 24) | (b << 16) | (c << 8) | d;
}

std::vector<wxString> Column(wxListCtrl& list, int column) {
    std::vector<wxString> cells;
    for (long row = 0; row < list.GetItemCount(); ++row) {
        cells.push_back(list.GetItemText(row, column));
    }
    return cells;
}

// Clicks the middle of a column's header through the X server.
void XClickHeader(wxListCtrl& list, int column) {
    // The report list's children: the header strip on top, the rows below.
    wxWindow* header = nullptr;
    for (wxWindow* child : list.GetChildren()) {
        if (child->IsShown() && child->GetPosition().y == 0 &&
            (header == nullptr || child->GetSize().y < header->GetSize().y)) {
            header = child;
        }
    }
    ASSERT_NE(header, nullptr);
    int x = 0;
    for (int c = 0; c < column; ++c) {
        x += list.GetColumnWidth(c);
    }
    x += std::min(list.GetColumnWidth(column) / 2, 30);
    const wxPoint at = header->ClientToScreen(wxPoint(x, header->GetClientSize().y / 2));
    // Two clicks on a header, not a double click: the operator's pause.
    const int doubleClick = wxSystemSettings::GetMetric(wxSYS_DCLICK_MSEC);
    PumpFor(std::chrono::milliseconds(doubleClick > 0 ? doubleClick + 100 : 600));
    wxUIActionSimulator mouse;
    mouse.MouseMove(at);
    PumpFor(30ms);
    mouse.MouseClick();
    test::SettleInput();
}

class HostListTest : public test::ConsoleAppTest {
  protected:
    HostListTest() : ConsoleAppTest(g_skip, kWait) {}

    void SetUp() override {
        // A user of its own: no geometry remembered from another test.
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
        test::RunResult r =
            Cli({"workspace", "create", "--dir", dir.path().string(), "--name", "Fleet"});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        const std::string path = dir / "workspace/Fleet.fdw";
        // A few at a time: the workspace takes one writer after the other.
        constexpr std::size_t kAdders = 6;
        std::vector<std::thread> adders;
        for (std::size_t first = 0; first < kAdders; ++first) {
            adders.emplace_back([&, first] {
                for (std::size_t i = first; i < addresses.size(); i += kAdders) {
                    const test::RunResult added =
                        Cli({"host", "add", addresses[i], "--workspace", path, "--no-check"});
                    EXPECT_EQ(added.exit_code, 0) << added.out << added.err;
                }
            });
        }
        for (std::thread& adder : adders) {
            adder.join();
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

    std::unique_ptr<TempDir> home_;
    TempDir dir;
    std::unique_ptr<MainWindowTestAccess> ui;
};

// The state in words: what the row's colour says, and otherwise the
// host's DeviceState. (The simulated units cannot refuse only a write, so
// the red rows' words are checked here.)
TEST(HostStateWords, FollowConnectionPasswordAndState) {
    struct Case {
        bool connected;
        bool passwordAccepted;
        int state;
        const char* words;
    };
    const Case cases[] = {
        {false, true, 1, "Not answering"},
        {false, false, 2, "Not answering"},
        {true, false, 1, "Login failed"},
        {true, true, 1, "Ready"},
        {true, true, 2, "Sending firmware"},
        {true, true, 3, "Getting configuration"},
        {true, true, 5, "Error"},
        {true, true, 6, "Rebooting"},
        {true, true, 7, "Restoring configuration"},
        {true, true, 42, "Unknown state"},
    };
    for (const Case& c : cases) {
        DeviceFields fields;
        fields.connected = c.connected;
        fields.passwordAccepted = c.passwordAccepted;
        fields.state = c.state;
        EXPECT_EQ(HostStateText(fields), c.words) << c.connected << c.passwordAccepted << c.state;
    }
}

// The filter's match and the address order, beside the window's use.
TEST(HostListOrder, AddressesCompareByTheirNumbers) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    const Case cases[] = {{"10.0.0.9", "10.0.0.10", -1},     {"10.0.0.10", "10.0.0.9", 1},
                          {"9.255.255.255", "10.0.0.0", -1}, {"127.0.1.2", "127.0.1.2", 0},
                          {"127.0.1.2", "unit.example", -1}, {"b-host", "a-host", 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(CompareAddresses(c.a, c.b), c.order) << c.a << " " << c.b;
    }
    DeviceFields fields;
    fields.ipAddress = "127.0.3.4";
    fields.name = "Site-7";
    fields.description = "North Hall";
    fields.firmwareVersion = "2.4.1";
    for (const char* text : {"", "127.0.3", "site-7", "NORTH", "2.4.1"}) {
        EXPECT_TRUE(HostMatchesFilter(fields, text)) << text;
    }
    for (const char* text : {"127.0.3.45", "south", "2.5"}) {
        EXPECT_FALSE(HostMatchesFilter(fields, text)) << text;
    }
}

// 500 units of every kind and addresses where nothing answers: the State and Kind columns say so in
// words; a header click sorts (addresses by their numbers), a second reverses; the filter keeps the
// rows that contain its text; Ctrl+A selects every row shown.
TEST_F(HostListTest, FleetOf500SortsFiltersAndSelectsAll) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The instrumented simulator cannot keep 500 units answering within
    // their SNMP time-outs, so most rows would read "Not answering"; the
    // plain build runs this test, and the list's code runs under the
    // sanitizers in the other tests of this program.
    GTEST_SKIP() << "500 simulated units need the uninstrumented simulator";
#endif
    constexpr int kUnits = 500;
    constexpr int kSilent = 20;  // addresses where nothing answers
    test::LoopbackBlock ip(kUnits);
    const char* kinds[] = {"vardabox2", "vardabox8", "tiribox", "kelmabox"};
    const char* kindTexts[] = {"VardaBox2", "VardaBox8", "TiriBox", "KelmaBox"};
    std::vector<std::string> units = {"--time-scale", "0.02"};
    std::vector<std::string> addresses;
    std::map<wxString, wxString> expectedState;
    std::map<wxString, wxString> expectedKind;
    char name[32];
    for (int i = 0; i < kUnits; ++i) {
        addresses.push_back(ip[i]);
        const wxString address = Wide(ip[i]);
        if (i < kSilent) {
            expectedState[address] = "Not answering";
            continue;
        }
        std::snprintf(name, sizeof name, "site-%03d", i);
        const int kind = i % 4;
        units.push_back(std::string(kinds[kind]) + "@" + ip[i] + ",name=" + name + ",description=" +
                        (i % 3 == 0 ? "north hall" : "south yard") + ",password=pw");
        expectedState[address] = "Ready";
        expectedKind[address] = kindTexts[kind];
    }
    test::FleetsimFleet fleet(units);
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    Open(MakeWorkspace(addresses));
    wxListCtrl& hosts = *ui->hostList();

    // Every row in its final state once the status passes have named them.
    const auto settled = [&] {
        if (hosts.GetItemCount() != kUnits) {
            return false;
        }
        for (const MainWindow::HostRow& row : window->HostRows()) {
            if (row.state != expectedState[row.address] ||
                (expectedKind.count(row.address) != 0 && row.kind != expectedKind[row.address])) {
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(PumpUntil(settled, kWait)) << [&] {
        std::map<wxString, int> seen;
        std::string wrong;
        for (const MainWindow::HostRow& row : window->HostRows()) {
            ++seen[row.state];
            const bool kindWrong =
                expectedKind.count(row.address) != 0 && row.kind != expectedKind[row.address];
            if (wrong.size() < 400 && (row.state != expectedState[row.address] || kindWrong)) {
                wrong += " " + row.address.utf8_string() + "=" + row.state.utf8_string() + "/" +
                         row.kind.utf8_string();
            }
        }
        std::string text = std::to_string(hosts.GetItemCount()) + " rows:";
        for (const auto& [state, count] : seen) {
            text += " " + state.utf8_string() + " " + std::to_string(count);
        }
        return text + "; wrong:" + wrong;
    }();
    // The headers, and State and Kind in words beside the colours.
    std::vector<wxString> headers;
    for (int c = 0; c < hosts.GetColumnCount(); ++c) {
        wxListItem column;
        column.SetMask(wxLIST_MASK_TEXT);
        hosts.GetColumn(c, column);
        headers.push_back(column.GetText());
    }
    EXPECT_EQ(headers, (std::vector<wxString>{"IP Address", "Name", "Firmware Version",
                                              "Description", "State", "Kind"}));
    std::map<wxString, int> states;
    for (const MainWindow::HostRow& row : window->HostRows()) {
        ++states[row.state];
        if (expectedKind.count(row.address) != 0) {
            EXPECT_EQ(row.kind, expectedKind[row.address]) << row.address;
        }
        if (row.state == "Not answering") {
            EXPECT_EQ(row.colour, wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT));
        }
    }
    EXPECT_EQ(states,
              (std::map<wxString, int>{{"Not answering", kSilent}, {"Ready", kUnits - kSilent}}));

    // At the default size the Description column is in view, whole.
    int throughDescription = 0;
    for (int c = 0; c <= 3; ++c) {
        throughDescription += hosts.GetColumnWidth(c);
    }
    EXPECT_LE(throughDescription, hosts.GetClientSize().x)
        << "pane " << hosts.GetClientSize().x << ", frame " << window->GetSize().x;
    Photograph(*window, "host-list-fleet.png");

    // Addresses in numeric order, which is not their text order here.
    std::vector<wxString> numeric = Column(hosts, 0);
    std::sort(numeric.begin(), numeric.end(), [](const wxString& a, const wxString& b) {
        return AddressValue(a) < AddressValue(b);
    });
    std::vector<wxString> textual = numeric;
    std::sort(textual.begin(), textual.end());
    ASSERT_NE(numeric, textual);
    const auto rowsMatchRecords = [&] {
        for (long row = 0; row < hosts.GetItemCount(); ++row) {
            if (MainWindow::RowHost(&hosts, row)->GetIpAddress() != hosts.GetItemText(row, 0)) {
                return false;
            }
        }
        return true;
    };
    struct SortCase {
        int column;
        bool ascending;
    };
    for (const SortCase& c : {SortCase{0, true}, SortCase{0, false}, SortCase{1, true}}) {
        SCOPED_TRACE(testing::Message() << "column " << c.column << " ascending " << c.ascending);
        XClickHeader(hosts, c.column);
        EXPECT_EQ(hosts.GetSortIndicator(), c.column);
        EXPECT_EQ(hosts.IsAscendingSortIndicator(), c.ascending);
        std::vector<wxString> expected = c.column == 0 ? numeric : Column(hosts, 1);
        if (c.column == 0 && !c.ascending) {
            std::reverse(expected.begin(), expected.end());
        }
        if (c.column == 1) {
            // Names ascending without regard to case; the unnamed come first.
            std::stable_sort(
                expected.begin(), expected.end(),
                [](const wxString& a, const wxString& b) { return a.CmpNoCase(b) < 0; });
        }
        EXPECT_EQ(Column(hosts, c.column), expected);
        // The rows took their records along.
        EXPECT_TRUE(rowsMatchRecords());
    }

    // The filter: address, name, description and firmware, in any case.
    ASSERT_TRUE(FocusOn(*ui->filter()));
    const wxString firmware = window->HostRows().back().firmware;
    ASSERT_FALSE(firmware.empty());
    int northHall = 0;
    int firmwareRows = 0;
    // "127.0.5.23" is also part of "127.0.5.231".
    const wxString address = Wide(ip[321]);
    const int addressRows = static_cast<int>(
        std::count_if(addresses.begin(), addresses.end(),
                      [&](const std::string& a) { return Wide(a).Contains(address); }));
    for (const MainWindow::HostRow& row : window->HostRows()) {
        northHall += row.description == "north hall" ? 1 : 0;
        firmwareRows += row.firmware.Contains(firmware) ? 1 : 0;
    }
    struct FilterCase {
        wxString text;
        int rows;
    };
    const std::vector<FilterCase> filters = {{"NORTH", northHall},
                                             {"site-12", 10},  // site-120 .. site-129
                                             {address, addressRows},
                                             {firmware, firmwareRows},
                                             {"no such host", 0}};
    for (const FilterCase& c : filters) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(FocusOn(*ui->filter()));
        XKey('A', wxMOD_CONTROL);
        XKey(WXK_DELETE);
        ASSERT_TRUE(PumpUntil([&] { return hosts.GetItemCount() == kUnits; }, 5s));
        XType(c.text);
        ASSERT_TRUE(PumpUntil([&] { return hosts.GetItemCount() == c.rows; }, 5s))
            << hosts.GetItemCount();
        for (const MainWindow::HostRow& row : window->HostRows()) {
            const wxString wanted = c.text.Lower();
            EXPECT_TRUE(row.address.Lower().Contains(wanted) || row.name.Lower().Contains(wanted) ||
                        row.description.Lower().Contains(wanted) ||
                        row.firmware.Lower().Contains(wanted))
                << row.address;
        }
        EXPECT_TRUE(rowsMatchRecords());
        if (c.text == "NORTH") {
            // Still in name order; Ctrl+A selects exactly the rows shown.
            std::vector<wxString> names = Column(hosts, 1);
            EXPECT_TRUE(std::is_sorted(
                names.begin(), names.end(),
                [](const wxString& a, const wxString& b) { return a.CmpNoCase(b) < 0; }));
            ASSERT_TRUE(FocusOn(hosts));
            XKey('A', wxMOD_CONTROL);
            EXPECT_TRUE(PumpUntil([&] { return hosts.GetSelectedItemCount() == c.rows; }, 5s))
                << hosts.GetSelectedItemCount();
            Photograph(*window, "host-list-filtered.png");
        }
    }

    // Back to every row; Ctrl+A selects all 500, quickly.
    ASSERT_TRUE(FocusOn(*ui->filter()));
    XKey('A', wxMOD_CONTROL);
    XKey(WXK_DELETE);
    ASSERT_TRUE(PumpUntil([&] { return hosts.GetItemCount() == kUnits; }, 5s));
    ASSERT_TRUE(FocusOn(hosts));
    const auto start = Clock::now();
    wxUIActionSimulator keys;
    keys.Char('A', wxMOD_CONTROL);
    EXPECT_TRUE(PumpUntil([&] { return hosts.GetSelectedItemCount() == kUnits; }, 5s));
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::printf("Ctrl+A over %d rows: %lld ms (with the input round trip)\n", kUnits,
                static_cast<long long>(elapsed.count()));
    EXPECT_LT(elapsed, 2s);
    Photograph(*window, "host-list-all-selected.png");
}

// Alt+F opens File, the menus carry mnemonics; Ctrl+Q ends the console as
// File > Exit does; the next start comes back with the size, position,
// sash and column widths the user left.
TEST_F(HostListTest, MenusKeysAndRememberedGeometry) {
    wxMenuBar* bar = window->GetMenuBar();
    const std::vector<wxString> titles = {"&File", "&Hosts", "&Settings", "&Help"};
    for (std::size_t i = 0; i < titles.size(); ++i) {
        EXPECT_EQ(bar->GetMenuLabel(i), titles[i]);
    }
    EXPECT_EQ(bar->FindItem(kExitId)->GetItemLabel(), "E&xit\tCtrl+Q");

    wxMenu* opened = nullptr;
    window->Bind(wxEVT_MENU_OPEN, [&](wxMenuEvent& event) {
        opened = event.GetMenu();
        event.Skip();
    });
    ASSERT_TRUE(FocusOn(*ui->notebook()));
    XKey('F', wxMOD_ALT);
    EXPECT_TRUE(PumpUntil([&] { return opened == ui->fileMenu(); }, 5s));
    Photograph(*window, "host-list-file-menu.png");
    XKey(WXK_ESCAPE);

    // Geometry the user leaves.
    window->SetSize(wxRect(60, 40, 1100, 760));
    ASSERT_TRUE(PumpUntil([&] { return window->GetSize() == wxSize(1100, 760); }, 5s));
    ui->splitter()->SetSashPosition(480);
    ui->hostList()->SetColumnWidth(3, 333);
    ui->hostList()->SetColumnWidth(5, 77);
    PumpFor(200ms);
    const wxPoint position = window->GetPosition();

    // Ctrl+Q: the window goes (nothing runs, so nothing is asked).
    ASSERT_TRUE(FocusOn(*ui->notebook()));
    messages.clear();
    XKey('Q', wxMOD_CONTROL);
    ASSERT_TRUE(PumpUntil([] { return wxTopLevelWindows.empty(); }, 10s));
    EXPECT_TRUE(messages.empty());
    ui.reset();
    window = nullptr;

    // The next start, as the same user.
    App().OnExit();
    ASSERT_TRUE(App().OnInit());
    window = dynamic_cast<MainWindow*>(&App().GetController()->GetView());
    ASSERT_NE(window, nullptr);
    ui = std::make_unique<MainWindowTestAccess>(*window);
    ASSERT_TRUE(PumpUntil([&] { return window->IsShownOnScreen(); }, 10s));
    PumpFor(300ms);
    EXPECT_EQ(window->GetSize(), wxSize(1100, 760));
    EXPECT_NEAR(window->GetPosition().x, position.x, 2);
    EXPECT_NEAR(window->GetPosition().y, position.y, 2);
    EXPECT_TRUE(PumpUntil([&] { return ui->splitter()->GetSashPosition() == 480; }, 5s))
        << ui->splitter()->GetSashPosition();
    EXPECT_EQ(ui->hostList()->GetColumnWidth(3), 333);
    EXPECT_EQ(ui->hostList()->GetColumnWidth(5), 77);
    Photograph(*window, "host-list-geometry-restored.png");
}

// The History page's "File Name" column is as wide as its longest name,
// so a long firmware or backup file name is not cut off.
TEST_F(HostListTest, HistoryFileNameColumnFitsItsText) {
    Open(MakeWorkspace({}));
    CDeviceLibrary& library = *test::ModelInternals::Library(Model());
    const std::string longName = "kelmabox-firmware-2026-12-01-release-candidate-7.bin";
    ASSERT_GT(library.AddHistory(1, "host1", 2, 100, 1706700000, longName), 0);
    ASSERT_GT(library.AddHistory(1, "host1", 3, 100, 1706700100, "a.cnf"), 0);
    ASSERT_TRUE(PumpUntil([] { return !wxTheApp->HasPendingEvents(); }, kWait));
    ui->notebook()->SetSelection(2);
    wxListCtrl& list = *window->GetHistoryPanel()->List();
    ASSERT_TRUE(PumpUntil([&] { return list.GetItemCount() == 2; }, 5s));
    EXPECT_GE(list.GetColumnWidth(4), list.GetTextExtent(Wide(longName)).x + 16);
    Photograph(*window, "host-list-history-file-name.png");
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
