/*
 * Checks the history list from the filter to the displayed row. A filter becomes an SQL condition,
 * the condition selects records from the workspace store, and each record is turned into texts for
 * date, action and status. The first tests need no database; the fixture's tests run against six
 * known rows. Dates are shown in local time, so tests that compare them fix the time zone first.
 */
#include "fleetdesk/storage/history_query.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "tests/support/test_support.h"

namespace fleetdesk {
namespace {

// The expected condition comes without its ORDER BY; an empty one means no restriction.
struct ConditionCase {
    const char* name;
    HistoryFilter filter;
    const char* condition;
};

// All three actions checked give no action term at all, and no hosts give no host term. The terms
// follow the order get (3), send (4), firmware (2), not that of the numbers.
TEST(HistoryCondition, HostsAndCheckedActionsInTheirOrder) {
    auto f = [](std::vector<int> hosts, bool get, bool send, bool firmware) {
        HistoryFilter filter;
        filter.host_ids = std::move(hosts);
        filter.get_configuration = get;
        filter.send_configuration = send;
        filter.send_firmware = firmware;
        return filter;
    };
    const ConditionCase cases[] = {
        {"everything", f({}, true, true, true), ""},
        {"two hosts, get only", f({3, 5}, true, false, false),
         "(host_id=3 OR host_id=5) AND (action=3)"},
        {"one host, all actions", f({7}, true, true, true), "(host_id=7)"},
        {"no host, send and firmware", f({}, false, true, true), "(action=4 OR action=2)"},
        {"order get, send, firmware", f({1, 2, 3}, true, true, false),
         "(host_id=1 OR host_id=2 OR host_id=3) AND (action=3 OR action=4)"},
        {"firmware only", f({9}, false, false, true), "(host_id=9) AND (action=2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BuildHistoryCondition(c.filter), c.condition);
        const std::string query = HistoryQueryCondition(c.filter);
        // An empty condition stays empty and gets no ORDER BY either, which is why the unfiltered
        // list further down is not sorted by date.
        EXPECT_EQ(query, *c.condition ? std::string(c.condition) + " ORDER BY date DESC, host_id"
                                      : std::string());
    }
}

TEST(HistoryTexts, ActionAndStatusTexts) {
    const std::pair<int, const char*> actions[] = {
        {1, "General"},           {2, "Send Firmware"},      {3, "Get Configuration"},
        {4, "Set Configuration"}, {5, "Restore to Default"}, {0, "Unknown"},
        {6, "Unknown"},           {-1, "Unknown"},
    };
    for (const auto& [code, text] : actions) {
        EXPECT_STREQ(HistoryActionText(code), text) << code;
    }
    // 1 and 100 both read as success. A code without a text of its own is shown as a number, as 50
    // is.
    const std::pair<int, const char*> statuses[] = {
        {0, "Fail"},
        {1, "Success"},
        {100, "Success"},
        {-1, "Could not connect to host"},
        {-6, "Configuration backup failed"},
        {50, "Error: 50"},
    };
    for (const auto& [status, text] : statuses) {
        EXPECT_EQ(HistoryStatusText(status), text) << status;
    }
}

// Switches the time zone of the whole process for a scope. The C library takes over a changed TZ
// reliably only through tzset, so it is called after restoring the old value too.
class LocalTimeZone {
  public:
    explicit LocalTimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) {
            old_ = old;
        }
        setenv("TZ", tz, 1);
        tzset();
    }
    ~LocalTimeZone() {
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    std::optional<std::string> old_;
};

TEST(HistoryTexts, DateInLocalTime) {
    {
        LocalTimeZone utc("UTC");
        EXPECT_EQ(HistoryDateText(1706700000), "2024/01/31 11:20:00");
        EXPECT_EQ(HistoryDateText(0), "1970/01/01 00:00:00");
        // Stored as the low 32 bits: after January 2038 the value is negative.
        EXPECT_EQ(HistoryDateText(static_cast<std::int32_t>(2147483648u)), "2038/01/19 03:14:08");
    }
    LocalTimeZone berlin("Europe/Berlin");
    // Berlin is one hour ahead of UTC in January, so 11:20 becomes 12:20.
    EXPECT_EQ(HistoryDateText(1706700000), "2024/01/31 12:20:00");
}

class HistoryQueryTest : public ::testing::Test {
  protected:
    // The log ids follow the order of insertion, and the tests below name the rows by them, so a
    // new row belongs at the end.
    void SetUp() override {
        ASSERT_EQ(store_.CheckTables(), 1);
        // log id: host, action, status, date
        const struct {
            int host, action, status, date;
        } rows[] = {
            {5, 3, 100, 1000},  // 1
            {3, 3, -6, 1000},   // 2 same second as 1
            {3, 2, 100, 2000},  // 3
            {5, 5, 100, 3000},  // 4 restore to defaults
            {3, 4, 1, 1500},    // 5
            {8, 3, 100, 4000},  // 6 another host
        };
        for (const auto& r : rows) {
            ASSERT_GT(store_.AddHistory(r.host, "h" + std::to_string(r.host), r.action, r.status,
                                        r.date, "m"),
                      0);
        }
    }
    // Keeps the order of the result, so the tests compare the sorting as well as the selection.
    std::vector<int> Ids(const HistoryFilter& filter) {
        std::vector<int> ids;
        for (const auto& r : RunHistoryQuery(store_, filter)) {
            ids.push_back(r.log_id);
        }
        return ids;
    }
    // Must stand before the store: members are built in this order and destroyed in reverse, so
    // the directory exists as long as the database in it is open.
    test::TempDir dir_;
    WorkspaceStore store_{dir_ / "w.fdw"};
};

TEST_F(HistoryQueryTest, FilteredListIsNewestFirstThenByHostId) {
    HistoryFilter hosts35;
    hosts35.host_ids = {3, 5};
    // By date: 3000, 2000, 1500, then two rows at 1000, where host 3 (row 2) comes before host 5
    // (row 1).
    EXPECT_EQ(Ids(hosts35), (std::vector<int>{4, 3, 5, 2, 1}));
    hosts35.send_configuration = hosts35.send_firmware = false;
    EXPECT_EQ(Ids(hosts35), (std::vector<int>{2, 1}));
}

TEST_F(HistoryQueryTest, UnfilteredListIsInTableOrder) {
    EXPECT_EQ(Ids(HistoryFilter{}), (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

// Restore to defaults is action 5, which has no switch in the filter. With everything checked no
// action term is written and row 4 passes; unchecking firmware gives "(action=3 OR action=4)",
// which drops it.
TEST_F(HistoryQueryTest, RestoreToDefaultsOnlyWhileEveryActionIsChecked) {
    HistoryFilter filter;
    filter.host_ids = {5};
    EXPECT_EQ(Ids(filter), (std::vector<int>{4, 1}));
    filter.send_firmware = false;
    EXPECT_EQ(Ids(filter), (std::vector<int>{1}));
}

// Nothing checked must not be taken for no restriction, which would list all six rows.
TEST_F(HistoryQueryTest, NoCheckedActionListsNothing) {
    HistoryFilter filter;
    filter.get_configuration = filter.send_configuration = filter.send_firmware = false;
    EXPECT_TRUE(Ids(filter).empty());
}

TEST_F(HistoryQueryTest, RowsCarryTheDisplayTexts) {
    LocalTimeZone utc("UTC");
    HistoryFilter filter;
    filter.host_ids = {3};
    filter.send_configuration = filter.send_firmware = false;
    const auto records = RunHistoryQuery(store_, filter);
    ASSERT_EQ(records.size(), 1u);
    // Row 2 is the only backup of host 3: its 1000 seconds are 16 minutes 40, and its status -6 is
    // the failed backup.
    const HistoryRow row = MakeHistoryRow(records[0]);
    EXPECT_EQ(row.date, "1970/01/01 00:16:40");
    EXPECT_EQ(row.host_name, "h3");
    EXPECT_EQ(row.action, "Get Configuration");
    EXPECT_EQ(row.status, "Configuration backup failed");
    EXPECT_EQ(row.message, "m");
}

}  // namespace
}  // namespace fleetdesk
