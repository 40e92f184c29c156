// The device table's order and invariants, the record's lock discipline seen
// from two threads, and the text conversion at the library boundary.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "fleetdesk/console/device_data.h"
#include "fleetdesk/console/text_convert.h"
#include "fleetdesk/vocabulary/fleetdesk_exception.h"

namespace fleetdesk {
namespace {

// Builds records and checks what a table of them reports. Record sets the address through Modify
// and returns a unique_ptr, which Add takes over; from then on the tests hold raw pointers
// obtained from Add, Find or Records. Each table test fills its own table, so ids can repeat
// between tests. The final test needs no table and sends strings through FromUtf8 and ToUtf8.
std::unique_ptr<DeviceData> Record(int id, int kind, const char* address = "") {
    auto record = std::make_unique<DeviceData>(id, kind);
    record->Modify([&](DeviceFields& f) { f.ipAddress = address; });
    return record;
}

TEST(DeviceDataTableTest, IteratesKindsInFixedOrderThenAscendingIds) {
    DeviceDataTable table;
    // kind numbers: 1 VardaBox2, 2 VardaBox8, 3 TiriBox, 4 KelmaBox, 5 and
    // anything else "Unknown device".
    const int added[][2] = {{9, 1}, {2, 5}, {7, 3}, {4, 2}, {3, 4}, {1, 3}, {8, 99}, {5, 4}};
    for (const auto& [id, kind] : added) {
        table.Add(Record(id, kind));
    }
    std::vector<int> ids;
    for (DeviceData* record : table.Records()) {
        ids.push_back(record->GetHostId());
    }
    // The groups come out as kinds 3, 4, 1, 2 and then the rest: ids 1 and 7, 3 and 5, 9, 4, and
    // last 2 and 8. Kinds 5 and 99 share that last group, so their ids are sorted together.
    EXPECT_EQ(ids, (std::vector<int>{1, 7, 3, 5, 9, 4, 2, 8}));
    EXPECT_EQ(table.HostIds(), ids);
    EXPECT_EQ(table.Size(), 8u);
}

TEST(DeviceDataTableTest, RefusesADuplicateWithinAKindOnly) {
    DeviceDataTable table;
    table.Add(Record(3, 4, "10.0.0.3"));
    // Caught by hand because the message is checked too, not just the exception type.
    try {
        table.Add(Record(3, 4));
        FAIL() << "duplicate accepted";
    } catch (const FleetDeskException& e) {
        EXPECT_STREQ(e.what(), "Duplicate device in DeviceMap!");
    }
    DeviceData* other = table.Add(Record(3, 1));  // same id, another kind
    EXPECT_EQ(table.Size(), 2u);
    EXPECT_EQ(table.Find(3)->GetKind(), 4);  // KelmaBox comes first
    table.Remove(3);
    // Each Remove takes out one record, the one Find would return, so the kind 1 record surfaces
    // now and its pointer from Add is still valid.
    EXPECT_EQ(table.Find(3), other);
    table.Remove(3);
    table.Remove(3);  // nothing left: nothing happens
    EXPECT_EQ(table.Find(3), nullptr);
}

TEST(DeviceDataTableTest, ContainsHostComparesTheAddressExactly) {
    DeviceDataTable table;
    table.Add(Record(1, 3, "unit-a.example"));
    EXPECT_TRUE(table.ContainsHost("unit-a.example"));
    EXPECT_FALSE(table.ContainsHost("UNIT-A.example"));
    EXPECT_FALSE(table.ContainsHost("unit-a"));
}

TEST(DeviceDataTableTest, RowsReadWhileAnotherThreadWritesAreConsistent) {
    // The status refresher writes records while the window reads them; a
    // row copied out must never mix two writes.
    DeviceDataTable table;
    table.Add(Record(1, 3));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) {
            table.Update(1, [&](DeviceFields& f) {
                // All three fields carry the same i, so a reader can rebuild both texts from state
                // alone and notice a mixed row.
                f.name = wxString::Format("name-%d", i);
                f.description = wxString::Format("description-%d", i);
                f.state = i;
            });
        }
    });
    DeviceData* record = table.Find(1);
    for (int i = 0; i < 20000; ++i) {
        const DeviceFields row = record->Snapshot();
        // Until the writer's first pass the name is still empty and there is nothing to compare.
        if (!row.name.empty()) {
            ASSERT_EQ(row.name, wxString::Format("name-%d", row.state));
            ASSERT_EQ(row.description, wxString::Format("description-%d", row.state));
        }
    }
    stop = true;
    writer.join();
    EXPECT_FALSE(table.Update(2, [](DeviceFields&) {}));
}

TEST(TextConvertTest, RoundTripsAnyTextAndRefusesBrokenUtf8) {
    for (const char* utf8 :
         {"", "10.0.0.1", "Ölmühle Büro", "温度センサー", "emoji \xF0\x9F\x8C\xA1"}) {
        EXPECT_EQ(ToUtf8(FromUtf8(utf8)), utf8);
    }
    // In turn: a byte UTF-8 never uses, a lead byte with no continuation, and an encoded
    // surrogate.
    for (const char* broken : {"\xFF", "abc\xC3", "\xED\xA0\x80"}) {
        try {
            FromUtf8(broken);
            ADD_FAILURE() << "accepted broken UTF-8";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "La falla!");
        }
    }
}

}  // namespace
}  // namespace fleetdesk
