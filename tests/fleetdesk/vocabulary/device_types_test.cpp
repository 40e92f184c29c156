/*
 * Pins the lookups that turn device numbers into display text and family, port and start rules,
 * plus the exception that carries a fixed message. The lookup tests probe both the listed values
 * and numbers just outside them, since unlisted ones must still yield a fallback text. The tests
 * share no state and can run in any order.
 */
#include "fleetdesk/vocabulary/device_types.h"

#include <gtest/gtest.h>

#include "fleetdesk/vocabulary/fleetdesk_exception.h"

namespace fleetdesk {
namespace {

TEST(DeviceErrorText, MapsTableCodesAndFallsBackOutsideIt) {
    // The rows straddle the table's end: -80 still has its own text, while -81 becomes "Error: "
    // plus the number. The last row spells the smallest int as a subtraction because 2147483648
    // itself does not fit in a 32-bit int.
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {-1, "Could not connect to host"},
        {-9, "Firware upload failed"},
        {-13, "Upgrading failed"},
        {-14, "<reserve for new message>"},
        {-15, "<reserve for new message>"},
        {-19, "<reserve for new message>"},
        {-20, "Device not found"},
        {-26, "Master log in failed"},
        {-34, "Host name already exist"},
        {-39, "Could not open the database"},
        {-50, "Unknown SNMP"},
        {-51, "<reserve for new message>"},
        {-60, "<reserve for new message>"},
        {-79, "<reserve for new message>"},
        {-80, "MD5 Checksum missing"},
        {-81, "Error: -81"},
        {-85, "Error: -85"},
        {0, "Error: 0"},
        {1, "Error: 1"},
        {100, "Error: 100"},
        {-2147483647 - 1, "Error: -2147483648"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DeviceErrorText(c.code), c.text) << "code " << c.code;
    }
}

TEST(DisplayNames, CoverEveryValueAndDefaultOutsideTheTables) {
    EXPECT_STREQ(DeviceKindName(1), "VardaBox2");
    EXPECT_STREQ(DeviceKindName(2), "VardaBox8");
    EXPECT_STREQ(DeviceKindName(3), "TiriBox");
    EXPECT_STREQ(DeviceKindName(4), "KelmaBox");
    for (int k : {0, 5, 6, -1}) {
        EXPECT_STREQ(DeviceKindName(k), "Unknown device") << k;
    }
    const char* states[] = {"Ready",         "Sending firmware", "Getting configuration",
                            "Sending configuration", "Error", "Rebooting",
                            "Restoring configuration"};
    // States count from 1 but the array from 0, so state 5 is checked against states[4], "Error".
    for (int s = 1; s <= 7; ++s) {
        EXPECT_STREQ(DeviceStateName(s), states[s - 1]);
    }
    EXPECT_STREQ(DeviceStateName(0), "Unknown state");
    EXPECT_STREQ(DeviceStateName(8), "Unknown state");
    const char* steps[] = {"Go to Upgrade Mode",  "Uploading Firmware",  "Installing Firmware",
                           "Cancelling",          "Upgrade Maga Flash",  "Upgrade Maga SFlash",
                           "Upgrade Html",        "Upgrade Logo"};
    // Steps start at 2, hence the offset: step 2 reads steps[0] and step 9 reads steps[7].
    for (int s = 2; s <= 9; ++s) {
        EXPECT_STREQ(UpgradeStepName(s), steps[s - 2]);
    }
    EXPECT_STREQ(UpgradeStepName(1), "Unknow");
    EXPECT_STREQ(UpgradeStepName(10), "Unknow");
}

TEST(DeviceKinds, OnlyOneAndTwoAreVardaBoxFamily) {
    EXPECT_TRUE(IsVardaBoxFamily(1));
    EXPECT_TRUE(IsVardaBoxFamily(2));
    for (int k : {0, 3, 4, 5, 99}) {
        EXPECT_FALSE(IsVardaBoxFamily(k)) << k;
    }
    EXPECT_EQ(SensorPortCount(DeviceKind::VardaBox2), 2);
    EXPECT_EQ(SensorPortCount(DeviceKind::VardaBox8), 8);
    EXPECT_EQ(SensorPortCount(DeviceKind::KelmaBox), 0);
    // Read against the state names above, 1 (Ready) and 5 (Error) allow a start, while 2 (Sending
    // firmware) and 6 (Rebooting) refuse it.
    EXPECT_TRUE(CanStartOperation(1));
    EXPECT_TRUE(CanStartOperation(5));
    EXPECT_FALSE(CanStartOperation(2));
    EXPECT_FALSE(CanStartOperation(6));
}

TEST(FleetDeskException, CarriesTheStaticMessageByValueAndByPointer) {
    static const char kText[] = "Duplicate device in DeviceMap!";
    try {
        throw FleetDeskException(kText);
    } catch (const std::exception& e) {
        // Both sides are char pointers, so this compares addresses: what() must return kText
        // itself, not a copy.
        EXPECT_EQ(e.what(), kText);
        EXPECT_EQ(static_cast<const FleetDeskException&>(e).Message(), kText);
    }
    FleetDeskException* heap = new FleetDeskException(kText);
    try {
        // Throwing the pointer needs a pointer handler; a reference to std::exception would not
        // catch it. The handler then owns the object and must delete it.
        throw heap;
    } catch (FleetDeskException* e) {
        EXPECT_EQ(e->Message(), kText);
        delete e;
    }
}

}  // namespace
}  // namespace fleetdesk
