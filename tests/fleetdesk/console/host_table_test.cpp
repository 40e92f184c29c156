// The model's host table against a real device library: hosts added from a
// `fleetsim` fleet (each unit on its own loopback address), status passes of
// the refresher thread arriving as events on this thread, a unit that stops
// answering, a job's progress and history events, checking a new host, the
// operation pages' stored host lists, and closing with the refresher running.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <filesystem>

#include "fleetdesk/core/backup_file_name.h"
#include "fleetdesk/device/snmp_session.h"
#include "fleetdesk/storage/credentials.h"
#include "fleetdesk/storage/workspace_store.h"
#include "tests/fleetdesk/console/console_test_support.h"
#include "tests/fleetdesk/core/core_test_files.h"
#include "tests/support/device_test_support.h"
#include "tests/support/fleetsim_fleet.h"

namespace fleetdesk::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMasterPassword = "Master#1";

// A status pass every 140 ms instead of 7 s; job waits scaled the same way.
const Pacing& ConsolePacing() {
    static const Pacing pacing(0.02);
    return pacing;
}

class HostTableTest : public ConsoleTest {
  protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        SetSnmpPacing(SnmpTestPacing());
    }

    MainController& Start() {
        ModelOptions options;
        options.pacing = &ConsolePacing();
        return StartController({}, options);
    }

    // Adds hosts through the add-hosts command (the wizard answers `hosts`).
    void AddHosts(const std::vector<std::pair<std::string, std::string>>& hosts) {
        std::vector<HostCredentials> pairs;
        for (const auto& [address, password] : hosts) {
            pairs.push_back({Wide(address), Wide(password)});
        }
        view_->hostsToAdd.push_back(pairs);
        view_->Send(MainWindowEventCode::AddHosts);
        // The units are identified on a worker; the rows come with its answer.
        EXPECT_TRUE(PumpUntil([&] { return !controller_->GetModel().IsAddingHosts(); }));
    }

    DeviceDataTable& Table() { return *controller_->GetModel().GetDeviceTable(); }

    DeviceData* ByAddress(const std::string& address) {
        for (DeviceData* record : Table().Records()) {
            if (Utf8(record->GetIpAddress()) == address) {
                return record;
            }
        }
        return nullptr;
    }

    TempDir dir_;
};

class FleetHostTableTest : public HostTableTest {
  protected:
    void SetUp() override {
        HostTableTest::SetUp();
        if (!IsRoot()) {
            GTEST_SKIP() << "simulated units listen on UDP port 161";
        }
    }
};

TEST_F(FleetHostTableTest, HostsFillTheTableInKindOrderAndFollowTheStatusPasses) {
    LoopbackBlock ip(3);
    FleetsimFleet fleet({"vardabox2@" + ip[0] + ",password=pw,name=two,firmware=v2",
                         "kelmabox@" + ip[1] + ",password=pw,name=kelma"});
    auto stoppable = std::make_unique<FleetsimFleet>(
        std::vector<std::string>{"tiribox@" + ip[2] + ",password=pw,name=tiri"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    ASSERT_TRUE(stoppable->ready()) << stoppable->output();
    Start();
    CreateThroughController(dir_ / "ws", "Fleet", kMasterPassword);

    // The second entry names a host already in the workspace: refused.
    AddHosts({{ip[0], "pw"}, {ip[0], "pw"}, {ip[1], "pw"}, {ip[2], "pw"}});
    EXPECT_EQ(view_->Lines("ShowInfo"), std::vector<std::string>{"Some hosts could not be added."});
    EXPECT_EQ(view_->log.back(), "RebuildHostList");
    std::vector<std::string> order;
    for (DeviceData* record : Table().Records()) {
        order.push_back(Utf8(record->GetIpAddress()));
    }
    EXPECT_EQ(order, (std::vector<std::string>{ip[2], ip[1], ip[0]}));
    EXPECT_TRUE(controller_->GetModel().HasHost(Wide(ip[1])));
    EXPECT_FALSE(controller_->GetModel().HasHost(Wide(ip[1] + " ")));

    // Two passes of the refresher thread, each delivered here as an event.
    const std::size_t seen = view_->sink.events.size();
    ASSERT_TRUE(PumpUntil([&] { return view_->sink.Count(EVT_UPDATE_DEVICE) >= 2; }));
    for (std::size_t i = seen; i < view_->sink.events.size(); ++i) {
        EXPECT_EQ(view_->sink.events[i].thread, std::this_thread::get_id());
    }
    const DeviceFields two = ByAddress(ip[0])->Snapshot();
    EXPECT_EQ(Utf8(two.name), "two");
    EXPECT_EQ(Utf8(two.firmwareVersion), "v2");
    EXPECT_EQ(two.kind, 1);
    EXPECT_TRUE(two.connected);
    EXPECT_TRUE(two.passwordAccepted);
    EXPECT_EQ(Utf8(two.password), "pw");

    stoppable.reset();  // the tiriBox stops answering
    DeviceData* tiri = ByAddress(ip[2]);
    ASSERT_TRUE(PumpUntil([&] { return !tiri->IsConnected(); }));
    EXPECT_TRUE(tiri->GetName().empty());
    EXPECT_TRUE(tiri->IsPasswordAccepted());  // the last verdict stays
    EXPECT_TRUE(ByAddress(ip[1])->IsConnected());
}

// The units are identified after "Ok" on a worker: with the unit stopped the
// command returns to the event loop while its identification is out, saying
// so in the status bar, and the row comes with the answer once the unit
// speaks again. Closing the workspace meanwhile stops the work.
TEST_F(FleetHostTableTest, AddingHostsReturnsToTheEventLoopWhileTheUnitsAreIdentified) {
    LoopbackBlock ip(2);
    FleetsimFleet fleet({"vardabox2@" + ip[0] + ",password=pw,name=two",
                         "vardabox2@" + ip[1] + ",password=pw,name=other"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    Start();
    CreateThroughController(dir_ / "ws", "Fleet", kMasterPassword);
    FleetDeskModel& model = controller_->GetModel();

    ASSERT_EQ(::kill(fleet.pid(), SIGSTOP), 0);
    view_->hostsToAdd.push_back(std::vector<HostCredentials>{{Wide(ip[0]), "pw"}});
    view_->Send(MainWindowEventCode::AddHosts);
    const bool adding = model.IsAddingHosts();
    const bool rebuilt = view_->Called("RebuildHostList");
    const std::size_t rows = Table().Size();
    ASSERT_EQ(::kill(fleet.pid(), SIGCONT), 0);
    EXPECT_TRUE(adding);
    EXPECT_FALSE(rebuilt);
    EXPECT_EQ(rows, 0u);
    EXPECT_EQ(view_->log.back(), "Status: Adding hosts...");

    ASSERT_TRUE(PumpUntil([&] { return !model.IsAddingHosts(); }));
    ASSERT_NE(ByAddress(ip[0]), nullptr);
    EXPECT_FALSE(view_->Called("ShowInfo"));
    EXPECT_EQ(view_->log.back(), "RebuildHostList");

    // A workspace closed while a unit is being identified: the adder stops,
    // its answer reaches nobody, and the next workspace adds again.
    ASSERT_EQ(::kill(fleet.pid(), SIGSTOP), 0);
    view_->hostsToAdd.push_back(std::vector<HostCredentials>{{Wide(ip[1]), "pw"}});
    view_->Send(MainWindowEventCode::AddHosts);
    EXPECT_TRUE(model.IsAddingHosts());
    ASSERT_EQ(::kill(fleet.pid(), SIGCONT), 0);
    model.CloseWorkspace();
    EXPECT_FALSE(model.IsAddingHosts());
    const std::size_t rebuilds = view_->Lines("RebuildHostList").size();
    (void)PumpUntil([] { return false; }, std::chrono::milliseconds(300));  // late answers
    EXPECT_EQ(view_->Lines("RebuildHostList").size(), rebuilds);
}

// The removal command: a host that is not Ready gets the busy box and
// stays; a Ready one is let go of by the view first and then removed from
// the workspace; the host list is rebuilt once at the end.
TEST_F(FleetHostTableTest, RemoveHostsCommandRemovesReadyHostsAndRefusesBusyOnes) {
    LoopbackBlock ip(2);
    FleetsimFleet fleet({"--time-scale", "0.02", "--install-seconds", "400",
                         "kelmabox@" + ip[0] + ",password=pw",
                         "kelmabox@" + ip[1] + ",password=pw"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    Start();
    CreateThroughController(dir_ / "ws", "Remove", kMasterPassword);
    AddHosts({{ip[0], "pw"}, {ip[1], "pw"}});
    DeviceData* busy = ByAddress(ip[0]);
    DeviceData* idle = ByAddress(ip[1]);
    ASSERT_TRUE(busy != nullptr && idle != nullptr);
    const int busyId = busy->GetHostId();
    const std::string image = LinuxImage(dir_, "kelma.bin", '2');
    view_->Send(MainWindowEventCode::SendFirmware, HostListPair{{busy}, Wide(image)});
    ASSERT_EQ(view_->log.back(), "OnFirmwareSendStarted");
    ASSERT_EQ(busy->GetState(), static_cast<int>(DeviceState::SendingFirmware));

    view_->log.clear();
    view_->Send(MainWindowEventCode::RemoveHosts, HostList{busy, idle});
    EXPECT_EQ(view_->log,
              (std::vector<std::string>{
                  "RemoveHostBusy: Host \"" + ip[0] + "\" is busy, cannot remove right now.",
                  "OnHostRemoving: " + ip[1], "RebuildHostList"}));
    ASSERT_EQ(Table().Records().size(), 1u);
    EXPECT_EQ(Table().Records().front()->GetHostId(), busyId);
    EXPECT_FALSE(controller_->GetModel().HasHost(Wide(ip[1])));
    // A second command with no host changes nothing but the list.
    view_->log.clear();
    view_->Send(MainWindowEventCode::RemoveHosts, HostList{});
    EXPECT_EQ(view_->log, std::vector<std::string>{"RebuildHostList"});
}

TEST_F(FleetHostTableTest, GetConfigurationPostsProgressAndHistoryForItsHost) {
    LoopbackBlock ip(1);
    FleetsimFleet fleet({"vardabox2@" + ip[0] + ",password=pw,name=two"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    Start();
    CreateThroughController(dir_ / "ws", "Backups", kMasterPassword);
    AddHosts({{ip[0], "pw"}});
    DeviceData* host = ByAddress(ip[0]);
    ASSERT_NE(host, nullptr);
    const std::string backups = dir_ / "backups";
    fs::create_directories(backups);
    const std::string expected = core::BackupFileName(backups, ip[0], std::time(nullptr));

    view_->Send(MainWindowEventCode::GetConfiguration, HostListPair{{host}, Wide(backups)});
    EXPECT_EQ(view_->log.back(), "OnConfigGetStarted");
    EXPECT_FALSE(view_->Called("ShowInfo"));
    const int id = host->GetHostId();
    ASSERT_TRUE(PumpUntil([&] {
        return view_->sink.Has(EVT_UPDATE_PROGRESS, id) && view_->sink.Has(EVT_HISTORY_CHANGED, id);
    }));
    EXPECT_TRUE(fs::is_regular_file(expected)) << expected;
}

TEST_F(FleetHostTableTest, CheckingANewHostTellsEveryListenerItsResult) {
    LoopbackBlock ip(2);  // ip[1] has no unit
    FleetsimFleet fleet({"kelmabox@" + ip[0] + ",password=pw"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    Start();
    struct Listener : FleetDeskModelEventHandler {
        std::vector<std::pair<std::string, int>> results;
        void OnModelEvent(const ModelEvent& event) override {
            results.emplace_back(Utf8(event.payload->address), event.payload->result);
        }
    } first, second;
    FleetDeskModel& model = controller_->GetModel();
    model.AddListener(&first);
    model.AddListener(&second);
    model.AddListener(&second);
    model.RemoveListener(&second);  // every occurrence
    const struct {
        std::string address;
        const char* password;
        int result;
    } cases[] = {{ip[0], "pw", 0}, {ip[0], "wrong", 2}, {ip[1], "pw", 1}};
    for (const auto& c : cases) {
        // The check runs on a worker: its answer comes through the event
        // loop, after the command has returned, one check at a time as the
        // wizard asks.
        const std::size_t before = first.results.size();
        view_->Send(MainWindowEventCode::AddHost, StringPair{Wide(c.address), c.password});
        EXPECT_EQ(first.results.size(), before) << "answered before the event loop ran";
        EXPECT_TRUE(PumpUntil([&] { return first.results.size() > before; })) << c.address;
    }
    EXPECT_EQ(first.results,
              (std::vector<std::pair<std::string, int>>{{ip[0], 0}, {ip[0], 2}, {ip[1], 1}}));
    EXPECT_TRUE(second.results.empty());
    model.RemoveListener(&first);
}

TEST_F(FleetHostTableTest, ClosingWithTheRefresherRunningStopsItAndPostsNoMore) {
    LoopbackBlock ip(2);
    FleetsimFleet fleet({"vardabox8@" + ip[0] + ",password=pw", "linux@" + ip[1] + ",password=pw"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    Start();
    CreateThroughController(dir_ / "ws", "Busy", kMasterPassword);
    AddHosts({{ip[0], "pw"}, {ip[1], "pw"}});
    ASSERT_TRUE(PumpUntil([&] { return view_->sink.Count(EVT_UPDATE_DEVICE) >= 1; }));

    controller_.reset();  // mid-pass, most likely
    EXPECT_EQ(snmpShutdowns_, 1);
    view_->sink.Deliver();  // what was queued before the close
    const std::size_t delivered = view_->sink.events.size();
    // Nothing arrives after the close, however long one waits for it.
    EXPECT_FALSE(WaitFor(
        [&] {
            view_->sink.Deliver();
            return view_->sink.events.size() > delivered;
        },
        std::chrono::milliseconds(500)));
}

// Hosts stored straight into a workspace file (the units need not exist:
// nothing here waits for an answer).
class StoredHostsTest : public HostTableTest {
  protected:
    // Hosts 1..count of the given kinds (TiriBox when none is given).
    std::string MakeWorkspaceWithHosts(int count, std::vector<int> kinds = {}) {
        kinds.resize(count, 3);
        Start();
        const std::string path = CreateThroughController(dir_ / "ws", "Lists", kMasterPassword);
        controller_.reset();
        WorkspaceStore store(path);
        for (int i = 1; i <= count; ++i) {
            std::string encrypted;
            EXPECT_EQ(EncryptSecret("pw", kMasterPassword, encrypted), 1);
            EXPECT_EQ(store.AddHost(ip_[i - 1], kinds[i - 1], encrypted), i);
        }
        return path;
    }
    void Open(const std::string& path) {
        view_->passwordAnswers.push_back({kMasterPassword});
        view_->Send(MainWindowEventCode::OpenWorkspace, StringPair{Wide(path), Wide(path)});
        ASSERT_TRUE(controller_->GetModel().IsUnlocked());
    }
    static std::vector<int> Ids(const HostList& list) {
        std::vector<int> ids;
        for (const DeviceData* record : list) {
            ids.push_back(record->GetHostId());
        }
        return ids;
    }
    LoopbackBlock ip_{3};
};

TEST_F(StoredHostsTest, PageListsComeBackWholeHoweverLong) {
    const std::string path = MakeWorkspaceWithHosts(3);
    Start();
    Open(path);
    DeviceDataTable& table = Table();
    view_->configList = {table.Find(3), table.Find(1)};
    // 300 entries: a text far longer than any fixed buffer of 400.
    view_->firmwareList.assign(300, table.Find(2));
    Open(path);  // saves the lists, closes, reopens, restores them

    EXPECT_EQ(Ids(view_->configList), (std::vector<int>{3, 1}));
    EXPECT_EQ(Ids(view_->firmwareList), std::vector<int>(300, 2));
    EXPECT_FALSE(view_->Called("Exception"));

    view_->configList.clear();
    view_->firmwareList.clear();
    Open(path);
    EXPECT_TRUE(view_->configList.empty());
    WorkspaceStore store(path);
    std::string stored = "<unset>";
    EXPECT_EQ(store.GetOption(15, stored), 1);
    EXPECT_EQ(stored, "");  // an empty list is stored as an empty text
}

TEST_F(StoredHostsTest, WindowsFindTheWorkspaceThroughTheModelOnly) {
    const std::string path = MakeWorkspaceWithHosts(2, {1, 4});
    Start();
    FleetDeskModel& model = controller_->GetModel();
    // Without a workspace every answer is "nothing".
    EXPECT_TRUE(model.QueryHistory({}).empty());
    EXPECT_TRUE(model.GetMailSettings().sender.empty());
    EXPECT_EQ(model.SaveMailSettings({"ops@fleet.test", "mail.fleet.test"}), err::kDeviceNotFound);
    wxString cause;
    EXPECT_EQ(model.SendMail("a@b.test", "c@d.test", "s", "b", &cause), err::kDeviceNotFound);
    EXPECT_EQ(Utf8(cause), "\nCause: no workspace is open");
    Open(path);

    // A new host's address, against the workspace and the list being built.
    using Address = FleetDeskModel::NewHostAddress;
    const struct {
        std::string address;
        std::vector<wxString> listed;
        Address expected;
    } addresses[] = {
        {ip_[0], {}, Address::AlreadyAdded},
        {ip_[1], {}, Address::AlreadyAdded},
        {ip_[2], {}, Address::Acceptable},
        {ip_[2], {Wide(ip_[2])}, Address::AlreadyAdded},
        {"10.0.0.1", {"10.0.0.01", "10.0.0.2"}, Address::Acceptable},
        {"300.1.1.1", {}, Address::Invalid},
        {ip_[0] + " ", {}, Address::Invalid},
        {"unit.example", {}, Address::Invalid},
        {"", {}, Address::Invalid},
    };
    for (const auto& row : addresses) {
        SCOPED_TRACE("'" + row.address + "'");
        EXPECT_EQ(model.CheckNewHostAddress(Wide(row.address), row.listed), row.expected);
    }

    // Mail settings: stored as given (an empty server too), read back.
    EXPECT_EQ(model.SaveMailSettings({"ops@fleet.test", ""}), 1);
    EXPECT_EQ(Utf8(model.GetMailSettings().sender), "ops@fleet.test");
    EXPECT_TRUE(model.GetMailSettings().server.empty());
    EXPECT_EQ(model.SaveMailSettings({"ops@fleet.test", "mail.fleet.test"}), 1);
    {
        WorkspaceStore store(path);
        std::string server;
        EXPECT_EQ(store.GetOption(8, server), 1);
        EXPECT_EQ(server, "mail.fleet.test");
    }
    EXPECT_TRUE(FleetDeskModel::IsEmailAddress("ops@fleet.test"));
    EXPECT_FALSE(FleetDeskModel::IsEmailAddress("no-at-sign.test"));
    EXPECT_EQ(Utf8(FleetDeskModel::InvalidEmailAddressText()), "Invalid email address.");

    // History: the filter as the History page builds it, in display texts.
    {
        WorkspaceStore store(path);
        ASSERT_GT(store.AddHistory(1, ip_[0], 3, 100, 1706700000, "a.cnf"), 0);
        ASSERT_GT(store.AddHistory(2, ip_[1], 2, -6, 1706700100, "fw.bin"), 0);
        ASSERT_GT(store.AddHistory(1, ip_[0], 2, 1, 1706700200, "fw.bin"), 0);
    }
    const auto messages = [](const std::vector<FleetDeskModel::HistoryEntry>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) {
            out.push_back(Utf8(e.hostName) + " " + Utf8(e.action) + " " + Utf8(e.status) + " " +
                          Utf8(e.message));
        }
        return out;
    };
    EXPECT_EQ(
        messages(model.QueryHistory({})),
        (std::vector<std::string>{ip_[0] + " Get Configuration Success a.cnf",
                                  ip_[1] + " Send Firmware " + DeviceErrorText(-6) + " fw.bin",
                                  ip_[0] + " Send Firmware Success fw.bin"}));
    FleetDeskModel::HistoryQuery firmwareOfOne;
    firmwareOfOne.hostIds = {1};
    firmwareOfOne.getConfiguration = false;
    EXPECT_EQ(messages(model.QueryHistory(firmwareOfOne)),
              std::vector<std::string>{ip_[0] + " Send Firmware Success fw.bin"});
    FleetDeskModel::HistoryQuery none;
    none.getConfiguration = none.sendConfiguration = none.sendFirmware = false;
    EXPECT_TRUE(model.QueryHistory(none).empty());
    const auto all = model.QueryHistory({});
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all[0].date.length(), 19u);  // "%Y/%m/%d %H:%M:%S"
}

TEST_F(StoredHostsTest, ListNamingARemovedHostIsReportedAndTheWorkspaceStaysOpen) {
    const std::string path = MakeWorkspaceWithHosts(3);
    {
        WorkspaceStore store(path);
        ASSERT_EQ(store.SetOption(15, "1;3;"), 1);
        ASSERT_EQ(store.SetOption(14, "2;x;"), 1);  // garbage too
        ASSERT_EQ(store.RemoveHost(3), 3);          // removed by another front end
    }
    Start();
    Open(path);
    EXPECT_EQ(view_->Lines("Exception"),
              std::vector<std::string>{"Action list device not found in the DeviceDataTable!"});
    EXPECT_TRUE(controller_->GetModel().HasWorkspace());
    EXPECT_EQ(Table().Size(), 2u);
    EXPECT_THROW(controller_->GetModel().LoadFirmwareList(), FleetDeskException);
}

TEST_F(StoredHostsTest, OperationFlowsStopAtWhatTheirChecksRefuse) {
    // Host 1 a VardaBox2, host 2 a KelmaBox.
    const std::string path = MakeWorkspaceWithHosts(2, {1, 4});
    Start();
    Open(path);
    DeviceData* varda = Table().Find(1);
    DeviceData* kelma = Table().Find(2);
    const std::string junk = dir_ / "junk.bin";
    WriteFile(junk, std::string(64, 'x'));
    kelma->SetUpgradeStep(static_cast<int>(UpgradeStep::InstallingFirmware));

    const struct {
        const char* name;
        MainWindowEventCode code;
        MainWindowEventPayload payload;
        std::string line;
    } cases[] = {
        {"configuration for both kinds", MainWindowEventCode::SendConfiguration,
         HostListPair{{varda, kelma}, Wide(junk)},
         "ShowError: Configuration file validation failed.\nMaybe you have selected hosts that "
         "are not compatible with the configuration file."},
        {"firmware that is no image", MainWindowEventCode::SendFirmware,
         HostListPair{{kelma}, Wide(junk)},
         "ShowError: Firmware file validation failed.\nError message: " +
             DeviceErrorText(err::kHeaderError)},
        {"cancel a vardaBox", MainWindowEventCode::CancelUpgrade, HostList{varda, kelma},
         "CancelUpgrade: Firmware update of vardaBox2 or vardaBox8 cannot be cancelled."},
        {"cancel while installing", MainWindowEventCode::CancelUpgrade, HostList{kelma},
         "CancelUpgrade: Could not cancel all selected upgrades.\nUpgrade cannot be cancelled "
         "once the firmware has been uploaded to host."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        view_->log.clear();
        view_->Send(c.code, c.payload);
        EXPECT_EQ(view_->log, std::vector<std::string>{c.line});
        EXPECT_EQ(varda->GetState(), 1);  // nothing started
        EXPECT_EQ(kelma->GetState(), 1);
    }
}

}  // namespace
}  // namespace fleetdesk::test
