// The e-mail settings dialog typed through the X server (XTest) under
// openbox: a sender that is not one address and a server that is no host
// name are refused when "Save" is pressed, the form stays open with what
// was typed, and nothing is stored; good values are stored.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/choice.h>
#include <wx/log.h>
#include <wx/textctrl.h>

#include "fleetdesk/console/fleetdesk_model.h"
#include "fleetdesk/console/main_controller.h"
#include "fleetdesk/jobs/device_library.h"
#include "fleetdesk/ui/fleetdesk_app.h"
#include "fleetdesk/ui/log_viewer.h"
#include "fleetdesk/ui/main_window.h"
#include "fleetdesk/ui/message_box.h"
#include "fleetdesk/ui/password_query.h"
#include "fleetdesk/ui/setting_email.h"
#include "tests/support/console_app_test.h"
#include "tests/support/model_internals.h"
#include "tests/support/secure_smtp_relay.h"
#include "tests/support/test_support.h"
#include "tests/support/wx_test_driver.h"
#include "tests/support/xvfb_display.h"

namespace fleetdesk::ui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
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
std::string g_ca_file;  // FLEETDESK_SMTP_CA_FILE of this process, written by a test
std::string g_display;  // ":N"

// A photograph of a dialog as the window manager shows it, checked to exist.
void Photograph(wxTopLevelWindow& window, const std::string& name) {
    test::PhotographWindow(window, g_display, name);
}

class EmailSettingsEntry : public test::ConsoleAppTest {
  protected:
    EmailSettingsEntry() : ConsoleAppTest(g_skip) {}

    // A workspace made by fleetdesk-cli with master password "right" and the
    // given mail settings, opened in the console through its prompt.
    void OpenWorkspace(const std::string& server, const std::string& sender) {
        const std::string cli = std::string(FLEETDESK_BINARY_DIR) + "/fleetdesk/cli/fleetdesk-cli";
        const std::map<std::string, std::string> env = {{"FLEETDESK_MASTER_PASSWORD", "right"}};
        test::RunResult r = test::Run(
            {cli, "workspace", "create", "--dir", dir.path().string(), "--name", "Mail"}, {}, env);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const std::string path = dir / "workspace/Mail.fdw";
        r = test::Run({cli, "workspace", "mail", path, "--server", server, "--sender", sender}, {},
                      env);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        WhenModal<PasswordQuery>([](PasswordQuery& query) {
            if (FocusOn(*Find<wxTextCtrl>(query, "masterPassword"))) {
                XType("right");
                XKey(WXK_RETURN);
            }
            if (!PumpUntil([&] { return !query.IsModal(); }, 3s)) {
                query.EndModal(wxID_CANCEL);
            }
        });
        Controller().OpenWorkspace(wxString::FromUTF8(path));
        ASSERT_TRUE(Model().IsUnlocked());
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

// Replaces the field's text by typing: select all, then the keys.
void TypeInto(wxTextCtrl& field, const wxString& text) {
    if (FocusOn(field)) {
        XKey('a', wxMOD_CONTROL);
        if (text.empty()) {
            XKey(WXK_DELETE);
        } else {
            XType(text);
        }
    }
}

TEST_F(EmailSettingsEntry, SaveRefusesWhatIsNotOneAddressOrOneServerName) {
    OpenWorkspace("relay.fleet.test", "ops@fleet.test");
    const struct {
        const char* what;
        wxString sender;
        wxString server;
        wxString refusal;  // empty: stored
    } rows[] = {
        {"an ESMTP parameter after the sender", "ops@example.org> SIZE=1 <x", "relay.fleet.test",
         "Invalid email address."},
        {"words around the sender", "x ops@example.org y", "relay.fleet.test",
         "Invalid email address."},
        {"two senders", "a@example.org,b@example.org", "relay.fleet.test",
         "Invalid email address."},
        {"a blank in the server", "ops@example.org", "relay fleet.test",
         "Invalid SMTP server: give a host name or a dotted IPv4 address."},
        {"a port after the server", "ops@example.org", "10.0.0.1:25",
         "Invalid SMTP server: give a host name or a dotted IPv4 address."},
        {"good values", "me@example.org", "10.0.0.1", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        messages.clear();
        bool stayed = false;
        wxString shownSender;
        WhenModal<SettingEmail>([&](SettingEmail& form) {
            TypeInto(*Find<wxTextCtrl>(form, "mailFrom"), row.sender);
            TypeInto(*Find<wxTextCtrl>(form, "smtpServer"), row.server);
            XClick(form, "save");
            if (!row.refusal.empty()) {
                // The refusal is shown at once; the form stays with the text.
                PumpUntil([&] { return !messages.empty(); }, 5s);
                stayed = form.IsModal();
                shownSender = Find<wxTextCtrl>(form, "mailFrom")->GetValue();
                if (std::string(row.what) == "two senders") {
                    Photograph(form, "email_settings_refused.png");
                }
                XClick(form, "cancel");
            }
            if (!PumpUntil([&] { return !form.IsModal(); }, 5s)) {
                form.EndModal(wxID_CANCEL);
            }
        });
        const FleetDeskModel::MailSettings before = Model().GetMailSettings();
        {
            SettingEmail form(window, Model());
            form.CentreOnParent();
            form.ShowModal();
        }
        const FleetDeskModel::MailSettings after = Model().GetMailSettings();
        if (row.refusal.empty()) {
            EXPECT_TRUE(messages.empty());
            EXPECT_EQ(after.sender, row.sender);
            EXPECT_EQ(after.server, row.server);
        } else {
            EXPECT_TRUE(stayed);
            EXPECT_EQ(shownSender, row.sender);
            EXPECT_EQ(Texts("Message"), std::vector<wxString>{row.refusal});
            EXPECT_EQ(after.sender, before.sender);
            EXPECT_EQ(after.server, before.server);
        }
    }
}

// Picks the security by keys, as an operator would: the choice gets the
// focus, then Home and Down as often as the item's index.
void ChooseByKeys(wxChoice& choice, int index) {
    if (FocusOn(choice)) {
        XKey(WXK_HOME);
        for (int i = 0; i < index; ++i) {
            XKey(WXK_DOWN);
        }
    }
    PumpUntil([&] { return choice.GetSelection() == index; }, 3s);
}

// The secure relay below the classic fields: typed through the X server,
// stored with its password encrypted, shown again without the password (an
// empty field with a hint), refused when a login would go in the clear, and
// the login (password included) gone when the user name is emptied.
TEST_F(EmailSettingsEntry, SecureRelayIsStoredAndItsPasswordNeverShown) {
    OpenWorkspace("relay.fleet.test", "ops@fleet.test");
    CDeviceLibrary& library = *test::ModelInternals::Library(Model());
    const wxString password = "pa55 word!";

    bool typed = false;
    WhenModal<SettingEmail>([&](SettingEmail& form) {
        auto* security = Find<wxChoice>(form, "smtpSecurity");
        EXPECT_EQ(security->GetSelection(), 0);
        EXPECT_EQ(security->GetStringSelection(), "None");
        EXPECT_EQ(Find<wxTextCtrl>(form, "smtpPort")->GetHint(), "default (25)");
        TypeInto(*Find<wxTextCtrl>(form, "smtpPort"), "2587");
        ChooseByKeys(*security, 1);
        EXPECT_EQ(security->GetStringSelection(), "STARTTLS");
        EXPECT_EQ(Find<wxTextCtrl>(form, "smtpPort")->GetHint(), "default (587)");
        TypeInto(*Find<wxTextCtrl>(form, "smtpUser"), "ops@fleet.test");
        TypeInto(*Find<wxTextCtrl>(form, "smtpPassword"), password);
        typed = Find<wxTextCtrl>(form, "smtpPassword")->GetValue() == password;
        Photograph(form, "email_settings_relay.png");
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
    EXPECT_TRUE(typed);
    EXPECT_TRUE(messages.empty());
    MailRelay relay;
    ASSERT_EQ(library.GetMailRelay(relay), 1);
    EXPECT_EQ(relay.server, "relay.fleet.test");
    EXPECT_EQ(relay.port, 2587);
    EXPECT_EQ(relay.security, MailSecurity::StartTls);
    EXPECT_EQ(relay.user, "ops@fleet.test");
    EXPECT_EQ(relay.password, password.utf8_string());
    std::string stored;
    ASSERT_EQ(library.GetOption(option::kMailPassword, stored), 1);
    EXPECT_EQ(stored.find("pa55"), std::string::npos);
    EXPECT_EQ(stored.size(), 32u);  // one AES block of hex

    // Opened again: everything but the password, which only says it is
    // there. A login without encryption is refused and nothing changes.
    wxString shownPassword = "unset";
    wxString hint;
    WhenModal<SettingEmail>([&](SettingEmail& form) {
        EXPECT_EQ(Find<wxTextCtrl>(form, "smtpPort")->GetValue(), "2587");
        EXPECT_EQ(Find<wxChoice>(form, "smtpSecurity")->GetSelection(), 1);
        EXPECT_EQ(Find<wxTextCtrl>(form, "smtpUser")->GetValue(), "ops@fleet.test");
        shownPassword = Find<wxTextCtrl>(form, "smtpPassword")->GetValue();
        hint = Find<wxTextCtrl>(form, "smtpPassword")->GetHint();
        Photograph(form, "email_settings_relay_stored.png");
        ChooseByKeys(*Find<wxChoice>(form, "smtpSecurity"), 0);
        XClick(form, "save");
        PumpUntil([&] { return !messages.empty(); }, 5s);
        EXPECT_TRUE(form.IsModal());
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
    EXPECT_EQ(shownPassword, "");
    EXPECT_EQ(hint, "(stored)");
    EXPECT_EQ(Texts("Message"),
              std::vector<wxString>{"A user name and password are sent only over an encrypted "
                                    "connection: choose STARTTLS or TLS."});
    ASSERT_EQ(library.GetMailRelay(relay), 1);
    EXPECT_EQ(relay.security, MailSecurity::StartTls);
    EXPECT_EQ(relay.password, password.utf8_string());

    // Saved untouched, the password stays; with the user name emptied, the
    // login goes with its password.
    messages.clear();
    for (const bool logout : {false, true}) {
        SCOPED_TRACE(logout ? "user emptied" : "untouched");
        WhenModal<SettingEmail>([&](SettingEmail& form) {
            if (logout) {
                TypeInto(*Find<wxTextCtrl>(form, "smtpUser"), "");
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
        EXPECT_TRUE(messages.empty());
        ASSERT_EQ(library.GetMailRelay(relay), 1);
        EXPECT_EQ(relay.user, logout ? "" : "ops@fleet.test");
        EXPECT_EQ(relay.password, logout ? "" : password.utf8_string());
    }
}

// The log mail of the console goes through the secure relay when one is
// set: TLS on connect on port 465 with the login, the test's authority
// trusted through FLEETDESK_SMTP_CA_FILE; a wrong password gives the form's
// error with the relay's own code and sentence, and nothing is delivered.
TEST_F(EmailSettingsEntry, LogMailGoesThroughTheSecureRelay) {
    if (!test::IsRoot()) {
        GTEST_SKIP() << "port 465 needs root";
    }
    test::LoopbackBlock ip;
    test::TestCertificates certs(ip[0]);
    ASSERT_EQ(certs.problem(), "");
    test::WriteFile(g_ca_file, test::ReadFile(certs.ca()));
    test::SecureSmtpRelay relay("tls", ip[0], 465, certs.signed_cert(), certs.key(),
                                "ops@fleet.test", "right pw");
    ASSERT_TRUE(relay.up()) << relay.output();
    OpenWorkspace(ip[0], "ops@fleet.test");
    const std::string cli = std::string(FLEETDESK_BINARY_DIR) + "/fleetdesk/cli/fleetdesk-cli";
    const auto setPassword = [&](const std::string& password) {
        test::WriteFile(dir / "smtp.pw", password + "\n");
        const test::RunResult r =
            test::Run({cli, "workspace", "mail", dir / "workspace/Mail.fdw", "--security", "tls",
                       "--user", "ops@fleet.test", "--smtp-password-file", dir / "smtp.pw"},
                      {}, {{"FLEETDESK_MASTER_PASSWORD", "right"}});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    };
    DeviceFields host;
    host.ipAddress = "10.0.0.5";
    const auto mail = [&] {
        messages.clear();
        WhenModal<EmailLog>([&](EmailLog& form) {
            if (FocusOn(*Find<wxTextCtrl>(form, "to"))) {
                XType("support@vendor.test");
            }
            XClick(form, "send");
            PumpUntil([&] { return !messages.empty(); }, 20s);
            if (form.IsModal()) {
                form.EndModal(wxID_CANCEL);
            }
        });
        EmailLog form(window, Model(), host, "10:00:00 > line", 2);
        form.ShowModal();
    };

    setPassword("wrong pw");
    mail();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text,
              wxString::Format("Send Error ( code : %d )", err::kMailLoginRefused) +
                  "\nCause: " + wxString::FromUTF8(ip[0]) +
                  " refused the login of user ops@fleet.test (the server replied: 535 5.7.8 "
                  "Authentication credentials invalid)");
    EXPECT_FALSE(relay.AnyDelivered());

    setPassword("right pw");
    mail();
    EXPECT_EQ(Texts("Message"), std::vector<wxString>{"Email successfully sent"});
    ASSERT_TRUE(test::WaitFor([&] { return relay.AnyDelivered(); }));
    EXPECT_EQ(relay.Delivered(1, "env"), "ops@fleet.test\nsupport@vendor.test\ntls\n");
    EXPECT_NE(relay.Delivered(1).find("Subject: Firmware Upgrade Log IP:10.0.0.5"),
              std::string::npos);
    EXPECT_EQ(relay.Logins(), "ops@fleet.test refused\nops@fleet.test ok\n");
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
    // Set before any thread runs; a test writes its authority there.
    fleetdesk::test::TempDir trust;
    fleetdesk::ui::g_ca_file = trust / "ca.pem";
    setenv("FLEETDESK_SMTP_CA_FILE", fleetdesk::ui::g_ca_file.c_str(), 1);
    return fleetdesk::test::RunWindowTests(
        argv[0], new fleetdesk::ui::fleetDeskApp, fleetdesk::ui::g_skip, &fleetdesk::ui::g_display,
        [] { delete wxLog::SetActiveTarget(new wxLogStderr); },
        fleetdesk::test::WithWindowManager::Yes);
}
