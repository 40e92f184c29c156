// StagedFile: a backup appears whole under its final name or not at all,
// never over another file and never through a symbolic link; the counted
// name is chosen when the file is published.
#include "common/staged_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace fleetdesk {
namespace {

namespace fs = std::filesystem;

// Hidden entries are listed too, so a leftover temporary file shows up in the checks below.
// directory_iterator gives no fixed order; the sort makes the result comparable with a written-out
// list.
std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Number 1 stands for the plain name without a counter, so asking for 1 strips an existing "(3)",
// and asking for 4 turns "(3)" into "(4)" instead of appending a second counter. "(0)" is no
// counter, nor is a "(5)" with no name before it: both are kept as part of the name and the new
// counter follows them.
TEST(CountedName, InsertsTheCounterBeforeTheEnding) {
    const struct {
        std::string wanted;
        int number;
        std::string expected;
    } rows[] = {
        {"d/10.0.0.1_240131.cnf", 1, "d/10.0.0.1_240131.cnf"},
        {"d/10.0.0.1_240131.cnf", 2, "d/10.0.0.1_240131(2).cnf"},
        {"d/10.0.0.1_240131.cnf", 11, "d/10.0.0.1_240131(11).cnf"},
        {"d/10.0.0.1_240131(3).cnf", 1, "d/10.0.0.1_240131.cnf"},
        {"d/10.0.0.1_240131(3).cnf", 4, "d/10.0.0.1_240131(4).cnf"},
        {"d/backup", 2, "d/backup(2)"},
        {"d/x(0).cnf", 2, "d/x(0)(2).cnf"},
        {"d/(5).cnf", 2, "d/(5)(2).cnf"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.wanted + " " + std::to_string(row.number));
        EXPECT_EQ(CountedName(row.wanted, row.number), row.expected);
    }
    // CounterOf is the reverse of CountedName: a name without a counter counts as 1.
    EXPECT_EQ(CounterOf("d/a_240131(7).cnf"), 7);
    EXPECT_EQ(CounterOf("d/a_240131.cnf"), 1);
}

TEST(StagedFile, PublishesWholeUnderTheFirstFreeNameAndRemovesWhatIsNotPublished) {
    test::TempDir dir;
    const std::string wanted = dir / "10.0.0.1_240131.cnf";
    // The wanted name is taken from the start, so the plain name can never be the one published
    // here.
    test::WriteFile(wanted, "earlier");
    int error = 0;
    auto staged = StagedFile::Create(wanted, error);
    ASSERT_NE(staged, nullptr) << std::strerror(error);
    // Hidden, not a .cnf, beside the final name, private.
    const fs::path temp(staged->temp_path());
    EXPECT_EQ(temp.parent_path(), dir.path());
    EXPECT_EQ(temp.filename().string().front(), '.');
    EXPECT_NE(temp.extension(), ".cnf");
    struct stat st {};
    ASSERT_EQ(::stat(staged->temp_path().c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    test::WriteFile(staged->temp_path(), "new backup");
    // Taken after the file was staged: the counter is chosen now.
    test::WriteFile(dir / "10.0.0.1_240131(2).cnf", "taken meanwhile");
    // The candidates are tried from the plain name upwards: it holds "earlier", (2) was taken a
    // moment ago, so (3) is the first free one. A counter fixed in Create would have given (2).
    const std::string published = staged->Publish(error);
    EXPECT_EQ(published, dir / "10.0.0.1_240131(3).cnf");
    EXPECT_EQ(test::ReadFile(published), "new backup");
    EXPECT_EQ(test::ReadFile(wanted), "earlier");
    EXPECT_EQ(test::ReadFile(dir / "10.0.0.1_240131(2).cnf"), "taken meanwhile");
    // Destroying a published object must leave the published file alone. The exact list also
    // proves that no temporary file stays behind.
    staged.reset();
    EXPECT_EQ(Names(dir.path()),
              (std::vector<std::string>{"10.0.0.1_240131(2).cnf", "10.0.0.1_240131(3).cnf",
                                        "10.0.0.1_240131.cnf"}));

    // Not published: gone with the object; removed by the writer: no error.
    auto dropped = StagedFile::Create(dir / "other.cnf", error);
    ASSERT_NE(dropped, nullptr);
    test::WriteFile(dropped->temp_path(), "half");
    dropped.reset();
    auto removed = StagedFile::Create(dir / "other.cnf", error);
    ASSERT_NE(removed, nullptr);
    // With the temporary file gone, Publish has nothing to put under the final name: it returns an
    // empty string and sets the error, and the directory keeps its three files.
    fs::remove(removed->temp_path());
    EXPECT_EQ(removed->Publish(error), "");
    EXPECT_EQ(error, ENOENT);
    removed.reset();
    EXPECT_EQ(Names(dir.path()).size(), 3u);
}

TEST(StagedFile, ADanglingLinkAtTheFinalNameIsNeitherFollowedNorReplaced) {
    test::TempDir dir;
    test::TempDir elsewhere;
    // The target is never created, so a check that follows links would call the wanted name free.
    // Publish has to count the link itself as an occupant and move on to (2).
    const std::string target = elsewhere / "written-through-the-link";
    const std::string wanted = dir / "10.0.0.1_240131.cnf";
    fs::create_symlink(target, wanted);
    int error = 0;
    auto staged = StagedFile::Create(wanted, error);
    ASSERT_NE(staged, nullptr);
    test::WriteFile(staged->temp_path(), "backup");
    EXPECT_EQ(staged->Publish(error), dir / "10.0.0.1_240131(2).cnf");
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::is_symlink(wanted));
    EXPECT_EQ(fs::read_symlink(wanted), target);
}

TEST(StagedFile, ANameTooLongForTheFileSystemFailsBeforeAnythingIsWritten) {
    test::TempDir dir;
    int error = 0;
    // The name has 300 + 11 = 311 characters, more than the 255 bytes that common Linux file
    // systems allow. Create reports this itself, so a job learns of it before it fetches any data.
    EXPECT_EQ(StagedFile::Create(dir / (std::string(300, '7') + "_240131.cnf"), error), nullptr);
    EXPECT_EQ(error, ENAMETOOLONG);
    EXPECT_EQ(StagedFile::Create(dir / "missing/x.cnf", error), nullptr);
    EXPECT_EQ(error, ENOENT);
    EXPECT_TRUE(Names(dir.path()).empty());
}

TEST(StagedFile, PublishersAtTheSameMomentNeverShareAName) {
    test::TempDir dir;
    const std::string wanted = dir / "10.0.0.1_240131.cnf";
    constexpr int kWriters = 16;
    std::vector<std::string> published(kWriters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
        // Each thread writes only its own element of the presized vector, so no lock is needed;
        // the main thread reads the elements after the joins. A failed Create or Publish leaves
        // the element empty, which the loop below turns into a test failure.
        threads.emplace_back([&, i] {
            int error = 0;
            auto staged = StagedFile::Create(wanted, error);
            if (staged) {
                test::WriteFile(staged->temp_path(), "writer " + std::to_string(i));
                published[i] = staged->Publish(error);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    std::set<std::string> distinct;
    for (int i = 0; i < kWriters; ++i) {
        ASSERT_FALSE(published[i].empty());
        // The content names its writer, so a file overwritten by another thread would be noticed
        // even if both calls had returned a name.
        EXPECT_EQ(test::ReadFile(published[i]), "writer " + std::to_string(i));
        distinct.insert(published[i]);
    }
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kWriters));
    // One file for each writer: no temporary file is left and no published one was lost.
    EXPECT_EQ(Names(dir.path()).size(), static_cast<std::size_t>(kWriters));
}

}  // namespace
}  // namespace fleetdesk
