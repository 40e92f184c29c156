// Device objects and their jobs without a registry (a recording history
// writer, canned units): the order at the end of an operation, the unit's own
// log fetched in the background, jobs stopped in their long waits; the
// time-stamped log lines; and many hosts working at once against one
// `fleetsim` fleet.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>

#include "fleetdesk/device/operation_log.h"
#include "fleetdesk/jobs/qorn_device.h"
#include "tests/support/device_test_support.h"
#include "tests/support/fleetsim_fleet.h"
#include "tests/support/http_canned_server.h"

namespace fleetdesk {
namespace {

using Clock = std::chrono::steady_clock;
using test::Answer;
using test::CannedAnswer;

struct Recorded {
    int host_id, action, status;
    std::string name, message;
    DeviceState state_while_writing;  // the device's state when the record was written
};

// A history writer that keeps the records. With Hold(), AddHistory waits
// (at most 10 s) until Release(): a slow, contended commit.
class RecordingWriter : public HistoryWriter {
  public:
    // The device whose state AddHistory and HistoryAdded look at.
    void Watch(const CQornDevice* device) { device_ = device; }
    void Hold() { held_ = true; }
    void Release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            held_ = false;
        }
        released_.notify_all();
    }
    bool Writing() const { return writing_.load(); }

    int AddHistory(int host_id, const std::string& host_name, HistoryAction action, int status,
                   std::int32_t, const std::string& message) override {
        const DeviceState state = device_ ? device_->state() : DeviceState::Ready;
        std::unique_lock<std::mutex> lock(mutex_);
        writing_ = true;
        released_.wait_for(lock, std::chrono::seconds(10), [this] { return !held_; });
        writing_ = false;
        records_.push_back({host_id, static_cast<int>(action), status, host_name, message, state});
        return static_cast<int>(records_.size());
    }
    void HistoryAdded(int) override {
        state_when_added_ = device_ ? device_->state() : DeviceState::Ready;
        ++added_;
    }
    std::vector<Recorded> records() {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }
    int added() const { return added_.load(); }
    DeviceState state_when_added() const { return state_when_added_.load(); }

  private:
    const CQornDevice* device_ = nullptr;
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
    std::atomic<bool> writing_{false};
    std::vector<Recorded> records_;
    std::atomic<int> added_{0};
    std::atomic<DeviceState> state_when_added_{DeviceState::Ready};
};

TEST(OperationLogLine, TimePrefixAndCutAtTheLineLimit) {
    std::tm when{};
    when.tm_hour = 9;
    when.tm_min = 5;
    when.tm_sec = 7;
    const std::string long_text(300, 'x');
    const struct {
        std::string message;
        std::string expected;
    } cases[] = {
        {"*** Upgrade mega code ***\n", "09:05:07 > *** Upgrade mega code ***\n"},
        {"", "09:05:07 > "},
        {long_text, "09:05:07 > " + std::string(kLogLineLimit - 11, 'x')},
    };
    for (const auto& c : cases) {
        const std::string line = FormatLogLineAt(when, "%s", c.message.c_str());
        EXPECT_EQ(line, c.expected);
        EXPECT_LE(line.size(), kLogLineLimit);
    }
    EXPECT_EQ(FormatLogLineAt(when, "Cannot open firmware file: %s\n", "/x.zip"),
              "09:05:07 > Cannot open firmware file: /x.zip\n");
}

TEST(QornDevice, LogTextsReplaceAppendAndDefaultToNa) {
    RecordingWriter writer;
    CQornDevice device(&writer, 3, "10.1.1.1", "pw", DeviceKind::VardaBox2, {},
                       {&test::JobPacing()});
    EXPECT_EQ(device.LogText(DeviceOp::GetConfiguration), "n/a");
    const auto restore = DeviceOp::SendConfiguration;
    const auto outside = static_cast<DeviceOp>(7);
    const struct {
        DeviceOp op;
        std::string text;
        int append;
        std::string expected;  // text of the restore log afterwards
    } steps[] = {
        {restore, "first\n", 1, "first\n"},  // append with nothing stored: stored
        {restore, "second\n", 1, "first\nsecond\n"},
        {restore, "new\n", 0, "new\n"},
        {outside, "ignored", 1, "new\n"},
    };
    for (const auto& s : steps) {
        device.AppendLog(s.op, s.text, s.append);
        EXPECT_EQ(device.LogText(restore), s.expected);
    }
    EXPECT_EQ(device.LogText(outside), "n/a");
    EXPECT_EQ(device.LogText(DeviceOp::SendFirmware), "n/a");
    // A VardaBox keeps no log of its own: nothing is fetched.
    EXPECT_EQ(device.RequestUnitLog(), 0);
}

TEST(QornDevice, FailedJobEndsInErrorWithOneRecordAndLateReportsAreIgnored) {
    RecordingWriter writer;
    std::atomic<int> notified{0};
    test::TempDir dir;
    CQornDevice device(&writer, 4, "10.1.1.2", "pw", DeviceKind::VardaBox8,
                       [&](int id) {
                           EXPECT_EQ(id, 4);
                           notified++;
                       },
                       {&test::JobPacing()});
    EXPECT_EQ(device.StartOperation(static_cast<DeviceOp>(9), std::string("x")),
              err::kInvalidCommand);
    EXPECT_EQ(device.state(), DeviceState::Ready);
    // A VardaBox restore of a file that cannot be opened fails at once.
    ASSERT_EQ(device.StartOperation(DeviceOp::SendConfiguration, dir / "missing.cnf"), 1);
    ASSERT_TRUE(test::WaitFor([&] { return device.state() == DeviceState::Error; }));
    ASSERT_TRUE(test::WaitFor([&] {
        device.Poll();
        return !device.HasJob();
    }));
    EXPECT_EQ(device.Poll(), err::kFileError);
    auto records = writer.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].action, 4);
    EXPECT_EQ(records[0].status, err::kFileError);
    EXPECT_EQ(records[0].message, "missing.cnf");
    EXPECT_EQ(records[0].name, "10.1.1.2");
    EXPECT_EQ(writer.added(), 1);
    EXPECT_EQ(notified.load(), 1);

    // A report that arrives while no operation runs changes nothing.
    device.OnProgress(100, 1);
    device.OnProgress(-7, 1);
    EXPECT_EQ(device.state(), DeviceState::Error);
    EXPECT_EQ(writer.records().size(), 1u);
    EXPECT_EQ(device.Cancel(), -1);
    device.ClearError();
    EXPECT_EQ(device.state(), DeviceState::Ready);
    device.ClearError();
    EXPECT_EQ(device.state(), DeviceState::Ready);
}

// The user-interface thread's calls return at once while a job's history
// record waits for a busy database, and nothing shows the operation as over
// before its record is written: record, then state, then the history
// callback, then the notify callback.
TEST(QornDevice, HistoryCommitHoldsNoGetterAndComesBeforeTheEndShows) {
    RecordingWriter writer;
    writer.Hold();
    std::atomic<int> notified{0};
    std::atomic<int> added_before_last_notify{-1};
    test::TempDir dir;
    CQornDevice device(&writer, 5, "10.1.1.3", "pw", DeviceKind::VardaBox2,
                       [&](int) {
                           added_before_last_notify = writer.added();
                           notified++;
                       },
                       {&test::JobPacing()});
    writer.Watch(&device);
    ASSERT_EQ(device.StartOperation(DeviceOp::SendConfiguration, dir / "missing.cnf"), 1);
    ASSERT_TRUE(test::WaitFor([&] { return writer.Writing(); }));

    const auto start = Clock::now();
    EXPECT_EQ(device.Poll(), 0);  // the end is not visible yet
    EXPECT_EQ(device.state(), DeviceState::SendingConfiguration);
    EXPECT_EQ(device.UpgradeStep(), 1);
    EXPECT_TRUE(device.HasJob());
    EXPECT_EQ(device.Cancel(), -1);
    EXPECT_EQ(device.LogText(DeviceOp::SendConfiguration), "n/a");
    EXPECT_EQ(device.StartOperation(DeviceOp::GetConfiguration, dir / "x.cnf"), err::kDeviceBusy);
    device.ClearError();
    EXPECT_EQ(device.password(), "pw");
    EXPECT_EQ(device.file(), dir / "missing.cnf");
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_TRUE(writer.Writing());
    EXPECT_EQ(notified.load(), 0);

    writer.Release();
    ASSERT_TRUE(test::WaitFor([&] {
        device.Poll();
        return !device.HasJob();
    }));
    EXPECT_EQ(device.Poll(), err::kFileError);
    const auto records = writer.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].state_while_writing, DeviceState::SendingConfiguration);
    EXPECT_EQ(writer.state_when_added(), DeviceState::Error);
    EXPECT_EQ(notified.load(), 1);
    EXPECT_EQ(added_before_last_notify.load(), 1);
}

// A canned Linux unit on its own loopback address (port 80: needs root).
class CannedUnitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::IsRoot()) {
            GTEST_SKIP() << "the unit URLs use port 80, which needs root";
        }
        server_ = std::make_unique<test::CannedHttpServer>(ip_[0]);
        ASSERT_TRUE(server_->Listening());
    }
    void TearDown() override {
        if (server_) {
            EXPECT_EQ(server_->Unexpected(), std::vector<std::string>{});
        }
    }
    const std::string& host() const { return ip_[0]; }

    test::LoopbackBlock ip_{1};
    std::unique_ptr<test::CannedHttpServer> server_;
};

// The firmware log of a KelmaBox that has none stored comes from the unit
// itself: asking returns at once with "n/a" while the unit's answer is
// fetched on the device's log thread, one fetch at a time; the answer becomes
// the stored text and is announced. A unit that never answers keeps nothing,
// announces nothing, and does not hold up the device's destruction.
TEST_F(CannedUnitTest, UnitLogIsFetchedInTheBackground) {
    struct Row {
        const char* name;
        bool answers;
    };
    for (const Row row : {Row{"AnswersLater", true}, Row{"NeverAnswers", false}}) {
        SCOPED_TRACE(row.name);
        std::mutex gate;
        std::unique_lock<std::mutex> hold(gate);
        CannedAnswer probe = Answer(200);
        if (row.answers) {
            // The unit answers only when the test lets it.
            probe.on_request = [&gate](const test::CannedRequest&) {
                std::lock_guard<std::mutex> wait(gate);
            };
            server_->Queue("/phpinfo.php", probe);
            server_->Queue("/upgradelog.php", Answer(200, "ERROR: flash write error\n"));
        } else {
            probe.action = CannedAnswer::Action::Stall;
            server_->Queue("/phpinfo.php", probe);
        }
        RecordingWriter writer;
        std::atomic<int> notified{0};
        auto device = std::make_unique<CQornDevice>(
            &writer, 6, host(), "pw", DeviceKind::KelmaBox, [&](int) { notified++; },
            JobSettings{&test::JobPacing()});
        const auto start = Clock::now();
        EXPECT_EQ(device->RequestUnitLog(), 1);
        EXPECT_EQ(device->RequestUnitLog(), 1);  // the same fetch; no second one
        EXPECT_EQ(device->LogText(DeviceOp::SendFirmware), "n/a");
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
        ASSERT_TRUE(test::WaitFor([&] { return server_->Lines().size() == 1; }));
        if (row.answers) {
            hold.unlock();
            EXPECT_TRUE(device->WaitForUnitLog(Clock::now() + std::chrono::seconds(10)));
            EXPECT_EQ(device->LogText(DeviceOp::SendFirmware), "ERROR: flash write error\n");
            // Announced once the text is in place.
            EXPECT_TRUE(test::WaitFor([&] { return notified.load() == 1; }));
            EXPECT_EQ(device->RequestUnitLog(), 0);  // stored: nothing more to fetch
            device.reset();
        } else {
            EXPECT_FALSE(device->WaitForUnitLog(Clock::now() + std::chrono::milliseconds(50)));
            const auto closing = Clock::now();
            device.reset();  // stops the fetch
            EXPECT_LT(Clock::now() - closing, std::chrono::milliseconds(1500));
            EXPECT_EQ(notified.load(), 0);
        }
        EXPECT_EQ(writer.records().size(), 0u);
        EXPECT_EQ(server_->Unexpected(), std::vector<std::string>{});
        server_.reset();  // a fresh unit for the next row
        server_ = std::make_unique<test::CannedHttpServer>(host());
    }
}

// Every fixed wait of a job gives way to a stop at once, here with the
// production values (a 60 s wait for the safe-mode restart, a 180 s wait
// for the normal-mode restart): the job ends within a second, writes its
// one record with -29 and sends nothing more to the unit.
TEST_F(CannedUnitTest, StopEndsAJobInItsRestartWaitWithOneCancelledRecord) {
    static const Pacing production(1.0);
    test::TempDir dir;
    struct Row {
        const char* name;
        DeviceOp op;
        std::function<void(test::CannedHttpServer&)> queue;
        std::string last_request;
        int action;
    };
    const Row rows[] = {
        {"FirmwareWaitsForSafeMode", DeviceOp::SendFirmware,
         [](test::CannedHttpServer& unit) {
             unit.Queue("/phpinfo.php", Answer(200));
             unit.Queue("/login.php", Answer(302));
             unit.Queue("/safemode.php", Answer(200));
         },
         "GET /safemode.php", 2},
        {"BackupWaitsForNormalMode", DeviceOp::GetConfiguration,
         [](test::CannedHttpServer& unit) {
             unit.Queue("/phpinfo.php", Answer(501));
             unit.Queue("//cgi-bin/reboot.cgi", Answer(200));
         },
         "POST //cgi-bin/reboot.cgi", 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server_.reset();  // a fresh unit for each row
        server_ = std::make_unique<test::CannedHttpServer>(host());
        row.queue(*server_);
        RecordingWriter writer;
        CQornDevice device(&writer, 7, host(), "pw", DeviceKind::KelmaBox, {},
                           JobSettings{&production});
        ASSERT_EQ(device.StartOperation(row.op, dir / "unit.bin"), 1);
        ASSERT_TRUE(test::WaitFor([&] {
            const auto lines = server_->Lines();
            return !lines.empty() && lines.back() == row.last_request;
        }));
        const std::size_t sent = server_->Lines().size();
        const auto asked = Clock::now();
        device.RequestStop();
        device.WaitForJob();
        EXPECT_LT(Clock::now() - asked, std::chrono::seconds(1));
        const auto records = writer.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].status, err::kCancelledByUser);
        EXPECT_EQ(records[0].action, row.action);
        EXPECT_EQ(records[0].message, "unit.bin");
        EXPECT_EQ(device.state(), DeviceState::Error);
        EXPECT_EQ(device.Poll(), err::kCancelledByUser);
        EXPECT_EQ(server_->Lines().size(), sent);
        EXPECT_FALSE(std::filesystem::exists(dir / "unit.bin"));
    }
}

// Restore defaults ends as the unit answers it: a unit that drops the
// connection while it resets has done it; one that answers an error status
// has refused it, and the job, its record and the poll say so.
TEST_F(CannedUnitTest, RestoreDefaultsTheUnitRefusesIsAFailure) {
    CannedAnswer drop;
    drop.action = CannedAnswer::Action::Close;
    struct Row {
        const char* name;
        CannedAnswer answer;
        int result;
    };
    const Row rows[] = {
        {"DropsWhileResetting", drop, 100},
        {"ServerError", Answer(500, "maintenance failed"), err::kRestoreFailed},
        {"Forbidden", Answer(403), err::kRestoreFailed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server_.reset();  // a fresh unit for each row
        server_ = std::make_unique<test::CannedHttpServer>(host());
        server_->Queue("/phpinfo.php", Answer(200));
        server_->Queue("/login.php", Answer(302));
        server_->Queue("/system.php", row.answer);
        RecordingWriter writer;
        CQornDevice device(&writer, 8, host(), "pw", DeviceKind::KelmaBox, {},
                           JobSettings{&test::JobPacing()});
        ASSERT_EQ(device.StartOperation(DeviceOp::RestoreDefaults, std::nullopt), 1);
        device.WaitForJob();
        EXPECT_EQ(device.Poll(), row.result);
        const auto records = writer.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].status, row.result);
        EXPECT_EQ(server_->Lines().back(), "POST /system.php");
    }
}

TEST(DeviceLoad, ManyHostsAtOnceStoreEveryRecordOnceWithConsecutiveIds) {
    if (!test::IsRoot()) {
        GTEST_SKIP() << "simulated units listen on UDP port 161";
    }
    SetSnmpPacing(test::SnmpTestPacing());
    // Every SNMP request of the process is serialised, so the jobs' real work
    // adds up; 40 units keep the test short while many threads still race
    // for the history table (a third fail at once, the others end spread out).
    constexpr int kUnits = 40;
    test::LoopbackBlock ip(kUnits);
    std::vector<std::string> units;
    for (int i = 0; i < kUnits; ++i) {
        units.push_back("vardabox2@" + ip[i] + ",password=pw");
    }
    test::FleetsimFleet fleet(units);
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    test::TestWorkspace ws;
    auto lib = ws.Open(true);
    std::atomic<int> history_added{0};
    lib->SetHistoryCallback([&](int) { history_added++; });
    // Hosts are stored without identification (the kind is known here), so
    // the test spends its time on the jobs.
    for (int i = 0; i < kUnits; ++i) {
        ASSERT_EQ(test::Registry(*lib).AddHost(ip[i], "pw", DeviceKind::VardaBox2), i + 1);
    }
    for (int id = 1; id <= kUnits; ++id) {
        const std::string file = ws.file(std::to_string(id) + ".cnf");
        const int rc = id % 3 == 0   ? lib->StartRestoreDefaults(id)
                       : id % 3 == 1 ? lib->StartGetConfiguration(id, file)
                                     : lib->StartSendConfiguration(id, file + ".missing");
        ASSERT_EQ(rc, 1) << id;
    }
    for (int id = 1; id <= kUnits; ++id) {
        ASSERT_TRUE(test::WaitIdle(*lib, id, std::chrono::seconds(120))) << id;
    }
    const auto records = lib->QueryHistory("");
    ASSERT_EQ(records.size(), static_cast<std::size_t>(kUnits));
    std::set<int> hosts;
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].log_id, static_cast<int>(i + 1));
        const int expected_action[] = {5, 3, 4};
        const int host = records[i].host_id;
        EXPECT_EQ(records[i].action, expected_action[host % 3]);
        EXPECT_EQ(records[i].status, host % 3 == 2 ? err::kFileError : 100) << host;
        hosts.insert(records[i].host_id);
    }
    EXPECT_EQ(hosts.size(), static_cast<std::size_t>(kUnits));
    EXPECT_EQ(history_added.load(), kUnits);
}

}  // namespace
}  // namespace fleetdesk
