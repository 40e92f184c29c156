// The console's password fields and dialog keys typed through the X server
// (XTest) under openbox, so that GTK's own key handling, default buttons and
// focus run as they do for an operator: Enter in the masked fields, typing
// over a selection, paste, and the sizes the dialogs open at.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/log.h>

#include "fleetdesk/console/fleetdesk_model.h"
#include "fleetdesk/console/main_controller.h"
#include "fleetdesk/ui/fleetdesk_app.h"
#include "fleetdesk/ui/main_window.h"
#include "fleetdesk/ui/message_box.h"
#include "fleetdesk/ui/password_query.h"
#include "tests/support/test_support.h"
#include "tests/support/wx_test_driver.h"
#include "tests/support/xvfb_display.h"

namespace fleetdesk::ui {
namespace {

using namespace std::chrono_literals;
using test::Find;
using test::FocusOn;
using test::PumpUntil;
using test::TempDir;
using test::WhenModal;
using test::XKey;
using test::XType;

std::string g_skip;     // why the GUI cannot run here (empty: it can)
std::string g_display;  // ":N"

fleetDeskApp& App() {
    return *static_cast<fleetDeskApp*>(wxTheApp);
}

class KeyboardEntry : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!g_skip.empty()) {
            GTEST_SKIP() << g_skip;
        }
        SetMessageResponder([this](const MessageRequest& request) {
            messages.push_back(request);
            return (request.style & wxYES_NO) != 0 ? wxNO : wxOK;
        });
        ASSERT_TRUE(App().OnInit());
        window = dynamic_cast<MainWindow*>(&App().GetController()->GetView());
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(PumpUntil([&] { return window->IsShownOnScreen(); }));
    }

    void TearDown() override {
        if (!g_skip.empty()) {
            return;
        }
        if (window != nullptr) {
            window->Close(true);
            EXPECT_TRUE(PumpUntil([] { return wxTopLevelWindows.empty(); }));
        }
        App().OnExit();
        SetMessageResponder(nullptr);
    }

    MainController& Controller() { return *App().GetController(); }
    FleetDeskModel& Model() { return Controller().GetModel(); }

    // A workspace made by fleetdesk-cli with master password "right".
    std::string CliWorkspace(const std::string& name) {
        const test::RunResult r =
            test::Run({std::string(FLEETDESK_BINARY_DIR) + "/fleetdesk/cli/fleetdesk-cli",
                       "workspace", "create", "--dir", dir.path().string(), "--name", name},
                      {}, {{"FLEETDESK_MASTER_PASSWORD", "right"}});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        return dir / ("workspace/" + name + ".fdw");
    }

    std::vector<MessageRequest> messages;
    MainWindow* window = nullptr;
    TempDir dir;
};

TEST_F(KeyboardEntry, EnterInTheMasterPasswordPromptSubmitsWhatWasTyped) {
    const std::string path = CliWorkspace("Plant");
    bool focused = false;
    WhenModal<PasswordQuery>([&](PasswordQuery& query) {
        focused = FocusOn(*Find<wxTextCtrl>(query, "masterPassword"));
        if (!focused) {
            query.EndModal(wxID_CANCEL);
            return;
        }
        XType("right");
        XKey(WXK_RETURN);
        // A dialog that stayed open is answered by a cancel, so the test ends.
        if (!PumpUntil([&] { return !query.IsModal(); }, 3s)) {
            query.EndModal(wxID_CANCEL);
        }
    });
    Controller().OpenWorkspace(wxString::FromUTF8(path));
    ASSERT_TRUE(focused) << "the prompt's field never got the keyboard focus";
    EXPECT_TRUE(messages.empty()) << messages.front().text;
    EXPECT_TRUE(Model().IsUnlocked());
}

}  // namespace
}  // namespace fleetdesk::ui

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) {
        return RUN_ALL_TESTS();
    }
    fleetdesk::test::TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    setenv("FLEETDESK_TIME_SCALE", "0.05", 1);
    return fleetdesk::test::RunWindowTests(
        argv[0], new fleetdesk::ui::fleetDeskApp, fleetdesk::ui::g_skip, &fleetdesk::ui::g_display,
        [] { delete wxLog::SetActiveTarget(new wxLogStderr); },
        fleetdesk::test::WithWindowManager::Yes);
}
