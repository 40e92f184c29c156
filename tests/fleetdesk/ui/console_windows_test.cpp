// The console's windows driven in-process under an Xvfb display of the
// test's own: the application object's real initialisation builds the
// controller, model and main window; the dialogs are driven by the events
// their controls send; message boxes are answered by a recording responder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/filename.h>
#include <wx/init.h>
#include <wx/menu.h>
#include <wx/notebook.h>

#include "fleetdesk/console/fleetdesk_model.h"
#include "fleetdesk/console/main_controller.h"
#include "fleetdesk/jobs/device_library.h"
#include "fleetdesk/storage/workspace_store.h"
#include "fleetdesk/ui/create_workspace_dialog.h"
#include "fleetdesk/ui/fleetdesk_app.h"
#include "fleetdesk/ui/main_window.h"
#include "fleetdesk/ui/message_box.h"
#include "fleetdesk/ui/password_query.h"
#include "fleetdesk/vocabulary/fleetdesk_exception.h"
#include "tests/support/test_support.h"
#include "tests/support/wx_test_driver.h"
#include "tests/support/xvfb_display.h"

namespace fleetdesk::ui {
namespace {

using namespace std::chrono_literals;
using test::Click;
using test::Find;
using test::OpenModal;
using test::PumpUntil;
using test::TempDir;
using test::Type;
using test::WhenModal;

// Handed to RunWindowTests by main and read by both SetUp and TearDown, which must agree: a test
// skipped here has no application state to take down.
std::string g_skip;  // why the GUI cannot run here (empty: it can)

// The cast is unchecked and holds because main passes a fleetDeskApp to RunWindowTests. Use it
// only once wxTheApp is set.
fleetDeskApp& App() {
    return *static_cast<fleetDeskApp*>(wxTheApp);
}

// GoogleTest builds a new fixture object for each test, so the application goes through a complete
// OnInit and OnExit cycle per test within one process, and recorded messages never carry over from
// one test to the next.
class ConsoleWindows : public ::testing::Test {
  protected:
    // A failed ASSERT returns from SetUp at once and the test body is not run, but TearDown still
    // is. That is why window may still be null there.
    void SetUp() override {
        if (!g_skip.empty()) {
            GTEST_SKIP() << g_skip;
        }
        // Installed before OnInit so that a box raised during start-up is recorded as well. The
        // lambda holds this, so it must be removed before the fixture dies. It calls through the
        // answer member, so a test can change the replies at any time by assigning to it.
        SetMessageResponder([this](const MessageRequest& request) {
            messages.push_back(request);
            return answer(request);
        });
        ASSERT_TRUE(App().OnInit());
        ASSERT_NE(App().GetController(), nullptr);
        // Casting the address rather than the reference gives null for a view of another type,
        // which the next check reports; a reference cast would throw instead.
        window = dynamic_cast<MainWindow*>(&App().GetController()->GetView());
        ASSERT_NE(window, nullptr);
        // Showing a window completes through display events, so they have to be pumped before a
        // test may rely on the window being visible.
        ASSERT_TRUE(PumpUntil([&] { return window->IsShownOnScreen(); }));
    }

    void TearDown() override {
        // GoogleTest calls TearDown even after GTEST_SKIP in SetUp. OnInit was not called in that
        // case, so there is nothing for OnExit to undo.
        if (!g_skip.empty()) {
            return;
        }
        // As when the operator closes the console: the window goes, then the
        // exit hook tears the graph down.
        if (window != nullptr) {
            // The true argument forces the close, so a handler cannot veto it. wxWidgets defers
            // destroying a top-level window, hence the pumping until its list of such windows is
            // empty; only then may OnExit run.
            window->Close(true);
            EXPECT_TRUE(PumpUntil([] { return wxTopLevelWindows.empty(); }));
        }
        App().OnExit();
        // Comes after OnExit so that a box raised while shutting down is still answered by the
        // responder and does not wait for a user.
        SetMessageResponder(nullptr);
    }

    // Valid only between a successful OnInit and OnExit, since the controller pointer is
    // dereferenced without a check.
    MainController& Controller() { return *App().GetController(); }
    FleetDeskModel& Model() { return Controller().GetModel(); }

    // A workspace made by fleetdesk-cli with master password "right".
    std::string CliWorkspace(const std::string& name) {
        // The workspace is made by a separate process, which receives the password through its
        // environment.
        const test::RunResult r =
            test::Run({std::string(FLEETDESK_BINARY_DIR) + "/fleetdesk/cli/fleetdesk-cli",
                       "workspace", "create", "--dir", dir.path().string(), "--name", name},
                      {}, {{"FLEETDESK_MASTER_PASSWORD", "right"}});
        // EXPECT is used because ASSERT needs a function returning void. After a failure the path
        // is still returned, though the file may not exist, and the output of the tool is in the
        // failure text.
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        return dir / ("workspace/" + name + ".fdw");
    }

    // Returns the texts in the order the boxes appeared, matching the caption exactly. Comparing
    // the whole vector therefore also checks how many boxes were shown.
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
    // By default a question with Yes or No buttons is declined and any other box is acknowledged,
    // so a test that needs a Yes has to replace this function.
    std::function<int(const MessageRequest&)> answer = [](const MessageRequest& request) {
        return (request.style & wxYES_NO) != 0 ? wxNO : wxOK;
    };
    MainWindow* window = nullptr;
    TempDir dir;
};

TEST_F(ConsoleWindows, MainWindowStartsInTheNoWorkspaceState) {
    EXPECT_EQ(window->GetTitle(), "fleetDesk");
    wxMenuBar* bar = window->GetMenuBar();
    // Fatal on a mismatch, because the lines below index menus by position, up to 3.
    ASSERT_EQ(bar->GetMenuCount(), 4u);
    EXPECT_EQ(bar->GetMenuLabelText(0), "File");
    EXPECT_EQ(bar->GetMenuLabelText(3), "Help");
    // GetMenuLabel keeps the mnemonic marker that GetMenuLabelText strips, so the same menu reads
    // "&File" here and "File" above.
    EXPECT_EQ(bar->GetMenuLabel(0), "&File");
    wxMenu* file = bar->GetMenu(0);
    EXPECT_EQ(file->FindItemByPosition(0)->GetItemLabel(), "&New Workspace\tCtrl+N");
    EXPECT_EQ(file->FindItemByPosition(2)->GetItemLabel(), "&Open workspace\tCtrl+O");
    // The File menu ends with the separator after which recent workspaces go.
    EXPECT_TRUE(file->FindItemByPosition(file->GetMenuItemCount() - 1)->IsSeparator());
    EXPECT_EQ(bar->FindItem(kAboutId)->GetItemLabel(), "About...\tF1");
    for (int id : {kAddHostsId, kEmailSettingsId}) {
        EXPECT_FALSE(bar->IsEnabled(id)) << id;
    }
    EXPECT_TRUE(bar->IsEnabled(kExitId));

    auto* hosts = dynamic_cast<wxListCtrl*>(window->FindWindow(kHostListId));
    ASSERT_NE(hosts, nullptr);
    EXPECT_FALSE(hosts->IsEnabled());
    std::vector<wxString> headers;
    for (int c = 0; c < hosts->GetColumnCount(); ++c) {
        wxListItem column;
        // The mask tells GetColumn which fields to fill in; without it the header text would not
        // be fetched.
        column.SetMask(wxLIST_MASK_TEXT);
        hosts->GetColumn(c, column);
        headers.push_back(column.GetText());
    }
    EXPECT_EQ(headers, (std::vector<wxString>{"IP Address", "Name", "Firmware Version",
                                              "Description", "State", "Kind"}));
    wxNotebook* pages = nullptr;
    // Finds the notebook by climbing from a list known to sit on one of its pages. The loop ends
    // at the first ancestor that is a notebook, or with pages still null once the parents run out.
    for (wxWindow* w = window->FindWindow(kConfigHostListId); w != nullptr && pages == nullptr;
         w = w->GetParent()) {
        pages = dynamic_cast<wxNotebook*>(w);
    }
    ASSERT_NE(pages, nullptr);
    ASSERT_EQ(pages->GetPageCount(), 3u);
    EXPECT_EQ(pages->GetPageText(0), "Configuration");
    EXPECT_EQ(pages->GetPageText(2), "History");
    EXPECT_EQ(pages->GetSelection(), 0);
}

// Every way "Ok" can be refused, each from a fresh dialog opened by the
// create-workspace flow; the flow then ends with "Cancel".
TEST_F(ConsoleWindows, CreateWorkspaceDialogRefusesInvalidData) {
    const std::string existing = CliWorkspace("Taken");
    // The preset directory exists, as on a machine that has run the console.
    ASSERT_TRUE(wxFileName::Mkdir(CreateWorkspaceDialog::DefaultDataFolder(), wxS_DIR_DEFAULT,
                                  wxPATH_MKDIR_FULL));
    // One refused attempt. A false passwordsCleared means that the state of the password fields is
    // not checked, not that they must keep their text.
    struct Case {
        const char* what;
        wxString directory;  // empty: keep the preset
        wxString name;
        wxString password;
        wxString retyped;
        wxString expected;
        bool passwordsCleared;
    };
    // Lies inside the temporary directory but is never created by the test. Its absence is checked
    // again after the loop, to show that a refusal leaves no directory behind.
    const wxString missing = wxString::FromUTF8(dir / "not-there");
    // Each row breaks one rule, except the first, where the empty name and the empty password are
    // reported together in a single box. The non-ASCII password is typed the same twice, so a
    // mismatch cannot be the cause. The last row combines the directory and name that CliWorkspace
    // used, so both lead to the same file.
    const std::vector<Case> cases = {
        {"untouched", "", "", "", "",
         "Define workspace name.\nEnter a password for the new workspace.\n", false},
        {"blank in the name", "", "My Site", "pw", "pw",
         "Workspace name can only contain alphanumeric characters.", false},
        {"passwords differ", "", "Site2", "one", "two", "Passwords mismatch.\n", true},
        {"password outside ASCII", "", "Site2", wxString::FromUTF8("pä"), wxString::FromUTF8("pä"),
         "Password can only contain ASCII characters.\n", true},
        {"directory missing, not created", missing, "Site2", "pw", "pw",
         "Workspace directory does not exist.\n", false},
        {"workspace file exists", wxString::FromUTF8(dir.path().string()), "Taken", "pw", "pw",
         "Workspace file: \"" + wxString::FromUTF8(existing) + "\" already exists.\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        messages.clear();
        bool cleared = false;
        // Registered before the flow starts, because CreateWorkspace blocks in the modal dialog
        // and the callback has to act while it is open.
        WhenModal<CreateWorkspaceDialog>([&](CreateWorkspaceDialog& dialog) {
            if (!c.directory.empty()) {
                Find<wxTextCtrl>(dialog, "workspaceDirectory")->ChangeValue(c.directory);
            }
            Find<wxTextCtrl>(dialog, "workspaceName")->ChangeValue(c.name);
            Type(dialog, "masterPassword", c.password);
            Type(dialog, "retypePassword", c.retyped);
            Click(dialog, "ok");
            // Has to be read between the two clicks: before "ok" nothing has been refused yet, and
            // after "cancel" the dialog is ending.
            cleared = Find<wxTextCtrl>(dialog, "masterPassword")->IsEmpty() &&
                      Find<wxTextCtrl>(dialog, "retypePassword")->IsEmpty();
            Click(dialog, "cancel");
        });
        Controller().CreateWorkspace();
        EXPECT_EQ(Texts("Invalid data"), std::vector<wxString>{c.expected});
        // Checked in one direction only. In the untouched case both fields are empty from the
        // start, so cleared is true although passwordsCleared is false, and comparing the two
        // would fail.
        if (c.passwordsCleared) {
            EXPECT_TRUE(cleared);
        }
        EXPECT_FALSE(Model().HasWorkspace());
    }
    EXPECT_FALSE(wxDirExists(missing));
}

TEST_F(ConsoleWindows, CreatedWorkspaceIsOpenAndShown) {
    const wxString root = wxString::FromUTF8(dir / "new-root");
    // Agrees to create the missing root directory. Any other box gets OK, so an unexpected refusal
    // would be recorded and then fail the "Invalid data" check below.
    answer = [](const MessageRequest& request) {
        return request.caption == "Create directory" ? wxYES : wxOK;
    };
    WhenModal<CreateWorkspaceDialog>([&](CreateWorkspaceDialog& dialog) {
        Find<wxTextCtrl>(dialog, "workspaceDirectory")->ChangeValue(root);
        Find<wxTextCtrl>(dialog, "workspaceName")->ChangeValue("Site2");
        Type(dialog, "masterPassword", "secret");
        Type(dialog, "retypePassword", "secret");
        Click(dialog, "ok");
    });
    Controller().CreateWorkspace();
    EXPECT_EQ(Texts("Create directory").size(), 1u);
    EXPECT_TRUE(Texts("Invalid data").empty());
    ASSERT_TRUE(Model().HasWorkspace());
    EXPECT_TRUE(wxFileExists(root + "/workspace/Site2.fdw"));
    EXPECT_EQ(window->GetTitle(), "Site2 - fleetDesk");
    EXPECT_TRUE(window->FindWindow(kHostListId)->IsEnabled());
    EXPECT_EQ(window->GetStatusBar()->GetStatusText(0), "Ready");
}

TEST_F(ConsoleWindows, WrongThenRightMasterPasswordOpensTheWorkspace) {
    const std::string path = CliWorkspace("Plant");
    bool emptiedAfterWrong = false;
    WhenModal<PasswordQuery>([&](PasswordQuery& query) {
        Type(query, "masterPassword", "wrong");
        Click(query, "ok");
        // Read before the right password is typed, as that would fill the field again. The two
        // checks that follow use EXPECT because an ASSERT would leave the callback early, with the
        // dialog still open.
        emptiedAfterWrong = Find<wxTextCtrl>(query, "masterPassword")->IsEmpty();
        EXPECT_TRUE(query.IsModal());
        EXPECT_FALSE(Model().IsUnlocked());
        Type(query, "masterPassword", "right");
        Click(query, "ok");
    });
    Controller().OpenWorkspace(wxString::FromUTF8(path));
    EXPECT_EQ(Texts("Failed"), std::vector<wxString>{"Incorrect password"});
    EXPECT_TRUE(emptiedAfterWrong);
    EXPECT_TRUE(Model().HasWorkspace());
    EXPECT_TRUE(Model().IsUnlocked());
    EXPECT_EQ(window->GetTitle(), "Plant - fleetDesk");
}

TEST_F(ConsoleWindows, CancelledPasswordLeavesNoWorkspaceOpen) {
    const std::string path = CliWorkspace("Plant");
    WhenModal<PasswordQuery>([&](PasswordQuery& query) {
        // The wrong password is typed but not submitted. The empty message list at the end shows
        // that Cancel does not verify it.
        Type(query, "masterPassword", "wrong");
        Click(query, "cancel");
    });
    Controller().OpenWorkspace(wxString::FromUTF8(path));
    EXPECT_FALSE(Model().HasWorkspace());
    EXPECT_EQ(window->GetTitle(), "fleetDesk");
    EXPECT_FALSE(window->FindWindow(kHostListId)->IsEnabled());
    EXPECT_TRUE(messages.empty());
}

// A stored host list naming a host that is gone: the opening shows the
// exception box, and the console keeps taking commands.
TEST_F(ConsoleWindows, StoredListNamingARemovedHostIsShownInTheExceptionBox) {
    const std::string path = CliWorkspace("Plant");
    {
        // The block limits the lifetime of the library, so it is destroyed before the console
        // opens the same file.
        CDeviceLibrary library(path, std::nullopt);
        ASSERT_GE(library.Open(), 0);
        ASSERT_GT(library.VerifyMasterPassword("right"), 0);
        // The workspace was only just created and no host has been added, so the entry 7 in the
        // stored list matches nothing.
        ASSERT_EQ(library.SetOption(option::kConfigurationPageHosts, "7;"), 1);
    }
    WhenModal<PasswordQuery>([&](PasswordQuery& query) {
        Type(query, "masterPassword", "right");
        Click(query, "ok");
    });
    // As the File menu's recent item sends it.
    const wxString opened = wxString::FromUTF8(path);
    // Both halves of the pair carry the full path, the same text that is looked for below among
    // the labels of the File menu.
    Controller().HandleEvent({MainWindowEventCode::OpenWorkspace, StringPair(opened, opened)});
    EXPECT_EQ(Texts("Exception"),
              std::vector<wxString>{"Action list device not found in the DeviceDataTable!"});
    // The opening was not cut short: the workspace is open and the File
    // menu lists it among the recent workspaces.
    EXPECT_TRUE(Model().HasWorkspace());
    bool listed = false;
    for (const wxMenuItem* item : window->GetMenuBar()->GetMenu(0)->GetMenuItems()) {
        listed = listed || item->GetItemLabelText() == opened;
    }
    EXPECT_TRUE(listed) << "no recent-workspace item for " << path;

    // Set inside the callback, so it stays false if the menu command opens no dialog.
    bool dialogOpened = false;
    WhenModal<CreateWorkspaceDialog>([&](CreateWorkspaceDialog& dialog) {
        dialogOpened = true;
        Click(dialog, "cancel");
    });
    // The id is taken from the first File item, "&New Workspace", so the command follows the same
    // route as a click on that item.
    wxCommandEvent newWorkspace(wxEVT_MENU,
                                window->GetMenuBar()->GetMenu(0)->FindItemByPosition(0)->GetId());
    window->HandleWindowEvent(newWorkspace);
    EXPECT_TRUE(dialogOpened);
}

// An exception escaping a window's handler reaches the application's
// main-loop hook: shown in the "Exception" box, the loop goes on.
TEST_F(ConsoleWindows, ExceptionFromAHandlerIsShownAndTheConsoleKeepsRunning) {
    const int throwingId = wxWindow::NewControlId();
    window->Bind(
        wxEVT_MENU, [](wxCommandEvent&) { throw FleetDeskException("Drag and drop failed."); },
        throwingId);
    wxCommandEvent command(wxEVT_MENU, throwingId);
    // HandleWindowEvent catches what a handler throws and passes it to the application's hook.
    // With plain ProcessEvent the exception would leave the test body instead.
    window->HandleWindowEvent(command);
    EXPECT_EQ(Texts("Exception"), std::vector<wxString>{"Drag and drop failed."});

    // The second throw is a standard exception and not the project's own type, so both kinds are
    // shown to reach the box.
    window->Bind(
        wxEVT_MENU, [](wxCommandEvent&) { throw std::runtime_error("La falla!"); }, throwingId + 1);
    wxCommandEvent second(wxEVT_MENU, throwingId + 1);
    window->HandleWindowEvent(second);
    // The first message is still recorded, so only the latest one is compared.
    EXPECT_EQ(Texts("Exception").back(), "La falla!");
    EXPECT_TRUE(window->IsShownOnScreen());
    EXPECT_NE(App().GetController(), nullptr);
}

}  // namespace
}  // namespace fleetdesk::ui

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests runs none of them, so it returns before a home directory or an application
    // object is made and needs no display.
    if (::testing::GTEST_FLAG(list_tests)) {
        return RUN_ALL_TESTS();
    }
    // A home of the test's own: the instance lock, the settings store and
    // the documents folder stay out of the user's.
    fleetdesk::test::TempDir home;
    // The environment has to be changed before the application initialises and looks up its
    // folders. The home object is declared in main, so it outlives the whole run.
    setenv("HOME", home.path().c_str(), 1);
    // When set, this variable takes precedence over HOME for configuration files, so changing HOME
    // alone would not be enough.
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DOCUMENTS_DIR");
    return fleetdesk::test::RunWindowTests(argv[0], new fleetdesk::ui::fleetDeskApp,
                                           fleetdesk::ui::g_skip);
}
