// What fleetdesk-cli settles before any command runs: a time-scale factor
// that is no factor stops it, and the process that is about to hold
// passwords leaves no core dump and cannot be read by its user's debuggers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "common/pacing.h"
#include "tests/support/test_support.h"

namespace fleetdesk {
namespace {

namespace fs = std::filesystem;

const std::string kCli = FLEETDESK_BINARY_DIR "/fleetdesk/cli/fleetdesk-cli";

// The program's message for a value, as the shared check words it.
std::string TimeScaleMessage(const std::string& value) {
    setenv(kTimeScaleVariable, value.c_str(), 1);
    const auto message = TimeScaleEnvironmentError();
    unsetenv(kTimeScaleVariable);
    return message.value_or("(accepted)");
}

TEST(CliStart, RefusesATimeScaleThatIsNoPositiveNumber) {
    for (const std::string value : {"abc", "", "0", "-1", "inf", "nan", "1x", " 1", "1e999"}) {
        SCOPED_TRACE("'" + value + "'");
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--version"}, {"image", "info", "/nonexistent"}}) {
            std::vector<std::string> argv = {kCli};
            argv.insert(argv.end(), args.begin(), args.end());
            const auto r = test::Run(argv, {}, {{"FLEETDESK_TIME_SCALE", value}});
            EXPECT_EQ(r.exit_code, 2);
            EXPECT_EQ(r.err, "fleetdesk-cli: " + TimeScaleMessage(value) + "\n");
            EXPECT_EQ(r.out, "");
        }
    }
    for (const char* value : {"0.5", "1", "20"}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(test::Run({kCli, "--version"}, {}, {{"FLEETDESK_TIME_SCALE", value}}).exit_code,
                  0);
    }
}

// Run as an ordinary user (root owns every /proc entry anyway): the entries
// of a process that is not dumpable belong to root.
TEST(CliStart, TheProcessIsNotDumpableBeforeItReadsAPassword) {
    if (!test::IsRoot()) {
        GTEST_SKIP() << "needs root to run the program as another user";
    }
    test::TempDir dir;
    fs::permissions(dir.path(), fs::perms::all);
    const std::string fifo = dir / "password";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    // The program reads its device password from standard input, a FIFO
    // (a password file must be a regular file, so the FIFO comes through the
    // shell, which becomes the program): a writer can open it (without
    // blocking) only once it is open for reading, and then the program waits
    // for the line that never comes.
    test::Process cli({test::FindProgram("setpriv"), "--reuid=65534", "--regid=65534",
                       "--clear-groups", "/bin/sh", "-c", "exec \"$0\" identify 127.0.0.1 < \"$1\"",
                       kCli, fifo});
    int writer = -1;
    ASSERT_TRUE(test::WaitFor([&] {
        writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return writer >= 0;
    })) << cli.Stderr();
    const std::string proc = "/proc/" + std::to_string(cli.pid());
    // The shell has opened the FIFO; the program replaces it a moment later.
    EXPECT_TRUE(test::WaitFor([&] {
        struct stat owner {};
        return test::ReadFile(proc + "/cmdline").rfind(kCli, 0) == 0 &&
               stat((proc + "/status").c_str(), &owner) == 0 && owner.st_uid == 0;
    })) << test::ReadFile(proc + "/cmdline");
    EXPECT_TRUE(std::regex_search(test::ReadFile(proc + "/status"),
                                  std::regex("\nUid:\t65534\t65534\t65534\t65534\n")));
    struct stat entry {};
    ASSERT_EQ(stat((proc + "/status").c_str(), &entry), 0);
    EXPECT_EQ(entry.st_uid, 0u);
    EXPECT_TRUE(std::regex_search(test::ReadFile(proc + "/limits"),
                                  std::regex("Max core file size +0 +0 +bytes")))
        << test::ReadFile(proc + "/limits");
    close(writer);
}

}  // namespace
}  // namespace fleetdesk
