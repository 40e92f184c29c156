// The `tolvane` program from the build: it opens its dialog on an X display
// and ends cleanly (status 0) when it is asked to stop with SIGTERM, as
// "Exit Tolvane" does.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/test_support.h"
#include "tests/support/xvfb_display.h"

namespace {

using namespace std::chrono_literals;
using fleetdesk::test::FindProgram;
using fleetdesk::test::Process;
using fleetdesk::test::WaitFor;

TEST(TolvaneProgram, OpensItsDialogAndEndsOnSigterm) {
    fleetdesk::test::XvfbDisplay display;
    if (!display.ok()) {
        GTEST_SKIP() << "no X server: " << display.why();
    }
    const std::string xdotool = FindProgram("xdotool");
    if (xdotool.empty()) {
        GTEST_SKIP() << "xdotool is not installed";
    }
    fleetdesk::test::TempDir home;
    Process tool({std::string(FLEETDESK_BINARY_DIR) + "/tolvane/tolvane"},
                 {{"DISPLAY", display.name()}, {"HOME", home.path().string()}});
    const auto shown = [&] {
        return fleetdesk::test::Run({xdotool, "search", "--name", "Tolvane  Ver. 5.6.4.0"}, {},
                                    {{"DISPLAY", display.name()}})
                   .exit_code == 0;
    };
    ASSERT_TRUE(WaitFor(shown, 30s, 50ms)) << tool.Stderr();
    const std::string shot = fleetdesk::test::ArtefactPath("tolvane-program.png");
    EXPECT_TRUE(fleetdesk::test::SaveScreenshot(display.name(), "root", shot));
    EXPECT_EQ(tool.Stop(10s), 0) << tool.Stderr();
}

}  // namespace
