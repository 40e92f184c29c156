// The `tolvane` program from the build: it opens its dialog on an X display
// and ends cleanly (status 0) when it is asked to stop with SIGTERM, as
// "Exit Tolvane" does; without any display it answers --help and --version
// and refuses arguments it does not know.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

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
    // Declared before the process, so it is destroyed after it: the program's home folder outlives
    // the program, and the user's real HOME is left alone.
    fleetdesk::test::TempDir home;
    Process tool({std::string(FLEETDESK_BINARY_DIR) + "/tolvane/tolvane"},
                 {{"DISPLAY", display.name()}, {"HOME", home.path().string()}});
    // xdotool's search exits with 0 once a window name matches, so the exit code alone tells
    // whether the dialog is up. The two spaces before "Ver." are part of the title looked for.
    const auto shown = [&] {
        return fleetdesk::test::Run({xdotool, "search", "--name", "Tolvane  Ver. 5.6.4.0"}, {},
                                    {{"DISPLAY", display.name()}})
                   .exit_code == 0;
    };
    // Fatal on purpose: without the dialog, the screenshot and the stop below would prove nothing.
    ASSERT_TRUE(WaitFor(shown, 30s, 50ms)) << tool.Stderr();
    const std::string shot = fleetdesk::test::ArtefactPath("tolvane-program.png");
    EXPECT_TRUE(fleetdesk::test::SaveScreenshot(display.name(), "root", shot));
    EXPECT_EQ(tool.Stop(10s), 0) << tool.Stderr();
}

const std::string kTool = std::string(FLEETDESK_BINARY_DIR) + "/tolvane/tolvane";

// Runs the program with no display to open a window on.
fleetdesk::test::RunResult RunWithoutDisplay(std::vector<std::string> args) {
    // This changes the test process's own environment and is not undone, so a later test that
    // needs a display must pass DISPLAY explicitly, as the dialog test does.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    args.insert(args.begin(), kTool);
    return fleetdesk::test::Run(args, {}, {}, 30s);
}

TEST(TolvaneProgram, AnswersHelpAndVersionWithoutADisplay) {
    const auto version = RunWithoutDisplay({"--version"});
    EXPECT_EQ(version.exit_code, 0) << version.err;
    EXPECT_EQ(version.out, "tolvane 5.6.4.0 (Jan 15, 2008)\n");
    EXPECT_EQ(version.err, "");
    // The first of the two counts, wherever it stands.
    EXPECT_EQ(RunWithoutDisplay({"--listen", "--version", "--help"}).out, version.out);

    const auto help = RunWithoutDisplay({"--help"});
    EXPECT_EQ(help.exit_code, 0) << help.err;
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test: the result is 0 or npos.
    EXPECT_EQ(help.out.rfind("usage: tolvane ", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("--version"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(RunWithoutDisplay({"-h"}).out, help.out);
}

TEST(TolvaneProgram, RefusesWhatItDoesNotKnowWithStatus2AndItsUsage) {
    const std::string usage = RunWithoutDisplay({"--help"}).out;
    // An empty usage would let the stderr comparison below pass for a program that prints none.
    ASSERT_FALSE(usage.empty());
    struct Case {
        std::vector<std::string> args;
        const char* why;
    };
    // Arguments are judged in order: "--bogus --version" is refused at its first word, whereas
    // "--listen --version" above still answers with the version.
    const std::vector<Case> cases = {
        {{"--bogus"}, "unknown option: --bogus"},
        {{"-v"}, "unknown option: -v"},
        {{"workspace.fdw"}, "unexpected argument: workspace.fdw"},
        {{"--bogus", "--version"}, "unknown option: --bogus"},
        {{"--listen", "--fast"}, "unknown option: --fast"},
        {{"--recovery", "--listen"}, "--recovery and --listen exclude each other"},
        {{"--address", "10.0.0.1"}, "--address needs --recovery or --listen"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto r = RunWithoutDisplay(c.args);
        EXPECT_EQ(r.exit_code, 2);
        // The whole of stderr is compared; for "-v" it is "tolvane: unknown option: -v", a line
        // end, then the same text that --help writes to stdout.
        EXPECT_EQ(r.err, "tolvane: " + std::string(c.why) + "\n" + usage);
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
