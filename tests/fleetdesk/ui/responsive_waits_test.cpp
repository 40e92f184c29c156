// The dialogs that wait for a unit or a mail server keep the event loop
// running: the add-hosts wizard checking an address where nothing answers
// and the log mail form sending to a server that never replies show their
// waiting state ("Connecting...", the button disabled, Escape and "Cancel"
// doing nothing) while a 10 ms timer keeps ticking; a close request of the
// console during a check ends the wizard at once. Typed and clicked through
// the X server under openbox; each waiting dialog is photographed into
// build/test-artefacts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <wx/app.h>
#include <wx/log.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>
#include <wx/timer.h>

#include "fleetdesk/console/fleetdesk_model.h"
#include "fleetdesk/console/main_controller.h"
#include "fleetdesk/jobs/device_library.h"
#include "fleetdesk/ui/add_devices_wizard.h"
#include "fleetdesk/ui/fleetdesk_app.h"
#include "fleetdesk/ui/log_viewer.h"
#include "fleetdesk/ui/main_window.h"
#include "fleetdesk/ui/password_query.h"
#include "tests/support/console_app_test.h"
#include "tests/support/device_test_support.h"
#include "tests/support/http_canned_server.h"
#include "tests/support/model_internals.h"
#include "tests/support/test_support.h"
#include "tests/support/wx_test_driver.h"

namespace fleetdesk::ui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test::Find;
using test::FocusOn;
using test::PumpFor;
using test::PumpUntil;
using test::TempDir;
using test::WhenModal;
using test::XClick;
using test::XKey;
using test::XType;

std::string g_skip;
std::string g_display;

// The web probe's 10 s become 2 s and the mail client's 30 s reply wait 6 s:
// long enough that a window blocked by them could not hide it.
constexpr const char* kTimeScale = "0.2";
// The longest timer gap allowed while a dialog waits. A blocked loop shows a
// gap of the whole wait (seconds); the goal is below 100 ms, the slack is
// for a loaded test machine.
constexpr auto kLiveGap = 400ms;

void Photograph(wxTopLevelWindow& window, const std::string& name) {
    test::PhotographWindow(window, g_display, name);
}

// A 10 ms timer that remembers the largest gap between two of its ticks.
class GapMeter : public wxTimer {
  public:
    GapMeter() {
        last_ = Clock::now();
        Start(10);
    }
    void Notify() override {
        const auto now = Clock::now();
        largest_ = std::max(largest_, now - last_);
        last_ = now;
    }
    Clock::duration Largest() const { return largest_; }

  private:
    Clock::time_point last_;
    Clock::duration largest_{};
};

// A TCP port that accepts and never says a word.
class SilentListener {
  public:
    SilentListener(const std::string& address, std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        ok_ = fd_ >= 0 && ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) == 1 &&
              ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
              ::listen(fd_, 4) == 0;
    }
    ~SilentListener() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    bool ok() const { return ok_; }

  private:
    int fd_ = -1;
    bool ok_ = false;
};

class ResponsiveWaits : public test::ConsoleAppTest {
  protected:
    ResponsiveWaits() : ConsoleAppTest(g_skip) {}

    // A workspace "Plant" (master password "right") made by the CLI; its file.
    std::string CreateWorkspace() {
        const test::RunResult r =
            test::Run({std::string(FLEETDESK_BINARY_DIR) + "/fleetdesk/cli/fleetdesk-cli",
                       "workspace", "create", "--dir", dir.path().string(), "--name", "Plant"},
                      {}, {{"FLEETDESK_MASTER_PASSWORD", "right"}});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        return dir / "workspace/Plant.fdw";
    }

    void OpenWorkspace() {
        const std::string path = CreateWorkspace();
        ASSERT_FALSE(HasFailure());
        OpenTypingMasterPassword(path, "right", std::chrono::seconds(5));
    }

    TempDir dir;
};

wxString Status(AddDevicesWizard& wizard) {
    wxString text = Find<wxStaticText>(wizard, "status")->GetLabel();
    text.Replace("\n", " ");
    return text;
}

// While the check of an address where nothing answers runs, the wizard shows
// its waiting state, refuses to close, and the event loop keeps ticking.
TEST_F(ResponsiveWaits, AddHostCheckKeepsTheWindowLiveAndTheFormOpen) {
    if (!test::IsRoot()) {
        GTEST_SKIP() << "the web port 80 of the silent address needs root";
    }
    test::LoopbackBlock ip(1);
    test::CannedHttpServer stall(ip[0]);
    test::CannedAnswer silence;
    silence.action = test::CannedAnswer::Action::Stall;
    stall.Always("/phpinfo.php", silence);
    ASSERT_TRUE(stall.Listening());
    ASSERT_NO_FATAL_FAILURE(OpenWorkspace());

    bool focused = false;
    bool waitingState = false;
    bool stayedOpen = true;
    wxString answer;
    Clock::duration took{};
    Clock::duration gap{};
    WhenModal<AddDevicesWizard>([&](AddDevicesWizard& wizard) {
        focused = FocusOn(*Find<wxTextCtrl>(wizard, "hostAddress"));
        if (focused) {
            XType(wxString::FromUTF8(ip[0]));
            XKey(WXK_TAB);
            XType("pw");
            const GapMeter meter;
            const auto started = Clock::now();
            XClick(wizard, "add");
            PumpUntil([&] { return Status(wizard) == "Connecting..."; }, 5s);
            waitingState = Status(wizard) == "Connecting..." &&
                           !Find<wxButton>(wizard, "add")->IsEnabled() && wizard.Checking();
            Photograph(wizard, "add_hosts_wizard_connecting.png");
            // Neither Escape nor "Cancel" ends the form while it waits.
            XKey(WXK_ESCAPE);
            XClick(wizard, "cancel");
            PumpFor(200ms);
            stayedOpen = wizard.IsModal() && wizard.Checking();
            PumpUntil([&] { return !wizard.Checking(); }, 30s);
            took = Clock::now() - started;
            gap = meter.Largest();
            answer = Status(wizard);
            EXPECT_TRUE(Find<wxButton>(wizard, "add")->IsEnabled());
            Photograph(wizard, "add_hosts_wizard_unreachable.png");
        }
        XClick(wizard, "cancel");
        if (!PumpUntil([&] { return !wizard.IsModal(); }, 5s)) {
            wizard.EndModal(wxID_CANCEL);
        }
    });
    Controller().HandleEvent({MainWindowEventCode::AddHosts, {}});
    ASSERT_TRUE(focused) << "the wizard's address field never got the keyboard focus";
    EXPECT_TRUE(waitingState) << "no \"Connecting...\" with \"Add\" disabled while checking";
    EXPECT_TRUE(stayedOpen) << "the form closed while its check was out";
    EXPECT_EQ(answer, "Could not connect to host: " + wxString::FromUTF8(ip[0]));
    EXPECT_GE(took, 2s - 100ms) << "the scaled web probe was not waited for";
    EXPECT_LT(gap, kLiveGap) << "the event loop stalled for "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(gap).count()
                             << " ms";
    EXPECT_EQ(Model().PendingWork(), 0);
}

// A close request of the console while a check is out ends the wizard at
// once (as the console's SIGTERM handling asks); the answer that comes later
// reaches nobody.
TEST_F(ResponsiveWaits, CloseRequestDuringACheckEndsTheWizardAtOnce) {
    if (!test::IsRoot()) {
        GTEST_SKIP() << "the web port 80 of the silent address needs root";
    }
    test::LoopbackBlock ip(1);
    test::CannedHttpServer stall(ip[0]);
    test::CannedAnswer silence;
    silence.action = test::CannedAnswer::Action::Stall;
    stall.Always("/phpinfo.php", silence);
    ASSERT_TRUE(stall.Listening());
    ASSERT_NO_FATAL_FAILURE(OpenWorkspace());

    bool checking = false;
    Clock::time_point asked;
    WhenModal<AddDevicesWizard>([&](AddDevicesWizard& wizard) {
        if (FocusOn(*Find<wxTextCtrl>(wizard, "hostAddress"))) {
            XType(wxString::FromUTF8(ip[0]));
            XKey(WXK_TAB);
            XType("pw");
            // From the key that starts the check: a check that held the
            // loop would hold the close request for the whole scaled probe.
            asked = Clock::now();
            XKey(WXK_RETURN);
            checking = PumpUntil([&] { return wizard.Checking(); }, 5s);
        }
        window->Close(false);  // what the console does on SIGTERM
    });
    Controller().HandleEvent({MainWindowEventCode::AddHosts, {}});
    const auto ended = Clock::now() - asked;
    EXPECT_TRUE(checking);
    EXPECT_LT(ended, 1500ms) << "the wizard waited for its check before it closed";
    EXPECT_TRUE(PumpUntil([] { return wxTopLevelWindows.empty(); }, 10s));
    window = nullptr;  // closed by the request
    // The answer arrives later and must reach nobody.
    EXPECT_TRUE(PumpUntil([&] { return Model().PendingWork() == 0; }, 30s));
}

// A workspace file locked by another process (a python3 sqlite3 client in
// an exclusive transaction) is waited for on a worker: the window keeps
// drawing during the wait, and a close request made then is carried out
// once the open has answered, not in the middle of it.
TEST_F(ResponsiveWaits, OpeningALockedWorkspaceKeepsDrawingAndCloseWaitsForTheAnswer) {
    const std::string python = test::FindProgram("python3");
    if (python.empty()) {
        GTEST_SKIP() << "python3 holds the lock from another process";
    }
    const std::string path = CreateWorkspace();
    ASSERT_FALSE(HasFailure());
    test::Process holder({python, "-c",
                          "import signal, sqlite3, sys\n"
                          "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                          "c.execute('BEGIN EXCLUSIVE')\n"
                          "print('locked', flush=True)\n"
                          "signal.pause()\n",
                          path});
    ASSERT_TRUE(test::WaitFor([&] { return holder.Stdout().find("locked") != std::string::npos; }))
        << holder.Stderr();

    int drawnWhileOpening = 0;
    bool closedDuringOpen = false;
    wxStatusBar* bar = window->GetStatusBar();
    ASSERT_NE(bar, nullptr);
    bar->Bind(wxEVT_PAINT, [&](wxPaintEvent& event) {
        if (Model().IsOpeningWorkspace()) {
            if (drawnWhileOpening++ == 0) {
                window->Close(false);  // what the console does on SIGTERM
            }
            closedDuringOpen = closedDuringOpen || !window->IsShown();
            bar->Refresh();  // and again, for as long as the wait lasts
        }
        event.Skip();
    });
    bar->Refresh();
    const auto started = Clock::now();
    Controller().OpenWorkspace(wxString::FromUTF8(path));
    const auto took = Clock::now() - started;
    EXPECT_GE(took, 1900ms) << "the lock was not waited for";
    EXPECT_GT(drawnWhileOpening, 1) << "the window did not draw while the open waited";
    EXPECT_FALSE(closedDuringOpen);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, wxString::FromUTF8(DeviceErrorText(err::kCouldNotOpenDatabase)));
    // The close request, made during the wait, comes again now.
    EXPECT_TRUE(PumpUntil([] { return wxTopLevelWindows.empty(); }, 10s));
    window = nullptr;  // closed by the request
}

// Mailing a log to a server that accepts and never replies: "Send" stays
// disabled and the form open until the client gives up; the loop ticks on.
TEST_F(ResponsiveWaits, MailToASilentServerKeepsTheWindowLive) {
    if (!test::IsRoot()) {
        GTEST_SKIP() << "port 25 needs root";
    }
    test::LoopbackBlock ip(1);
    SilentListener silent(ip[0], 25);
    ASSERT_TRUE(silent.ok());
    ASSERT_NO_FATAL_FAILURE(OpenWorkspace());
    CDeviceLibrary& library = *test::ModelInternals::Library(Model());
    library.SetOption(option::kSenderAddress, "ops@fleet.test");
    library.SetOption(option::kMailServer, ip[0]);

    DeviceFields host;
    host.ipAddress = "10.0.0.1";
    bool waitingState = false;
    bool stayedOpen = false;
    Clock::duration gap{};
    std::size_t boxes = 0;
    WhenModal<EmailLog>([&](EmailLog& form) {
        Find<wxTextCtrl>(form, "to")->ChangeValue("support@vendor.test");
        if (!FocusOn(*Find<wxWindow>(form, "send"))) {
            ADD_FAILURE() << "the form never got the keyboard focus";
            form.EndModal(wxID_CANCEL);
            return;
        }
        const GapMeter meter;
        XClick(form, "send");
        PumpUntil([&] { return form.Sending(); }, 5s);
        waitingState = form.Sending() && !Find<wxButton>(form, "send")->IsEnabled();
        Photograph(form, "email_log_sending.png");
        XKey(WXK_ESCAPE);
        XClick(form, "cancel");
        PumpFor(200ms);
        stayedOpen = form.IsModal() && form.Sending();
        PumpUntil([&] { return !messages.empty(); }, 30s);
        gap = meter.Largest();
        boxes = messages.size();
        if (form.IsModal()) {
            form.EndModal(wxID_CANCEL);
        }
    });
    EmailLog form(window, Model(), host, "log", 2);
    form.ShowModal();
    EXPECT_TRUE(waitingState) << "\"Send\" not disabled while the mail was out";
    EXPECT_TRUE(stayedOpen) << "the form closed while its mail was out";
    ASSERT_EQ(boxes, 1u);
    EXPECT_EQ(messages.back().text.BeforeFirst('\n'), "Send Error ( code : -1 )");
    EXPECT_LT(gap, kLiveGap) << "the event loop stalled for "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(gap).count()
                             << " ms";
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
    unsetenv("XDG_DOCUMENTS_DIR");
    setenv("FLEETDESK_TIME_SCALE", fleetdesk::ui::kTimeScale, 1);
    return fleetdesk::test::RunWindowTests(
        argv[0], new fleetdesk::ui::fleetDeskApp, fleetdesk::ui::g_skip, &fleetdesk::ui::g_display,
        [] { delete wxLog::SetActiveTarget(new wxLogStderr); },
        fleetdesk::test::WithWindowManager::Yes);
}
