// The console's host and log dialogs and Configure Host, driven in-process
// under an Xvfb display of the test's own: the add-hosts wizard and the host
// properties dialog against fleetsim units, the checksum query with a real
// firmware package, the log viewer and its mail to aiosmtpd, the e-mail
// settings form, and the login page that Configure Host writes and erases.
// The desktop's opener (xdg-open) is a recording script on PATH: the one
// piece of a desktop that cannot run here. Each dialog is photographed into
// build/test-artefacts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/config.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/listbox.h>
#include <wx/log.h>
#include <wx/settings.h>
#include <wx/stattext.h>
#include <wx/stdpaths.h>

#include "common/tcp_socket.h"
#include "fleetdesk/console/fleetdesk_model.h"
#include "fleetdesk/console/main_controller.h"
#include "fleetdesk/console/recent_workspaces.h"
#include "fleetdesk/console/text_convert.h"
#include "fleetdesk/core/login_page.h"
#include "fleetdesk/device/firmware_check.h"
#include "fleetdesk/device/snmp_session.h"
#include "fleetdesk/jobs/device_library.h"
#include "fleetdesk/mail/fast_smtp.h"
#include "fleetdesk/storage/workspace_store.h"
#include "fleetdesk/ui/add_devices_wizard.h"
#include "fleetdesk/ui/checksum_query.h"
#include "fleetdesk/ui/device_properties_dlg.h"
#include "fleetdesk/ui/fleetdesk_app.h"
#include "fleetdesk/ui/log_viewer.h"
#include "fleetdesk/ui/main_window.h"
#include "fleetdesk/ui/message_box.h"
#include "fleetdesk/ui/password_query.h"
#include "fleetdesk/ui/setting_email.h"
#include "fleetdesk/ui/support_address.h"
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
using test::Click;
using test::Find;
using test::Key;
using test::OpenModal;
using test::PumpFor;
using test::PumpUntil;
using test::TempDir;
using test::Type;
using test::WhenModal;

std::string g_skip;     // why the GUI cannot run here (empty: it can)
std::string g_display;  // ":N"
std::string g_opened;   // the file the recording xdg-open appends its argument to
std::string g_path;     // PATH with the recording xdg-open in front

fleetDeskApp& App() {
    return *static_cast<fleetDeskApp*>(wxTheApp);
}

// A label's text; where it was wrapped to fit, the line breaks read as the
// blanks they replaced.
wxString Label(wxWindow& dialog, const char* name) {
    wxString text = Find<wxStaticText>(dialog, name)->GetLabel();
    text.Replace("\n", " ");
    return text;
}

// A photograph of a top-level window, checked to exist.
void Photograph(wxTopLevelWindow& window, const std::string& name) {
    test::PhotographWindow(window, g_display, name);
}

// The support address setting, in the settings file the console reads.
void SetSupportAddress(const wxString& address) {
    wxConfig store(kSettingsApplication, kSettingsVendor);
    if (address.empty()) {
        store.DeleteEntry(kSupportEmailValue);
    } else {
        store.Write(kSupportEmailValue, address);
    }
    store.Flush();
}

class ConsoleDialogs : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!g_skip.empty()) {
            GTEST_SKIP() << g_skip;
        }
        SetSnmpPacing(test::SnmpTestPacing());
        SetMessageResponder([this](const MessageRequest& request) {
            messages.push_back(request);
            return (request.style & wxYES_NO) != 0 ? wxNO : wxOK;
        });
        setenv("PATH", g_path.c_str(), 1);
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

    test::RunResult Cli(std::vector<std::string> args, const std::string& devicePassword = "pw") {
        args.insert(args.begin(),
                    std::string(FLEETDESK_BINARY_DIR) + "/fleetdesk/cli/fleetdesk-cli");
        return test::Run(args, {},
                         {{"FLEETDESK_MASTER_PASSWORD", "right"},
                          {"FLEETDESK_DEVICE_PASSWORD", devicePassword},
                          {"FLEETDESK_TIME_SCALE", "0.01"}});
    }

    // A workspace made by fleetdesk-cli (master password "right") holding
    // `hosts` as (address, stored password) pairs, added without a check.
    std::string Workspace(const std::vector<std::pair<std::string, std::string>>& hosts = {}) {
        const test::RunResult r =
            Cli({"workspace", "create", "--dir", dir.path().string(), "--name", "Plant"});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        const std::string path = dir / "workspace/Plant.fdw";
        for (const auto& [address, password] : hosts) {
            const test::RunResult add =
                Cli({"host", "add", address, "--workspace", path, "--no-check"}, password);
            EXPECT_EQ(add.exit_code, 0) << add.out << add.err;
        }
        return path;
    }

    void OpenInConsole(const std::string& path) {
        WhenModal<PasswordQuery>([](PasswordQuery& query) {
            Type(query, "masterPassword", "right");
            Click(query, "ok");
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

    wxColour RowColour(const std::string& address) const {
        for (const MainWindow::HostRow& row : window->HostRows()) {
            if (row.address == wxString::FromUTF8(address)) {
                return row.colour;
            }
        }
        return wxNullColour;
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

    std::vector<MessageRequest> messages;
    MainWindow* window = nullptr;
    TempDir dir;
};

// --- Add hosts wizard ----------------------------------------------------------

TEST_F(ConsoleDialogs, AddHostsWizardChecksEachHostAndHandsBackThePassedOnes) {
    if (!test::IsRoot()) {
        GTEST_SKIP() << "the simulated unit's ports need root";
    }
    test::LoopbackBlock ip(2);  // [0] a unit, [1] nothing at all
    test::FleetsimFleet fleet({"--time-scale", "0.01", "kelmabox@" + ip[0] + ",password=s3cret"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    OpenInConsole(Workspace());

    std::vector<std::pair<std::string, wxString>> statuses;  // after each step
    wxString maskAfterMiddleBackspace;
    bool spacePassedOn = false;
    bool wrongSelected = false;
    bool clearedAfterDuplicate = false;
    WhenModal<AddDevicesWizard>([&](AddDevicesWizard& wizard) {
        auto* address = Find<wxTextCtrl>(wizard, "hostAddress");
        auto* password = Find<wxTextCtrl>(wizard, "hostPassword");
        const auto add = [&](const char* step, const std::string& text) {
            address->ChangeValue(wxString::FromUTF8(text));
            Click(wizard, "add");
            // The check answers through the event loop.
            EXPECT_TRUE(PumpUntil([&] { return !wizard.Checking(); }, 20s)) << step;
            statuses.emplace_back(step, Label(wizard, "status"));
        };
        EXPECT_EQ(Label(wizard, "status"), "Ready");
        Type(wizard, "hostPassword", "kept");
        for (const char* bad : {"300.1.1.1", "10.0.0. 1", " 10.0.0.1", "010.0.0.1", "10.0.0",
                                "10.0.0.1.5", "unit.example", ""}) {
            add(bad, bad);
            // An invalid address keeps both fields as typed.
            EXPECT_EQ(address->GetValue(), bad);
            EXPECT_EQ(password->GetValue(), wxString(kMaskCharacter, 4));
        }
        password->SelectAll();
        Key(*password, WXK_DELETE);
        EXPECT_TRUE(password->IsEmpty());

        // Masked entry: backspace with the caret in the middle removes the
        // last character; a space passes on and is no part of the password.
        Type(wizard, "hostPassword", "s3cretX");
        password->SetInsertionPoint(2);
        Key(*password, WXK_BACK);
        maskAfterMiddleBackspace = password->GetValue();
        spacePassedOn = Key(*password, ' ');
        // Selecting everything and typing one character leaves that one.
        password->SelectAll();
        Type(wizard, "hostPassword", "w");
        add("wrong password", ip[0]);
        wrongSelected =
            password->GetStringSelection() == password->GetValue() && !password->GetValue().empty();
        EXPECT_EQ(address->GetValue(), wxString::FromUTF8(ip[0]));

        password->SelectAll();
        Key(*password, WXK_BACK);
        Type(wizard, "hostPassword", "s3cretX");
        password->SetInsertionPoint(3);
        Key(*password, WXK_BACK);  // "s3cret", whatever the caret
        Key(*password, ' ');
        add("right password", ip[0]);
        EXPECT_EQ(address->GetValue(), "");
        EXPECT_EQ(password->GetValue(), "");

        Type(wizard, "hostPassword", "abc");
        add("again", ip[0]);
        clearedAfterDuplicate = address->IsEmpty() && password->IsEmpty();
        Type(wizard, "hostPassword", "x");
        add("nothing there", ip[1]);
        Photograph(wizard, "add_hosts_wizard.png");
        Click(wizard, "ok");
    });
    Controller().HandleEvent({MainWindowEventCode::AddHosts, {}});
    ASSERT_TRUE(PumpUntil([&] { return !Model().IsAddingHosts(); }));

    const std::vector<std::pair<std::string, wxString>> expected = {
        {"300.1.1.1", "Invalid IP address."},
        {"10.0.0. 1", "Invalid IP address."},
        {" 10.0.0.1", "Invalid IP address."},
        {"010.0.0.1", "Invalid IP address."},
        {"10.0.0", "Invalid IP address."},
        {"10.0.0.1.5", "Invalid IP address."},
        {"unit.example", "Invalid IP address."},
        {"", "Invalid IP address."},
        {"wrong password", "Invalid host password"},
        {"right password", "Host added"},
        {"again", "Host: " + wxString::FromUTF8(ip[0]) + " already added."},
        {"nothing there", "Could not connect to host: " + wxString::FromUTF8(ip[1])},
    };
    EXPECT_EQ(statuses, expected);
    EXPECT_EQ(maskAfterMiddleBackspace, wxString(kMaskCharacter, 6));
    EXPECT_TRUE(spacePassedOn);
    EXPECT_TRUE(wrongSelected);
    EXPECT_TRUE(clearedAfterDuplicate);
    // The controller added the one host that passed, with its password.
    DeviceData* added = Record(ip[0]);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->GetPassword(), "s3cret");
    EXPECT_EQ(Record(ip[1]), nullptr);
    EXPECT_TRUE(messages.empty()) << messages.front().text;

    // The host is in the workspace now: the wizard says so at once.
    wxString status;
    WhenModal<AddDevicesWizard>([&](AddDevicesWizard& wizard) {
        Find<wxTextCtrl>(wizard, "hostAddress")->ChangeValue(wxString::FromUTF8(ip[0]));
        Click(wizard, "add");
        status = Label(wizard, "status");
        Click(wizard, "ok");  // an empty list: OK with nothing to add
    });
    Controller().HandleEvent({MainWindowEventCode::AddHosts, {}});
    ASSERT_TRUE(PumpUntil([&] { return !Model().IsAddingHosts(); }));
    EXPECT_EQ(status, "Host: " + wxString::FromUTF8(ip[0]) + " already added.");
    EXPECT_EQ(Model().GetDeviceTable()->Size(), 1u);
}

// --- Host properties -------------------------------------------------------------

TEST_F(ConsoleDialogs, PropertiesStoreOnlyAPasswordTheUnitAccepts) {
    if (!test::IsRoot()) {
        GTEST_SKIP() << "the simulated unit's ports need root";
    }
    test::LoopbackBlock ip(1);
    test::FleetsimFleet fleet({"--time-scale", "0.01", "kelmabox@" + ip[0] + ",password=right1"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    OpenInConsole(Workspace({{ip[0], "stale"}}));
    ASSERT_NE(Record(ip[0]), nullptr);
    // The stored password gets no answer: the row is grey.
    const wxColour grey = wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT);
    ASSERT_TRUE(PumpUntil([&] { return RowColour(ip[0]) == grey; }, 20s));

    auto* hosts = dynamic_cast<wxListCtrl*>(window->FindWindow(kHostListId));
    ASSERT_NE(hosts, nullptr);
    // None selected, then the one row.
    wxCommandEvent setPassword(wxEVT_MENU, kSetPasswordId);
    window->HandleWindowEvent(setPassword);
    EXPECT_EQ(Texts("Message"), std::vector<wxString>{"Please select at least one host."});
    hosts->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);

    std::vector<wxString> failures;
    bool stayedOpen = false;
    wxString keptPassword;
    WhenModal<DevicePropertiesDlg>([&](DevicePropertiesDlg& dialog) {
        EXPECT_EQ(dialog.GetTitle(), "Host Properties");
        EXPECT_EQ(Find<wxTextCtrl>(dialog, "address")->GetValue(), wxString::FromUTF8(ip[0]));
        EXPECT_FALSE(Find<wxTextCtrl>(dialog, "address")->IsEditable());
        Find<wxTextCtrl>(dialog, "password")->ChangeValue("wrong");
        Photograph(dialog, "host_properties.png");
        Click(dialog, "save");
        // The unit is asked on a worker; its answer comes through the loop.
        EXPECT_TRUE(PumpUntil([&] { return !dialog.Testing(); }, 20s));
        failures = Texts("fleetDesk");
        stayedOpen = dialog.IsModal();
        keptPassword = Find<wxTextCtrl>(dialog, "password")->GetValue();
        Find<wxTextCtrl>(dialog, "password")->ChangeValue("right1");
        Click(dialog, "save");
    });
    window->HandleWindowEvent(setPassword);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_TRUE(failures[0].StartsWith("Failed. Error message: ")) << failures[0];
    EXPECT_GT(failures[0].length(), wxString("Failed. Error message: ").length());
    EXPECT_TRUE(stayedOpen);
    EXPECT_EQ(keptPassword, "wrong");
    EXPECT_EQ(Texts("fleetDesk").size(), 1u) << "the right password is stored without a box";
    EXPECT_EQ(Record(ip[0])->GetPassword(), "right1");
    // The row follows: connected, password accepted.
    EXPECT_TRUE(PumpUntil(
        [&] { return RowColour(ip[0]) == wxSystemSettings::GetColour(wxSYS_COLOUR_BTNTEXT); },
        20s));
    // Stored encrypted: the workspace file does not hold the password.
    EXPECT_EQ(test::ReadFile(dir / "workspace/Plant.fdw").find("right1"), std::string::npos);
}

// --- Checksum query ----------------------------------------------------------------

TEST_F(ConsoleDialogs, ChecksumQueryClosesOnlyOnTheRightDigest) {
    const std::string package = test::MakePackage(
        dir, "pkg_2.1",
        {{"main.enc", test::Microcode(3000, 2)}, {"web.bin", test::Pattern(900, 2)}});
    const wxString right = wxString::FromUTF8(FileMd5Hex(package));
    SetSupportAddress("support@vendor.test");
    DeviceData host(1, static_cast<int>(DeviceKind::VardaBox2));

    std::vector<wxString> failures;
    wxString selectedAfterWrong;
    wxString link;
    WhenModal<ChecksumQuery>([&](ChecksumQuery& query) {
        EXPECT_EQ(query.GetTitle(), "Missing MD5 checksum");
        link = Label(query, "supportLink");
        auto* field = Find<wxTextCtrl>(query, "checksum");
        field->ChangeValue(wxString('0', 32));
        Photograph(query, "checksum_query.png");
        Click(query, "ok");
        failures = Texts("Failed");
        selectedAfterWrong = field->GetStringSelection();
        EXPECT_TRUE(query.IsModal());
        // The link hands the prepared mail to the desktop's opener.
        wxMouseEvent down(wxEVT_LEFT_DOWN);
        Find<wxStaticText>(query, "supportLink")->GetEventHandler()->ProcessEvent(down);
        field->ChangeValue(right);
        Click(query, "ok");
    });
    EXPECT_TRUE(window->AskFirmwareChecksum(host, wxString::FromUTF8(package)));
    EXPECT_EQ(failures, std::vector<wxString>{
                            "Checksum verification failed. Error message: Invalid MD5 code"});
    EXPECT_EQ(selectedAfterWrong, wxString('0', 32));
    EXPECT_EQ(link, "support@vendor.test");
    ASSERT_TRUE(test::WaitFor([] { return !test::ReadFile(g_opened).empty(); }, 10s));
    EXPECT_EQ(test::ReadFile(g_opened),
              "mailto:support@vendor.test?SUBJECT=MD5%20Checksum&BODY=Please%20send%20me%20the%"
              "20MD5%20checksum%20for%20a%20firmware%20file%20labeled%20%27pkg_2.1.zip%27.\n");
    EXPECT_EQ(ChecksumQuery::SupportMailLink("s@v.test", "C:\\fw\\pkg_2.1.bin"),
              "mailto:s@v.test?SUBJECT=MD5%20Checksum&BODY=Please%20send%20me%20the%20MD5%"
              "20checksum%20for%20a%20firmware%20file%20labeled%20%27pkg_2.1.bin%27.");

    // Cancel abandons; with no support address the link is empty.
    SetSupportAddress("");
    WhenModal<ChecksumQuery>([&](ChecksumQuery& query) {
        link = Label(query, "supportLink");
        Click(query, "cancel");
    });
    EXPECT_FALSE(window->AskFirmwareChecksum(host, wxString::FromUTF8(package)));
    EXPECT_EQ(link, "");
}

// --- Log viewer, e-mail log, e-mail settings -----------------------------------------

TEST_F(ConsoleDialogs, LogMailedToSupportArrivesAsPrepared) {
    if (!test::IsRoot()) {
        GTEST_SKIP() << "port 25 and the simulated unit's ports need root";
    }
    if (test::Run({"/usr/bin/python3", "-c", "import aiosmtpd"}).exit_code != 0) {
        GTEST_FAIL() << "python3-aiosmtpd is missing (scripts/setup.sh installs it)";
    }
    test::SmtpSink server("accept");
    ASSERT_TRUE(server.up());
    test::LoopbackBlock ip(2);  // [1]: no server
    test::FleetsimFleet fleet(
        {"--time-scale", "0.005", "vardabox2@" + ip[0] + ",password=pw,name=two,firmware=v1"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    OpenInConsole(Workspace({{ip[0], "pw"}}));
    DeviceData* host = Record(ip[0]);
    ASSERT_NE(host, nullptr);
    // A firmware run gives the host a log of its own.
    const std::string package = test::MakePackage(
        dir, "fw", {{"main.enc", test::Microcode(3000, 2)}, {"web.bin", test::Pattern(1500, 3)}});
    CDeviceLibrary& library = *test::ModelInternals::Library(Model());
    ASSERT_EQ(library.StartSendFirmware(host->GetHostId(), package), 1);
    ASSERT_TRUE(test::WaitIdle(library, host->GetHostId(), 60s));
    const std::string log = library.LogText(host->GetHostId(), 2).value_or("");
    ASSERT_FALSE(log.empty());
    Model().RefreshDevice(*host);

    // The settings: a sender the pattern refuses, then a good one.
    WhenModal<SettingEmail>([&](SettingEmail& form) {
        EXPECT_EQ(form.GetTitle(), "Email Server Setting");
        Find<wxTextCtrl>(form, "mailFrom")->ChangeValue("no-at-sign.test");
        Find<wxTextCtrl>(form, "smtpServer")->ChangeValue(wxString::FromUTF8(server.address()));
        Click(form, "save");
        EXPECT_TRUE(form.IsModal());
        Find<wxTextCtrl>(form, "mailFrom")->ChangeValue("ops@fleet.test");
        Photograph(form, "email_settings.png");
        Click(form, "save");
    });
    wxCommandEvent settings(wxEVT_MENU, kEmailSettingsId);
    window->HandleWindowEvent(settings);
    EXPECT_EQ(Texts("Message"), std::vector<wxString>{"Invalid email address."});
    std::string stored;
    ASSERT_EQ(library.GetOption(option::kSenderAddress, stored), 1);
    EXPECT_EQ(stored, "ops@fleet.test");

    auto* viewer = new LogViewer(window, Model(), *host, 2);
    viewer->Show();
    EXPECT_EQ(viewer->GetTitle(), wxString::FromUTF8(ip[0]) + " firmware send log");
    EXPECT_EQ(ToUtf8(Find<wxTextCtrl>(*viewer, "log")->GetValue()), log);
    Photograph(*viewer, "log_viewer.png");

    wxString subject;
    const std::string body = "\n\n\n\n\n=======================================\n" + log +
                             "\n=======================================\n";
    messages.clear();
    std::vector<wxString> replies;
    WhenModal<EmailLog>([&](EmailLog& form) {
        EXPECT_EQ(Find<wxTextCtrl>(form, "from")->GetValue(), "ops@fleet.test");
        subject = Find<wxTextCtrl>(form, "subject")->GetValue();
        EXPECT_TRUE(subject.StartsWith("Firmware Upgrade Log IP:" + wxString::FromUTF8(ip[0]) +
                                       " Name:two FW:"))
            << subject;
        EXPECT_EQ(ToUtf8(Find<wxTextCtrl>(form, "body")->GetValue()), body);
        Click(form, "send");  // the "To" field is empty
        Find<wxTextCtrl>(form, "to")->ChangeValue("support@vendor.test");
        // No server at the stored address: the form stays with everything.
        library.SetOption(option::kMailServer, ip[1]);
        Click(form, "send");
        EXPECT_TRUE(PumpUntil([&] { return !form.Sending(); }, 20s));
        EXPECT_TRUE(form.IsModal());
        library.SetOption(option::kMailServer, server.address());
        Photograph(form, "email_log.png");
        Click(form, "send");
    });
    Click(*viewer, "sendEmail");
    EXPECT_EQ(
        Texts("Message"),
        (std::vector<wxString>{"Invalid email address.",
                               wxString::Format("Send Error ( code : %d )", smtp::kConnectFailed) +
                                   "\nCause: connection refused (" + ip[1] + " port 25)",
                               "Email successfully sent"}));
    const std::string mail = server.Delivered(1);
    const std::string header =
        "\r\nFROM: ops@fleet.test\r\nTo: <support@vendor.test>\r\nCc: \r\n"
        "Subject: " +
        ToUtf8(subject) +
        "\r\nMIME-Version: 1.0\r\nContent-type: text/plain; "
        "charset=US-ASCII\r\n\r\n";
    const auto at = mail.find(header);
    ASSERT_NE(at, std::string::npos) << mail.substr(0, 300);
    EXPECT_EQ(mail.substr(at + header.size()), smtp::ConvertLineEnds(body + "\r\n"));

    Click(*viewer, "close");
    EXPECT_TRUE(PumpUntil([&] {
        return std::none_of(wxTopLevelWindows.begin(), wxTopLevelWindows.end(),
                            [](wxWindow* w) { return dynamic_cast<LogViewer*>(w) != nullptr; });
    }));
}

TEST_F(ConsoleDialogs, MailFormWarnsWithoutServerAndSettingsNeedAWorkspace) {
    wxCommandEvent settings(wxEVT_MENU, kEmailSettingsId);
    window->HandleWindowEvent(settings);
    EXPECT_EQ(Texts("Message"), std::vector<wxString>{"Please create or open workspace first."});

    OpenInConsole(Workspace());
    messages.clear();
    DeviceFields host;
    host.ipAddress = "10.0.0.5";
    host.name = "n";
    host.firmwareVersion = "f";
    wxString subject;
    {
        EmailLog form(window, Model(), host, "line", 1);
        subject = Find<wxTextCtrl>(form, "subject")->GetValue();
    }
    EXPECT_EQ(Texts("Message"),
              std::vector<wxString>{"Please config SMTP server before sending an email."});
    EXPECT_EQ(subject, "Configuration upload log10.0.0.5 Name:n FW:f");

    // An empty server is stored as it is.
    WhenModal<SettingEmail>([&](SettingEmail& form) {
        Find<wxTextCtrl>(form, "mailFrom")->ChangeValue("ops@fleet.test");
        Find<wxTextCtrl>(form, "smtpServer")->ChangeValue("");
        Click(form, "save");
    });
    window->HandleWindowEvent(settings);
    std::string stored = "unset";
    test::ModelInternals::Library(Model())->GetOption(option::kMailServer, stored);
    EXPECT_EQ(stored, "");
}

// --- Configure Host ------------------------------------------------------------------

TEST_F(ConsoleDialogs, ConfigureHostOpensTheLoginPageAndEmptiesItLater) {
    const std::string hostile = "q\"'\\</script>\r\n\xC3\xA5";
    OpenInConsole(Workspace({{"127.0.0.9", hostile}}));
    DeviceData* host = Record("127.0.0.9");
    ASSERT_NE(host, nullptr);
    const std::string dataDir = ToUtf8(wxStandardPaths::Get().GetUserDataDir());
    const std::string page = dataDir + "/temp.html";
    test::WriteFile(g_opened, "");

    const auto started = std::chrono::steady_clock::now();
    Controller().HandleEvent({MainWindowEventCode::ConfigureHost, host});
    // The browser was asked for the page, which holds the form until then.
    ASSERT_TRUE(test::WaitFor([] { return !test::ReadFile(g_opened).empty(); }, 10s));
    // The toolkit hands a file URL to the opener as the file's path.
    const std::string opened = test::ReadFile(g_opened);
    EXPECT_TRUE(opened == page + "\n" || opened == "file://" + page + "\n") << opened;
    const std::string written = test::ReadFile(page);
    const std::string field(core::LoginFields(host->GetKind()).password);
    EXPECT_NE(written.find("name=\"" + field + "\""), std::string::npos) << written;
    EXPECT_EQ(written.find("</script>"), written.rfind("</script>"));
    EXPECT_EQ(written.find("\xC3\xA5"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(page.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(messages.empty());
    // Emptied after ten seconds (0.5 s at the test's time scale).
    ASSERT_TRUE(PumpUntil([&] { return fs::file_size(page) == 0; }, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 450ms);

    // A second page restarts the one eraser: an earlier command never empties
    // a newer page before its own time is up.
    Controller().HandleEvent({MainWindowEventCode::ConfigureHost, host});
    ASSERT_GT(fs::file_size(page), 0u);
    PumpFor(300ms);
    Controller().HandleEvent({MainWindowEventCode::ConfigureHost, host});
    const auto second = std::chrono::steady_clock::now();
    ASSERT_TRUE(PumpUntil([&] { return fs::file_size(page) == 0; }, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - second, 450ms);

    // No browser (no opener on the path): the box, and the page is still
    // emptied.
    const std::string nothing = dir / "no-programs";
    fs::create_directories(nothing);
    setenv("PATH", nothing.c_str(), 1);
    Controller().HandleEvent({MainWindowEventCode::ConfigureHost, host});
    EXPECT_EQ(Texts("Configure Host"), std::vector<wxString>{"Could not launch default browser."});
    EXPECT_GT(fs::file_size(page), 0u);
    ASSERT_TRUE(PumpUntil([&] { return fs::file_size(page) == 0; }, 10s));

    // A data directory that cannot hold the page: the box names it.
    fs::remove_all(dataDir);
    test::WriteFile(dataDir, "not a directory");
    Controller().HandleEvent({MainWindowEventCode::ConfigureHost, host});
    EXPECT_EQ(Texts("fleetDesk Error"),
              std::vector<wxString>{"Could not open \"" + wxString::FromUTF8(dataDir) +
                                    "\" folder for writing."});
    fs::remove(dataDir);
    fs::create_directories(dataDir);
}

}  // namespace
}  // namespace fleetdesk::ui

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) {
        return RUN_ALL_TESTS();
    }
    // A home of the test's own (instance lock, settings, data directory), no
    // desktop application database (so nothing real is ever launched), the
    // recording opener first on PATH, and waits 20 times shorter.
    fleetdesk::test::TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DOCUMENTS_DIR");
    setenv("XDG_DATA_HOME", (home / "share").c_str(), 1);
    // The toolkit's themes and the MIME database, but no applications.
    std::filesystem::create_directories(home / "xdg");
    for (const char* part : {"mime", "icons", "themes"}) {
        std::filesystem::create_directory_symlink(std::string("/usr/share/") + part,
                                                  home / ("xdg/" + std::string(part)));
    }
    setenv("XDG_DATA_DIRS", (home / "xdg").c_str(), 1);
    setenv("FLEETDESK_TIME_SCALE", "0.05", 1);
    std::filesystem::create_directories(home / "bin");
    fleetdesk::ui::g_opened = home / "opened.txt";
    fleetdesk::test::WriteFile(home / "bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" +
                                                          fleetdesk::ui::g_opened + "'\n");
    std::filesystem::permissions(home / "bin/xdg-open", std::filesystem::perms::owner_all);
    fleetdesk::ui::g_path = home / "bin";
    fleetdesk::ui::g_path += ":/usr/bin:/bin";
    return fleetdesk::test::RunWindowTests(argv[0], new fleetdesk::ui::fleetDeskApp,
                                           fleetdesk::ui::g_skip, &fleetdesk::ui::g_display, [] {
                                               // Logged errors go to the test's output, not into
                                               // modal boxes.
                                               delete wxLog::SetActiveTarget(new wxLogStderr);
                                           });
}
