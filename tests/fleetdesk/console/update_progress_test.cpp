// The operation pages' progress trackers against real units: runs started by
// the controller's flows on `fleetsim` units (each on its own loopback
// address, time scaled), the model's events delivered here as the main
// window's event table would deliver them, and the rows written into a
// recording list. Covers the finishing of a run (806 exactly once), "Host
// busy", the reboot wait of Linux-based units, firmware step names, and a
// cancel refused once the upload is over.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "fleetdesk/console/update_progress_manager.h"
#include "fleetdesk/core/backup_file_name.h"
#include "fleetdesk/device/firmware_check.h"
#include "fleetdesk/device/snmp_session.h"
#include "fleetdesk/jobs/device_library.h"
#include "tests/fleetdesk/console/console_test_support.h"
#include "tests/fleetdesk/core/core_test_files.h"
#include "tests/support/device_test_support.h"
#include "tests/support/fleetsim_fleet.h"
#include "tests/support/model_internals.h"

namespace fleetdesk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kMasterPassword = "Master#1";

// A status pass every 140 ms instead of 7 s; job waits scaled the same way.
const Pacing& ConsolePacing() {
    static const Pacing pacing(0.02);
    return pacing;
}

// A Selected Hosts list: its rows, and every text each column of a row
// showed, in order (a text is noted when it changes).
class RecordingRows : public ProgressRows {
  public:
    struct Row {
        int hostId = 0;
        std::string status;
        std::string progress;
        std::vector<std::string> statuses;
        std::vector<std::string> progresses;
    };

    void Show(const HostList& hosts) {
        rows.clear();
        for (const DeviceData* host : hosts) {
            rows.push_back({host->GetHostId(), "Ready", "", {}, {}});
        }
    }
    Row& Of(int hostId) {
        for (Row& row : rows) {
            if (row.hostId == hostId) {
                return row;
            }
        }
        throw std::logic_error("no row for host " + std::to_string(hostId));
    }

    std::vector<int> RowHostIds() const override {
        std::vector<int> ids;
        for (const Row& row : rows) {
            ids.push_back(row.hostId);
        }
        return ids;
    }
    void SetRowText(int hostId, int column, const wxString& text) override {
        for (Row& row : rows) {
            if (row.hostId != hostId) {
                continue;
            }
            std::string& cell = column == 1 ? row.status : row.progress;
            auto& seen = column == 1 ? row.statuses : row.progresses;
            cell = Utf8(text);
            if (seen.empty() || seen.back() != cell) {
                seen.push_back(cell);
            }
        }
    }

    std::vector<Row> rows;
};

// The main window's side: its three trackers, fed by the model's events as
// its event table feeds them, and what reached it.
class WindowStandIn : public wxEvtHandler {
  public:
    explicit WindowStandIn(FleetDeskModel& model)
        : trackers(this, model, configRows, firmwareRows) {
        Bind(
            EVT_UPDATE_DEVICE,
            [this](FleetDeskEvent&) {
                ++statusPasses;
                trackers.OnStatusPass();
            },
            kUpdateDeviceId);
        Bind(
            EVT_UPDATE_PROGRESS, [this](FleetDeskEvent& e) { trackers.OnProgress({e.GetInt()}); },
            kUpdateProgressId);
        Bind(
            EVT_OPERATION_FINISHED, [this](FleetDeskEvent& e) { finished.push_back(e.GetInt()); },
            kOperationFinishedId);
        Bind(
            EVT_HISTORY_CHANGED, [this](HistoryEvent& e) { historyHosts.push_back(e.GetInt()); },
            kHistoryChangedId);
    }

    RecordingRows configRows;
    RecordingRows firmwareRows;
    OperationTrackers trackers;
    int statusPasses = 0;
    std::vector<int> finished;  // kinds of EVT_OPERATION_FINISHED, in order
    std::vector<int> historyHosts;
};

// The fake window whose model events go to the stand-in, and whose "run
// started" calls start the trackers as the real window does.
class TrackingView : public FakeView {
  public:
    explicit TrackingView(FleetDeskModel& model) : FakeView(model), window(model) {}

    wxEvtHandler* EventSink() override { return &window; }
    // As the real window: the run's items exist before its jobs start.
    void OnConfigSendStarting() override { window.trackers.send.Prepare(); }
    void OnConfigGetStarting() override { window.trackers.get.Prepare(); }
    void OnFirmwareSendStarting() override { window.trackers.firmware.Prepare(); }
    // A per-host failure box: runs `whileInfoShown` (if set) before it is
    // acknowledged, as a box that stays open while the loop goes on.
    void ShowInfo(const wxString& text) override {
        FakeView::ShowInfo(text);
        if (whileInfoShown) {
            whileInfoShown(text);
        }
    }
    void OnConfigSendStarted() override {
        FakeView::OnConfigSendStarted();
        window.trackers.send.Start();
    }
    void OnConfigGetStarted() override {
        FakeView::OnConfigGetStarted();
        window.trackers.get.Start();
    }
    void OnFirmwareSendStarted() override {
        FakeView::OnFirmwareSendStarted();
        window.trackers.firmware.Start();
    }

    WindowStandIn window;
    std::function<void(const wxString&)> whileInfoShown;
};

class ProgressTest : public ConsoleTest {
  protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        if (!IsRoot()) {
            GTEST_SKIP() << "simulated units listen on UDP port 161 and TCP port 80";
        }
        SetSnmpPacing(SnmpTestPacing());
        ControllerOptions options;
        options.model.pacing = &ConsolePacing();
        options.shutdownSnmp = [] {};
        controller = std::make_unique<MainController>(
            [this](FleetDeskModel& model) {
                view = std::make_unique<TrackingView>(model);
                return view.get();
            },
            std::move(options));
        view->newWorkspaceAnswers.push_back(NewWorkspace(dir / "ws", "Progress", kMasterPassword));
        view->Send(MainWindowEventCode::NewWorkspace);
        ASSERT_TRUE(Model().HasWorkspace());
    }
    void TearDown() override {
        controller.reset();  // stops the jobs and the posts first
        view.reset();
        ConsoleTest::TearDown();
    }

    FleetDeskModel& Model() { return controller->GetModel(); }
    CDeviceLibrary& Library() { return *test::ModelInternals::Library(Model()); }
    WindowStandIn& Window() { return view->window; }

    // Adds the units (password "pw") and waits until a status pass has
    // seen them all.
    HostList AddHosts(const std::vector<std::string>& addresses) {
        std::vector<HostCredentials> pairs;
        for (const auto& address : addresses) {
            pairs.push_back({Wide(address), "pw"});
        }
        view->hostsToAdd.push_back(pairs);
        view->Send(MainWindowEventCode::AddHosts);
        EXPECT_TRUE(Pump([&] { return !Model().IsAddingHosts(); }));
        HostList hosts;
        for (const auto& address : addresses) {
            for (DeviceData* record : Model().GetDeviceTable()->Records()) {
                if (Utf8(record->GetIpAddress()) == address) {
                    hosts.push_back(record);
                }
            }
        }
        EXPECT_EQ(hosts.size(), addresses.size()) << "some units could not be added";
        EXPECT_TRUE(Pump([&] {
            return std::all_of(hosts.begin(), hosts.end(),
                               [](DeviceData* h) { return !h->GetName().empty(); });
        }));
        return hosts;
    }

    // Delivers posted events here until `done` holds or the deadline passes.
    bool Pump(const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s) {
        return WaitFor(
            [&] {
                wxTheApp->ProcessPendingEvents();
                return done();
            },
            timeout);
    }

    // Backs `host` up through a get-configuration run; the file.
    std::string Backup(DeviceData* host) {
        const std::string backups = dir / "backups";
        fs::create_directories(backups);
        const std::string file =
            core::BackupFileName(backups, Utf8(host->GetIpAddress()), std::time(nullptr));
        Window().configRows.Show({host});
        const std::size_t before = Window().finished.size();
        view->Send(MainWindowEventCode::GetConfiguration, HostListPair{{host}, Wide(backups)});
        EXPECT_TRUE(Pump([&] { return Window().finished.size() > before; }));
        EXPECT_TRUE(fs::is_regular_file(file)) << file;
        return file;
    }

    std::vector<HistoryRecord> History() { return Library().QueryHistory(""); }

    TempDir dir;
    std::unique_ptr<TrackingView> view;
    std::unique_ptr<MainController> controller;
};

TEST_F(ProgressTest, GetConfigurationOverThreeUnitsFinishesOnceWithThreeHistoryRecords) {
    LoopbackBlock ip(3);
    FleetsimFleet fleet({"--time-scale", "0.02", "vardabox2@" + ip[0] + ",password=pw",
                         "tiribox@" + ip[1] + ",password=pw",
                         "kelmabox@" + ip[2] + ",password=pw"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    const HostList hosts = AddHosts({ip[0], ip[1], ip[2]});
    ASSERT_EQ(hosts.size(), 3u);
    const std::string backups = dir / "backups";
    fs::create_directories(backups);
    std::vector<std::string> files;
    for (DeviceData* host : hosts) {
        files.push_back(
            core::BackupFileName(backups, Utf8(host->GetIpAddress()), std::time(nullptr)));
    }

    Window().configRows.Show(hosts);
    view->Send(MainWindowEventCode::GetConfiguration, HostListPair{hosts, Wide(backups)});
    EXPECT_EQ(view->log.back(), "OnConfigGetStarted");
    UpdateProgressManager& tracker = Window().trackers.get;
    EXPECT_TRUE(tracker.IsStarted());
    EXPECT_EQ(tracker.Remaining(), 3);
    EXPECT_FALSE(Window().trackers.send.IsStarted());

    ASSERT_TRUE(Pump([&] { return !Window().finished.empty(); }));
    // Every job has written its record by the time its last report is in.
    ASSERT_TRUE(Pump([&] { return Window().historyHosts.size() == 3; }));
    EXPECT_EQ(Window().finished, std::vector<int>{0});
    EXPECT_FALSE(tracker.HasItems());
    EXPECT_EQ(tracker.Remaining(), 0);
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        SCOPED_TRACE(Utf8(hosts[i]->GetIpAddress()));
        const auto& row = Window().configRows.Of(hosts[i]->GetHostId());
        EXPECT_EQ(row.status, "Ready");
        EXPECT_EQ(row.progress, "100 %");
        EXPECT_TRUE(fs::is_regular_file(files[i])) << files[i];
    }
    const auto records = History();
    ASSERT_EQ(records.size(), 3u);
    for (const HistoryRecord& record : records) {
        EXPECT_EQ(record.action, 3);
        EXPECT_EQ(record.status, 100);
    }
    // A later report for a host of the finished run changes nothing.
    Window().trackers.OnProgress({hosts[0]->GetHostId()});
    EXPECT_EQ(Window().configRows.Of(hosts[0]->GetHostId()).progress, "100 %");
    EXPECT_EQ(Window().finished, std::vector<int>{0});
}

// A KelmaBox that takes a configuration restarts; the row says "Rebooting"
// at 100 % and turns "Ready" only once the unit was gone from a status pass
// and came back. (The simulator's unit does not restart on a restore, so
// the test plays the restart by stopping the simulator for a while.)
TEST_F(ProgressTest, SentConfigurationWaitsForTheKelmaBoxToRebootBeforeReady) {
    LoopbackBlock ip(1);
    // The unit restarts by itself once it took the file, and stays away 3 s.
    FleetsimFleet fleet(
        {"--time-scale", "0.02", "--reboot-seconds", "150", "kelmabox@" + ip[0] + ",password=pw"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    const HostList hosts = AddHosts({ip[0]});
    ASSERT_EQ(hosts.size(), 1u);
    DeviceData* kelma = hosts[0];
    const std::string file = Backup(kelma);
    Window().finished.clear();

    view->Send(MainWindowEventCode::SendConfiguration, HostListPair{{kelma}, Wide(file)});
    EXPECT_EQ(view->log.back(), "OnConfigSendStarted");
    auto& row = Window().configRows.Of(kelma->GetHostId());
    ASSERT_TRUE(Pump([&] { return row.status == "Rebooting"; }));
    EXPECT_EQ(row.progress, "100 %");
    // While the unit is away the row waits, whatever the passes say.
    ASSERT_TRUE(Pump([&] { return !kelma->IsConnected(); }));
    const int gonePasses = Window().statusPasses;
    ASSERT_TRUE(Pump([&] { return Window().statusPasses > gonePasses; }));
    EXPECT_EQ(row.status, "Rebooting");
    EXPECT_TRUE(Window().finished.empty());

    ASSERT_TRUE(Pump([&] { return !Window().finished.empty(); }));
    EXPECT_EQ(Window().finished, std::vector<int>{1});
    EXPECT_EQ(row.status, "Ready");
    const std::vector<std::string> tail(row.statuses.end() - 2, row.statuses.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"Rebooting", "Ready"}));
    const auto records = History();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].action, 4);
    EXPECT_EQ(records[1].status, 100);
    EXPECT_EQ(records[1].message, fs::path(file).filename().string());
}

// Restoring the defaults makes the simulated unit restart by itself.
TEST_F(ProgressTest, RestoredDefaultsFinishAfterTheUnitRestarted) {
    LoopbackBlock ip(1);
    FleetsimFleet fleet(
        {"--time-scale", "0.02", "--reboot-seconds", "150", "kelmabox@" + ip[0] + ",password=pw"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    const HostList hosts = AddHosts({ip[0]});
    ASSERT_EQ(hosts.size(), 1u);
    Window().configRows.Show(hosts);
    view->Send(MainWindowEventCode::SendConfiguration, HostListPair{hosts, wxString()});
    auto& row = Window().configRows.Of(hosts[0]->GetHostId());
    ASSERT_TRUE(Pump([&] { return !Window().finished.empty(); }));
    EXPECT_EQ(Window().finished, std::vector<int>{1});
    EXPECT_EQ(row.statuses.back(), "Ready");
    ASSERT_GE(row.statuses.size(), 2u);
    EXPECT_EQ(row.statuses[row.statuses.size() - 2], "Rebooting");
    // It was seen gone: the refresher marked it offline once.
    const auto records = History();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].action, 5);
    EXPECT_EQ(records[0].message, "-");
}

TEST_F(ProgressTest, VardaBox2UpgradeShowsItsStepNamesAndPercentages) {
    LoopbackBlock ip(1);
    FleetsimFleet fleet(
        {"--time-scale", "0.02", "vardabox2@" + ip[0] + ",password=pw,firmware=v1"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    const HostList hosts = AddHosts({ip[0]});
    ASSERT_EQ(hosts.size(), 1u);
    const auto main = Microcode(3000, 2);
    const auto web = Pattern(1500, 3);
    const std::string list = Md5Hex(main.data(), main.size()) + "  main.enc\n" +
                             Md5Hex(web.data(), web.size()) + "  web.bin\n";
    const std::string package = MakePackage(
        dir, "fw", {{"main.enc", main}, {"web.bin", web}, {"fw.md5", {list.begin(), list.end()}}});

    Window().firmwareRows.Show(hosts);
    view->Send(MainWindowEventCode::SendFirmware, HostListPair{hosts, Wide(package)});
    ASSERT_EQ(view->log.back(), "OnFirmwareSendStarted") << view->log.back();
    auto& row = Window().firmwareRows.Of(hosts[0]->GetHostId());
    ASSERT_TRUE(Pump([&] { return !Window().finished.empty(); }, 120s));
    EXPECT_EQ(Window().finished, std::vector<int>{2});
    // No reboot wait: the row ends at 100 with the state, right away.
    EXPECT_EQ(row.status, "Ready");
    EXPECT_EQ(row.progress, "100 %");
    EXPECT_NE(std::find(row.statuses.begin(), row.statuses.end(), "Upgrade Maga Flash"),
              row.statuses.end());
    EXPECT_EQ(std::find(row.statuses.begin(), row.statuses.end(), "Rebooting"), row.statuses.end());
    // Percentages between 0 and 100 along the way, each "N %".
    int partial = 0;
    for (const std::string& text : row.progresses) {
        int value = -1;
        char percent = 0;
        if (std::sscanf(text.c_str(), "%d %c", &value, &percent) == 2 && percent == '%' &&
            value > 0 && value < 100) {
            ++partial;
        }
    }
    EXPECT_GT(partial, 0) << ::testing::PrintToString(row.progresses);
    const auto records = History();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].action, 2);
    EXPECT_EQ(records[0].status, 100);
}

// A KelmaBox upgrade: cancelling is refused once the image is installing;
// the run goes on through the reboot wait to "Ready". The unit stays away
// for three seconds, so that a status pass slowed by a loaded machine still
// sees it gone.
TEST_F(ProgressTest, CancelIsRefusedOnceTheUploadIsOver) {
    LoopbackBlock ip(1);
    FleetsimFleet fleet(
        {"--time-scale", "0.02", "--reboot-seconds", "150", "kelmabox@" + ip[0] + ",password=pw"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    const HostList hosts = AddHosts({ip[0]});
    ASSERT_EQ(hosts.size(), 1u);
    DeviceData* kelma = hosts[0];
    const std::string image = LinuxImage(dir, "kelma.bin", '2');

    Window().firmwareRows.Show(hosts);
    view->Send(MainWindowEventCode::SendFirmware, HostListPair{hosts, Wide(image)});
    ASSERT_EQ(view->log.back(), "OnFirmwareSendStarted") << view->log.back();
    auto& row = Window().firmwareRows.Of(kelma->GetHostId());
    ASSERT_TRUE(Pump([&] {
        return kelma->GetUpgradeStep() == static_cast<int>(UpgradeStep::InstallingFirmware);
    }));
    view->log.clear();
    view->Send(MainWindowEventCode::CancelUpgrade, HostList{kelma});
    EXPECT_EQ(view->log,
              std::vector<std::string>{
                  "CancelUpgrade: Could not cancel all selected upgrades.\nUpgrade cannot be "
                  "cancelled once the firmware has been uploaded to host."});

    ASSERT_TRUE(Pump([&] { return !Window().finished.empty(); }, 120s));
    EXPECT_EQ(Window().finished, std::vector<int>{2});
    EXPECT_EQ(row.status, "Ready");
    EXPECT_NE(std::find(row.statuses.begin(), row.statuses.end(), "Installing Firmware"),
              row.statuses.end());
    ASSERT_GE(row.statuses.size(), 2u);
    EXPECT_EQ(row.statuses[row.statuses.size() - 2], "Rebooting");
    // While it went to upgrade mode and uploaded, the progress was a dash.
    EXPECT_EQ(row.progresses.front(), "-");
    const auto records = History();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].status, 100);
}

// A host whose job could not start has nothing to follow: its row ends at
// once. A host kept busy by another job shows "Host busy" and ends with that
// job.
TEST_F(ProgressTest, BusyHostsFollowTheJobThatKeepsThemBusy) {
    LoopbackBlock ip(2);
    FleetsimFleet fleet({"--time-scale", "0.02", "--install-seconds", "400", "--reboot-seconds",
                         "50", "kelmabox@" + ip[0] + ",password=pw",
                         "kelmabox@" + ip[1] + ",password=pw"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    const HostList hosts = AddHosts({ip[0], ip[1]});
    ASSERT_EQ(hosts.size(), 2u);
    const std::string backups = dir / "backups";
    fs::create_directories(backups);
    const std::string image = LinuxImage(dir, "kelma.bin", '2');

    // Host 0 upgrades; while it does, a backup of both is asked for.
    Window().firmwareRows.Show({hosts[0]});
    view->Send(MainWindowEventCode::SendFirmware, HostListPair{{hosts[0]}, Wide(image)});
    ASSERT_TRUE(Pump([&] { return hosts[0]->GetState() == 2; }));
    Window().configRows.Show(hosts);
    view->log.clear();
    view->Send(MainWindowEventCode::GetConfiguration, HostListPair{hosts, Wide(backups)});
    ASSERT_EQ(view->Lines("ShowInfo").size(), 1u);
    EXPECT_NE(view->Lines("ShowInfo")[0].find(ip[0]), std::string::npos);
    EXPECT_EQ(Window().configRows.Of(hosts[0]->GetHostId()).status, "Host busy");

    // The other host's backup ends; the run waits for the upgrade.
    ASSERT_TRUE(Pump([&] { return !Window().trackers.get.Item(hosts[1]->GetHostId()); }));
    EXPECT_TRUE(Window().finished.empty());
    EXPECT_EQ(Window().trackers.get.Remaining(), 1);
    // The backup run ends with the upgrade's last report; the upgrade's own
    // row then still waits for the unit's restart.
    ASSERT_TRUE(Pump([&] { return Window().finished.size() == 2; }, 120s))
        << ::testing::PrintToString(Window().finished)
        << ::testing::PrintToString(Window().firmwareRows.Of(hosts[0]->GetHostId()).statuses)
        << ::testing::PrintToString(Window().configRows.Of(hosts[0]->GetHostId()).statuses);
    EXPECT_EQ(Window().finished, (std::vector<int>{0, 2}));
    EXPECT_EQ(Window().configRows.Of(hosts[0]->GetHostId()).progress, "100 %");
}

// A run over [a KelmaBox, a host that is upgrading] whose start loop is held
// by the upgrading host's failure box until the KelmaBox's job has ended
// (for the restore, until its unit has restarted too): the run still ends,
// once the upgrade has ended, with both rows final. Also a run that was not
// announced before its jobs started (Start alone) reads a job that ended
// before it.
TEST_F(ProgressTest, RunHeldByAFailureBoxEndsOnceEveryJobEnded) {
    const struct {
        const char* name;
        bool restore;
        bool announced;  // Prepare before the jobs start, as the window does
        int action;
    } cases[] = {{"get", false, true, 3},
                 {"restore", true, true, 5},
                 {"get, not announced", false, false, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackBlock ip(2);
        FleetsimFleet fleet({"--time-scale", "0.02", "--reboot-seconds", "50", "--install-seconds",
                             "250", "kelmabox@" + ip[0] + ",password=pw",
                             "kelmabox@" + ip[1] + ",password=pw"});
        ASSERT_TRUE(fleet.ready()) << fleet.output();
        const HostList hosts = AddHosts({ip[0], ip[1]});
        ASSERT_EQ(hosts.size(), 2u);
        DeviceData* ready = hosts[0];
        DeviceData* upgrading = hosts[1];
        const std::string image = LinuxImage(dir, "kelma.bin", '2');
        const std::string backups = dir / "backups";
        fs::create_directories(backups);
        Window().finished.clear();

        Window().firmwareRows.Show({upgrading});
        view->Send(MainWindowEventCode::SendFirmware, HostListPair{{upgrading}, Wide(image)});
        ASSERT_TRUE(Pump([&] {
            return Library().GetState(upgrading->GetHostId()) ==
                   static_cast<int>(DeviceState::SendingFirmware);
        }));

        bool ended = false;
        bool restarted = false;
        view->whileInfoShown = [&](const wxString&) {
            const int id = ready->GetHostId();
            ended = Pump([&] {
                const auto records = History();
                return CanStartOperation(Library().GetState(id)) &&
                       std::any_of(records.begin(), records.end(), [&](const HistoryRecord& r) {
                           return r.host_id == id && r.action == c.action;
                       });
            });
            if (c.restore) {
                restarted = Pump([&] { return !ready->IsConnected(); }) &&
                            Pump([&] { return ready->IsConnected(); });
            }
        };
        Window().configRows.Show(hosts);
        auto& tracker = c.restore ? Window().trackers.send : Window().trackers.get;
        if (!c.announced) {
            // The prepared items go: Start makes them, after the box.
            view->whileInfoShown = [&, hold = view->whileInfoShown](const wxString& text) {
                tracker.Reset();
                hold(text);
            };
        }
        view->log.clear();
        view->Send(c.restore ? MainWindowEventCode::SendConfiguration
                             : MainWindowEventCode::GetConfiguration,
                   HostListPair{hosts, c.restore ? wxString() : Wide(backups)});
        view->whileInfoShown = nullptr;
        ASSERT_EQ(view->Lines("ShowInfo").size(), 1u);
        EXPECT_NE(
            view->Lines("ShowInfo")[0].find(ip[1] + " failed.\nError message: Device is busy"),
            std::string::npos);
        EXPECT_TRUE(ended);
        EXPECT_EQ(restarted, c.restore);
        EXPECT_FALSE(tracker.IsPreparing());

        const int kind = c.restore ? 1 : 0;
        ASSERT_TRUE(Pump(
            [&] {
                return std::find(Window().finished.begin(), Window().finished.end(), kind) !=
                       Window().finished.end();
            },
            120s))
            << ::testing::PrintToString(Window().configRows.Of(ready->GetHostId()).statuses)
            << ::testing::PrintToString(Window().configRows.Of(upgrading->GetHostId()).statuses);
        EXPECT_EQ(std::count(Window().finished.begin(), Window().finished.end(), kind), 1);
        for (DeviceData* host : hosts) {
            SCOPED_TRACE(Utf8(host->GetIpAddress()));
            const auto& row = Window().configRows.Of(host->GetHostId());
            EXPECT_EQ(row.status, "Ready");
            EXPECT_EQ(row.progress, "100 %");
        }
        EXPECT_FALSE(tracker.HasItems());
        // The upgrade's own run ends too, before the next case's units.
        ASSERT_TRUE(Pump([&] { return Window().trackers.firmware.Remaining() == 0; }, 120s));
        for (DeviceData* host : hosts) {
            ASSERT_GT(Model().RemoveHost(host->GetHostId()), 0);
        }
    }
}

}  // namespace
}  // namespace fleetdesk::test
