// The Configure Host login page in a real browser: headless Chromium loads
// the page the console writes, its script fills the form and submits it, and
// the fleetsim unit logs the administrator in - which it does only for user
// type 2 and its password byte for byte, a hostile password included. A
// picture of the page before submission is kept in build/test-artefacts.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/tcp_socket.h"
#include "fleetdesk/core/login_page.h"
#include "tests/support/fleetsim_fleet.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb_display.h"

namespace fleetdesk {
namespace {

using namespace std::chrono_literals;

// Quotes of both kinds, a backslash, a script end tag, a CR LF line break,
// non-ASCII letters (two- and three-byte UTF-8) and the characters that mean
// something in a form body or a URL.
const std::string kHostile = "a\"b'c\\d</script><b>x\r\n\xC3\xA5\xE2\x82\xAC;&=%+ z,#?";

// A value in a fleetsim unit argument, where "," separates keys and "\"
// escapes.
std::string FleetsimValue(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\' || c == ',') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

class BrowserLogin : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::IsRoot()) {
            GTEST_SKIP() << "the simulated units' web servers listen on port 80, which needs root";
        }
        chromium_ = test::FindProgram("chromium");
        if (chromium_.empty()) {
            GTEST_FAIL() << "chromium is missing (scripts/setup.sh installs it)";
        }
    }

    // Runs headless Chromium on `url` with a profile of its own.
    test::RunResult Chromium(std::vector<std::string> args, const std::string& url) {
        std::vector<std::string> argv = {chromium_,
                                         "--headless=new",
                                         "--no-sandbox",
                                         "--disable-gpu",
                                         "--no-first-run",
                                         "--disable-dev-shm-usage",
                                         "--user-data-dir=" + (profile_ / "chromium")};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(url);
        return test::Run(argv, {}, {{"HOME", profile_.path().string()}}, 90s);
    }

    std::string chromium_;
    test::TempDir profile_;
};

bool WebServerAnswers(const std::string& address) {
    TcpSocket probe;
    return probe.ConnectTo(address, 80, std::chrono::milliseconds(500)) == 1;
}

TEST_F(BrowserLogin, PageLogsTheBrowserIntoTheUnitWithAHostilePassword) {
    struct Case {
        const char* kind;   // fleetsim kind
        int number;         // DeviceKind
        const char* login;  // the unit's log entry of a successful login
        const char* shown;  // what the browser shows afterwards
    };
    const Case cases[] = {
        {"kelmabox", 4, "/login.php userLogin=2", "Firmware k1"},
        {"vardabox2", 1, "/login.php user=2 logged in", "Logged in as Administrator"},
    };
    test::LoopbackBlock ip(2);
    test::FleetsimFleet fleet(
        {"--time-scale", "0.01",
         "kelmabox@" + ip[0] + ",name=kelma,firmware=k1,password=" + FleetsimValue(kHostile),
         "vardabox2@" + ip[1] + ",name=varda,password=" + FleetsimValue(kHostile)});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.kind);
        if (!WebServerAnswers(ip[i])) {
            GTEST_SKIP() << "this fleetsim's " << c.kind << " units have no web server to log into";
        }
        test::TempDir data;
        const auto page = core::WritePageFile(data.path().string(),
                                              core::BuildLoginPage(c.number, ip[i], kHostile));
        ASSERT_TRUE(page);
        const std::string url = "file://" + *page;

        // The page as the operator sees it for a moment: the script has
        // filled the form, whose submission a sandboxed frame holds back.
        const std::string frame = data / "frame.html";
        test::WriteFile(frame,
                        "<html><body style=\"margin:0\"><iframe sandbox=\"allow-scripts\" "
                        "src=\"temp.html\" style=\"border:0;width:100%;height:100%\"></iframe>"
                        "</body></html>");
        const std::string picture =
            test::ArtefactPath(std::string("login_page_") + c.kind + ".png");
        std::filesystem::remove(picture);
        const test::RunResult shot =
            Chromium({"--window-size=480,160", "--screenshot=" + picture}, "file://" + frame);
        EXPECT_TRUE(std::filesystem::exists(picture)) << shot.err;
        EXPECT_TRUE(fleet.Requests(ip[i], "POST").empty()) << "the frame submitted the form";

        // With the script: the form goes to the unit, which lets it in.
        const test::RunResult run = Chromium({"--virtual-time-budget=10000", "--dump-dom"}, url);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_NE(run.out.find(c.shown), std::string::npos) << run.out.substr(0, 2000);
        const std::vector<std::string> posts = fleet.Requests(ip[i], "POST");
        EXPECT_EQ(posts, std::vector<std::string>{c.login});
    }
}

// The same page with a wrong password is refused by the unit: the success
// above is the password's doing, not the form's.
TEST_F(BrowserLogin, UnitRefusesThePageOfAWrongPassword) {
    test::LoopbackBlock ip(1);
    test::FleetsimFleet fleet({"--time-scale", "0.01", "kelmabox@" + ip[0] + ",password=right"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    test::TempDir data;
    const auto page =
        core::WritePageFile(data.path().string(), core::BuildLoginPage(4, ip[0], "righ"));
    ASSERT_TRUE(page);
    const test::RunResult run =
        Chromium({"--virtual-time-budget=10000", "--dump-dom"}, "file://" + *page);
    EXPECT_NE(run.out.find("Invalid user type or password"), std::string::npos) << run.err;
    EXPECT_EQ(fleet.Requests(ip[0], "POST"),
              std::vector<std::string>{"/login.php userLogin=2 refused"});
}

}  // namespace
}  // namespace fleetdesk
