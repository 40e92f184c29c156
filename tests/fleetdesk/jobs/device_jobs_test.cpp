// Device objects and their jobs without a registry (a recording history
// writer), the time-stamped log lines, and many hosts working at once
// against one `fleetsim` fleet.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "fleetdesk/device/operation_log.h"
#include "fleetdesk/jobs/qorn_device.h"
#include "tests/support/device_test_support.h"
#include "tests/support/fleetsim_fleet.h"

namespace fleetdesk {
namespace {

struct Recorded {
    int host_id, action, status;
    std::string name, message;
};

class RecordingWriter : public HistoryWriter {
  public:
    int AddHistory(int host_id, const std::string& host_name, int action, int status, std::int32_t,
                   const std::string& message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back({host_id, action, status, host_name, message});
        return static_cast<int>(records_.size());
    }
    void HistoryAdded(int) override { ++added_; }
    std::vector<Recorded> records() {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }
    int added() const { return added_.load(); }

  private:
    std::mutex mutex_;
    std::vector<Recorded> records_;
    std::atomic<int> added_{0};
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
    CQornDevice device(&writer, 3, "10.1.1.1", "pw", 1, {}, {&test::JobPacing()});
    char buffer[8];
    EXPECT_EQ(device.GetLogText(0, buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "n/a");
    EXPECT_EQ(device.GetLogText(4, buffer, sizeof buffer), -1);
    const struct {
        int op;
        std::string text;
        int append;
        std::string expected;  // text of op 1 afterwards
    } steps[] = {
        {1, "first\n", 1, "first\n"},  // append with nothing stored: stored
        {1, "second\n", 1, "first\nsecond\n"}, {1, "new\n", 0, "new\n"}, {7, "ignored", 1, "new\n"},
        {-1, "ignored", 0, "new\n"},
    };
    for (const auto& s : steps) {
        device.AppendLog(s.op, s.text, s.append);
        EXPECT_EQ(device.LogText(1), s.expected);
    }
    device.AppendLog(2, "0123456789", 0);
    EXPECT_EQ(device.GetLogText(2, buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "0123456");  // capacity - 1 characters
}

TEST(QornDevice, FailedJobEndsInErrorWithOneRecordAndLateReportsAreIgnored) {
    RecordingWriter writer;
    std::atomic<int> notified{0};
    test::TempDir dir;
    CQornDevice device(&writer, 4, "10.1.1.2", "pw", 2,
                       [&](int id) {
                           EXPECT_EQ(id, 4);
                           notified++;
                       },
                       {&test::JobPacing()});
    EXPECT_EQ(device.StartOperation(9, std::string("x")), err::kInvalidCommand);
    EXPECT_EQ(device.state(), 1);
    // A VardaBox restore of a file that cannot be opened fails at once.
    ASSERT_EQ(device.StartOperation(1, dir / "missing.cnf"), 1);
    ASSERT_TRUE(test::WaitFor([&] { return device.state() == 5; }));
    EXPECT_EQ(device.Poll(), err::kFileError);
    EXPECT_FALSE(device.HasJob());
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
    EXPECT_EQ(device.state(), 5);
    EXPECT_EQ(writer.records().size(), 1u);
    EXPECT_EQ(device.Cancel(), -1);
    device.ClearError();
    EXPECT_EQ(device.state(), 1);
    device.ClearError();
    EXPECT_EQ(device.state(), 1);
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
        ASSERT_EQ(lib->registry().AddHost(ip[i], "pw", 1), i + 1);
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
