// The controller's workspace flows against a fake main window: creating a
// workspace, opening it behind its master password, the recent-workspace
// list, files that are not (usable) workspaces, and the command dispatch.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <wx/defs.h>

#include <filesystem>

#include "fleetdesk/storage/workspace_store.h"
#include "fleetdesk/vocabulary/device_types.h"
#include "tests/fleetdesk/console/console_test_support.h"

namespace fleetdesk::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMasterPassword = "Master#1";
// The tests compare this with the shown exception line by exact equality, so it has to change
// together with the message the program shows.
const char* const kNotWorkspaceText = "Cound not read program options form the database.";

// Reads one option through a store of its own, so the tests see what is in the file and not what
// the model holds in memory. The store is told not to create the file, and any result other than 1
// from GetOption gives "<missing>", which keeps an absent key apart from one stored with an empty
// value.
std::string Option(const std::string& path, int key) {
    WorkspaceStore store(path, SqliteOpenOptions{.create = false});
    std::string value;
    return store.GetOption(key, value) == 1 ? value : "<missing>";
}

// The tables of an SQLite file, as "name,name,".
std::string Tables(const std::string& path) {
    sqlite3* db = nullptr;
    std::string out;
    // Read-only mode keeps this look from creating or changing the file. If the open fails the
    // result is an empty string, the same as for a database without tables.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_exec(
            db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;",
            [](void* text, int, char** values, char**) {
                *static_cast<std::string*>(text) += std::string(values[0]) + ",";
                // SQLite calls this once per row; a value other than 0 would stop the query after
                // the first name.
                return 0;
            },
            &out, nullptr);
    }
    // The handle is closed after a failed open too, since sqlite3_open_v2 normally hands one out
    // even then; closing a null handle does nothing.
    sqlite3_close(db);
    return out;
}

// Runs a batch of statements on a file, creating the file if it is absent. The ASSERT macros need
// a void function, and a failing one leaves just this helper: the calling test is marked failed
// but goes on.
void Sql(const std::string& path, const char* statements) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, statements, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

// Fixture for flows that run from start to end inside one call: a test queues the answers the fake
// window will give, sends a window event, then reads the window's log, the model, the recent list
// and the file. Answers must be queued before the event that needs them. Calling StartController
// again stands for a new run of the console over the same settings and workspace files.
class WorkspaceFlowTest : public ConsoleTest {
  protected:
    // A folder name outside ASCII: every path below goes through it.
    std::string Dir() const { return dir_ / "Ölmühle Büro"; }
    TempDir dir_;
};

TEST_F(WorkspaceFlowTest, CreateMakesDirectoriesFileAndOptionsAndListsItFirst) {
    // An entry from before the run shows that creating a workspace puts its path in front of the
    // list and keeps what was there.
    AddRecentWorkspace("/older/site.fdw");
    StartController();
    const std::string path = CreateThroughController(Dir(), "Site2", kMasterPassword);

    for (const char* sub : {"firmware", "configuration", "log", "workspace"}) {
        EXPECT_TRUE(fs::is_directory(fs::path(Dir()) / sub)) << sub;
    }
    ASSERT_TRUE(fs::is_regular_file(path));
    EXPECT_EQ(Option(path, 2), "Site2");
    EXPECT_NE(Option(path, 1), "<missing>");  // the master digest
    EXPECT_EQ(RecentList(), (std::vector<std::string>{path, "/older/site.fdw"}));

    FleetDeskModel& model = controller_->GetModel();
    ASSERT_TRUE(model.HasWorkspace());
    EXPECT_TRUE(model.IsUnlocked());
    ASSERT_NE(model.GetSettings(), nullptr);
    // The model's settings are held against the file itself: key 5 has to match the configuration
    // directory and key 4 the firmware directory.
    EXPECT_EQ(Utf8(model.GetSettings()->configurationDirectory), Option(path, 5));
    EXPECT_EQ(Utf8(model.GetSettings()->firmwareDirectory), Option(path, 4));
    // The workspace is unlocked at this point, yet its settings must not carry the master password
    // in plain text; the file has the digest under key 1.
    EXPECT_TRUE(model.GetSettings()->masterPassword.empty());
    ASSERT_NE(model.GetDeviceTable(), nullptr);
    EXPECT_EQ(model.GetDeviceTable()->Size(), 0u);
    // The old workspace's lists are saved and the window cleared before the
    // new one exists; the window shows it last.
    EXPECT_LT(view_->IndexOf("RememberSelectedHosts"), view_->IndexOf("ShowWorkspaceOpened"));
    EXPECT_EQ(view_->log.back(), "ShowWorkspaceOpened");
}

TEST_F(WorkspaceFlowTest, CreateThatFailsShowsTheErrorAndLeavesNoWorkspace) {
    StartController();
    // The data root is a file: no "workspace" folder can exist below it.
    WriteFile(dir_ / "plain", "x");
    CreateThroughController(dir_ / "plain", "Site", kMasterPassword);
    // Comparing the whole list also proves that there was a single error box, made of the fixed
    // lead-in and the text of the error code.
    EXPECT_EQ(view_->Lines("ShowError"),
              std::vector<std::string>{"Could not create workspace file.\nError message: " +
                                       DeviceErrorText(err::kCouldNotOpenDatabase)});
    EXPECT_FALSE(controller_->GetModel().HasWorkspace());
    // A path enters the recent list only when its workspace could be created.
    EXPECT_TRUE(RecentList().empty());
}

TEST_F(WorkspaceFlowTest, OpenAsksAgainAfterAWrongPasswordThenOpens) {
    StartController();
    const std::string path = CreateThroughController(Dir(), "Site", kMasterPassword);
    StartController();  // a new run of the console
    // One queued entry answers one password dialog, with its strings given in turn. Here "wrong"
    // is refused, the dialog asks again, and the second string unlocks the workspace.
    view_->passwordAnswers.push_back({"wrong", kMasterPassword});
    view_->Send(MainWindowEventCode::OpenWorkspace, StringPair{Wide(path), Wide(path)});

    EXPECT_EQ(view_->Lines("Failed"), std::vector<std::string>{"Incorrect password"});
    FleetDeskModel& model = controller_->GetModel();
    ASSERT_TRUE(model.IsUnlocked());
    ASSERT_NE(model.GetDeviceTable(), nullptr);
    EXPECT_EQ(Utf8(model.GetSettings()->workspaceName), "Site");
    // The status text may appear only after the password has been asked for, and the window shows
    // the workspace last of the three.
    EXPECT_LT(view_->IndexOf("AskMasterPassword"), view_->IndexOf("Status: Opening workspace..."));
    EXPECT_LT(view_->IndexOf("Status: Opening workspace..."),
              view_->IndexOf("ShowWorkspaceOpened"));
    EXPECT_EQ(RecentList().front(), path);
}

TEST_F(WorkspaceFlowTest, StartingWithAPathOpensThatWorkspace) {
    StartController();
    const std::string path = CreateThroughController(Dir(), "Site", kMasterPassword);
    // The view is made inside StartController, and the path given there is opened during that same
    // call. The password therefore has to be queued by this hook; queuing it after StartController
    // returns would be too late.
    PrepareView = [](FakeView& v) { v.passwordAnswers.push_back({kMasterPassword}); };
    StartController(Wide(path));
    EXPECT_TRUE(controller_->GetModel().IsUnlocked());
    EXPECT_EQ(view_->log.front(), "AddEventHandler");
    EXPECT_EQ(view_->log.back(), "ShowWorkspaceOpened");
}

TEST_F(WorkspaceFlowTest, CancelledPasswordLeavesNoWorkspaceAndItsListsUnchanged) {
    StartController();
    const std::string first = CreateThroughController(Dir(), "First", kMasterPassword);
    const std::string second = CreateThroughController(Dir(), "Second", kMasterPassword);
    {
        // The inner block closes this store before the controller opens the same file. The planted
        // value is compared again at the end, so an open that is cancelled must not write its own
        // lists over it.
        WorkspaceStore store(first);
        ASSERT_EQ(store.SetOption(15, "7;9;"), 1);
    }
    // The list now reads second, first. A completed open of the first workspace would move it to
    // the front, so an unchanged list shows that the cancelled one did not count as a use.
    const auto before = RecentList();

    view_->passwordAnswers.push_back({"wrong"});  // then cancel
    view_->Send(MainWindowEventCode::OpenWorkspace, StringPair{Wide(first), Wide(first)});

    FleetDeskModel& model = controller_->GetModel();
    EXPECT_FALSE(model.HasWorkspace());  // "Second" was closed first
    EXPECT_EQ(model.GetSettings(), nullptr);
    EXPECT_EQ(Option(first, 15), "7;9;");
    EXPECT_EQ(RecentList(), before);
    EXPECT_EQ(view_->log.back(), "Failed: Incorrect password");  // nothing after the cancel
    (void)second;
}

TEST_F(WorkspaceFlowTest, FileDialogAnswersDecideWhatOpens) {
    StartController();
    const std::string path = CreateThroughController(Dir(), "Site", kMasterPassword);
    // wxID_OK opens the chosen path, wxID_CANCEL ends the flow without a message, and any other
    // dialog result raises the exception box. The same valid path is supplied in all three cases,
    // so the button alone makes the difference.
    const struct {
        const char* name;
        FileDialogAnswer answer;
        bool opens;
        std::string exception;
    } cases[] = {
        {"ok", {wxID_OK, Wide(path)}, true, ""},
        {"cancel", {wxID_CANCEL, Wide(path)}, false, ""},
        {"other", {wxID_ABORT, Wide(path)}, false, "Invalid input from wxFileDialog."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new controller starts with no workspace open and an empty view log, so the checks
        // below see this case's answer and nothing left from the one before.
        StartController();
        view_->fileAnswers.push_back(c.answer);
        // The password is queued even where nothing should open; a flow that wrongly went on after
        // a cancel would then unlock the workspace and be caught.
        view_->passwordAnswers.push_back({kMasterPassword});
        view_->Send(MainWindowEventCode::OpenWorkspace);
        EXPECT_EQ(view_->Lines("AskWorkspaceFile"),
                  std::vector<std::string>{
                      "Select a workspace file | fleetDesk workspace files (*.fdw)|*.fdw"});
        EXPECT_EQ(controller_->GetModel().IsUnlocked(), c.opens);
        EXPECT_EQ(view_->Called("AskMasterPassword"), c.opens);
        EXPECT_EQ(view_->Lines("Exception"), c.exception.empty()
                                                 ? std::vector<std::string>{}
                                                 : std::vector<std::string>{c.exception});
    }
}

TEST_F(WorkspaceFlowTest, RecentListKeepsFourMostRecentFirstWithoutDuplicates) {
    // Five paths go into a list of four, so the oldest, a, drops out and e, d, c, b remain.
    for (const char* path : {"/w/a.fdw", "/w/b.fdw", "/w/c.fdw", "/w/d.fdw", "/w/e.fdw"}) {
        AddRecentWorkspace(path);
    }
    EXPECT_EQ(RecentList(),
              (std::vector<std::string>{"/w/e.fdw", "/w/d.fdw", "/w/c.fdw", "/w/b.fdw"}));
    // Adding c again moves it to the front instead of doubling it: c, e, d, b. The capital C then
    // counts as new and pushes out b, giving C, c, e, d.
    AddRecentWorkspace("/w/c.fdw");
    AddRecentWorkspace("/w/C.fdw");  // another file as far as the list is concerned
    EXPECT_EQ(RecentList(),
              (std::vector<std::string>{"/w/C.fdw", "/w/c.fdw", "/w/e.fdw", "/w/d.fdw"}));
    RemoveRecentWorkspace("/w/e.fdw");
    EXPECT_TRUE(IsRecentWorkspace("/w/C.fdw"));
    EXPECT_FALSE(IsRecentWorkspace("/w/e.fdw"));

    // The stored form, read back from the settings file itself.
    delete wxConfigBase::Set(nullptr);
    wxFileConfig file(kSettingsApplication, kSettingsVendor, Wide(settingsFile_), wxString(),
                      wxCONFIG_USE_LOCAL_FILE);
    wxString value;
    ASSERT_TRUE(file.Read(kRecentWorkspacesValue, &value));
    // After e was removed, C, c and d are left. The stored form ends each entry with a semicolon,
    // the last one included.
    EXPECT_EQ(Utf8(value), "/w/C.fdw;/w/c.fdw;/w/d.fdw;");
}

TEST_F(WorkspaceFlowTest, DamagedRecentValueReadsAsItsNonEmptyEntries) {
    // Empty pieces between separators are dropped, and a last entry without its semicolon still
    // counts: "/a.fdw;;/b.fdw" gives two paths. The "$HOME" case guards against wxConfig's
    // expansion of environment variables on reading, which would turn a stored path into a
    // different one.
    const struct {
        const char* stored;
        std::vector<std::string> entries;
    } cases[] = {
        {"", {}},
        {";;;", {}},
        {"/a.fdw;;/b.fdw", {"/a.fdw", "/b.fdw"}},
        {"/$HOME/x.fdw;", {"/$HOME/x.fdw"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        wxConfigBase::Get(false)->Write(kRecentWorkspacesValue, Wide(c.stored));
        EXPECT_EQ(RecentList(), c.entries);
    }
    // A path that contains the separator would be read back as two entries, so it is not added.
    // The list still holds the entry written by the last case above.
    AddRecentWorkspace("/with;separator.fdw");
    EXPECT_EQ(RecentList(), (std::vector<std::string>{"/$HOME/x.fdw"}));
}

TEST_F(WorkspaceFlowTest, MissingFileIsOfferedForRemovalOnlyWhenListed) {
    const std::string gone = dir_ / "gone.fdw";
    const std::string kept = dir_ / "kept.fdw";
    const struct {
        const char* name;
        bool listed;
        bool answerYes;
        std::vector<std::string> listAfter;
        bool refreshed;
    } cases[] = {
        {"listed, yes", true, true, {kept}, true},
        {"listed, no", true, false, {gone, kept}, false},
        {"not listed", false, false, {kept}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The settings outlive a controller, so they are wiped to give each case a list of its
        // own. Adding "kept" before "gone" explains the expected order gone, kept where the answer
        // is no.
        wxConfigBase::Get(false)->DeleteAll();
        AddRecentWorkspace(kept);
        if (c.listed) {
            AddRecentWorkspace(gone);
        }
        StartController();
        view_->removeMissingAnswers.push_back(c.answerYes);
        view_->Send(MainWindowEventCode::OpenWorkspace, StringPair{Wide(gone), Wide(gone)});

        EXPECT_EQ(RecentList(), c.listAfter);
        EXPECT_EQ(view_->Called("RefreshRecentWorkspaces"), c.refreshed);
        if (c.listed) {
            EXPECT_EQ(view_->Lines("AskFileDoesNotExist"),
                      std::vector<std::string>{"The workspace file '" + gone +
                                               "' does not exist.\n Do you want to remove it "
                                               "from File menu?"});
        } else {
            // A path that is not in the list has nothing to be removed from, so the user gets a
            // plain error and no question.
            EXPECT_EQ(view_->Lines("ShowError"),
                      std::vector<std::string>{"File \"" + gone + "\" does not exist."});
        }
        EXPECT_EQ(view_->Lines("ShowWorkspaceClosed").size(), 1u);  // only the start-up's
    }
}

TEST_F(WorkspaceFlowTest, FilesThatAreNoWorkspaceLeaveNoWorkspaceAndStayUnchanged) {
    const std::string text = dir_ / "notes.fdw";
    WriteFile(text, "these are not the pages of a database\n");
    const std::string empty = dir_ / "empty.fdw";
    WriteFile(empty, "");
    const std::string foreign = dir_ / "foreign.fdw";
    Sql(foreign, "CREATE TABLE notes (id INTEGER, body TEXT); INSERT INTO notes VALUES (1,'x');");
    // A database with the workspace tables but no name.
    const std::string nameless = dir_ / "nameless.fdw";
    Sql(nameless,
        "CREATE TABLE host (host_id INTEGER PRIMARY KEY, host_name CHAR, host_password CHAR, "
        "model INTEGER, host_description CHAR, added INTEGER);"
        "CREATE TABLE host_log (log_id INTEGER PRIMARY KEY, host_id INTEGER, host_name CHAR, "
        "action INTEGER, action_status INTEGER, date INTEGER, message CHAR);"
        "CREATE TABLE program_options (key_id INTEGER PRIMARY KEY, key_value CHAR);");
    fs::create_directories(dir_ / "folder.fdw");

    // The first four exist as regular files and fail while being read as a workspace, which ends
    // in the exception box. The folder is turned down earlier, with the same error as a missing
    // file.
    const struct {
        std::string path;
        std::string exception;
        std::string error;
    } cases[] = {
        {text, kNotWorkspaceText, ""},
        {empty, kNotWorkspaceText, ""},
        {foreign, kNotWorkspaceText, ""},
        {nameless, kNotWorkspaceText, ""},
        {dir_ / "folder.fdw", "", "File \"" + (dir_ / "folder.fdw") + "\" does not exist."},
    };
    StartController();
    const std::string good = CreateThroughController(Dir(), "Good", kMasterPassword);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The content is taken before the attempt for the comparison afterwards; a folder has
        // none, and that comparison is skipped for it.
        const auto bytes = fs::is_regular_file(c.path) ? ReadFile(c.path) : std::string();
        // A good workspace is open each time: a failed open closes it.
        view_->passwordAnswers.push_back({kMasterPassword});
        view_->Send(MainWindowEventCode::OpenWorkspace, StringPair{Wide(good), Wide(good)});
        ASSERT_TRUE(controller_->GetModel().IsUnlocked());
        // Opening the good workspace has just logged a password question, which would spoil the
        // check below that none was asked for the bad file.
        view_->log.clear();

        view_->Send(MainWindowEventCode::OpenWorkspace, StringPair{Wide(c.path), Wide(c.path)});

        EXPECT_EQ(view_->Lines("Exception"), c.exception.empty()
                                                 ? std::vector<std::string>{}
                                                 : std::vector<std::string>{c.exception});
        EXPECT_EQ(view_->Lines("ShowError"),
                  c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
        EXPECT_FALSE(view_->Called("AskMasterPassword"));
        // A non-empty error text marks the folder case: it is refused before the open workspace is
        // closed, so the good one stays open. The other files get past that check, and the good
        // workspace is gone when they fail.
        EXPECT_EQ(controller_->GetModel().HasWorkspace(), !c.error.empty());
        if (fs::is_regular_file(c.path)) {
            EXPECT_EQ(ReadFile(c.path), bytes);  // no tables were added
        }
    }
    EXPECT_EQ(Tables(foreign), "notes,");
}

TEST_F(WorkspaceFlowTest, WorkspaceLockedByAnotherProcessIsReportedAndOpensOnceFree) {
    const std::string python = FindProgram("python3");
    if (python.empty()) {
        GTEST_SKIP() << "python3 holds the lock from another process";
    }
    StartController();
    const std::string path = CreateThroughController(Dir(), "Busy", kMasterPassword);
    // The child takes SQLite's exclusive lock and then sleeps in signal.pause, so the lock lasts
    // as long as the process. With isolation_level=None Python starts no transactions of its own
    // and the explicit BEGIN EXCLUSIVE stands.
    auto holder = std::make_unique<Process>(
        std::vector<std::string>{python, "-c",
                                 "import signal, sqlite3, sys\n"
                                 "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                                 "c.execute('BEGIN EXCLUSIVE')\n"
                                 "print('locked', flush=True)\n"
                                 "signal.pause()\n",
                                 path});
    // The child prints "locked" after it has the lock. Opening before that would be a race which
    // the controller could win.
    ASSERT_TRUE(WaitFor([&] { return holder->Stdout().find("locked") != std::string::npos; }))
        << holder->Stderr();

    ModelOptions quick;
    // Shortens the wait for a locked file to 200 ms, so the expected failure comes quickly.
    quick.openWait = std::chrono::milliseconds(200);
    StartController({}, quick);
    // A single answer serves both attempts: the first fails before a password is asked for, which
    // leaves the answer for the second.
    view_->passwordAnswers.push_back({kMasterPassword});
    view_->Send(MainWindowEventCode::OpenWorkspace, StringPair{Wide(path), Wide(path)});
    EXPECT_EQ(view_->Lines("ShowError"),
              std::vector<std::string>{DeviceErrorText(err::kCouldNotOpenDatabase)});
    EXPECT_FALSE(controller_->GetModel().HasWorkspace());

    // Ending the child frees its lock; the same controller must then open the file without a
    // restart.
    holder.reset();
    view_->Send(MainWindowEventCode::OpenWorkspace, StringPair{Wide(path), Wide(path)});
    EXPECT_TRUE(controller_->GetModel().IsUnlocked());
}

TEST_F(WorkspaceFlowTest, ReadOnlyWorkspaceIsNotOpened) {
    StartController();
    const std::string path = CreateThroughController(Dir(), "Archive", kMasterPassword);
    // Closes the workspace file before its folder is mounted over.
    controller_.reset();
    // A read-only mount refuses even root, which file modes do not.
    const std::string folder = Dir() + "/workspace";
    // Binding the folder onto itself makes it a mount point of its own, whose flags can be changed
    // without touching the rest of the file system. Linux ignores a read-only flag given along
    // with the first bind, so the remount below sets it in a second step.
    if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "needs a bind mount (root with CAP_SYS_ADMIN)";
    }
    // A guard object unmounts on every way out, a failed ASSERT included. It is a local of the
    // test body, so it runs before the fixture's temporary folder is removed. MNT_DETACH lets the
    // unmount succeed even while something still uses the folder.
    struct Unmount {
        std::string folder;
        ~Unmount() { ::umount2(folder.c_str(), MNT_DETACH); }
    } unmount{folder};
    ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
              0);

    StartController();
    view_->passwordAnswers.push_back({kMasterPassword});
    view_->Send(MainWindowEventCode::OpenWorkspace, StringPair{Wide(path), Wide(path)});
    EXPECT_EQ(view_->Lines("ShowError"),
              std::vector<std::string>{"Workspace file \"" + path +
                                       "\" cannot be written.\nfleetDesk records every "
                                       "operation in its workspace; open a copy that can be "
                                       "changed."});
    EXPECT_FALSE(controller_->GetModel().HasWorkspace());
    // Drops the controller while the mount is still in place; the guard unmounts after this, at
    // the end of the body.
    controller_.reset();
}

TEST_F(WorkspaceFlowTest, UnknownCodeOrWrongPayloadShowsTheExceptionBoxOnly) {
    StartController();
    // Two kinds of bad event: codes that no command handles, and known codes whose payload has the
    // wrong type (a host list where a pair is needed) or is empty.
    const struct {
        const char* name;
        MainWindowEvent event;
        std::string text;
    } cases[] = {
        {"code 9", {static_cast<MainWindowEventCode>(9), {}}, "Unhandeled event from MainWindow."},
        {"code -1",
         {static_cast<MainWindowEventCode>(-1), {}},
         "Unhandeled event from MainWindow."},
        {"add host without pair",
         {MainWindowEventCode::AddHost, HostList{}},
         "Invalid data in MainWindow event."},
        {"configure without host",
         {MainWindowEventCode::ConfigureHost, {}},
         "Invalid data in MainWindow event."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        view_->log.clear();
        controller_->HandleEvent(c.event);
        // The whole log is compared, so the exception box must be the one thing that happened: no
        // dialog, status text or other window call may come with it.
        EXPECT_EQ(view_->log, std::vector<std::string>{"Exception: " + c.text});
    }
    EXPECT_FALSE(controller_->GetModel().HasWorkspace());
}

TEST_F(WorkspaceFlowTest, ExceptionHookHelperShowsKnownExceptionsAndDeletesHeapOnes) {
    StartController();
    // ShowCurrentException looks at the exception being handled, so it has to be called inside the
    // catch block. It returns whether it knew the type; the false at the end is reached only if
    // the thrower did not throw.
    auto hook = [&](auto thrower) {
        try {
            thrower();
        } catch (...) {
            return controller_->ShowCurrentException();
        }
        return false;
    };
    EXPECT_TRUE(hook([] { throw FleetDeskException("Drag and drop failed."); }));
    EXPECT_TRUE(hook([] { throw new FleetDeskException("From the heap."); }));  // freed (ASan)
    EXPECT_TRUE(hook([] { throw std::runtime_error("La falla!"); }));
    // An int is none of the known types: the helper returns false and shows nothing, which is why
    // just three lines are expected below.
    EXPECT_FALSE(hook([] { throw 42; }));
    EXPECT_EQ(view_->Lines("Exception"),
              (std::vector<std::string>{"Drag and drop failed.", "From the heap.", "La falla!"}));
}

TEST_F(WorkspaceFlowTest, DestroyingTheControllerShutsSnmpDownOnce) {
    StartController();
    CreateThroughController(Dir(), "Site", kMasterPassword);
    controller_.reset();
    // The count is read after the controller is gone, so it covers a shutdown during destruction
    // and would also reveal a second one.
    EXPECT_EQ(snmpShutdowns_, 1);
}

}  // namespace
}  // namespace fleetdesk::test
