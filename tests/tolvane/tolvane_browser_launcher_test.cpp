// The opener behind the banner link, without a display: what it makes of
// openers that are missing, may not run or are no program, and of what the
// system's real xdg-open answers when it finds no browser or no file, or
// opens the page with the browser that BROWSER names.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tolvane/ui/browser_launcher.h"

namespace tolvane::ui {
namespace {

using namespace std::chrono_literals;
using fleetdesk::test::ReadFile;
using fleetdesk::test::TempDir;
using fleetdesk::test::WaitFor;
using fleetdesk::test::WriteFile;

// Runs BrowserLauncher against two kinds of opener: scripts written into temporary directories,
// and the xdg-open installed on the machine. The plain tests build a search path, call Open and
// compare the LaunchResult with its text; the RealOpener fixture gives the launcher an environment
// of its own and lets a fake browser script be found through BROWSER. The scripts report back
// through files, the address they got or their process id, and the test reads these after Open has
// returned.
void WriteProgram(const std::string& path, const std::string& text, mode_t mode) {
    WriteFile(path, text);
    // Sets the exact mode whatever the umask is. A failed assertion ends only this helper, so the
    // calling test would run on.
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

TEST(BrowserLauncher, EachFailureOfTheOpenerHasItsText) {
    struct Case {
        const char* what;
        const char* opener;  // the file "xdg-open" in the search path (nullptr: none)
        mode_t mode;
        LaunchResult result;
        const char* text;
    };
    // Mode 0644 has no execute bit, which stops root too. With the missing interpreter the script
    // exists, yet running it reports "no such file". The "\x7f" stands in a literal of its own
    // because the E of "ELF" is a hex digit and would be read as part of the escape.
    const std::vector<Case> cases = {
        {"no opener on the search path", nullptr, 0, LaunchResult::NoBrowser,
         "There is no application associated with the given file name extension"},
        {"an opener that may not be run", "#!/bin/sh\nexit 0\n", 0644, LaunchResult::AccessDenied,
         "The operating system denied access to the specified file"},
        {"an opener whose interpreter is missing", "#!/nonexistent/interpreter\n", 0755,
         LaunchResult::FileNotFound, "The specified file was not found"},
        {"an opener that is no program",
         "\x7f"
         "ELF but nothing more",
         0755, LaunchResult::InvalidExecutable,
         "The .exe file is invalid (non-Microsoft Win32 .exe or error in .exe image)"},
        {"an opener that answers 'no tool'", "#!/bin/sh\nexit 3\n", 0755, LaunchResult::NoBrowser,
         "There is no application associated with the given file name extension"},
        {"an opener that fails otherwise", "#!/bin/sh\nexit 4\n", 0755, LaunchResult::Unexpected,
         "Unexpected error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        if (c.opener != nullptr) {
            WriteProgram(dir / "xdg-open", c.opener, c.mode);
        }
        // The second entry names a directory that does not exist, so each case also shows that
        // such an entry does not change the result.
        BrowserLauncher launcher(dir.path().string() + ":" + (dir / "missing"));
        const LaunchResult result = launcher.Open("http://192.168.0.123/");
        EXPECT_EQ(result, c.result);
        EXPECT_STREQ(LaunchResultText(result), c.text);
        // After a failed Open no child may still be counted as running.
        EXPECT_EQ(launcher.Running(), 0u);
    }
    // None of the openers above leads to these four results, so their texts are checked directly.
    EXPECT_STREQ(LaunchResultText(LaunchResult::Opened), "");
    EXPECT_STREQ(LaunchResultText(LaunchResult::PathNotFound), "The specified path was not found");
    EXPECT_STREQ(LaunchResultText(LaunchResult::NotEnoughMemory),
                 "There was not enough memory to complete the operation");
    EXPECT_STREQ(LaunchResultText(LaunchResult::OutOfResources),
                 "The operating system is out of memory or resources");
}

TEST(BrowserLauncher, TheFirstOpenerOnTheSearchPathGetsTheAddress) {
    TempDir first;
    TempDir second;
    WriteProgram(first / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > " + (first / "got") + "\n",
                 0755);
    // If the launcher went on to this opener, exit code 4 would turn the result into Unexpected,
    // as in the table above.
    WriteProgram(second / "xdg-open", "#!/bin/sh\nexit 4\n", 0755);
    BrowserLauncher launcher((first / "none") + ":" + first.path().string() + ":" +
                             second.path().string());
    EXPECT_EQ(launcher.Open("http://10.20.30.40/QuickStart/Qlogin.php"), LaunchResult::Opened);
    // Read without waiting: the opener must have ended by the time Open returns. The script prints
    // no line end, so the text must match exactly.
    EXPECT_EQ(ReadFile(first / "got"), "http://10.20.30.40/QuickStart/Qlogin.php");
}

// The system's own xdg-open, outside any desktop and without a display, so
// that it goes by BROWSER alone.
class RealOpener : public ::testing::Test {
  protected:
    void SetUp() override {
        opener_ = fleetdesk::test::FindProgram("xdg-open");
        if (opener_.empty()) {
            GTEST_SKIP() << "xdg-open is not installed";
        }
    }
    // The search path holds just the opener's directory, while PATH in the environment is for the
    // tools the xdg-open script calls. The HOME and XDG directories lie in the test's own
    // directory, which keeps the user's file associations from choosing a browser.
    BrowserLauncher Launcher(const std::string& browser,
                             std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        return BrowserLauncher(std::filesystem::path(opener_).parent_path().string(),
                               std::vector<std::string>{
                                   "PATH=/usr/local/bin:/usr/bin:/bin",
                                   "HOME=" + home_.path().string(),
                                   "XDG_CONFIG_HOME=" + (home_ / "config"),
                                   "XDG_DATA_HOME=" + (home_ / "data"),
                                   "XDG_DATA_DIRS=" + (home_ / "none"),
                                   "BROWSER=" + browser,
                               },
                               wait);
    }

    std::string opener_;
    TempDir home_;
};

TEST_F(RealOpener, NoBrowserAndNoFileAreNamed) {
    BrowserLauncher launcher = Launcher(home_ / "no-such-browser");
    EXPECT_EQ(launcher.Open("http://192.168.0.123/"), LaunchResult::NoBrowser);
    // The same launcher is used a second time, now with a file address: the missing page, not the
    // missing browser, decides the result.
    EXPECT_EQ(launcher.Open("file://" + (home_ / "no-such-page.html")), LaunchResult::FileNotFound);
}

TEST_F(RealOpener, TheBrowserGetsThePage) {
    WriteProgram(home_ / "browser", "#!/bin/sh\nprintf '%s' \"$1\" > " + (home_ / "got") + "\n",
                 0755);
    BrowserLauncher launcher = Launcher(home_ / "browser");
    EXPECT_EQ(launcher.Open("http://192.168.0.123/"), LaunchResult::Opened);
    EXPECT_EQ(ReadFile(home_ / "got"), "http://192.168.0.123/");
}

TEST_F(RealOpener, ABrowserThatStaysOpenCountsAsOpenedAndIsReapedLater) {
    // The opener waits for this browser, which runs until the test ends it
    // (the opener then tries it once more: that time it fails at once).
    const std::string pid_file = home_ / "pid";
    // The process id is written to a second file and then renamed, so a reader never meets a
    // half-written number. The exec keeps that id for sleep, which lets the test end it with one
    // signal.
    WriteProgram(home_ / "browser",
                 "#!/bin/sh\n[ -e " + pid_file + " ] && exit 1\necho $$ > " + pid_file +
                     ".tmp\nmv " + pid_file + ".tmp " + pid_file + "\nexec sleep 60\n",
                 0755);
    BrowserLauncher launcher = Launcher(home_ / "browser", 300ms);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(launcher.Open("http://192.168.0.123/"), LaunchResult::Opened);
    // Five seconds lie well above the 300 ms wait and well below the 60 seconds of the browser, so
    // Open cannot have waited for the browser's end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // Open may return after 300 ms before the browser has written its id.
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(pid_file); }));
    // The child counted here is the opener, which is still waiting for the browser.
    EXPECT_EQ(launcher.Running(), 1u);
    const pid_t browser = std::stoi(ReadFile(pid_file));
    ASSERT_EQ(kill(browser, SIGTERM), 0);
    EXPECT_TRUE(WaitFor([&] { return launcher.Running() == 0; }));
}

}  // namespace
}  // namespace tolvane::ui
