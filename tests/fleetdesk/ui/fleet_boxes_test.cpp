// The console over a fleet of 500 `fleetsim` units of mixed kinds on the
// test's own loopback addresses, driven through the X server (XTest) under
// openbox: every host selected and ">>" pressed on the Firmware page names
// all refused hosts in one box (the toolkit's own box, photographed, then
// answered with Enter); the status bar counts the hosts by how they answer
// (some addresses without a unit, one unit refusing the password for writes) and says
// how far a run is while it runs. Screenshots go to build/test-artefacts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/radiobox.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include "fleetdesk/console/device_data.h"
#include "fleetdesk/console/fleetdesk_events.h"
#include "fleetdesk/console/fleetdesk_model.h"
#include "fleetdesk/console/main_controller.h"
#include "fleetdesk/storage/credentials.h"
#include "fleetdesk/storage/workspace_store.h"
#include "fleetdesk/ui/fleetdesk_app.h"
#include "fleetdesk/ui/main_window.h"
#include "fleetdesk/ui/message_box.h"
#include "fleetdesk/vocabulary/device_types.h"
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
    wxTextCtrl* backupDir() { return window.backupDirText; }
    wxButton* firmwareAdd() { return window.firmwareAddButton; }
};

namespace {

using namespace std::chrono_literals;
using test::PumpFor;
using test::PumpUntil;
using test::StallMeter;
using test::TempDir;
using test::XClick;
using test::XKey;
using test::XSelectRange;

constexpr auto kFleetWait = std::chrono::seconds(120);

std::string g_skip;     // why the GUI cannot run here (empty: it can)
std::string g_display;  // the Xvfb display, for screenshots

// The fleet: 500 addresses, in host id order.
constexpr int kTiri = 100;    // TiriBox units, the first hosts of the list
constexpr int kSilent = 18;   // TiriBox hosts whose address has no unit
constexpr int kKelma = 150;   // KelmaBox units
constexpr int kVarda2 = 150;  // VardaBox2 units
constexpr int kVarda8 = 82;   // VardaBox8 units
constexpr int kHosts = kTiri + kSilent + kKelma + kVarda2 + kVarda8;
static_assert(kHosts == 500);
constexpr int kWrongPassword = 5;  // the TiriBox unit that refuses the password for writes

wxString Wide(const std::string& text) {
    return wxString::FromUTF8(text);
}

void Photograph(const std::string& name) {
    PumpFor(300ms);  // lets the X server draw what was painted
    const std::string path = test::ArtefactPath(name);
    EXPECT_TRUE(test::SaveScreenshot(g_display, "root", path)) << path;
}

// Calls `tick` every 100 ms from the event loop, also while a modal box runs
// its own loop.
class Ticker : public wxTimer {
  public:
    explicit Ticker(std::function<void()> tick) : tick_(std::move(tick)) { Start(100); }
    void Notify() override { tick_(); }

  private:
    std::function<void()> tick_;
};

class FleetScale : public test::ConsoleAppTest {
  protected:
    FleetScale() : ConsoleAppTest(g_skip, kFleetWait) {}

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
        answer = [](const MessageRequest& r) { return (r.style & wxYES_NO) != 0 ? wxYES : wxOK; };
        ConsoleAppTest::TearDown();
        unsetenv("FLEETDESK_MASTER_PASSWORD_FILE");
    }

    // The units, a workspace holding all 500 addresses with password "pw",
    // opened in the console; returns once the status bar counts them all.
    void OpenFleet() {
        std::vector<std::string> units = {"--time-scale", "0.1"};
        const auto unit = [&](const char* kind, int at, const char* password) {
            units.push_back(std::string(kind) + "@" + ip[at] + ",password=" + password);
        };
        int at = 0;
        for (int i = 0; i < kTiri; ++i, ++at) {
            // The unit whose write community is not the host's password:
            // it answers the status reads, its write test fails (a red row).
            const std::string password = at == kWrongPassword ? "pw,write-password=other" : "pw";
            unit("tiribox", at, password.c_str());
        }
        at += kSilent;
        for (int i = 0; i < kKelma; ++i, ++at) {
            unit("kelmabox", at, "pw");
        }
        for (int i = 0; i < kVarda2; ++i, ++at) {
            unit("vardabox2", at, "pw");
        }
        for (int i = 0; i < kVarda8; ++i, ++at) {
            unit("vardabox8", at, "pw");
        }
        fleet = std::make_unique<test::FleetsimFleet>(units);
        ASSERT_TRUE(fleet->ready()) << fleet->output();

        const test::RunResult created =
            test::Run({std::string(FLEETDESK_BINARY_DIR) + "/fleetdesk/cli/fleetdesk-cli",
                       "workspace", "create", "--dir", dir.path().string(), "--name", "Fleet"},
                      {}, {{"FLEETDESK_MASTER_PASSWORD", "right"}});
        ASSERT_EQ(created.exit_code, 0) << created.err;
        const std::string path = dir / "workspace/Fleet.fdw";
        {
            WorkspaceStore store(path);
            std::string encrypted;
            ASSERT_GT(EncryptSecret("pw", "right", encrypted), 0);
            const auto kindAt = [](int i) {
                if (i < kTiri + kSilent) {
                    return static_cast<int>(DeviceKind::TiriBox);
                }
                if (i < kTiri + kSilent + kKelma) {
                    return static_cast<int>(DeviceKind::KelmaBox);
                }
                if (i < kTiri + kSilent + kKelma + kVarda2) {
                    return static_cast<int>(DeviceKind::VardaBox2);
                }
                return static_cast<int>(DeviceKind::VardaBox8);
            };
            for (int i = 0; i < kHosts; ++i) {
                ASSERT_GT(store.AddHost(ip[i], kindAt(i), encrypted), 0) << ip[i];
            }
        }
        const std::string passwordFile = dir / "master";
        test::WriteFile(passwordFile, "right\n");
        setenv("FLEETDESK_MASTER_PASSWORD_FILE", passwordFile.c_str(), 1);
        Controller().OpenWorkspace(Wide(path));
        ASSERT_TRUE(Model().IsUnlocked());
        ASSERT_EQ(ui->hostList()->GetItemCount(), kHosts);
    }

    wxString StatusField(int field) { return window->GetStatusBar()->GetStatusText(field); }

    // The modeless login notice (a red row was seen) is acknowledged by
    // its OK button, as the operator would.
    void AcknowledgeLoginNotice() {
        wxWindow* notice = nullptr;
        PumpUntil(
            [&] {
                for (wxWindow* top : wxTopLevelWindows) {
                    if (top->GetLabel() == "Host login failed" && top->IsShown()) {
                        notice = top;
                    }
                }
                return notice != nullptr;
            },
            10s);
        ASSERT_NE(notice, nullptr) << "no login notice for the red row";
        auto* ok = dynamic_cast<wxButton*>(notice->FindWindow(wxID_OK));
        ASSERT_NE(ok, nullptr);
        const auto gone = [&] {
            return std::none_of(wxTopLevelWindows.begin(), wxTopLevelWindows.end(),
                                [&](wxWindow* top) { return top == notice; });
        };
        // The notice destroys itself on OK. A click that comes while the
        // window manager is still placing it is lost: click again.
        for (int attempt = 0; attempt < 3 && !gone(); ++attempt) {
            PumpUntil([&] { return gone() || notice->IsShownOnScreen(); }, 5s);
            if (gone()) {
                break;
            }
            notice->Raise();
            PumpFor(200ms);
            if (gone()) {
                break;
            }
            XClick(*ok);
            PumpUntil(gone, 3s);
        }
        ASSERT_TRUE(gone()) << "the login notice is still open";
    }

    // Every row of the host list selected: a click on the first, then
    // Shift+End, as an operator selects a long list.
    void SelectAllHosts() {
        wxListCtrl& list = *ui->hostList();
        const auto all = [&] { return list.GetSelectedItemCount() == list.GetItemCount(); };
        for (int attempt = 0; attempt < 3 && !all(); ++attempt) {
            list.EnsureVisible(0);
            wxRect rect;
            ASSERT_TRUE(list.GetItemRect(0, rect));
            wxUIActionSimulator input;
            input.MouseMove(list.ClientToScreen(wxPoint(rect.x + 12, rect.y + rect.height / 2)));
            PumpFor(30ms);
            input.MouseClick();
            test::SettleInput();
            XKey(WXK_END, wxMOD_SHIFT);
            PumpUntil(all, 2s);
        }
        ASSERT_TRUE(all()) << list.GetSelectedItemCount() << " of " << list.GetItemCount();
    }

    // Rows first..last of the host list selected: a click, a Shift+click.
    void SelectHostRows(long first, long last) {
        wxListCtrl& list = *ui->hostList();
        const auto selected = [&] { return list.GetSelectedItemCount() == last - first + 1; };
        for (int attempt = 0; attempt < 3 && !selected(); ++attempt) {
            list.EnsureVisible(first);
            for (const long row : {first, last}) {
                wxRect rect;
                ASSERT_TRUE(list.GetItemRect(row, rect));
                wxUIActionSimulator input;
                if (row == last) {
                    input.KeyDown(WXK_SHIFT);
                }
                input.MouseMove(
                    list.ClientToScreen(wxPoint(rect.x + 12, rect.y + rect.height / 2)));
                PumpFor(30ms);
                input.MouseClick();
                if (row == last) {
                    input.KeyUp(WXK_SHIFT);
                }
                test::SettleInput();
            }
            PumpUntil(selected, 2s);
        }
        ASSERT_TRUE(selected());
    }

    // Clicks item `item` of a radio box through the X server, at a point
    // the box names as that item's.
    void XClickRadioItem(wxRadioBox& box, int item) {
        const wxSize size = box.GetSize();
        std::optional<wxPoint> at;
        for (int y = 0; y < size.y && !at; y += 2) {
            for (int x = 4; x < size.x / 2 && !at; x += 4) {
                // The toolkits differ on the point's origin: either one.
                if (box.GetItemFromPoint(wxPoint(x, y)) == item ||
                    box.GetItemFromPoint(box.ClientToScreen(wxPoint(x, y))) == item) {
                    at = wxPoint(x, y);
                }
            }
        }
        ASSERT_TRUE(at.has_value()) << "no point of radio item " << item;
        wxUIActionSimulator input;
        input.MouseMove(box.ClientToScreen(*at));
        PumpFor(30ms);
        input.MouseClick();
        test::SettleInput();
        ASSERT_TRUE(PumpUntil([&] { return box.GetSelection() == item; }, 3s));
    }

    void ShowPage(int page) {
        ui->notebook()->SetSelection(page);
        PumpFor(100ms);
    }

    test::LoopbackBlock ip{kHosts};
    std::unique_ptr<test::FleetsimFleet> fleet;
    std::unique_ptr<MainWindowTestAccess> ui;
    TempDir dir;
};

// Counts, one box for 400 refused hosts, and a run's progress, in one pass
// over the fleet (it takes a while to start).
TEST_F(FleetScale, OneBoxForTheRefusedHostsAndTheStatusBarCountsAndProgress) {
#if defined(__SANITIZE_THREAD__)
    // Under ThreadSanitizer the simulator and the console's passes are too
    // slow for 500 units to answer within their SNMP time-outs: the counts
    // would never settle. The plain and AddressSanitizer builds run it.
    GTEST_SKIP() << "500 simulated units are too many for the thread-checked simulator";
#endif
    ASSERT_NO_FATAL_FAILURE(OpenFleet());

    // 1. The counts, once a status pass has seen every host.
    const wxString counts = "500 hosts, 481 answering, 18 not answering, 1 login failed";
    ASSERT_TRUE(PumpUntil([&] { return StatusField(1) == counts; }, kFleetWait)) << StatusField(1);
    EXPECT_EQ(StatusField(0), "Ready");
    ASSERT_NO_FATAL_FAILURE(AcknowledgeLoginNotice());
    Photograph("fleet-status-counts.png");

    // 2. Every host onto the Firmware page: the 99 answering TiriBox units
    // and the one with the other password go in, the 18 silent TiriBox
    // hosts and the 382 units of other kinds are named in one box.
    ShowPage(1);
    ASSERT_NO_FATAL_FAILURE(SelectAllHosts());
    std::vector<MessageRequest> boxes;
    bool boxOpen = false;
    int ticksOpen = 0;
    SetMessageResponder([&](const MessageRequest& request) {
        boxes.push_back(request);
        boxOpen = true;
        const int answer =
            wxMessageBox(request.text, request.caption, request.style, request.parent);
        boxOpen = false;
        return answer;
    });
    Ticker answerer([&] {
        if (!boxOpen) {
            return;
        }
        if (++ticksOpen == 5) {  // drawn by now
            Photograph("fleet-refused-hosts-box.png");
        } else if (ticksOpen > 5) {
            wxUIActionSimulator().Char(WXK_RETURN);
        }
    });
    XClick(*ui->firmwareAdd());
    ASSERT_TRUE(PumpUntil([&] { return !boxes.empty() && !boxOpen; }, 60s));
    PumpFor(500ms);  // a second box would be open by now
    answerer.Stop();
    SetMessageResponder([this](const MessageRequest& request) {
        messages.push_back(request);
        return answer(request);
    });
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "fleetDesk");
    EXPECT_NE(boxes[0].style & wxICON_ERROR, 0);
    wxString expected = "400 hosts were excluded from the list:";
    for (int i = kTiri; i < kTiri + kSilent; ++i) {
        expected += "\n" + Wide(ip[i]) + ": cannot be connected";
    }
    for (int i = kTiri + kSilent; i < kTiri + 20; ++i) {
        expected += "\n" + Wide(ip[i]) + ": hardware is different from other hosts";
    }
    expected += "\nand 380 more";
    EXPECT_EQ(boxes[0].text, expected);
    ASSERT_EQ(ui->firmwareList()->GetItemCount(), kTiri);
    for (long row = 0; row < kTiri; ++row) {
        EXPECT_EQ(ui->firmwareList()->GetItemText(row, 0), Wide(ip[row]));
    }
    Photograph("fleet-firmware-list.png");

    // 3. A run's progress beside "Operation in progress...": a backup of
    // ten TiriBox units, the one with the other password among them.
    ShowPage(0);
    // A click on "Get Configuration from Host".
    ASSERT_NO_FATAL_FAILURE(XClickRadioItem(*ui->operationRadio(), 1));
    ASSERT_TRUE(PumpUntil([&] { return ui->configAction()->GetLabel() == "Get Now"; }, 5s));
    ASSERT_NO_FATAL_FAILURE(SelectHostRows(0, 9));
    XClick(*ui->configAdd());
    ASSERT_TRUE(PumpUntil([&] { return ui->configList()->GetItemCount() == 10; }, 10s));
    const TempDir backups;
    ui->backupDir()->ChangeValue(Wide(backups.path().string()));
    const std::regex progress("Getting configuration: ([0-9]+) of 10 done, ([0-9]+) failed");
    std::vector<std::string> seen;
    // Looked at from a timer, so that also what the click's own event
    // handling shows is seen.
    const auto look = [&] {
        const std::string text = StatusField(2).utf8_string();
        if (!text.empty() && (seen.empty() || seen.back() != text)) {
            seen.push_back(text);
            EXPECT_EQ(StatusField(0), "Operation in progress...") << text;
        }
    };
    Ticker watcher(look);
    watcher.Start(20);
    // The units answer fast: the field is also read as every progress
    // report and the run's end arrive, before the window handles them.
    const auto lookOn = [&](FleetDeskEvent& event) {
        look();
        event.Skip();
    };
    window->Bind(EVT_UPDATE_PROGRESS, lookOn, kUpdateProgressId);
    window->Bind(EVT_OPERATION_FINISHED, lookOn, kOperationFinishedId);
    XClick(*ui->configAction());
    const bool ended = PumpUntil(
        [&] {
            look();
            return !window->IsConfigBusy() && !seen.empty();
        },
        60s);
    watcher.Stop();
    window->Unbind(EVT_UPDATE_PROGRESS, lookOn, kUpdateProgressId);
    window->Unbind(EVT_OPERATION_FINISHED, lookOn, kOperationFinishedId);
    std::string boxesSeen;
    for (const MessageRequest& m : messages) {
        boxesSeen += m.text.utf8_string() + " | ";
    }
    ASSERT_TRUE(ended) << ::testing::PrintToString(seen) << " boxes: " << boxesSeen
                       << " state: " << StatusField(0) << " busy: " << window->IsConfigBusy()
                       << " run: "
                       << (Model().Run(FleetDeskModel::RunSlot::GetConfiguration) != nullptr)
                       << " button: " << ui->configAction()->IsEnabled() << " "
                       << ui->configAction()->GetLabel();
    ASSERT_FALSE(seen.empty());
    int lastDone = -1;
    for (const std::string& text : seen) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, progress)) << text;
        const int done = std::stoi(m[1]);
        EXPECT_GE(done, lastDone) << text;
        EXPECT_LE(std::stoi(m[2]), done) << text;
        lastDone = done;
    }
    EXPECT_LT(std::stoi(std::regex_replace(seen.front(), progress, "$1")), 10)
        << "the first text seen was not during the run";
    EXPECT_EQ(StatusField(2), "");
    EXPECT_EQ(StatusField(0), "Ready");
    EXPECT_EQ(StatusField(1), counts);
    // The ten loopback units finish within a few tens of milliseconds: the
    // picture is of the window after the run, its progress field empty.
    Photograph("fleet-run-ended.png");
}

class LargeWorkspace : public test::ConsoleAppTest {
  protected:
    LargeWorkspace() : ConsoleAppTest(g_skip, kFleetWait) {}
    void SetUp() override {
        if (g_skip.empty() && !test::IsRoot()) {
            GTEST_SKIP() << "simulated units listen on UDP port 161";
        }
        ConsoleAppTest::SetUp();
    }
    void TearDown() override {
        ConsoleAppTest::TearDown();
        unsetenv("FLEETDESK_MASTER_PASSWORD_FILE");
    }
    wxString StatusField(int field) { return window->GetStatusBar()->GetStatusText(field); }

    // A workspace "Large" in `dir` holding `hosts` TiriBox hosts at the
    // addresses of `ip` (password "pw", master password "right", which the
    // console then reads from a file): the path, empty after a failure.
    std::string MakeWorkspace(TempDir& dir, test::LoopbackBlock& ip, int hosts) {
        const test::RunResult created =
            test::Run({std::string(FLEETDESK_BINARY_DIR) + "/fleetdesk/cli/fleetdesk-cli",
                       "workspace", "create", "--dir", dir.path().string(), "--name", "Large"},
                      {}, {{"FLEETDESK_MASTER_PASSWORD", "right"}});
        EXPECT_EQ(created.exit_code, 0) << created.err;
        const std::string path = dir / "workspace/Large.fdw";
        // The hosts go in with the sqlite3 shell, in one transaction.
        std::string encrypted;
        EXPECT_GT(EncryptSecret("pw", "right", encrypted), 0);
        std::string sql = "BEGIN;\n";
        for (int i = 0; i < hosts; ++i) {
            sql += "INSERT INTO host VALUES (" + std::to_string(i + 1) + ", '" + ip[i] + "', '" +
                   encrypted + "', " + std::to_string(static_cast<int>(DeviceKind::TiriBox)) +
                   ", '', 0);\n";
        }
        sql += "COMMIT;\n";
        const std::string sqlFile = dir / "hosts.sql";
        test::WriteFile(sqlFile, sql);
        const test::RunResult inserted =
            test::Run({test::FindProgram("sqlite3"), "-batch", path, ".read " + sqlFile});
        EXPECT_EQ(inserted.exit_code, 0) << inserted.err;
        const std::string passwordFile = dir / "master";
        test::WriteFile(passwordFile, "right\n");
        setenv("FLEETDESK_MASTER_PASSWORD_FILE", passwordFile.c_str(), 1);
        return created.exit_code == 0 && inserted.exit_code == 0 ? path : std::string();
    }
};

// 5,000 hosts, the first 1,000 of them TiriBox units that answer: from the
// call that opens the workspace until the status passes have named every
// unit, the window never goes a tenth of a second without handling its
// events (the password prompt, the rows, the first pass's rewrite of 1,000
// rows included).
TEST_F(LargeWorkspace, FiveThousandHostsOpenWithoutAStallOfATenthOfASecond) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a time the checked builds cannot keep: the plain build holds it";
#endif
    constexpr int kHosts = 5000;
    constexpr int kUnits = 1000;
    test::LoopbackBlock ip(kHosts);
    std::vector<std::string> units = {"--time-scale", "0.1"};
    for (int i = 0; i < kUnits; ++i) {
        units.push_back("tiribox@" + ip[i] + ",password=pw");
    }
    test::FleetsimFleet fleet(units);
    ASSERT_TRUE(fleet.ready()) << fleet.output();

    TempDir dir;
    const std::string path = MakeWorkspace(dir, ip, kHosts);
    ASSERT_FALSE(path.empty());

    MainWindowTestAccess ui(*window);
    // The status bar's counts say when a pass has reached every unit (to
    // read 5,000 rows each turn would itself hold the GUI thread).
    const wxString counts = "5000 hosts, 1000 answering, 4000 not answering, 0 login failed";
    // Another program's burst on a shared machine can hold this process up
    // too: the workspace is opened up to three times, and one opening
    // without a stall is what the console can do.
    std::vector<long long> stallsMs;
    for (int attempt = 0; attempt < 3; ++attempt) {
        StallMeter stalls;
        Controller().OpenWorkspace(Wide(path));
        ASSERT_TRUE(Model().IsUnlocked());
        ASSERT_EQ(ui.hostList()->GetItemCount(), kHosts);
        ASSERT_TRUE(PumpUntil([&] { return StatusField(1) == counts; }, kFleetWait))
            << StatusField(1);
        stallsMs.push_back(stalls.Longest().count());
        stalls.Stop();
        std::printf("longest stall while opening: %lld ms\n", stallsMs.back());
        if (stallsMs.back() < 100) {
            break;
        }
    }
    EXPECT_LT(*std::min_element(stallsMs.begin(), stallsMs.end()), 100)
        << "every opening held the window over 100 ms without handling its events";
    // The counts are read from the hosts a moment after the rows: the rows of
    // the last units may follow with the next update.
    const auto named = [&] {
        int count = 0;
        for (long row = 0; row < ui.hostList()->GetItemCount(); ++row) {
            count += ui.hostList()->GetItemText(row, 1).empty() ? 0 : 1;
        }
        return count;
    };
    EXPECT_TRUE(PumpUntil([&] { return named() == kUnits; }, 10s)) << named();
    Photograph("large-workspace-opened.png");
}

// 1,000 of 5,000 hosts selected and removed with the Delete key: one
// question, then the rows and the stored hosts go in one pass, without
// holding the window for seconds (each removal once copied every row).
TEST_F(LargeWorkspace, RemovingAThousandOfFiveThousandHostsIsOnePass) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a time the checked builds cannot keep: the plain build holds it";
#endif
    constexpr int kHosts = 5000;
    constexpr long kRemoved = 1000;
    test::LoopbackBlock ip(kHosts);
    TempDir dir;
    const std::string path = MakeWorkspace(dir, ip, kHosts);
    ASSERT_FALSE(path.empty());
    MainWindowTestAccess ui(*window);
    Controller().OpenWorkspace(Wide(path));
    ASSERT_TRUE(Model().IsUnlocked());
    wxListCtrl& list = *ui.hostList();
    ASSERT_EQ(list.GetItemCount(), kHosts);

    XSelectRange(list, 0, kRemoved - 1);
    ASSERT_EQ(list.GetSelectedItemCount(), kRemoved);
    std::set<wxString> removed;
    for (long row = 0; row < kRemoved; ++row) {
        removed.insert(list.GetItemText(row, 0));
    }
    int questions = 0;
    answer = [&](const MessageRequest& request) {
        questions += request.caption == "Host remove" ? 1 : 0;
        return wxYES;
    };
    StallMeter stalls;
    XKey(WXK_DELETE);
    EXPECT_TRUE(PumpUntil([&] { return list.GetItemCount() == kHosts - kRemoved; }, 20s))
        << list.GetItemCount();
    const long long stallMs = stalls.Longest().count();
    stalls.Stop();
    std::printf("longest stall while removing %ld hosts: %lld ms\n", kRemoved, stallMs);
    EXPECT_EQ(questions, 1);
    EXPECT_LT(stallMs, 1000) << "the window was held while the hosts were removed";
    for (long row = 0; row < list.GetItemCount(); ++row) {
        ASSERT_EQ(removed.count(list.GetItemText(row, 0)), 0u) << row;
    }
    EXPECT_EQ(list.GetSelectedItemCount(), 0);
    // The workspace file keeps the 4,000 others as hosts (a removed host
    // stays as a row marked "added=1", so that its history keeps its name).
    const test::RunResult kept =
        test::Run({test::FindProgram("sqlite3"), "-batch", path,
                   "SELECT host_name FROM host WHERE added=0 ORDER BY host_id;"});
    ASSERT_EQ(kept.exit_code, 0) << kept.err;
    std::vector<std::string> keptNames;
    for (std::size_t at = 0, end; (end = kept.out.find('\n', at)) != std::string::npos;
         at = end + 1) {
        keptNames.push_back(kept.out.substr(at, end - at));
    }
    EXPECT_EQ(keptNames.size(), static_cast<std::size_t>(kHosts - kRemoved));
    for (const std::string& name : keptNames) {
        ASSERT_EQ(removed.count(Wide(name)), 0u) << name;
    }
    Photograph("large-workspace-removed.png");
}

}  // namespace
}  // namespace fleetdesk::ui

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) {
        return RUN_ALL_TESTS();
    }
    // Every wait of the jobs and the status passes 10 times shorter (the
    // answers of 500 units on a loaded machine still come in time).
    setenv("FLEETDESK_TIME_SCALE", "0.1", 1);
    fleetdesk::test::TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DOCUMENTS_DIR");
    return fleetdesk::test::RunWindowTests(
        argv[0], new fleetdesk::ui::fleetDeskApp, fleetdesk::ui::g_skip, &fleetdesk::ui::g_display,
        [] { delete wxLog::SetActiveTarget(new wxLogStderr); },
        fleetdesk::test::WithWindowManager::Yes);
}
