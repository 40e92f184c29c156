// The `fleetdesk` program as an operator starts it, on an Xvfb display of
// the test's own: a second console of the same user is refused; a workspace
// holding a fleetsim fleet shows its units' states, greys a unit that stops
// answering, and the console ends cleanly while its status refresher runs.
// Screenshots go to build/test-artefacts/.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/fleetsim_fleet.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb_display.h"

namespace fleetdesk::test {
namespace {

using namespace std::chrono_literals;

const std::string kConsole = std::string(FLEETDESK_BINARY_DIR) + "/fleetdesk/ui/fleetdesk";
const std::string kCli = std::string(FLEETDESK_BINARY_DIR) + "/fleetdesk/cli/fleetdesk-cli";

class ConsoleProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!display.ok()) {
            GTEST_SKIP() << "no X server: " << display.why();
        }
        std::filesystem::create_directories(home.path());
    }

    std::map<std::string, std::string> Env() const {
        return {{"DISPLAY", display.name()},
                {"HOME", home.path().string()},
                {"FLEETDESK_TIME_SCALE", "0.01"},
                {"FLEETDESK_AUTOMATION_LOG", events},
                {"FLEETDESK_MASTER_PASSWORD_FILE", passwordFile}};
    }

    bool Noted(const std::string& line) const {
        std::istringstream in(ReadFile(events));
        for (std::string l; std::getline(in, l);) {
            if (l == line) {
                return true;
            }
        }
        return false;
    }

    // The first shown X window whose title or owning process matches;
    // empty if none.
    std::string FindWindow(const std::string& how, const std::string& what) const {
        const std::string xdotool = FindProgram("xdotool");
        if (xdotool.empty()) {
            return {};
        }
        const RunResult r = test::Run({xdotool, "search", "--onlyvisible", how, what}, {},
                                      {{"DISPLAY", display.name()}});
        return r.out.substr(0, r.out.find('\n'));
    }
    std::string WindowTitled(const std::string& title) const {
        return FindWindow("--name", "^" + title + "$");
    }

    XvfbDisplay display;
    TempDir home;
    TempDir files;
    std::string events = files / "events.log";
    std::string passwordFile = files / "master-password";
};

TEST_F(ConsoleProgram, SecondInstanceOfTheSameUserIsRefusedWithTheMessage) {
    if (FindProgram("xdotool").empty()) {
        GTEST_SKIP() << "xdotool (scripts/setup.sh installs it) answers the refusal box";
    }
    Process first({kConsole}, Env());
    ASSERT_TRUE(WaitFor([&] { return Noted("painted") || !first.Running(); }, 30s))
        << first.Stderr();
    ASSERT_TRUE(first.Running()) << first.Stderr();
    EXPECT_TRUE(SaveScreenshot(display.name(), "root", ArtefactPath("console-no-workspace.png")));

    Process second({kConsole}, Env());
    std::string box;
    ASSERT_TRUE(WaitFor(
        [&] {
            // The toolkit leaves a box with the default caption "Message"
            // untitled, so the box is found by its process.
            box = FindWindow("--pid", std::to_string(second.pid()));
            return !box.empty() || !second.Running();
        },
        30s, 50ms));
    ASSERT_FALSE(box.empty()) << "no message box; the second console said: " << second.Stderr();
    EXPECT_TRUE(SaveScreenshot(display.name(), box, ArtefactPath("console-second-instance.png")));
    EXPECT_NE(second.Stderr().find("Another instance of fleetDesk is already running, aborting."),
              std::string::npos)
        << second.Stderr();
    // The operator acknowledges the box (focus, then a real key press: the
    // toolkit ignores keys sent to a window directly); the second console
    // ends, refused.
    const std::map<std::string, std::string> x = {{"DISPLAY", display.name()}};
    test::Run({FindProgram("xdotool"), "windowfocus", "--sync", box}, {}, x);
    test::Run({FindProgram("xdotool"), "key", "Return"}, {}, x);
    ASSERT_TRUE(WaitFor([&] { return !second.Running(); }, 30s));
    EXPECT_NE(second.Stop(), 0);
    // Only one main window was ever shown, and the first console runs on.
    ASSERT_TRUE(first.Running()) << first.Stderr();

    // Idle with no workspace, it still ends cleanly on SIGTERM.
    ::kill(first.pid(), SIGTERM);
    ASSERT_TRUE(WaitFor([&] { return !first.Running(); }, 30s)) << "the console did not end";
    EXPECT_EQ(first.Stop(), 0) << first.Stderr();
}

// Started by a parent that holds SIGTERM back (the mask is inherited across
// exec), the console still ends on it, as often as it is started.
TEST_F(ConsoleProgram, IdleConsoleEndsOnSigtermEvenWhenStartedWithTheSignalBlocked) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    for (const int how : {SIG_UNBLOCK, SIG_BLOCK, SIG_UNBLOCK, SIG_BLOCK}) {
        SCOPED_TRACE(how == SIG_BLOCK ? "blocked" : "unblocked");
        sigset_t old;
        ASSERT_EQ(pthread_sigmask(how, &term, &old), 0);
        std::filesystem::remove(events);
        Process console({kConsole}, Env());
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        ASSERT_TRUE(WaitFor([&] { return Noted("painted") || !console.Running(); }, 30s))
            << console.Stderr();
        ::kill(console.pid(), SIGTERM);
        ASSERT_TRUE(WaitFor([&] { return !console.Running(); }, 30s)) << "the console did not end";
        EXPECT_EQ(console.Stop(), 0) << console.Stderr();
    }
}

// Run as an ordinary user (root owns every /proc entry anyway): the entries
// of a process that is not dumpable belong to root. The console reads its
// master password from a FIFO and waits there for the line.
TEST_F(ConsoleProgram, TheProcessIsNotDumpableBeforeItReadsAPassword) {
    if (!IsRoot()) {
        GTEST_SKIP() << "needs root to run the program as another user";
    }
    const RunResult made =
        test::Run({kCli, "workspace", "create", "--dir", files.path().string(), "--name", "Plant"},
                  {}, {{"FLEETDESK_MASTER_PASSWORD", "right"}, {"HOME", home.path().string()}});
    ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
    for (const std::filesystem::path& dir : {files.path(), home.path()}) {
        std::filesystem::permissions(dir, std::filesystem::perms::all);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
            std::filesystem::permissions(entry.path(), std::filesystem::perms::all);
        }
    }
    ASSERT_EQ(mkfifo(passwordFile.c_str(), 0666), 0);
    Process console({FindProgram("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups",
                     kConsole, files / "workspace/Plant.fdw"},
                    Env());
    int writer = -1;
    ASSERT_TRUE(WaitFor(
        [&] {
            writer = open(passwordFile.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return writer >= 0 || !console.Running();
        },
        30s))
        << console.Stderr();
    ASSERT_GE(writer, 0) << console.Stderr();
    const std::string proc = "/proc/" + std::to_string(console.pid());
    EXPECT_TRUE(std::regex_search(ReadFile(proc + "/status"),
                                  std::regex("\nUid:\t65534\t65534\t65534\t65534\n")));
    struct stat entry {};
    ASSERT_EQ(stat((proc + "/status").c_str(), &entry), 0);
    EXPECT_EQ(entry.st_uid, 0u);
    EXPECT_TRUE(std::regex_search(ReadFile(proc + "/limits"),
                                  std::regex("Max core file size +0 +0 +bytes")))
        << ReadFile(proc + "/limits");
    // The password opens the workspace; the console then ends cleanly.
    ASSERT_EQ(write(writer, "right\n", 6), 6);
    close(writer);
    ASSERT_TRUE(WaitFor([&] { return Noted("workspace-opened Plant") || !console.Running(); }, 30s))
        << ReadFile(events) << console.Stderr();
    const std::string window = WindowTitled("Plant - fleetDesk");
    EXPECT_TRUE(SaveScreenshot(display.name(), window.empty() ? "root" : window,
                               ArtefactPath("console-not-dumpable-workspace.png")));
    EXPECT_EQ(console.Stop(), 0) << console.Stderr();
}

// The fleet's units answer on UDP 161 of their own loopback addresses, which
// needs root.
TEST_F(ConsoleProgram, HostListShowsTheFleetGreysASilentUnitAndTheConsoleEndsCleanly) {
    if (!IsRoot()) {
        GTEST_SKIP() << "the simulated units listen on port 161: needs root";
    }
    LoopbackBlock addresses(2);
    auto staying = std::make_unique<FleetsimFleet>(
        std::vector<std::string>{"kelmabox@" + addresses[0] + ",password=public"});
    auto leaving = std::make_unique<FleetsimFleet>(
        std::vector<std::string>{"vardabox2@" + addresses[1] + ",password=public"});
    ASSERT_TRUE(staying->ready()) << staying->output();
    ASSERT_TRUE(leaving->ready()) << leaving->output();

    const std::map<std::string, std::string> cliEnv = {{"FLEETDESK_MASTER_PASSWORD", "demo"},
                                                       {"FLEETDESK_DEVICE_PASSWORD", "public"},
                                                       {"HOME", home.path().string()}};
    ASSERT_EQ(
        test::Run({kCli, "workspace", "create", "--dir", files.path().string(), "--name", "Fleet"},
                  {}, cliEnv)
            .exit_code,
        0);
    const std::string workspace = files / "workspace/Fleet.fdw";
    for (const std::string& address : addresses.addresses()) {
        const RunResult added =
            test::Run({kCli, "host", "add", address, "--workspace", workspace}, {}, cliEnv);
        ASSERT_EQ(added.exit_code, 0) << added.out << added.err;
    }
    WriteFile(passwordFile, "demo\n");

    Process console({kConsole, workspace}, Env());
    ASSERT_TRUE(
        WaitFor([&] { return Noted("hosts-refreshed 2 connected 2") || !console.Running(); }, 60s))
        << ReadFile(events) << console.Stderr();
    ASSERT_TRUE(console.Running()) << console.Stderr();
    const std::string window = WindowTitled("Fleet - fleetDesk");
    EXPECT_FALSE(window.empty());
    EXPECT_TRUE(SaveScreenshot(display.name(), window.empty() ? "root" : window,
                               ArtefactPath("console-fleet.png")));

    leaving.reset();  // the VardaBox2 stops answering
    ASSERT_TRUE(WaitFor([&] { return Noted("hosts-refreshed 2 connected 1"); }, 60s))
        << ReadFile(events);
    EXPECT_TRUE(SaveScreenshot(display.name(), window.empty() ? "root" : window,
                               ArtefactPath("console-fleet-unit-silent.png")));

    // The refresher is running; the console closes as on File > Exit.
    ::kill(console.pid(), SIGTERM);
    ASSERT_TRUE(WaitFor([&] { return !console.Running(); }, 30s)) << "the console did not end";
    EXPECT_EQ(console.Stop(), 0) << console.Stderr();
}

}  // namespace
}  // namespace fleetdesk::test
