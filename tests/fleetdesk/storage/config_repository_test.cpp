// The configuration repository on its own: versions as backups make them,
// a file written back byte for byte, the writer lock held by another
// process, many writers of one process at once, and how a version given on
// a command line is found.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "fleetdesk/core/config_history.h"
#include "fleetdesk/storage/config_repository.h"
#include "tests/support/test_support.h"

namespace fleetdesk {
namespace {

using Outcome = CommitResult::Outcome;

BackupCommit Backup(const std::string& address, std::string header, std::string text,
                    std::int64_t time) {
    BackupCommit b;
    b.address = address;
    b.header = std::move(header);
    b.text = std::move(text);
    b.operation = "get configuration";
    b.file = address + "_" + std::to_string(time) + ".cnf";
    b.time = time;
    return b;
}

// A commit makes a new version when the text or the header differs from that unit's last one;
// another unit's equal text does not count as a repeat.
TEST(ConfigRepository, VersionsAreChangesOfTextOrHeaderAndReadBackWhole) {
    test::TempDir dir;
    std::string error;
    auto repo = ConfigRepository::Open(dir / "c.git", true, &error);
    ASSERT_NE(repo, nullptr) << error;
    // The length is given because the header holds NUL bytes, at which a plain literal would end:
    // 8 letters and 4 more bytes make 12.
    const std::string binary_header("PCKAPCKA\0\0\x01\xff", 12);
    const struct {
        const char* address;
        std::string header;
        std::string text;
        Outcome outcome;
    } steps[] = {
        {"10.0.0.1", binary_header, "a 1\nb 2\n", Outcome::Committed},
        {"10.0.0.1", binary_header, "a 1\nb 2\n", Outcome::Unchanged},
        {"10.0.0.2", "", "a 1\nb 2\n", Outcome::Committed},  // another unit, same text
        {"10.0.0.1", binary_header, "a 1\nb 3\nc 4\n", Outcome::Committed},
        {"10.0.0.1", "HDR2", "a 1\nb 3\nc 4\n", Outcome::Committed},  // header alone
        {"10.0.0.1", "", "a 1\nb 3\nc 4\n", Outcome::Committed},      // header gone
        {"10.0.0.1", "", "a 1\nb 3\nc 4\n", Outcome::Unchanged},
    };
    std::int64_t time = 1800000000;
    for (const auto& step : steps) {
        const CommitResult r = repo->Commit(Backup(step.address, step.header, step.text, ++time),
                                            std::chrono::seconds(5));
        EXPECT_EQ(r.outcome, step.outcome) << step.address << " " << r.error;
    }
    std::vector<ConfigVersion> versions;
    ASSERT_TRUE(repo->Versions("10.0.0.1", versions, &error)) << error;
    // Seven steps, less two unchanged ones and the one of the other unit, leave four versions,
    // oldest first.
    ASSERT_EQ(versions.size(), 4u);
    // The first version has nothing before it, so both of its lines count as added.
    EXPECT_EQ(versions[0].added, 2);
    EXPECT_EQ(versions[1].added, 2);  // "b 3", "c 4"
    EXPECT_EQ(versions[1].removed, 1);
    EXPECT_EQ(versions[2].added + versions[2].removed, 0);  // the header changed
    EXPECT_EQ(versions[0].file, "10.0.0.1_1800000001.cnf");
    EXPECT_EQ(versions[0].time, 1800000001);
    // File() joins header and text with nothing between them, hence "HDR2a 1".
    const std::vector<std::string> files = {binary_header + "a 1\nb 2\n",
                                            binary_header + "a 1\nb 3\nc 4\n",
                                            "HDR2a 1\nb 3\nc 4\n", "a 1\nb 3\nc 4\n"};
    for (std::size_t i = 0; i < versions.size(); ++i) {
        EXPECT_EQ(versions[i].number, static_cast<int>(i) + 1);
        const auto content = repo->Read("10.0.0.1", versions[i].id, &error);
        ASSERT_TRUE(content) << error;
        EXPECT_EQ(content->File(), files[i]) << i;
    }
    EXPECT_EQ(UnifiedDiff("a 1\nb 2\n", "a 1\nb 3\n", "u", "u"),
              "--- a/u\n+++ b/u\n@@ -1,2 +1,2 @@\n a 1\n-b 2\n+b 3\n");
    // Any git client reads what libgit2 wrote.
    const auto log = test::Run({"git", "-C", dir / "c.git", "log", "--format=%s"});
    ASSERT_EQ(log.exit_code, 0) << log.err;
    EXPECT_NE(log.out.find("10.0.0.2: get configuration, 10.0.0.2_1800000003.cnf"),
              std::string::npos)
        << log.out;
}

TEST(ConfigRepository, AWriterOfAnotherProcessIsWaitedForThenReported) {
    test::TempDir dir;
    std::string error;
    auto repo = ConfigRepository::Open(dir / "c.git", true, &error);
    ASSERT_NE(repo, nullptr) << error;
    // A child process holds the writer lock for a second.
    const std::string lock = dir / "c.git/fleetdesk.lock";
    test::Process holder({"flock", lock, "sleep", "1"});
    // The child needs a moment to take the lock, and a commit made before that would simply
    // succeed. The probe counts the lock as held only when the file opens and a non-blocking flock
    // is refused; if the probe gets the lock itself, closing the descriptor gives it back.
    ASSERT_TRUE(test::WaitFor([&] {
        const int fd = ::open(lock.c_str(), O_RDONLY);
        const bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        if (fd >= 0) {
            ::close(fd);
        }
        return held;
    }));
    // 50 ms end well before the holder's second is over, so the commit gives up and reports the
    // repository as busy.
    CommitResult r = repo->Commit(Backup("u", "", "x\n", 1), std::chrono::milliseconds(50));
    EXPECT_EQ(r.outcome, Outcome::Failed);
    EXPECT_NE(r.error.find("busy"), std::string::npos) << r.error;
    // Ten seconds outlast the holder. The text is the one that failed before, so Committed instead
    // of Unchanged also shows that the failed try stored nothing.
    r = repo->Commit(Backup("u", "", "x\n", 2), std::chrono::seconds(10));
    EXPECT_EQ(r.outcome, Outcome::Committed) << r.error;
}

TEST(ConfigRepository, ConcurrentWritersOfOneProcessLoseNoCommit) {
    test::TempDir dir;
    const std::string path = dir / "c.git";
    constexpr int kWriters = 64;
    std::vector<std::thread> threads;
    // Sized before the threads start, so each one writes only its own element and no mutex is
    // needed. Failed as the starting value also covers a writer whose Open returns null.
    std::vector<Outcome> outcomes(kWriters, Outcome::Failed);
    for (int i = 0; i < kWriters; ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run.
        threads.emplace_back([&, i] {
            std::string error;
            // Each writer opens (and the first ones make) the repository.
            auto repo = ConfigRepository::Open(path, true, &error);
            if (repo) {
                // Each writer has its own address, so none can end as Unchanged. The long wait
                // leaves time for the other 63 to go first.
                outcomes[i] = repo->Commit(Backup("10.1.0." + std::to_string(i), "", "v\n", i + 1),
                                           std::chrono::seconds(30))
                                  .outcome;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (int i = 0; i < kWriters; ++i) {
        EXPECT_EQ(outcomes[i], Outcome::Committed) << i;
    }
    // Counting from HEAD finds a commit that was reported as made but dropped from the history by
    // a writer running beside it.
    const auto count = test::Run({"git", "-C", path, "rev-list", "--count", "HEAD"});
    EXPECT_EQ(count.out, std::to_string(kWriters) + "\n") << count.err;
}

TEST(ConfigRepository, AVersionIsFoundByNumberCountBackOrCommitPrefix) {
    // The first two ids share "abc", so that prefix is ambiguous and finds nothing, while "abcd"
    // and "ABCE4" each fit one id, whatever the case of the letters.
    std::vector<ConfigVersion> versions(3);
    const char* ids[] = {"abcd0123", "abce4567", "12345678"};
    for (int i = 0; i < 3; ++i) {
        versions[i].number = i + 1;
        versions[i].id = ids[i];
    }
    // A version number wins over a prefix: "1" is version 1 although the third id starts with 1,
    // while "1234" is no version number here and finds that id. "0" is the newest, "-1" the one
    // before it, and "-3" runs past the oldest of three.
    const struct {
        const char* text;
        int number;  // 0: none
    } cases[] = {
        {"1", 1},    {"3", 3},    {"0", 3},    {"-1", 2},    {"-2", 1},
        {"-3", 0},   {"4", 0},    {"abcd", 1}, {"ABCE4", 2}, {"abc", 0},
        {"abc0", 0}, {"1234", 3}, {"", 0},     {"-abcd", 0}, {"x1", 0},
    };
    for (const auto& c : cases) {
        const ConfigVersion* v = core::FindConfigVersion(versions, c.text);
        EXPECT_EQ(v == nullptr ? 0 : v->number, c.number) << "'" << c.text << "'";
    }
    // The name ends before " unchanged"; the brackets inside it belong to it and stay.
    EXPECT_EQ(core::BackupRecordFile("h_261220(2).cnf unchanged (1 object missing)"),
              "h_261220(2).cnf");
}

}  // namespace
}  // namespace fleetdesk
