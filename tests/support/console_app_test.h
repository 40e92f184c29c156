// A test fixture that starts the console as the program does: the
// application object's real initialisation builds the controller, the model
// and the main window; message boxes go to a recording responder that
// answers through `answer` (No to questions, OK otherwise, unless the test
// says). After the test the window is closed as by the operator and the exit
// hook tears the graph down. For the window test programs whose
// application object is a fleetDeskApp (RunWindowTests).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/toplevel.h>

#include "fleetdesk/console/fleetdesk_model.h"
#include "fleetdesk/console/main_controller.h"
#include "fleetdesk/ui/fleetdesk_app.h"
#include "fleetdesk/ui/main_window.h"
#include "fleetdesk/ui/message_box.h"
#include "fleetdesk/ui/password_query.h"
#include "tests/support/wx_test_driver.h"

namespace fleetdesk::test {

class ConsoleAppTest : public ::testing::Test {
  protected:
    // `skip`: why the windows cannot run in this program (empty: they can);
    // read at SetUp. `wait`: how long the window may take to show and to go.
    explicit ConsoleAppTest(const std::string& skip,
                            std::chrono::milliseconds wait = std::chrono::seconds(10))
        : skip_(skip), wait_(wait) {}

    void SetUp() override {
        if (!skip_.empty()) {
            GTEST_SKIP() << skip_;
        }
        ui::SetMessageResponder([this](const ui::MessageRequest& request) {
            messages.push_back(request);
            return answer(request);
        });
        responding_ = true;
        ASSERT_TRUE(App().OnInit());
        started_ = true;
        window = dynamic_cast<ui::MainWindow*>(&App().GetController()->GetView());
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(PumpUntil([&] { return window->IsShownOnScreen(); }, wait_));
    }

    void TearDown() override {
        if (window != nullptr) {
            window->Close(true);
            EXPECT_TRUE(PumpUntil([] { return wxTopLevelWindows.empty(); }, wait_));
        }
        if (started_) {
            App().OnExit();
        }
        if (responding_) {
            ui::SetMessageResponder(nullptr);
        }
    }

    static ui::fleetDeskApp& App() { return *static_cast<ui::fleetDeskApp*>(wxTheApp); }
    MainController& Controller() { return *App().GetController(); }
    FleetDeskModel& Model() { return Controller().GetModel(); }

    // Opens the workspace at `path` as an operator does: the master
    // password typed into the prompt through the X server, then Enter. A
    // prompt still open after `wait` is cancelled; the workspace must end up
    // unlocked.
    void OpenTypingMasterPassword(const std::string& path, const wxString& password,
                                  std::chrono::milliseconds wait) {
        WhenModal<ui::PasswordQuery>([password, wait](ui::PasswordQuery& query) {
            if (FocusOn(*Find<wxTextCtrl>(query, "masterPassword"))) {
                XType(password);
                XKey(WXK_RETURN);
            }
            if (!PumpUntil([&] { return !query.IsModal(); }, wait)) {
                query.EndModal(wxID_CANCEL);
            }
        });
        Controller().OpenWorkspace(wxString::FromUTF8(path));
        ASSERT_TRUE(Model().IsUnlocked());
    }

    std::vector<ui::MessageRequest> messages;
    std::function<int(const ui::MessageRequest&)> answer = [](const ui::MessageRequest& r) {
        return (r.style & wxYES_NO) != 0 ? wxNO : wxOK;
    };
    ui::MainWindow* window = nullptr;

  private:
    const std::string& skip_;
    std::chrono::milliseconds wait_;
    bool started_ = false;
    bool responding_ = false;
};

}  // namespace fleetdesk::test
