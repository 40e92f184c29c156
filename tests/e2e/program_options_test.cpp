// Every program of the project as built, started with no display at all:
// --help and --version are answered on standard output with status 0 (a
// program that reached for the toolkit would fail to open the display), and
// an option the program does not know is refused with status 2, never taken
// for a file to open.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/support/xvfb_display.h"

namespace {

using namespace std::chrono_literals;

const std::string kBin = FLEETDESK_BINARY_DIR;
const std::string kConsole = kBin + "/fleetdesk/ui/fleetdesk";
const std::string kCli = kBin + "/fleetdesk/cli/fleetdesk-cli";
const std::string kTool = kBin + "/tolvane/tolvane";
const std::string kSim = kBin + "/sim/fleetsim/fleetsim";

struct NoDisplay : testing::Test {
    void SetUp() override {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
    }
    // A home of the test's own: nothing the program might write reaches the
    // user's.
    fleetdesk::test::TempDir home;
    fleetdesk::test::RunResult Start(const std::string& program, std::vector<std::string> args) {
        args.insert(args.begin(), program);
        return fleetdesk::test::Run(args, {}, {{"HOME", home.path().string()}}, 30s);
    }
};

TEST_F(NoDisplay, EveryProgramAnswersHelpAndVersion) {
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string starts;  // what standard output starts with
    };
    const std::vector<Case> cases = {
        {kConsole, {"--help"}, "usage: fleetdesk [WORKSPACE.fdw]\n"},
        {kConsole, {"-h"}, "usage: fleetdesk [WORKSPACE.fdw]\n"},
        {kConsole, {"--version"}, "fleetdesk "},
        {kConsole, {"Site2.fdw", "--version"}, "fleetdesk "},
        {kConsole, {"--display", ":99", "--help"}, "usage: fleetdesk [WORKSPACE.fdw]\n"},
        {kCli, {"--help"}, "usage: fleetdesk-cli COMMAND"},
        {kCli, {"-h"}, "usage: fleetdesk-cli COMMAND"},
        {kCli, {"--version"}, "fleetdesk-cli "},
        {kTool, {"--help"}, "usage: tolvane "},
        {kTool, {"-h"}, "usage: tolvane "},
        {kTool, {"--version"}, "tolvane "},
        {kSim, {"--help"}, "Usage: fleetsim "},
        {kSim, {"-h"}, "Usage: fleetsim "},
        {kSim, {"--version"}, "fleetsim "},
        {kSim, {"--demo", "--version"}, "fleetsim "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program + " " + testing::PrintToString(c.args));
        const auto r = Start(c.program, c.args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out.rfind(c.starts, 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
        if (c.args.back() == "--version") {
            // One line: the program's name and a version number.
            EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
            ASSERT_GT(r.out.size(), c.starts.size());
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(r.out[c.starts.size()]))) << r.out;
        } else {
            EXPECT_NE(r.out.find("--version"), std::string::npos) << "the help names --version";
        }
    }
}

TEST_F(NoDisplay, EveryProgramRefusesAnUnknownOptionWithStatus2) {
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string says;  // found in standard error
    };
    const std::vector<Case> cases = {
        {kConsole, {"--bogus"}, "fleetdesk: unknown option: --bogus\n"},
        {kConsole, {"-x"}, "fleetdesk: unknown option: -x\n"},
        // The first unknown option is refused before a later --help.
        {kConsole, {"--bogus", "--help"}, "fleetdesk: unknown option: --bogus\n"},
        {kConsole, {"Site2.fdw", "--workspace"}, "fleetdesk: unknown option: --workspace\n"},
        {kConsole, {"a.fdw", "b.fdw"}, "fleetdesk: unexpected argument: b.fdw"},
        {kConsole, {"--display"}, "fleetdesk: --display needs a display name"},
        {kCli, {"--bogus"}, "unknown option --bogus"},
        {kCli, {"backup", "--bogus"}, "unknown option --bogus"},
        {kTool, {"--bogus"}, "tolvane: unknown option: --bogus\n"},
        {kTool, {"workspace.fdw"}, "tolvane: unexpected argument: workspace.fdw\n"},
        {kSim, {"--bogus"}, "fleetsim: unknown option --bogus\n"},
        {kSim, {"--bogus", "--version"}, "fleetsim: unknown option --bogus\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program + " " + testing::PrintToString(c.args));
        const auto r = Start(c.program, c.args);
        EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // Refused before the toolkit: no display was ever asked for.
        EXPECT_EQ(r.err.find("GTK"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("cannot open display"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// A workspace whose relative name starts with "-" is opened when "--" comes
// first (without it the same name is refused as an option, above): on a
// display of the test's own, the console opens it past the password prompt.
TEST(ConsoleArguments, OpensAWorkspaceNamedLikeAnOptionAfterDoubleDash) {
    fleetdesk::test::XvfbDisplay display;
    if (!display.ok()) {
        GTEST_SKIP() << "no X server: " << display.why();
    }
    fleetdesk::test::TempDir home;
    fleetdesk::test::TempDir files;
    const std::map<std::string, std::string> cli_env = {{"FLEETDESK_MASTER_PASSWORD", "demo"},
                                                        {"HOME", home.path().string()}};
    const auto made = fleetdesk::test::Run(
        {kCli, "workspace", "create", "--dir", files.path().string(), "--name", "Odd"}, {},
        cli_env);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    std::filesystem::rename(files / "workspace/Odd.fdw", files / "workspace/-Odd.fdw");
    const std::string events = files / "events.log";
    const std::string password = files / "password";
    { std::ofstream(password) << "demo\n"; }
    fleetdesk::test::Process console({fleetdesk::test::FindProgram("env"), "-C",
                                      files / "workspace", kConsole, "--", "-Odd.fdw"},
                                     {{"DISPLAY", display.name()},
                                      {"HOME", home.path().string()},
                                      {"FLEETDESK_AUTOMATION_LOG", events},
                                      {"FLEETDESK_MASTER_PASSWORD_FILE", password}});
    const auto opened = [&] {
        std::ifstream in(events);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("workspace-opened Odd", 0) == 0) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(fleetdesk::test::WaitFor([&] { return opened() || !console.Running(); }, 60s) &&
                opened())
        << console.Stderr();
    EXPECT_TRUE(fleetdesk::test::SaveScreenshot(
        display.name(), "root", fleetdesk::test::ArtefactPath("console-dash-workspace.png")));
    EXPECT_EQ(console.Stop(30s), 0) << console.Stderr();
}

}  // namespace
