// The pacing of fixed waits: scaling, and waits that a stop request ends at
// once from another thread (the waits of device jobs).
#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <stop_token>
#include <thread>

#include "common/pacing.h"

namespace fleetdesk {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(Pacing, ScalesNominalDurations) {
    EXPECT_EQ(Pacing(0.001).Scaled(milliseconds(60000)), milliseconds(60));
    EXPECT_EQ(Pacing(0.001).Scaled(milliseconds(1)), milliseconds(1));  // rounded up
    EXPECT_EQ(Pacing(0).Scaled(milliseconds(60000)), milliseconds(0));
    EXPECT_EQ(Pacing(-3).Scaled(milliseconds(10)), milliseconds(0));
}

TEST(Pacing, StoppableSleepEndsWithItsTimeOrAtOnceOnAStop) {
    struct Row {
        const char* name;
        double scale;
        milliseconds nominal;
        bool stop_before;              // stop requested before the sleep starts
        milliseconds stop_after;       // >= 0: another thread requests it during the wait
        bool whole_time;               // the expected result
        milliseconds at_least, below;  // how long the call took
    };
    const Row rows[] = {
        {"RunsOut", 0.01, milliseconds(5000), false, milliseconds(-1), true, milliseconds(50),
         milliseconds(2000)},
        {"StoppedWhileAsleep", 1.0, milliseconds(3600000), false, milliseconds(0), false,
         milliseconds(0), milliseconds(500)},
        {"StoppedBefore", 1.0, milliseconds(3600000), true, milliseconds(-1), false,
         milliseconds(0), milliseconds(100)},
        {"ZeroScale", 0.0, milliseconds(3600000), false, milliseconds(-1), true, milliseconds(0),
         milliseconds(100)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Pacing pacing(row.scale);
        std::stop_source stop;
        if (row.stop_before) {
            stop.request_stop();
        }
        // The stopper asks once the sleeper is about to wait: the stop lands
        // just before or during the hour-long wait, which must end at once.
        std::latch sleeping(1);
        std::jthread stopper;
        if (row.stop_after.count() >= 0) {
            stopper = std::jthread([&stop, &sleeping] {
                sleeping.wait();
                stop.request_stop();
            });
        }
        const auto start = Clock::now();
        sleeping.count_down();
        EXPECT_EQ(pacing.Sleep(row.nominal, stop.get_token()), row.whole_time);
        const auto took = Clock::now() - start;
        EXPECT_GE(took, row.at_least);
        EXPECT_LT(took, row.below);
    }
}

}  // namespace
}  // namespace fleetdesk
