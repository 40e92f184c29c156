// The log viewer driven through the X server (XTest) under openbox: Escape
// closes it wherever the focus is, and a mail that cannot be sent says why
// in the e-mail form's box, against real peers on loopback (nothing on the
// port, a name the resolver refuses, a server that never answers, aiosmtpd
// refusing the recipient). The firmware check of the send-firmware command
// tells firmware of the other family apart from a damaged file. The viewer
// and the form are photographed into build/test-artefacts.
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
#include <vector>

#include <wx/app.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include "fleetdesk/console/fleetdesk_model.h"
#include "fleetdesk/console/main_controller.h"
#include "fleetdesk/console/text_convert.h"
#include "fleetdesk/jobs/device_library.h"
#include "fleetdesk/storage/workspace_store.h"
#include "fleetdesk/ui/fleetdesk_app.h"
#include "fleetdesk/ui/log_viewer.h"
#include "fleetdesk/ui/main_window.h"
#include "fleetdesk/ui/message_box.h"
#include "fleetdesk/ui/password_query.h"
#include "tests/codeupdate/image_builder.h"
#include "tests/fleetdesk/core/core_test_files.h"
#include "tests/support/console_app_test.h"
#include "tests/support/device_test_support.h"
#include "tests/support/fleetsim_fleet.h"
#include "tests/support/model_internals.h"
#include "tests/support/smtp_sink.h"
#include "tests/support/test_support.h"
#include "tests/support/wx_test_driver.h"
#include "tests/support/xvfb_display.h"

namespace fleetdesk::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Find;
using test::FocusOn;
using test::PumpFor;
using test::PumpUntil;
using test::TempDir;
using test::WhenModal;
using test::XClick;
using test::XKey;

std::string g_skip;     // why the GUI cannot run here (empty: it can)
std::string g_display;  // ":N"

// A photograph of the part of the screen that `r` covers, checked to exist.
void PhotographScreen(const wxRect& r, const std::string& name) {
    const std::string path = test::ArtefactPath(name);
    const std::string geometry = std::to_string(r.width) + "x" + std::to_string(r.height) + "+" +
                                 std::to_string(r.x) + "+" + std::to_string(r.y);
    fs::remove(path);
    const test::RunResult shot = test::Run(
        {test::FindProgram("import"), "-window", "root", "-crop", geometry, "+repage", path}, {},
        {{"DISPLAY", g_display}});
    EXPECT_EQ(shot.exit_code, 0) << shot.err;
    EXPECT_TRUE(fs::exists(path)) << path;
}

// A photograph of a top-level window.
void Photograph(wxTopLevelWindow& window, const std::string& name) {
    window.Raise();
    window.Update();
    PumpFor(300ms);  // let the X server draw it
    PhotographScreen(window.GetScreenRect(), name);
}

// Runs `script` on the modal dialog of type D once it is open, looking every
// 20 ms from a timer. Unlike WhenModal, whose look-ups follow each other
// through the pending-event queue, the timer leaves the X server's events to
// the toolkit in between: the dialog here opens from a click that still has
// to come through the X server. A dialog that does not open in `within` is
// a failure.
template <typename D>
class WhenModalOpens : public wxTimer {
  public:
    WhenModalOpens(std::function<void(D&)> script, std::chrono::milliseconds within = 20s)
        : script_(std::move(script)), deadline_(std::chrono::steady_clock::now() + within) {
        Start(20);
    }
    void Notify() override {
        if (D* dialog = test::OpenModal<D>()) {
            Stop();
            script_(*dialog);
        } else if (std::chrono::steady_clock::now() > deadline_) {
            Stop();
            ADD_FAILURE() << "the dialog did not open";
        }
    }

  private:
    std::function<void(D&)> script_;
    std::chrono::steady_clock::time_point deadline_;
};

// Calls `tick` every 100 ms, also inside the toolkit's own modal loops.
class BoxAnswerer : public wxTimer {
  public:
    explicit BoxAnswerer(std::function<void()> tick) : tick_(std::move(tick)) { Start(100); }
    void Notify() override { tick_(); }

  private:
    std::function<void()> tick_;
};

bool AnyLogViewer() {
    return std::any_of(wxTopLevelWindows.begin(), wxTopLevelWindows.end(),
                       [](wxWindow* w) { return dynamic_cast<LogViewer*>(w) != nullptr; });
}

// A TCP port that takes connections (the kernel completes them from the
// backlog) and never says a word: a mail server that hangs.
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

class LogViewerKeys : public test::ConsoleAppTest {
  protected:
    LogViewerKeys() : ConsoleAppTest(g_skip) {}

    test::RunResult Cli(std::vector<std::string> args) {
        args.insert(args.begin(),
                    std::string(FLEETDESK_BINARY_DIR) + "/fleetdesk/cli/fleetdesk-cli");
        return test::Run(args, {},
                         {{"FLEETDESK_MASTER_PASSWORD", "right"},
                          {"FLEETDESK_DEVICE_PASSWORD", "pw"},
                          {"FLEETDESK_TIME_SCALE", "0.01"}});
    }

    // A workspace made by fleetdesk-cli (master password "right") with the
    // hosts at `addresses` (device password "pw"), opened in the console.
    void OpenWorkspace(const std::vector<std::string>& addresses) {
        const test::RunResult r =
            Cli({"workspace", "create", "--dir", dir.path().string(), "--name", "Plant"});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        const std::string path = dir / "workspace/Plant.fdw";
        for (const std::string& address : addresses) {
            const test::RunResult add =
                Cli({"host", "add", address, "--workspace", path, "--no-check"});
            ASSERT_EQ(add.exit_code, 0) << add.out << add.err;
        }
        WhenModal<PasswordQuery>([](PasswordQuery& query) {
            test::Type(query, "masterPassword", "right");
            test::Click(query, "ok");
        });
        Controller().OpenWorkspace(wxString::FromUTF8(path));
        ASSERT_TRUE(Model().IsUnlocked());
    }

    DeviceData* Record(const std::string& address) {
        if (DeviceDataTable* table = Model().GetDeviceTable()) {
            for (DeviceData* record : table->Records()) {
                if (record->GetIpAddress() == wxString::FromUTF8(address)) {
                    return record;
                }
            }
        }
        return nullptr;
    }

    TempDir dir;
};

TEST_F(LogViewerKeys, EscapeClosesTheViewerWhereverTheFocusIs) {
    test::LoopbackBlock ip(1);  // no unit: the viewer shows an empty log
    OpenWorkspace({ip[0]});
    DeviceData* host = Record(ip[0]);
    ASSERT_NE(host, nullptr);
    for (const char* focus : {"log", "saveToFile", "sendEmail", "close"}) {
        SCOPED_TRACE(focus);
        auto* viewer = new LogViewer(window, Model(), *host, 1);
        viewer->Show();
        ASSERT_TRUE(PumpUntil([&] { return viewer->IsShownOnScreen(); }));
        ASSERT_TRUE(FocusOn(*Find<wxWindow>(*viewer, focus)));
        XKey(WXK_ESCAPE);
        const bool closed = PumpUntil([] { return !AnyLogViewer(); }, 5s);
        EXPECT_TRUE(closed) << "Escape left the log viewer open";
        if (!closed) {
            viewer->Destroy();
            ASSERT_TRUE(PumpUntil([] { return !AnyLogViewer(); }));
        }
    }
    EXPECT_TRUE(messages.empty()) << messages.front().text;
}

TEST_F(LogViewerKeys, MailThatCannotBeSentSaysWhyInTheFormsBox) {
    if (!test::IsRoot()) {
        GTEST_SKIP() << "port 25 and the simulated unit's ports need root";
    }
    if (!test::SmtpSink::Available()) {
        GTEST_FAIL() << "python3-aiosmtpd is missing (scripts/setup.sh installs it)";
    }
    test::SmtpSink refusing("refuse");
    ASSERT_TRUE(refusing.up()) << refusing.output();
    test::LoopbackBlock ip(3);  // [0] a unit, [1] nothing listens, [2] a server that hangs
    SilentListener hanging(ip[2], 25);
    ASSERT_TRUE(hanging.ok());
    test::FleetsimFleet fleet(
        {"--time-scale", "0.005", "vardabox2@" + ip[0] + ",password=pw,name=two,firmware=v1"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    OpenWorkspace({ip[0]});
    DeviceData* host = Record(ip[0]);
    ASSERT_NE(host, nullptr);
    // A firmware run gives the host a log to show and to mail.
    const std::string package = test::MakePackage(
        dir, "fw", {{"main.enc", test::Microcode(3000, 2)}, {"web.bin", test::Pattern(1500, 3)}});
    CDeviceLibrary& library = *test::ModelInternals::Library(Model());
    ASSERT_EQ(library.StartSendFirmware(host->GetHostId(), package), 1);
    ASSERT_TRUE(test::WaitIdle(library, host->GetHostId(), 60s));
    Model().RefreshDevice(*host);
    library.SetOption(option::kSenderAddress, "ops@fleet.test");

    auto* viewer = new LogViewer(window, Model(), *host, 2);
    viewer->Show();
    ASSERT_TRUE(PumpUntil([&] { return viewer->IsShownOnScreen(); }));
    EXPECT_FALSE(Find<wxTextCtrl>(*viewer, "log")->IsEmpty());
    Photograph(*viewer, "log_viewer_firmware_log.png");

    // The time-out is the client's 30 s reply wait at the test's time scale.
    const struct {
        const char* name;
        std::string server;
        wxString text;
    } rows[] = {
        {"nothing on the port", ip[1],
         "Send Error ( code : -61 )\nCause: connection refused (" + ip[1] + " port 25)"},
        // An empty label: the resolver refuses the name without asking any
        // name server, so no query leaves the machine.
        {"a name that cannot be resolved", "mail..test",
         "Send Error ( code : -61 )\nCause: name not resolved: mail..test"},
        {"a server that never answers", ip[2],
         "Send Error ( code : -1 )\nCause: no reply from the server within 1.5 s (time-out)"},
        {"a server that refuses the recipient", refusing.address(),
         "Send Error ( code : 550 )\nCause: the server replied: 550 5.1.1 Mailbox unavailable"},
    };
    messages.clear();
    std::vector<wxString> shown;
    bool stayedOpen = true;
    WhenModalOpens<EmailLog> script([&](EmailLog& form) {
        Find<wxTextCtrl>(form, "to")->ChangeValue("support@vendor.test");
        // The form is where the window manager put it, and active, before
        // anything is clicked in it.
        if (!FocusOn(*Find<wxWindow>(form, "send"))) {
            ADD_FAILURE() << "the form never got the keyboard focus";
            form.EndModal(wxID_CANCEL);
            return;
        }
        for (const auto& row : rows) {
            library.SetOption(option::kMailServer, row.server);
            const std::size_t before = messages.size();
            XClick(form, "send");
            if (!PumpUntil([&] { return messages.size() > before; }, 20s)) {
                ADD_FAILURE() << row.name << ": no box";
                break;
            }
            shown.push_back(messages.back().text);
            EXPECT_EQ(messages.back().caption, "Message") << row.name;
            stayedOpen = stayedOpen && form.IsModal();
        }
        Photograph(form, "email_log_send_error.png");

        // Once more with the toolkit's own box, to see the cause as the
        // operator does: photographed, then answered with Enter.
        library.SetOption(option::kMailServer, ip[1]);
        const wxRect area = form.GetScreenRect();
        bool boxOpen = false;
        int ticksOpen = 0;
        SetMessageResponder([&](const MessageRequest& request) {
            messages.push_back(request);
            boxOpen = true;
            const int answer =
                wxMessageBox(request.text, request.caption, request.style, request.parent);
            boxOpen = false;
            return answer;
        });
        BoxAnswerer answerer([&] {
            if (!boxOpen) {
                return;
            }
            if (++ticksOpen == 4) {  // drawn by now
                PhotographScreen(area, "email_log_send_error_box.png");
            } else if (ticksOpen > 4) {
                wxUIActionSimulator().Char(WXK_RETURN);
            }
        });
        const std::size_t before = messages.size();
        XClick(form, "send");
        EXPECT_TRUE(PumpUntil([&] { return messages.size() > before && !boxOpen; }, 20s));
        answerer.Stop();
        SetMessageResponder([this](const MessageRequest& request) {
            messages.push_back(request);
            return wxOK;
        });
        EXPECT_EQ(messages.back().text, rows[0].text);
        XClick(form, "cancel");
        if (form.IsModal()) {
            form.EndModal(wxID_CANCEL);
        }
    });
    XClick(*viewer, "sendEmail");
    ASSERT_TRUE(PumpUntil([] { return test::OpenModal<EmailLog>() == nullptr; }, 60s));
    ASSERT_EQ(shown.size(), std::size(rows));
    for (std::size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i], rows[i].text) << rows[i].name;
    }
    EXPECT_TRUE(stayedOpen) << "a failed send closed the form";
    EXPECT_FALSE(refusing.AnyDelivered());

    viewer->Destroy();
    EXPECT_TRUE(PumpUntil([] { return !AnyLogViewer(); }));
}

TEST_F(LogViewerKeys, SendFirmwareTellsTheOtherFamilysFirmwareFromADamagedFile) {
    if (!test::IsRoot()) {
        GTEST_SKIP() << "the simulated units' ports need root";
    }
    test::LoopbackBlock ip(2);
    test::FleetsimFleet fleet({"--time-scale", "0.01", "vardabox2@" + ip[0] + ",password=pw",
                               "kelmabox@" + ip[1] + ",password=pw"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    OpenWorkspace({ip[0], ip[1]});
    DeviceData* varda = Record(ip[0]);
    DeviceData* kelma = Record(ip[1]);
    ASSERT_NE(varda, nullptr);
    ASSERT_NE(kelma, nullptr);
    ASSERT_TRUE(PumpUntil(
        [&] {
            Model().RefreshDevice(*varda);
            Model().RefreshDevice(*kelma);
            return varda->GetKind() == 1 && kelma->GetKind() == 4;
        },
        20s))
        << varda->GetKind() << " " << kelma->GetKind();

    const std::string image = test::LinuxImage(dir, "kelma.bin", '2');
    const std::string damaged = test::LinuxImage(dir, "kelma_damaged.bin", '2', false);
    const std::string package = test::MakePackage(
        dir, "fw2", {{"main.enc", test::Microcode(3000, 2)}, {"web.bin", test::Pattern(900, 2)}});
    const wxString otherFamily =
        "Firmware file validation failed.\nError message: Invalid firmware architecture";
    const struct {
        const char* name;
        DeviceData* host;
        std::string file;
        wxString text;
    } rows[] = {
        {"KelmaBox image for a VardaBox2", varda, image, otherFamily},
        {"damaged KelmaBox image for a VardaBox2", varda, damaged, otherFamily},
        {"VardaBox package for a KelmaBox", kelma, package, otherFamily},
        {"damaged KelmaBox image for a KelmaBox", kelma, damaged, "MD5 checksum failure."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        messages.clear();
        Controller().HandleEvent({MainWindowEventCode::SendFirmware,
                                  HostListPair{{row.host}, wxString::FromUTF8(row.file)}});
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].text, row.text);
        EXPECT_EQ(messages[0].caption, "fleetDesk");
        // Refused before anything started.
        EXPECT_EQ(row.host->GetState(), 1);
    }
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
    // Every wait of the library at 1/20: the mail client's 30 s reply wait
    // becomes 1.5 s.
    setenv("FLEETDESK_TIME_SCALE", "0.05", 1);
    return fleetdesk::test::RunWindowTests(
        argv[0], new fleetdesk::ui::fleetDeskApp, fleetdesk::ui::g_skip, &fleetdesk::ui::g_display,
        [] { delete wxLog::SetActiveTarget(new wxLogStderr); },
        fleetdesk::test::WithWindowManager::Yes);
}
