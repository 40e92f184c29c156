// The windows that reach the workspace only through the model, typed and
// clicked through the X server under openbox: the add-hosts wizard beside
// fleetdesk-cli host add (one check in one order, the web probe's limit
// scaled by the time scale), the History page's filter boxes beside
// fleetdesk-cli history, the e-mail settings and the log mail to aiosmtpd,
// and the new-workspace dialog's data folder. Each window is photographed
// into build/test-artefacts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/checkbox.h>
#include <wx/log.h>
#include <wx/notebook.h>
#include <wx/stattext.h>
#include <wx/timer.h>
#include <nlohmann/json.hpp>

#include "fleetdesk/console/fleetdesk_model.h"
#include "fleetdesk/console/main_controller.h"
#include "fleetdesk/console/text_convert.h"
#include "fleetdesk/device/snmp_session.h"
#include "fleetdesk/jobs/device_library.h"
#include "fleetdesk/ui/add_devices_wizard.h"
#include "fleetdesk/ui/create_workspace_dialog.h"
#include "fleetdesk/ui/fleetdesk_app.h"
#include "fleetdesk/ui/history_panel.h"
#include "fleetdesk/ui/log_viewer.h"
#include "fleetdesk/ui/main_window.h"
#include "fleetdesk/ui/message_box.h"
#include "fleetdesk/ui/password_query.h"
#include "fleetdesk/ui/setting_email.h"
#include "fleetdesk/vocabulary/device_types.h"
#include "tests/support/console_app_test.h"
#include "tests/support/device_test_support.h"
#include "tests/support/fleetsim_fleet.h"
#include "tests/support/http_canned_server.h"
#include "tests/support/model_internals.h"
#include "tests/support/smtp_sink.h"
#include "tests/support/test_support.h"
#include "tests/support/wx_test_driver.h"
#include "tests/support/xvfb_display.h"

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

std::string g_skip;     // why the GUI cannot run here (empty: it can)
std::string g_display;  // ":N"

// The time scale of this program (and of the CLI runs it starts): the web
// probe's 10 s become half a second.
constexpr const char* kTimeScale = "0.05";
constexpr auto kScaledProbe = 500ms;
// Far below the unscaled 10 s probe, far above the scaled one on a loaded
// machine.
constexpr auto kQuickFailure = 6s;

void Photograph(wxTopLevelWindow& window, const std::string& name) {
    test::PhotographWindow(window, g_display, name);
}

// Runs `script` on the modal dialog of type D once it is open, looking every
// 20 ms from a timer, which leaves the X server's events to the toolkit in
// between (WhenModal's look-ups follow each other through the pending-event
// queue): for a dialog that opens from a click still on its way through the
// X server. A dialog that does not open in `within` is a failure.
template <typename D>
class WhenModalOpens : public wxTimer {
  public:
    explicit WhenModalOpens(std::function<void(D&)> script, std::chrono::milliseconds within = 20s)
        : script_(std::move(script)), deadline_(Clock::now() + within) {
        Start(20);
    }
    void Notify() override {
        if (D* dialog = test::OpenModal<D>()) {
            Stop();
            script_(*dialog);
        } else if (Clock::now() > deadline_) {
            Stop();
            ADD_FAILURE() << "the dialog did not open";
        }
    }

  private:
    std::function<void(D&)> script_;
    Clock::time_point deadline_;
};

class ModelWindows : public test::ConsoleAppTest {
  protected:
    ModelWindows() : ConsoleAppTest(g_skip) {}

    test::RunResult Cli(std::vector<std::string> args, const std::string& devicePassword = "pw") {
        args.insert(args.begin(),
                    std::string(FLEETDESK_BINARY_DIR) + "/fleetdesk/cli/fleetdesk-cli");
        return test::Run(args, {},
                         {{"FLEETDESK_MASTER_PASSWORD", "right"},
                          {"FLEETDESK_DEVICE_PASSWORD", devicePassword},
                          {"FLEETDESK_TIME_SCALE", kTimeScale}});
    }

    // A workspace made by fleetdesk-cli (master password "right").
    std::string CliWorkspace(const std::string& name) {
        const test::RunResult r =
            Cli({"workspace", "create", "--dir", dir.path().string(), "--name", name});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        return dir / ("workspace/" + name + ".fdw");
    }

    void OpenInConsole(const std::string& path) {
        OpenTypingMasterPassword(path, "right", std::chrono::seconds(5));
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

    std::vector<wxString> Texts(const wxString& caption) const {
        std::vector<wxString> out;
        for (const auto& m : messages) {
            if (m.caption == caption) {
                out.push_back(m.text);
            }
        }
        return out;
    }

    TempDir dir;
};

// --- One add-host check ------------------------------------------------------------

TEST_F(ModelWindows, AddHostsWizardAndHostAddMakeOneCheckInOneOrder) {
    if (!test::IsRoot()) {
        GTEST_SKIP() << "the units' ports (UDP 161, TCP 80) need root";
    }
    SetSnmpPacing(test::SnmpTestPacing());
    // [0] a VardaBox2 whose web port is a recording server of the test's,
    // [1] no unit at all, only a web server that never answers.
    test::LoopbackBlock ip(2);
    test::FleetsimFleet fleet(
        {"--time-scale", kTimeScale, "vardabox2@" + ip[0] + ",password=pw,web=off"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    test::CannedHttpServer web(ip[0]);
    web.Always("/phpinfo.php", test::Answer(200));
    test::CannedHttpServer stall(ip[1]);
    test::CannedAnswer silence;
    silence.action = test::CannedAnswer::Action::Stall;
    stall.Always("/phpinfo.php", silence);
    ASSERT_TRUE(web.Listening() && stall.Listening());
    OpenInConsole(CliWorkspace("Plant"));

    struct Step {
        wxString status;
        std::size_t webAsked = 0;    // requests the unit's web port saw so far
        std::size_t stallAsked = 0;  // requests the silent web server saw so far
        Clock::duration took{};
    };
    std::vector<Step> steps;
    bool focused = false;
    WhenModal<AddDevicesWizard>([&](AddDevicesWizard& wizard) {
        // Where the label wrapped to fit, its line breaks read as the blanks
        // they replaced.
        const auto status = [&] {
            wxString text = Find<wxStaticText>(wizard, "status")->GetLabel();
            text.Replace("\n", " ");
            return text;
        };
        const auto settled = [&] { return status() != "Ready" && status() != "Connecting..."; };
        const auto record = [&](Clock::time_point started) {
            PumpUntil(settled, 20s);
            steps.push_back(
                {status(), web.Lines().size(), stall.Lines().size(), Clock::now() - started});
        };
        focused = FocusOn(*Find<wxTextCtrl>(wizard, "hostAddress"));
        if (focused) {
            // A refused password: the write test fails, SNMPv1 stays silent,
            // the web server answers.
            XType(wxString::FromUTF8(ip[0]));
            XKey(WXK_TAB);
            XType("wrong");
            auto started = Clock::now();
            XKey(WXK_RETURN);
            record(started);
            // The right one (typed over the selected field): the write test
            // passes and nothing else is asked.
            XType("pw");
            started = Clock::now();
            XKey(WXK_RETURN);
            record(started);
            // Nothing answers SNMP; the web server says nothing until the
            // probe's scaled limit.
            FocusOn(*Find<wxTextCtrl>(wizard, "hostAddress"));
            XType(wxString::FromUTF8(ip[1]));
            FocusOn(*Find<wxTextCtrl>(wizard, "hostPassword"));
            XType("pw");
            started = Clock::now();
            XClick(wizard, "add");
            record(started);
            Photograph(wizard, "model_add_hosts_wizard.png");
        }
        XClick(wizard, "ok");
        if (!PumpUntil([&] { return !wizard.IsModal(); }, 5s)) {
            wizard.EndModal(wxID_CANCEL);
        }
    });
    Controller().HandleEvent({MainWindowEventCode::AddHosts, {}});
    ASSERT_TRUE(PumpUntil([&] { return !Model().IsAddingHosts(); }));
    ASSERT_TRUE(focused) << "the wizard's address field never got the keyboard focus";
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0].status, "Invalid host password");
    EXPECT_EQ(steps[0].webAsked, 1u);
    EXPECT_EQ(steps[1].status, "Host added");
    EXPECT_EQ(steps[1].webAsked, 1u) << "a unit that passes the write test is asked nothing else";
    EXPECT_EQ(steps[2].status, "Could not connect to host: " + wxString::FromUTF8(ip[1]));
    EXPECT_EQ(steps[2].stallAsked, 1u);
    EXPECT_GE(steps[2].took, kScaledProbe - 50ms) << "the web probe was not waited for";
    EXPECT_LT(steps[2].took, kQuickFailure) << "the web probe's limit is not scaled";
    ASSERT_NE(Record(ip[0]), nullptr);
    EXPECT_EQ(Record(ip[0])->GetKind(), static_cast<int>(DeviceKind::VardaBox2));
    EXPECT_EQ(Record(ip[1]), nullptr);
    EXPECT_TRUE(messages.empty()) << messages.front().text;

    // The command line: the same answers to the same questions, in the same
    // order, with the same probe limit.
    const std::string yard = CliWorkspace("Yard");
    test::RunResult r = Cli({"host", "add", ip[0], "--workspace", yard}, "wrong");
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Error message: Invalid host password"), std::string::npos) << r.err;
    EXPECT_EQ(web.Lines().size(), 2u);
    r = Cli({"host", "add", ip[0], "--workspace", yard, "--json"}, "pw");
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(web.Lines().size(), 2u) << "a unit that passes the write test is asked nothing else";
    const auto started = Clock::now();
    r = Cli({"host", "add", ip[1], "--workspace", yard}, "pw");
    const auto took = Clock::now() - started;
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Error message: Could not connect to host: " + ip[1]), std::string::npos)
        << r.err;
    EXPECT_EQ(stall.Lines().size(), 2u);
    EXPECT_GE(took, kScaledProbe - 50ms);
    EXPECT_LT(took, kQuickFailure);
    EXPECT_EQ(web.Unexpected().size(), 0u);
}

// --- History page ----------------------------------------------------------------

std::vector<std::vector<wxString>> Rows(wxListCtrl& list) {
    std::vector<std::vector<wxString>> rows;
    for (long row = 0; row < list.GetItemCount(); ++row) {
        std::vector<wxString> cells;
        for (int column = 0; column < list.GetColumnCount(); ++column) {
            cells.push_back(list.GetItemText(row, column));
        }
        rows.push_back(cells);
    }
    return rows;
}

TEST_F(ModelWindows, HistoryBoxesListWhatTheCommandLineListsForTheSameFilter) {
    const std::string path = CliWorkspace("Log");
    OpenInConsole(path);
    CDeviceLibrary& library = *test::ModelInternals::Library(Model());
    const struct {
        int host;
        int action;
        int status;
        std::int32_t date;
        const char* message;
    } records[] = {
        {1, 3, 100, 1706700000, "a.cnf"}, {2, 3, -6, 1706700100, "b.cnf"},
        {1, 4, 100, 1706700200, "c.cnf"}, {1, 2, 1, 1706700300, "fw.bin"},
        {2, 2, -3, 1706700400, "fw.bin"}, {1, 5, 100, 1706700500, "-"},
    };
    for (const auto& r : records) {
        ASSERT_GT(library.AddHistory(r.host, "10.0.0." + std::to_string(r.host), r.action, r.status,
                                     r.date, r.message),
                  0);
    }
    // The records' notifications are handled before the page is shown.
    ASSERT_TRUE(PumpUntil([] { return !wxTheApp->HasPendingEvents(); }, 10s));
    HistoryPanel* history = window->GetHistoryPanel();
    auto* notebook = dynamic_cast<wxNotebook*>(history->GetParent());
    ASSERT_NE(notebook, nullptr);
    notebook->SetSelection(notebook->FindPage(history));
    history->SetHostFilter({1});
    ASSERT_TRUE(PumpUntil([&] { return history->IsShownOnScreen(); }));

    // The operator unticks "Send Configuration": host 1's backups and
    // upgrades, newest first.
    XClick(*history->SendConfigurationBox());
    ASSERT_TRUE(PumpUntil([&] { return !history->SendConfigurationBox()->IsChecked(); }));
    PumpUntil([&] { return history->List()->GetItemCount() == 2; });
    const auto rows = Rows(*history->List());
    Photograph(*window, "model_history_page.png");

    const test::RunResult cli = Cli({"history", "--workspace", path, "--host", "1", "--action",
                                     "get", "--action", "firmware", "--json"});
    ASSERT_EQ(cli.exit_code, 0) << cli.err;
    const auto listed = nlohmann::json::parse(cli.out);
    ASSERT_EQ(rows.size(), listed.size());
    ASSERT_EQ(rows.size(), 2u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i][0], wxString::FromUTF8(listed[i]["date_text"].get<std::string>()));
        EXPECT_EQ(rows[i][1], wxString::FromUTF8(listed[i]["host_name"].get<std::string>()));
        EXPECT_EQ(rows[i][2], wxString::FromUTF8(listed[i]["action_text"].get<std::string>()));
        EXPECT_EQ(rows[i][3], wxString::FromUTF8(listed[i]["status_text"].get<std::string>()));
        EXPECT_EQ(rows[i][4], wxString::FromUTF8(listed[i]["message"].get<std::string>()));
    }
    EXPECT_EQ(rows[0][4], "fw.bin");
    EXPECT_EQ(rows[0][2], "Send Firmware");
    EXPECT_EQ(rows[1][4], "a.cnf");

    // Every box unticked: nothing is asked and nothing listed.
    XClick(*history->GetConfigurationBox());
    XClick(*history->SendFirmwareBox());
    EXPECT_TRUE(PumpUntil([&] { return history->List()->GetItemCount() == 0; }));
    // Ticked again, with every host: all six, oldest first.
    history->SetHostFilter({});
    for (wxCheckBox* box : {history->GetConfigurationBox(), history->SendConfigurationBox(),
                            history->SendFirmwareBox()}) {
        XClick(*box);
    }
    EXPECT_TRUE(PumpUntil([&] { return history->List()->GetItemCount() == 6; }));
    EXPECT_EQ(history->List()->GetItemText(0, 4), "a.cnf");
    EXPECT_EQ(history->List()->GetItemText(5, 2), "Restore to Default");
}

// --- Mail settings and the log mail --------------------------------------------------

TEST_F(ModelWindows, MailSettingsAndTheLogMailGoThroughTheModel) {
    if (!test::IsRoot()) {
        GTEST_SKIP() << "port 25 needs root";
    }
    if (test::Run({"/usr/bin/python3", "-c", "import aiosmtpd"}).exit_code != 0) {
        GTEST_FAIL() << "python3-aiosmtpd is missing (scripts/setup.sh installs it)";
    }
    test::SmtpSink server("accept");
    ASSERT_TRUE(server.up());
    const std::string path = CliWorkspace("Mail");
    const test::RunResult add =
        Cli({"host", "add", "127.0.0.9", "--workspace", path, "--no-check"});
    ASSERT_EQ(add.exit_code, 0) << add.err;
    OpenInConsole(path);
    DeviceData* host = Record("127.0.0.9");
    ASSERT_NE(host, nullptr);

    bool stayedOnBadSender = false;
    WhenModal<SettingEmail>([&](SettingEmail& form) {
        EXPECT_EQ(Find<wxTextCtrl>(form, "mailFrom")->GetValue(), "");
        if (FocusOn(*Find<wxTextCtrl>(form, "mailFrom"))) {
            XType("ops");
            XClick(form, "save");
            stayedOnBadSender = form.IsModal();
            FocusOn(*Find<wxTextCtrl>(form, "mailFrom"));
            XKey(WXK_END);
            XType("@fleet.test");
            FocusOn(*Find<wxTextCtrl>(form, "smtpServer"));
            XType(wxString::FromUTF8(server.address()));
        }
        XClick(form, "save");
        if (!PumpUntil([&] { return !form.IsModal(); }, 5s)) {
            form.EndModal(wxID_CANCEL);
        }
    });
    {
        SettingEmail form(window, Model());
        form.CentreOnParent();
        form.ShowModal();
    }
    EXPECT_TRUE(stayedOnBadSender);
    EXPECT_EQ(Texts("Message"), std::vector<wxString>{"Invalid email address."});
    const FleetDeskModel::MailSettings stored = Model().GetMailSettings();
    EXPECT_EQ(stored.sender, "ops@fleet.test");
    EXPECT_EQ(stored.server, wxString::FromUTF8(server.address()));
    // In the workspace itself, where the command line reads them too.
    std::string option;
    ASSERT_EQ(test::ModelInternals::Library(Model())->GetOption(option::kSenderAddress, option), 1);
    EXPECT_EQ(option, "ops@fleet.test");

    // Opened again, the form shows what the model holds.
    wxString shownSender, shownServer;
    WhenModal<SettingEmail>([&](SettingEmail& form) {
        shownSender = Find<wxTextCtrl>(form, "mailFrom")->GetValue();
        shownServer = Find<wxTextCtrl>(form, "smtpServer")->GetValue();
        Photograph(form, "model_email_settings.png");
        XClick(form, "cancel");
        if (!PumpUntil([&] { return !form.IsModal(); }, 5s)) {
            form.EndModal(wxID_CANCEL);
        }
    });
    {
        SettingEmail form(window, Model());
        form.CentreOnParent();
        form.ShowModal();
    }
    EXPECT_EQ(shownSender, "ops@fleet.test");
    EXPECT_EQ(shownServer, wxString::FromUTF8(server.address()));

    auto* viewer = new LogViewer(window, Model(), *host, 2);  // destroys itself
    viewer->CentreOnParent();
    viewer->Show();
    ASSERT_TRUE(PumpUntil([&] { return viewer->IsShownOnScreen(); }));
    Photograph(*viewer, "model_log_viewer.png");
    // The viewer is the active window before its button is clicked.
    ASSERT_TRUE(FocusOn(*Find<wxTextCtrl>(*viewer, "log")));
    messages.clear();
    wxString from;
    WhenModalOpens<EmailLog> script([&](EmailLog& form) {
        from = Find<wxTextCtrl>(form, "from")->GetValue();
        if (FocusOn(*Find<wxTextCtrl>(form, "to"))) {
            XType("support@vendor.test");
        }
        Photograph(form, "model_email_log.png");
        XClick(form, "send");
        if (!PumpUntil([&] { return !form.IsModal(); }, 10s)) {
            form.EndModal(wxID_CANCEL);
        }
    });
    XClick(*viewer, "sendEmail");
    ASSERT_TRUE(PumpUntil([&] { return !Texts("Message").empty(); }, 20s));
    EXPECT_EQ(from, "ops@fleet.test");
    EXPECT_EQ(Texts("Message"), std::vector<wxString>{"Email successfully sent"});
    const std::string mail = server.Delivered(1);
    EXPECT_NE(mail.find("FROM: ops@fleet.test"), std::string::npos) << mail.substr(0, 300);
    EXPECT_NE(mail.find("To: <support@vendor.test>"), std::string::npos) << mail.substr(0, 300);
    EXPECT_NE(mail.find("Subject: Firmware Upgrade Log IP:127.0.0.9 Name:"), std::string::npos)
        << mail.substr(0, 300);
    XClick(*viewer, "close");
    EXPECT_TRUE(PumpUntil([&] {
        return std::none_of(wxTopLevelWindows.begin(), wxTopLevelWindows.end(),
                            [](wxWindow* w) { return dynamic_cast<LogViewer*>(w) != nullptr; });
    }));
}

TEST_F(ModelWindows, MailWithoutAWorkspaceFailsWithItsCause) {
    DeviceFields host;
    host.ipAddress = "10.0.0.5";
    messages.clear();
    WhenModal<EmailLog>([&](EmailLog& form) {
        if (FocusOn(*Find<wxTextCtrl>(form, "from"))) {
            XType("ops@fleet.test");
        }
        FocusOn(*Find<wxTextCtrl>(form, "to"));
        XType("support@vendor.test");
        XClick(form, "send");
        EXPECT_TRUE(form.IsModal()) << "a failure keeps the form open";
        XClick(form, "cancel");
        if (!PumpUntil([&] { return !form.IsModal(); }, 5s)) {
            form.EndModal(wxID_CANCEL);
        }
    });
    {
        EmailLog form(window, Model(), host, "line", 2);
        form.ShowModal();
    }
    EXPECT_EQ(
        Texts("Message"),
        (std::vector<wxString>{"Please config SMTP server before sending an email.",
                               wxString::Format("Send Error ( code : %d )", err::kDeviceNotFound) +
                                   "\nCause: no workspace is open"}));
}

// --- New workspace ---------------------------------------------------------------

TEST_F(ModelWindows, NewWorkspaceDialogOpensOnTheDataFolder) {
    wxString shown;
    WhenModal<CreateWorkspaceDialog>([&](CreateWorkspaceDialog& dialog) {
        shown = Find<wxTextCtrl>(dialog, "workspaceDirectory")->GetValue();
        Photograph(dialog, "model_create_workspace.png");
        XClick(dialog, "cancel");
        if (!PumpUntil([&] { return !dialog.IsModal(); }, 5s)) {
            dialog.EndModal(wxID_CANCEL);
        }
    });
    Controller().CreateWorkspace();
    // The test's home has no documents folder of its own: the home itself.
    const wxString documents = wxString::FromUTF8(std::getenv("HOME"));
    EXPECT_EQ(shown, documents + "/FleetDesk");
    EXPECT_EQ(FleetDeskModel::DefaultDataRoot(), documents + "/FleetDesk/");
    EXPECT_FALSE(Model().HasWorkspace());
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
