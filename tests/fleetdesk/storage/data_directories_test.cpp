/*
 * Checks where the program's data lives: how the root is chosen from the user's environment, how
 * the folders below it are made, and how their paths are stored as options in a workspace. Each
 * test works in a temporary directory, and the one that depends on environment variables redirects
 * them there first.
 */
#include "fleetdesk/storage/data_directories.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "fleetdesk/storage/workspace_store.h"
#include "tests/fleetdesk/storage/storage_test_util.h"
#include "tests/support/test_support.h"

namespace fleetdesk {
namespace {

namespace fs = std::filesystem;

TEST(DataDirectories, CreatesTheRootAndItsFourFoldersKeepingExistingOnes) {
    test::TempDir dir;
    const std::string root = dir / "Data";
    fs::create_directories(root + "/log");
    test::WriteFile(root + "/log/keep.log", "old");
    // Mode 0750 differs from the 0700 of new folders, so a call that reset existing folders would
    // show.
    fs::permissions(root + "/log",
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    CreateDataDirectories(root);
    for (const char* name : {"firmware", "configuration", "log", "workspace"}) {
        EXPECT_TRUE(fs::is_directory(root + "/" + name)) << name;
    }
    EXPECT_EQ(test::ReadFile(root + "/log/keep.log"), "old");
    // New folders are the owner's only; an existing one keeps its permissions.
    EXPECT_EQ(fs::status(root + "/firmware").permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(root + "/log").permissions(),
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    // Only the root itself may be new: with its parent missing nothing is made, and no exception
    // comes out.
    CreateDataDirectories(dir / "missing/parent/Data");  // failures are ignored
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(DataDirectories, OptionsThreeToSixNameTheFolders) {
    test::TempDir dir;
    const std::string db = dir / "w.fdw";
    WorkspaceStore store(db);
    ASSERT_EQ(store.CheckTables(), 1);
    // The apostrophe would end an SQL string literal early if the path were put into the statement
    // unquoted.
    const std::string root = dir / "Site's Data";
    ASSERT_EQ(StoreDirectoryOptions(store, root), 1);
    // The root is stored as given, the three folders with a closing slash. The log folder has no
    // option of its own.
    EXPECT_EQ(test::Shell(db, "SELECT key_id, key_value FROM program_options ORDER BY key_id;"),
              "3|" + root + "\n4|" + root + "/firmware/\n5|" + root + "/configuration/\n6|" + root +
                  "/workspace/\n");
    // A root given with its separator does not get a second one.
    EXPECT_EQ(DataSubdirectory("/data/", "log"), "/data/log/");
    EXPECT_EQ(DataSubdirectory("/data", "log"), "/data/log/");
}

// Sets an environment variable for the length of a scope. The name is kept as a pointer, so it
// must outlive the object, as the literals used here do.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        // The old value is copied before setenv, which may invalidate the pointer from getenv. An
        // unset variable stays distinct from an empty one, so the destructor can remove it again.
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(DataDirectories, DataRootIsFleetDeskInTheDocumentsFolder) {
    test::TempDir home;
    ScopedEnv h("HOME", home.path().string());
    // Keeps the real user's own folder settings out of the test.
    ScopedEnv c("XDG_CONFIG_HOME", home / "config");
    const std::string h_dir = home.path().string();

    EXPECT_EQ(GetDataRoot(), h_dir + "/FleetDesk/");  // no documents folder at all
    fs::create_directory(h_dir + "/Documents");
    EXPECT_EQ(GetDataRoot(), h_dir + "/Documents/FleetDesk/");
    fs::create_directories(h_dir + "/config");
    test::WriteFile(h_dir + "/config/user-dirs.dirs",
                    "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                    "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
    // The entry in user-dirs.dirs wins over the existing Documents folder, even though Dokumente
    // was never created.
    EXPECT_EQ(GetDataRoot(), h_dir + "/Dokumente/FleetDesk/");

    // Room for five characters and the NUL: the path is cut to fit, and the call still returns 1.
    char small[6];
    EXPECT_EQ(GetDataRoot(small, sizeof small), 1);
    EXPECT_EQ(std::string(small), (h_dir + "/Dokumente/FleetDesk/").substr(0, 5));
}

}  // namespace
}  // namespace fleetdesk
