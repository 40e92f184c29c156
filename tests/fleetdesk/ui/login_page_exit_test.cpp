// Configure Host without a display: the controller writes the login page
// through a fake window that has no browser, reports that, and a process
// that ends before the page's ten seconds are up leaves the page empty.
#include <gtest/gtest.h>
#include <wx/stdpaths.h>

#include <cstdlib>
#include <filesystem>

#include "tests/fleetdesk/console/console_test_support.h"

namespace fleetdesk::test {
namespace {

class LoginPageExit : public ConsoleTest {};

TEST_F(LoginPageExit, PageIsEmptyOnceTheProcessEndsWithinItsTenSeconds) {
    // A home of the test's own, so the per-user data directory is too.
    TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    const std::string dataDir = Utf8(wxStandardPaths::Get().GetUserDataDir());
    ASSERT_EQ(dataDir.rfind(home.path().string(), 0), 0u) << dataDir;
    std::filesystem::create_directories(dataDir);
    const std::string page = dataDir + "/temp.html";

    MainController& controller = StartController();
    DeviceData host(7, 4);
    host.Modify([](DeviceFields& f) {
        f.ipAddress = "127.0.0.9";
        f.password = "s3cret";
    });
    // The process ends (as the console does at File > Exit) right after
    // Configure Host: long before its eraser would fire.
    EXPECT_EXIT(
        {
            controller.HandleEvent({MainWindowEventCode::ConfigureHost, &host});
            std::exit(std::filesystem::file_size(page) > 0 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
    ASSERT_TRUE(std::filesystem::exists(page));
    EXPECT_EQ(std::filesystem::file_size(page), 0u);

    // In this process: the page is written, the missing browser reported in
    // the view's box, and the page stays until its eraser fires.
    controller.HandleEvent({MainWindowEventCode::ConfigureHost, &host});
    EXPECT_GT(std::filesystem::file_size(page), 0u);
    ASSERT_FALSE(view_->log.empty());
    EXPECT_EQ(view_->log.back(), "ShowError: Could not launch default browser.");
}

}  // namespace
}  // namespace fleetdesk::test
