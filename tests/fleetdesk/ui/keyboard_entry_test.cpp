// The console's password fields and dialog keys typed through the X server
// (XTest) under openbox, so that GTK's own key handling, default buttons and
// focus run as they do for an operator: Enter in the masked fields, typing
// over a selection, paste, and the sizes the dialogs open at.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/log.h>
#include <wx/statbmp.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/timer.h>

#include "fleetdesk/console/fleetdesk_model.h"
#include "fleetdesk/console/main_controller.h"
#include "fleetdesk/device/snmp_session.h"
#include "fleetdesk/ui/about_form.h"
#include "fleetdesk/ui/add_devices_wizard.h"
#include "fleetdesk/ui/create_workspace_dialog.h"
#include "fleetdesk/ui/fleetdesk_app.h"
#include "fleetdesk/ui/main_window.h"
#include "fleetdesk/ui/message_box.h"
#include "fleetdesk/ui/password_query.h"
#include "tests/support/console_app_test.h"
#include "tests/support/device_test_support.h"
#include "tests/support/fleetsim_fleet.h"
#include "tests/support/test_support.h"
#include "tests/support/wx_test_driver.h"
#include "tests/support/xvfb_display.h"

namespace fleetdesk::ui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::Find;
using test::FocusOn;
using test::OpenModal;
using test::PumpFor;
using test::PumpUntil;
using test::SettleInput;
using test::TempDir;
using test::WhenModal;
using test::XClick;
using test::XKey;
using test::XType;

std::string g_skip;     // why the GUI cannot run here (empty: it can)
std::string g_display;  // ":N"

// A photograph of a dialog as the window manager shows it, checked to exist.
void Photograph(wxTopLevelWindow& window, const std::string& name) {
    test::PhotographWindow(window, g_display, name);
}

class KeyboardEntry : public test::ConsoleAppTest {
  protected:
    KeyboardEntry() : ConsoleAppTest(g_skip) {}

    // A workspace made by fleetdesk-cli with master password "right".
    std::string CliWorkspace(const std::string& name) {
        const test::RunResult r =
            test::Run({std::string(FLEETDESK_BINARY_DIR) + "/fleetdesk/cli/fleetdesk-cli",
                       "workspace", "create", "--dir", dir.path().string(), "--name", name},
                      {}, {{"FLEETDESK_MASTER_PASSWORD", "right"}});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        return dir / ("workspace/" + name + ".fdw");
    }

    // Opens `path` through the prompt, typed and sent with Return.
    void OpenInConsole(const std::string& path) {
        OpenTypingMasterPassword(path, "right", std::chrono::seconds(3));
    }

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

// --- The masked entry, key by key -----------------------------------------------

// One thing an operator does in a password field.
struct Edit {
    enum class Kind { Type, Key, Clipboard, MenuItem } kind;
    wxString text;  // Type: the keys; Clipboard: what the clipboard holds now
    int key = 0;
    int modifiers = wxMOD_NONE;
};
Edit Typed(const wxString& text) {
    return {Edit::Kind::Type, text};
}
Edit Pressed(int key, int modifiers = wxMOD_NONE) {
    return {Edit::Kind::Key, {}, key, modifiers};
}
Edit Clipboard(const wxString& text) {
    return {Edit::Kind::Clipboard, text};
}
// The item of the field's context menu that `downs` presses of the Down key
// reach (only the items that can be chosen count).
Edit MenuItem(int downs) {
    return {Edit::Kind::MenuItem, {}, downs};
}

void SetClipboard(const wxString& text) {
    ASSERT_TRUE(wxTheClipboard->Open());
    wxTheClipboard->SetData(new wxTextDataObject(text));
    wxTheClipboard->Close();
}

wxString ClipboardText() {
    wxString text;
    if (wxTheClipboard->Open()) {
        wxTextDataObject data;
        if (wxTheClipboard->GetData(data)) {
            text = data.GetText();
        }
        wxTheClipboard->Close();
    }
    return text;
}

void Perform(wxTextCtrl& field, const Edit& edit) {
    switch (edit.kind) {
        case Edit::Kind::Type:
            XType(edit.text);
            break;
        case Edit::Kind::Key:
            XKey(edit.key, edit.modifiers);
            break;
        case Edit::Kind::Clipboard:
            SetClipboard(edit.text);
            break;
        case Edit::Kind::MenuItem:
            XClick(field, wxMOUSE_BTN_RIGHT);
            for (int i = 0; i < edit.key; ++i) {
                XKey(WXK_DOWN);
            }
            XKey(WXK_RETURN);
            break;
    }
}

TEST_F(KeyboardEntry, MaskedFieldHoldsWhatTheKeysTyped) {
    struct Case {
        const char* what;
        std::vector<Edit> edits;
        wxString expected;
        int submitKey = WXK_RETURN;
    };
    const std::vector<Case> cases = {
        {"plain typing", {Typed("abc")}, "abc"},
        {"keypad Enter submits", {Typed("abc")}, "abc", WXK_NUMPAD_ENTER},
        {"a space is no part", {Typed("a b")}, "ab"},
        {"Ctrl+A then one character", {Typed("abc"), Pressed('A', wxMOD_CONTROL), Typed("z")}, "z"},
        {"a selection by Shift+Home is replaced",
         {Typed("abc"), Pressed(WXK_HOME, wxMOD_SHIFT), Typed("z")},
         "z"},
        {"a partial selection is replaced, the rest kept",
         {Typed("abcd"), Pressed(WXK_LEFT, wxMOD_SHIFT), Pressed(WXK_LEFT, wxMOD_SHIFT),
          Typed("z")},
         "abz"},
        {"Backspace over a selection",
         {Typed("abc"), Pressed('A', wxMOD_CONTROL), Pressed(WXK_BACK), Typed("d")},
         "d"},
        {"Backspace with the caret inside removes the last",
         {Typed("abc"), Pressed(WXK_LEFT), Pressed(WXK_LEFT), Pressed(WXK_BACK)},
         "ab"},
        {"Ctrl+V leaves the line ends out",
         {Clipboard("cd\r\nef\n"), Typed("ab"), Pressed('V', wxMOD_CONTROL)},
         "abcdef"},
        {"Shift+Insert leaves line ends and tabs out",
         {Clipboard("x\ty\n"), Typed("ab"), Pressed(WXK_INSERT, wxMOD_SHIFT)},
         "abxy"},
        {"a paste replaces the selection",
         {Clipboard("new"), Typed("old"), Pressed('A', wxMOD_CONTROL), Pressed('V', wxMOD_CONTROL)},
         "new"},
        // With nothing selected, Paste is the menu's first item that can be chosen;
        // with a selection the items are Cut, Copy, Paste, Delete.
        {"the context menu's Paste", {Clipboard("menu\r\n"), Typed("ab"), MenuItem(1)}, "abmenu"},
        {"the context menu's Delete removes the selection",
         {Clipboard("x"), Typed("abcd"), Pressed(WXK_LEFT, wxMOD_SHIFT), MenuItem(4), Typed("e")},
         "abce"},
        {"the context menu's Cut and Copy keep the password",
         {Clipboard("Q"), Typed("abc"), Pressed('A', wxMOD_CONTROL), MenuItem(1), MenuItem(2),
          Pressed(WXK_END), Typed("d"), Pressed('V', wxMOD_CONTROL)},
         "abcdQ"},
        {"control keys type nothing",
         {Typed("a"), Pressed('B', wxMOD_CONTROL), Pressed('E', wxMOD_CONTROL),
          Pressed('K', wxMOD_CONTROL), Pressed('U', wxMOD_CONTROL), Pressed('Z', wxMOD_CONTROL),
          Pressed('2', wxMOD_CONTROL), Pressed('q', wxMOD_ALT), Typed("b")},
         "ab"},
        {"copy and cut keep the password and the clipboard",
         {Clipboard("Q"), Typed("abc"), Pressed('A', wxMOD_CONTROL), Pressed('C', wxMOD_CONTROL),
          Pressed('X', wxMOD_CONTROL), Pressed(WXK_END), Typed("d"), Pressed('V', wxMOD_CONTROL)},
         "abcdQ"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<wxString> submitted;
        wxString shown;
        PasswordQuery query(window, [&](const wxString& password) {
            submitted.push_back(password);
            shown = Find<wxTextCtrl>(query, "masterPassword")->GetValue();
            return true;
        });
        bool focused = false;
        WhenModal<PasswordQuery>([&](PasswordQuery& open) {
            auto* field = Find<wxTextCtrl>(open, "masterPassword");
            focused = FocusOn(*field);
            if (focused) {
                for (const Edit& edit : c.edits) {
                    Perform(*field, edit);
                }
                XKey(c.submitKey);
            }
            if (!PumpUntil([&] { return !open.IsModal(); }, 3s)) {
                open.EndModal(wxID_CANCEL);
            }
        });
        query.CentreOnParent();
        const int result = query.ShowModal();
        ASSERT_TRUE(focused);
        EXPECT_EQ(result, wxID_OK);
        EXPECT_EQ(submitted, std::vector<wxString>{c.expected});
        EXPECT_EQ(shown, wxString(kMaskCharacter, c.expected.length()));
    }
    // Nothing of a password ever reached the clipboard.
    EXPECT_EQ(ClipboardText(), "Q");
}

// --- Return in the workspace dialogs and Add Hosts -------------------------------

TEST_F(KeyboardEntry, EnterInCreateNewWorkspaceActsAsOk) {
    bool focused = false;
    bool closed = false;
    WhenModal<CreateWorkspaceDialog>([&](CreateWorkspaceDialog& dialog) {
        Find<wxTextCtrl>(dialog, "workspaceDirectory")
            ->ChangeValue(wxString::FromUTF8(dir.path().string()));
        focused = FocusOn(*Find<wxTextCtrl>(dialog, "workspaceName"));
        if (focused) {
            XType("Site2");
        }
        focused = focused && FocusOn(*Find<wxTextCtrl>(dialog, "masterPassword"));
        if (focused) {
            XType("secret");
            XKey(WXK_TAB);  // on to the retype field
            XType("secret");
            XKey(WXK_RETURN);
        }
        closed = PumpUntil([&] { return !dialog.IsModal(); }, 5s);
        if (!closed) {
            dialog.EndModal(wxID_CANCEL);
        }
    });
    Controller().CreateWorkspace();
    ASSERT_TRUE(focused);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(messages.empty()) << messages.front().text;
    ASSERT_TRUE(Model().HasWorkspace());
    EXPECT_TRUE(wxFileExists(wxString::FromUTF8(dir / "workspace/Site2.fdw")));
    // The master password is the one typed, without the Return.
    EXPECT_TRUE(Model().CheckPassword("secret"));
}

TEST_F(KeyboardEntry, EscapeCancelsAddHostsFromEitherField) {
    OpenInConsole(CliWorkspace("Plant"));
    for (const char* field : {"hostAddress", "hostPassword"}) {
        SCOPED_TRACE(field);
        bool focused = false;
        bool closed = false;
        int code = 0;
        WhenModal<AddDevicesWizard>([&](AddDevicesWizard& wizard) {
            focused = FocusOn(*Find<wxTextCtrl>(wizard, field));
            if (focused) {
                XType("10.0.0.1");
                XKey(WXK_ESCAPE);
            }
            closed = PumpUntil([&] { return !wizard.IsModal(); }, 3s);
            if (!closed) {
                wizard.EndModal(wxID_OK);
            }
            code = wizard.GetReturnCode();
        });
        Controller().HandleEvent({MainWindowEventCode::AddHosts, {}});
        ASSERT_TRUE(PumpUntil([&] { return !Model().IsAddingHosts(); }));
        ASSERT_TRUE(focused);
        EXPECT_TRUE(closed);
        EXPECT_EQ(code, wxID_CANCEL);
    }
}

TEST_F(KeyboardEntry, ReturnInAddHostsChecksAndTheRetypedPasswordAloneIsSent) {
    if (!test::IsRoot()) {
        GTEST_SKIP() << "the simulated unit's ports need root";
    }
    SetSnmpPacing(test::SnmpTestPacing());
    test::LoopbackBlock ip(1);
    test::FleetsimFleet fleet({"--time-scale", "0.01", "kelmabox@" + ip[0] + ",password=s3cret"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    OpenInConsole(CliWorkspace("Plant"));

    std::vector<wxString> statuses;  // after each Return
    bool focused = false;
    bool retypeFieldSelected = false;
    WhenModal<AddDevicesWizard>([&](AddDevicesWizard& wizard) {
        auto* password = Find<wxTextCtrl>(wizard, "hostPassword");
        const auto status = [&] { return Find<wxStaticText>(wizard, "status")->GetLabel(); };
        focused = FocusOn(*Find<wxTextCtrl>(wizard, "hostAddress"));
        if (focused) {
            XType(wxString::FromUTF8(ip[0]));
            XKey(WXK_TAB);
            XType("wrong");
            XKey(WXK_RETURN);
            PumpUntil([&] { return status() != "Ready" && status() != "Connecting..."; });
            statuses.push_back(status());
            // Ready for retyping: the field has the focus and all of it is
            // selected.
            retypeFieldSelected = wxWindow::FindFocus() == password && !password->IsEmpty() &&
                                  password->GetStringSelection() == password->GetValue();
            XType("s3cret");
            XKey(WXK_NUMPAD_ENTER);
            PumpUntil([&] { return status() == "Host added"; }, 5s);
            statuses.push_back(status());
        }
        test::XClick(wizard, "ok");
        if (!PumpUntil([&] { return !wizard.IsModal(); }, 3s)) {
            wizard.EndModal(wxID_CANCEL);
        }
    });
    Controller().HandleEvent({MainWindowEventCode::AddHosts, {}});
    ASSERT_TRUE(PumpUntil([&] { return !Model().IsAddingHosts(); }));
    ASSERT_TRUE(focused);
    EXPECT_EQ(statuses, (std::vector<wxString>{"Invalid host password", "Host added"}));
    EXPECT_TRUE(retypeFieldSelected);
    const DeviceDataTable* table = Model().GetDeviceTable();
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->Size(), 1u);
    EXPECT_EQ(table->Records().front()->GetIpAddress(), wxString::FromUTF8(ip[0]));
    EXPECT_EQ(table->Records().front()->GetPassword(), "s3cret");
    EXPECT_TRUE(messages.empty()) << messages.front().text;
}

// --- Sizes and places -------------------------------------------------------------

// `dialog` is at least `nominal` large, and every control of it lies inside
// its client area; buttons have at least their best size, other controls at
// least a line of their font.
void ExpectFitsItsControls(wxDialog& dialog, const wxSize& nominal) {
    const wxSize size = dialog.GetSize();
    EXPECT_GE(size.x, nominal.x);
    EXPECT_GE(size.y, nominal.y);
    const wxRect client(wxPoint(0, 0), dialog.GetClientSize());
    for (wxWindow* child : dialog.GetChildren()) {
        if (!child->IsShown()) {
            continue;
        }
        const wxRect r = child->GetRect();
        const std::string what = wxString(child->GetClassInfo()->GetClassName()).utf8_string() +
                                 " \"" + child->GetLabel().utf8_string() + "\" at " +
                                 std::to_string(r.x) + "," + std::to_string(r.y) + " " +
                                 std::to_string(r.width) + "x" + std::to_string(r.height);
        EXPECT_TRUE(client.Contains(r))
            << what << " outside " << client.width << "x" << client.height;
        if (dynamic_cast<wxButton*>(child) != nullptr) {
            EXPECT_GE(r.height, child->GetBestSize().y) << what;
            EXPECT_GE(r.width, child->GetBestSize().x) << what;
        } else if (dynamic_cast<wxStaticLine*>(child) == nullptr &&
                   dynamic_cast<wxStaticBitmap*>(child) == nullptr) {
            EXPECT_GE(r.height, child->GetCharHeight()) << what;
        }
    }
}

// Runs `script` once on the modal dialog of type D as soon as a timer finds
// it open; for dialogs opened by a key, inside the key's own handling.
template <typename D>
class WhenOpenTimer : public wxTimer {
  public:
    explicit WhenOpenTimer(std::function<void(D&)> script) : script_(std::move(script)) {
        Start(20);
    }

    void Notify() override {
        if (D* dialog = OpenModal<D>()) {
            Stop();
            script_(*dialog);
        }
    }

  private:
    std::function<void(D&)> script_;
};

// How far the centre of `dialog` is from the centre of `frame`, in pixels.
int OffCentre(wxWindow& dialog, wxWindow& frame) {
    const wxRect d = dialog.GetScreenRect();
    const wxRect f = frame.GetScreenRect();
    return std::max(std::abs(d.x + d.width / 2 - (f.x + f.width / 2)),
                    std::abs(d.y + d.height / 2 - (f.y + f.height / 2)));
}

TEST_F(KeyboardEntry, DialogsOpenAtLeastAtTheirSizeWithEveryControlWhole) {
    const std::string path = CliWorkspace("Plant");
    int promptOffCentre = -1;
    WhenModal<PasswordQuery>([&](PasswordQuery& query) {
        PumpUntil([&] { return query.IsShownOnScreen(); });
        SettleInput();
        ExpectFitsItsControls(query, wxSize(178, 130));
        // The window manager places and frames the dialog after it maps:
        // give the placement a moment to settle before measuring.
        PumpUntil([&] { return OffCentre(query, *window) <= 2; }, 5s);
        promptOffCentre = OffCentre(query, *window);
        Photograph(query, "password_query.png");
        query.EndModal(wxID_CANCEL);
    });
    Controller().OpenWorkspace(wxString::FromUTF8(path));
    EXPECT_LE(promptOffCentre, 2);
    EXPECT_GE(promptOffCentre, 0);

    WhenModal<CreateWorkspaceDialog>([&](CreateWorkspaceDialog& dialog) {
        PumpUntil([&] { return dialog.IsShownOnScreen(); });
        SettleInput();
        ExpectFitsItsControls(dialog, wxSize(354, 227));
        Photograph(dialog, "create_workspace.png");
        dialog.EndModal(wxID_CANCEL);
    });
    Controller().CreateWorkspace();

    // The About box, by F1 in the main frame (its host list takes the focus
    // once a workspace is open).
    OpenInConsole(path);
    // F1 opens the box from inside the key's own handling, where calls posted
    // before wait until it has closed; a timer finds it instead.
    bool aboutOpened = false;
    WhenOpenTimer<AboutForm> whenOpen([&](AboutForm& about) {
        aboutOpened = true;
        PumpUntil([&] { return about.IsShownOnScreen(); });
        SettleInput();
        ExpectFitsItsControls(about, wxSize(228, 200));
        Photograph(about, "about.png");
        about.EndModal(wxID_OK);
    });
    ASSERT_TRUE(FocusOn(*window->FindWindow(kHostListId)));
    XKey(WXK_F1);
    EXPECT_TRUE(PumpUntil([&] { return aboutOpened && OpenModal<AboutForm>() == nullptr; }));
    // One box for one key.
    PumpFor(500ms);
    EXPECT_EQ(OpenModal<AboutForm>(), nullptr);
    if (auto* again = OpenModal<AboutForm>()) {
        again->EndModal(wxID_OK);
    }
}

// The console started with a workspace on its command line asks for the
// password before its frame has been placed; the prompt still opens centred
// on the frame, and Return in it opens the workspace.
class KeyboardEntryAtStartUp : public KeyboardEntry {
  protected:
    void SetUp() override {
        if (!g_skip.empty()) {
            GTEST_SKIP() << g_skip;
        }
        const std::string path = CliWorkspace("Plant");
        WhenModal<PasswordQuery>([this](PasswordQuery& query) {
            PumpUntil([&] { return query.IsShownOnScreen(); });
            SettleInput();
            PumpUntil([&] { return OffCentre(query, *query.GetParent()) <= 2; }, 5s);
            promptOffCentre = OffCentre(query, *query.GetParent());
            if (FocusOn(*Find<wxTextCtrl>(query, "masterPassword"))) {
                XType("right");
                XKey(WXK_RETURN);
            }
            if (!PumpUntil([&] { return !query.IsModal(); }, 3s)) {
                query.EndModal(wxID_CANCEL);
            }
        });
        App().argc = 2;
        char program[] = "fleetdesk";
        std::vector<char> workspace(path.begin(), path.end());
        workspace.push_back('\0');
        char* argv[] = {program, workspace.data(), nullptr};
        App().argv.Init(2, argv);
        KeyboardEntry::SetUp();
        App().argc = 1;
        App().argv.Init(1, argv);
    }

    int promptOffCentre = -1;
};

TEST_F(KeyboardEntryAtStartUp, PromptOpensCentredOnTheFrame) {
    EXPECT_GE(promptOffCentre, 0);
    EXPECT_LE(promptOffCentre, 2);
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
