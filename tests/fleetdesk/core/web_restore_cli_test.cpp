// `fleetdesk-cli web restore` runs the core's check before the unit is
// touched: a file that does not fit is refused without a single request; a
// Linux unit's backup goes through the job.
#include <gtest/gtest.h>

#include <memory>

#include "tests/fleetdesk/core/core_test_files.h"
#include "tests/support/http_canned_server.h"

namespace fleetdesk {
namespace {

using test::Answer;

const std::string kCli = std::string(FLEETDESK_BINARY_DIR) + "/fleetdesk/cli/fleetdesk-cli";
// The password travels in the environment; the command lines below carry no password argument.
const std::map<std::string, std::string> kEnv = {{"FLEETDESK_TIME_SCALE", "0.0001"},
                                                 {"FLEETDESK_DEVICE_PASSWORD", "pw"}};

// The bad files and the good one share one server, so their order matters: its log must still be
// empty when the answers for the good file are queued.
TEST(WebRestoreCli, RefusesAFileThatDoesNotFitBeforeAnyRequest) {
    if (!test::IsRoot()) {
        GTEST_SKIP() << "the unit URLs use port 80, which needs root";
    }
    test::LoopbackBlock net(1);
    test::CannedHttpServer server(net[0]);
    ASSERT_TRUE(server.Listening());
    test::TempDir dir;
    const std::string text = dir / "text.cnf";
    test::WriteFile(text, "just some text that is long enough for any header check ...");
    // The three files fail for different reasons, yet the loop expects the same message for each,
    // so SCOPED_TRACE has to name the row.
    const struct {
        const char* name;
        std::string file;
    } bad[] = {
        {"VardaBox configuration", test::VardaConfig(dir, "eight.cnf", 2)},
        {"Linux backup changed after its digest", test::LinuxBackup(dir, "bad.cnf", false)},
        {"not a backup", text},
    };
    for (const auto& row : bad) {
        SCOPED_TRACE(row.name);
        const auto r = test::Run({kCli, "web", "restore", net[0], row.file, "--json"}, {}, kEnv);
        EXPECT_EQ(r.exit_code, 1);
        // The message has a real line break on standard error; the JSON string below has it as a
        // backslash and n, which keeps the document on one line.
        EXPECT_EQ(r.err,
                  "fleetdesk-cli: Configuration file validation failed.\nMaybe you have selected "
                  "hosts that are not compatible with the configuration file.\n");
        // --json: the error is the one document on standard output.
        EXPECT_EQ(r.out,
                  "{\"error\":true,\"result\":1,\"text\":\"Configuration file validation "
                  "failed.\\nMaybe you have selected hosts that are not compatible with the "
                  "configuration file.\"}\n");
    }
    // Checked once after the loop, so a request made by any of the three runs fails here.
    EXPECT_EQ(server.Lines(), std::vector<std::string>{});

    const std::string good = test::LinuxBackup(dir, "good.cnf");
    server.Queue("/phpinfo.php", Answer(200));
    server.Queue("/login.php", Answer(302));
    server.Queue("/system.php", Answer(200));
    const auto r = test::Run({kCli, "web", "restore", net[0], good, "--json"}, {}, kEnv);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(R"("operation":"restore","result":1,"message":"done")"), std::string::npos)
        << r.out;
    // The count is asserted first because requests[2], the upload, would be out of range with
    // fewer than three.
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    const auto parts = test::ParseMultipart(requests[2]);
    ASSERT_FALSE(parts.empty());
    // The file is expected as the last part of the form, with exactly the bytes it has on disk.
    EXPECT_EQ(parts.back().name, "restore_file");
    EXPECT_EQ(parts.back().data, test::ReadFile(good));
    EXPECT_EQ(server.Unexpected(), std::vector<std::string>{});
}

}  // namespace
}  // namespace fleetdesk
