// The `fleetdesk` program asked to close while one of its dialogs is open, on
// an Xvfb display of the test's own with openbox: the operator opens the
// dialog as usual (keys and clicks through the X server), the session then
// sends SIGTERM. Every dialog ends as cancelled and the console closes as on
// File > Exit: exit status 0, no allocator or sanitizer report. Screenshots of
// the open dialogs go to build/test-artefacts/console-close-*.png.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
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
const std::string kFleetsim = std::string(FLEETDESK_BINARY_DIR) + "/sim/fleetsim/fleetsim";

// How the console is started for a case.
enum class Start {
    NoWorkspace,      // no argument
    Workspace,        // the test workspace, its master password from the file
    WorkspaceUnit,    // the same with a third host, a unit that answers: ready
                      // once a status pass shows it connected
    Prompt,           // the test workspace, no password file: the prompt stays
    WrongPassword,    // the test workspace, a wrong password from the file
    MissingWorkspace  // a workspace path that does not exist
};

// One action of the operator. `key` presses keys in the focused window
// (`keydown` and `keyup` hold and release one), `type` types args[0] there;
// `click` clicks at a point of the main window's client area, `click-in` at a
// point of the window whose title matches args[0]; `await` waits until a
// window whose title matches args[0] shows.
struct Step {
    std::string op;
    std::vector<std::string> args;
};

struct DialogCase {
    const char* name;
    Start start;
    std::vector<Step> steps;
    const char* title;  // the open dialog's title (a regular expression)
};

// Points of the main window's client area (its layout at the default size on
// the test display).
const std::vector<std::string> kHostRow1 = {"40", "95"};
const std::vector<std::string> kHostRow2 = {"40", "117"};
const std::vector<std::string> kConfigListRow1 = {"772", "194"};
const std::vector<std::string> kConfigShowLog = {"694", "306"};
const std::vector<std::string> kConfigFileBrowse = {"1184", "495"};
const std::vector<std::string> kFirmwareTab = {"815", "43"};
const std::vector<std::string> kFirmwareFileBrowse = {"1184", "571"};
const std::vector<std::string> kFirmwareFileField = {"740", "571"};
const std::vector<std::string> kFirmwareSend = {"695", "473"};
// The log viewer's buttons, in its client area.
const char* const kLogViewerTitle = "^127\\.0\\.0\\.9 configuration send log$";
const std::vector<std::string> kSaveLog = {kLogViewerTitle, "57", "23"};
const std::vector<std::string> kMailLog = {kLogViewerTitle, "209", "23"};

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Menus by keys: F10 opens File; Right moves to Hosts, Settings, Help.
const Step kAddHostsItem = {"key", {"F10", "Right", "Down", "Return"}};
const Step kSetPasswordItem = {"key", {"F10", "Right", "Down", "Down", "Down", "Return"}};
const Step kEmailSettingsItem = {"key", {"F10", "Right", "Right", "Down", "Return"}};
const Step kOpenLog = {"click", kConfigListRow1};
const Step kShowLog = {"click", kConfigShowLog};

const std::vector<DialogCase> kDialogs = {
    {"master-password-prompt", Start::Prompt, {}, "^Password$"},
    {"incorrect-password-box", Start::WrongPassword, {}, "^Failed$"},
    {"missing-workspace-box", Start::MissingWorkspace, {}, "^fleetDesk$"},
    {"create-workspace", Start::NoWorkspace, {{"key", {"ctrl+n"}}}, "^Create new workspace$"},
    {"create-workspace-directory-picker",
     Start::NoWorkspace,
     // A click on "...": keys typed into a dialog that the window manager
     // has just activated may come before its first field has the focus.
     {{"key", {"ctrl+n"}},
      {"await", {"^Create new workspace$"}},
      {"click-in", {"^Create new workspace$", "328", "78"}}},
     "^Select a directory$"},
    {"open-workspace-picker",
     Start::NoWorkspace,
     {{"key", {"ctrl+o"}}},
     "^Select a workspace file$"},
    {"about", Start::NoWorkspace, {{"key", {"F1"}}}, "^About\\.\\.\\.$"},
    {"add-hosts-wizard", Start::Workspace, {kAddHostsItem}, "^Add Hosts$"},
    {"host-properties",
     Start::Workspace,
     {{"click", kHostRow1}, kSetPasswordItem},
     "^Host Properties$"},
    // Two hosts selected: a notice captioned "Message".
    {"message-box",
     Start::Workspace,
     {{"click", kHostRow1},
      {"keydown", {"ctrl"}},
      {"click", kHostRow2},
      {"keyup", {"ctrl"}},
      kSetPasswordItem},
     "^Message$"},
    {"email-settings", Start::Workspace, {kEmailSettingsItem}, "^Email Server Setting$"},
    {"configuration-file-picker",
     Start::Workspace,
     {{"click", kConfigFileBrowse}},
     "^Select a configuration file$"},
    {"firmware-file-picker",
     Start::Workspace,
     {{"click", kFirmwareTab}, {"click", kFirmwareFileBrowse}},
     "^Select a firmware file$"},
    {"log-viewer", Start::Workspace, {kOpenLog, kShowLog}, kLogViewerTitle},
    {"log-save-picker",
     Start::Workspace,
     {kOpenLog, kShowLog, {"await", {kLogViewerTitle}}, {"click-in", kSaveLog}},
     "^Save Log to a File$"},
    // The workspace names no mail server: the form first says so.
    {"mail-server-notice",
     Start::Workspace,
     {kOpenLog, kShowLog, {"await", {kLogViewerTitle}}, {"click-in", kMailLog}},
     "^Message$"},
    {"mail-form",
     Start::Workspace,
     {kOpenLog,
      kShowLog,
      {"await", {kLogViewerTitle}},
      {"click-in", kMailLog},
      {"await", {"^Message$"}},
      {"key", {"Return"}}},
     "^Email Log To Support$"},
};

// Texts that the allocator, the sanitizers or a crash leave on stderr.
const char* const kCrashTexts[] = {
    "free()",        "double free",    "corrupted",    "AddressSanitizer",
    "LeakSanitizer", "runtime error:", "Segmentation", "Aborted"};

class ConsoleClose : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!display.ok()) {
            GTEST_SKIP() << "no X server: " << display.why();
        }
        if (FindProgram("xdotool").empty()) {
            GTEST_SKIP() << "xdotool (scripts/setup.sh installs it) drives the console";
        }
        if (!windowManager.ok()) {
            GTEST_SKIP() << windowManager.why();
        }
        std::filesystem::create_directories(home.path());
        const std::map<std::string, std::string> cliEnv = CliEnv();
        const RunResult made = test::Run(
            {kCli, "workspace", "create", "--dir", files.path().string(), "--name", "Plant"}, {},
            cliEnv);
        ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
        // Two hosts that never answer: no unit is needed to show them.
        for (const char* address : {"127.0.0.9", "127.0.0.10"}) {
            const RunResult added = test::Run(
                {kCli, "host", "add", address, "--workspace", workspace, "--no-check"}, {}, cliEnv);
            ASSERT_EQ(added.exit_code, 0) << added.out << added.err;
        }
        // The Configuration page keeps the first host from the last session.
        const std::string sqlite = FindProgram("sqlite3");
        ASSERT_FALSE(sqlite.empty()) << "sqlite3 (scripts/setup.sh installs it)";
        const RunResult kept = test::Run(
            {sqlite, workspace, "INSERT OR REPLACE INTO program_options VALUES (15, '1;');"});
        ASSERT_EQ(kept.exit_code, 0) << kept.err;
    }

    // The command-line front end in the test's workspace.
    std::map<std::string, std::string> CliEnv() const {
        return {{"FLEETDESK_MASTER_PASSWORD", "right"},
                {"FLEETDESK_DEVICE_PASSWORD", "public"},
                {"HOME", home.path().string()}};
    }

    // Each start of the console gets a home of its own: the window keeps its
    // size, position and sash per user, and one case's window must not move
    // the controls that the next case clicks.
    std::map<std::string, std::string> Env(Start start) {
        const std::string consoleHome = home / ("console-" + std::to_string(++starts));
        std::filesystem::create_directories(consoleHome);
        std::map<std::string, std::string> env = {{"DISPLAY", display.name()},
                                                  {"HOME", consoleHome},
                                                  {"FLEETDESK_AUTOMATION_LOG", events}};
        if (start == Start::Workspace || start == Start::WorkspaceUnit ||
            start == Start::WrongPassword) {
            WriteFile(passwordFile, start == Start::WrongPassword ? "wrong\n" : "right\n");
            env["FLEETDESK_MASTER_PASSWORD_FILE"] = passwordFile;
        }
        return env;
    }

    std::vector<std::string> Args(Start start) const {
        switch (start) {
            case Start::NoWorkspace:
                return {kConsole};
            case Start::MissingWorkspace:
                return {kConsole, files / "workspace/Gone.fdw"};
            default:
                return {kConsole, workspace};
        }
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

    RunResult X(std::vector<std::string> args) const {
        args.insert(args.begin(), FindProgram("xdotool"));
        return test::Run(args, {}, {{"DISPLAY", display.name()}});
    }

    // The shown windows whose title matches `title`.
    std::vector<std::string> Windows(const std::string& title) const {
        std::vector<std::string> ids;
        std::istringstream in(X({"search", "--onlyvisible", "--name", title}).out);
        for (std::string id; std::getline(in, id);) {
            if (!id.empty()) {
                ids.push_back(id);
            }
        }
        return ids;
    }

    std::string MainWindow() const {
        const auto ids = Windows("^(Plant - )?fleetDesk$");
        return ids.empty() ? std::string() : ids.front();
    }

    // Waits until the console is ready for the operator as `start` leaves it.
    ::testing::AssertionResult Ready(Start start, Process& console) {
        const auto ready = [&] {
            switch (start) {
                case Start::NoWorkspace:
                    return Noted("painted");
                case Start::Workspace:
                    return Noted("hosts-listed 2 connected 0");
                case Start::WorkspaceUnit:
                    return Noted("hosts-refreshed 3 connected 1");
                default:
                    return true;  // the dialog itself is awaited
            }
        };
        // A status pass waits out the hosts that never answer.
        if (!WaitFor([&] { return ready() || !console.Running(); }, 60s) || !console.Running()) {
            return ::testing::AssertionFailure()
                   << "not ready: " << ReadFile(events) << console.Stderr();
        }
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult Await(const std::string& title, Process& console,
                                     std::size_t count = 1) {
        if (!WaitFor([&] { return Windows(title).size() >= count || !console.Running(); }, 30s) ||
            !console.Running()) {
            return ::testing::AssertionFailure()
                   << "no window titled " << title << "; shown: "
                   << X({"search", "--onlyvisible", "--name", ".", "getwindowname", "%@"}).out
                   << console.Stderr();
        }
        return ::testing::AssertionSuccess();
    }

    // Waits until a window titled `title` shows and has the input focus, so
    // that keys pressed next reach it (on a loaded machine the window manager
    // may activate a new window some time after mapping it).
    ::testing::AssertionResult AwaitActive(const std::string& title, Process& console) {
        if (auto shown = Await(title, console); !shown) {
            return shown;
        }
        const std::regex pattern(title);
        const auto active = [&] {
            std::string name = X({"getactivewindow", "getwindowname"}).out;
            while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) {
                name.pop_back();
            }
            return std::regex_search(name, pattern);
        };
        if (!WaitFor([&] { return active() || !console.Running(); }, 30s) || !console.Running()) {
            return ::testing::AssertionFailure()
                   << "the window titled " << title << " never became active; active: "
                   << X({"getactivewindow", "getwindowname"}).out << console.Stderr();
        }
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult Do(const Step& step, Process& console) {
        const std::string main = MainWindow();
        if (step.op == "await") {
            return AwaitActive(step.args.at(0), console);
        }
        RunResult r;
        if (step.op == "key" || step.op == "keydown" || step.op == "keyup") {
            r = X(Join({step.op}, step.args));
        } else if (step.op == "type") {
            r = X({"type", "--", step.args.at(0)});
        } else if (step.op == "click") {
            r = X({"mousemove", "--window", main, step.args.at(0), step.args.at(1), "click", "1"});
        } else if (step.op == "click-in") {
            const auto ids = Windows(step.args.at(0));
            if (ids.empty()) {
                return ::testing::AssertionFailure() << "no window " << step.args.at(0);
            }
            r = X({"mousemove", "--window", ids.front(), step.args.at(1), step.args.at(2), "click",
                   "1"});
        } else {
            return ::testing::AssertionFailure() << "unknown step " << step.op;
        }
        if (r.exit_code != 0) {
            return ::testing::AssertionFailure() << "xdotool " << step.op << ": " << r.err;
        }
        return ::testing::AssertionSuccess();
    }

    // Starts the console as `c` says, opens its dialog, photographs the
    // screen and sends SIGTERM: the console must end cleanly.
    void CloseWithDialogOpen(const DialogCase& c) {
        std::filesystem::remove(events);
        Process console(Args(c.start), Env(c.start));
        ASSERT_TRUE(Ready(c.start, console));
        if (const std::string main = MainWindow(); !main.empty() && !c.steps.empty()) {
            X({"windowactivate", "--sync", main});
        }
        for (const Step& step : c.steps) {
            ASSERT_TRUE(Do(step, console)) << step.op;
        }
        // The start-up box of a missing workspace shares the main window's
        // title.
        const std::size_t count = c.start == Start::MissingWorkspace ? 2 : 1;
        ASSERT_TRUE(Await(c.title, console, count));
        // The whole screen: the dialog's title bar and the window behind it.
        EXPECT_TRUE(SaveScreenshot(display.name(), "root",
                                   ArtefactPath(std::string("console-close-") + c.name + ".png")));

        ::kill(console.pid(), SIGTERM);
        if (!WaitFor([&] { return !console.Running(); }, 30s)) {
            ADD_FAILURE()
                << "the console did not end; shown: "
                << X({"search", "--onlyvisible", "--name", ".", "getwindowname", "%@"}).out;
            return;  // the process is killed on leaving
        }
        EXPECT_TRUE(EndedCleanly(console.Stop(), console.Stderr()));
    }

    static ::testing::AssertionResult EndedCleanly(int status, const std::string& err) {
        for (const char* text : kCrashTexts) {
            if (err.find(text) != std::string::npos) {
                return ::testing::AssertionFailure() << "\"" << text << "\" on stderr:\n" << err;
            }
        }
        if (status != 0) {
            return ::testing::AssertionFailure() << "exit status " << status << "\n" << err;
        }
        return ::testing::AssertionSuccess();
    }

    XvfbDisplay display;
    WindowManager windowManager{display.ok() ? display.name() : std::string(":none")};
    TempDir home;
    TempDir files;
    std::string workspace = files / "workspace/Plant.fdw";
    std::string events = files / "events.log";
    std::string passwordFile = files / "master-password";
    int starts = 0;
};

TEST_F(ConsoleClose, SigtermWithADialogOpenCancelsItAndEndsWithStatusZero) {
    for (const DialogCase& c : kDialogs) {
        SCOPED_TRACE(c.name);
        CloseWithDialogOpen(c);
        if (HasFatalFailure()) {
            return;
        }
    }
}

// The checksum question of a firmware run: a VardaBox2 package without its
// checksum list, sent from the Firmware page to a connected unit. The unit
// answers SNMP on UDP 161 of its own loopback address, which needs root.
TEST_F(ConsoleClose, SigtermWithTheChecksumQueryOpenCancelsItAndEndsWithStatusZero) {
    if (!IsRoot()) {
        GTEST_SKIP() << "the simulated unit listens on port 161: needs root";
    }
    LoopbackBlock address(1);
    FleetsimFleet fleet({"vardabox2@" + address[0] + ",password=public"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    const RunResult added = test::Run(
        {kCli, "host", "add", address[0], "--workspace", workspace, "--no-check"}, {}, CliEnv());
    ASSERT_EQ(added.exit_code, 0) << added.out << added.err;
    // The Firmware page keeps the unit (host 3) from the last session.
    const RunResult kept = test::Run({FindProgram("sqlite3"), workspace,
                                      "INSERT OR REPLACE INTO program_options VALUES (14, '3;');"});
    ASSERT_EQ(kept.exit_code, 0) << kept.err;

    // A package as older firmware came: the code and web images without the
    // checksum list.
    const std::string package = files / "vardabox2-old.zip";
    const RunResult written = test::Run({kFleetsim, "write-firmware", "vardabox2", package});
    ASSERT_EQ(written.exit_code, 0) << written.out << written.err;
    const std::string zip = FindProgram("zip");
    ASSERT_FALSE(zip.empty()) << "zip (scripts/setup.sh installs it)";
    const RunResult stripped = test::Run({zip, "-d", package, "vardabox2.md5"});
    ASSERT_EQ(stripped.exit_code, 0) << stripped.out << stripped.err;
    const RunResult checked =
        test::Run({kCli, "firmware", "check", package, "--kind", "VardaBox2"}, {}, CliEnv());
    ASSERT_NE(checked.out.find("(-80)"), std::string::npos) << checked.out << checked.err;

    CloseWithDialogOpen({"checksum-query",
                         Start::WorkspaceUnit,
                         {{"click", kFirmwareTab},
                          {"click", kFirmwareFileField},
                          {"type", {package}},
                          {"click", kFirmwareSend}},
                         "^Missing MD5 checksum$"});
}

// The close box of the main window goes through openbox as the window
// manager's close request. While the prompt is up the toolkit drops it (the
// prompt is modal to the main window, as on a desktop where the owner of a
// modal dialog is disabled): the console and the prompt stay, nothing of the
// prompt is freed under it, and SIGTERM then ends the console cleanly.
TEST_F(ConsoleClose, CloseBoxWhileThePromptIsOpenLeavesThePromptAndTheConsoleEndsCleanly) {
    Process console(Args(Start::Prompt), Env(Start::Prompt));
    ASSERT_TRUE(Await("^Password$", console));
    const std::string main = MainWindow();
    ASSERT_FALSE(main.empty());
    // The close box sits at the right end of the title bar, above the
    // client area.
    const RunResult geometry = X({"getwindowgeometry", main});
    std::smatch size;
    ASSERT_TRUE(std::regex_search(geometry.out, size, std::regex("Geometry: ([0-9]+)x([0-9]+)")))
        << geometry.out;
    const int width = std::stoi(size[1]);
    ASSERT_EQ(
        X({"mousemove", "--window", main, "--", std::to_string(width - 12), "-11", "click", "1"})
            .exit_code,
        0);
    EXPECT_TRUE(SaveScreenshot(display.name(), "root",
                               ArtefactPath("console-close-close-box-with-prompt.png")));
    EXPECT_TRUE(console.Running()) << console.Stderr();
    EXPECT_EQ(Windows("^Password$").size(), 1u);
    EXPECT_EQ(Windows("^fleetDesk$").size(), 1u);

    ::kill(console.pid(), SIGTERM);
    ASSERT_TRUE(WaitFor([&] { return !console.Running(); }, 30s)) << "the console did not end";
    EXPECT_TRUE(EndedCleanly(console.Stop(), console.Stderr()));
}

}  // namespace
}  // namespace fleetdesk::test
