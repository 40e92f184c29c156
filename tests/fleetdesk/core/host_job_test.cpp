// HostJob: the one-host job without a workspace, against a canned web
// server (exact requests, failures, a cancel while the unit switches to safe
// mode) and against a simulated Linux unit (a backup restored onto it).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "fleetdesk/core/host_job.h"
#include "fleetdesk/core/operation_checks.h"
#include "tests/fleetdesk/core/core_test_files.h"
#include "tests/support/device_test_support.h"
#include "tests/support/fleetsim_fleet.h"
#include "tests/support/http_canned_server.h"
#include "tests/support/linux_backup.h"

namespace fleetdesk::core {
namespace {

using test::Answer;
using test::CannedHttpServer;

// Every request built here is for a Linux web unit with the password "pw", which the simulated
// unit is also started with. An empty `file` gives the operation no path. The pacing goes in as a
// pointer, so the object behind JobPacing() has to outlive the job.
HostJobRequest WebRequest(DeviceOp op, const std::string& address,
                          std::optional<std::string> file) {
    HostJobRequest request;
    request.op = op;
    request.address = address;
    request.password = "pw";
    request.kind = DeviceKind::LinuxUnit;
    request.file = std::move(file);
    request.settings.pacing = &test::JobPacing();
    return request;
}

// The job runs on while the test polls `ended`, for at most 30 seconds. Callers assert the result,
// so a job that hangs stops the test before its value is read.
bool WaitEnded(const HostJob& job) {
    return test::WaitFor([&] { return job.Progress().ended; }, std::chrono::seconds(30));
}

class HostJobCannedTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::IsRoot()) {
            GTEST_SKIP() << "the unit URLs use port 80, which needs root";
        }
        server_ = std::make_unique<CannedHttpServer>(net_[0]);
        ASSERT_TRUE(server_->Listening());
    }
    void TearDown() override {
        // GoogleTest calls TearDown even when SetUp skipped the test, and a skip leaves `server_`
        // null.
        if (server_) {
            EXPECT_EQ(server_->Unexpected(), std::vector<std::string>{});
        }
    }

    // Declared before `server_`, so the block is destroyed after the server that listens on
    // net_[0].
    test::LoopbackBlock net_{2};  // [1] has no server
    test::TempDir dir_;
    std::unique_ptr<CannedHttpServer> server_;
};

TEST_F(HostJobCannedTest, EndsWithTheJobsOwnResult) {
    const std::string backup = dir_ / "unit.cnf";
    struct Row {
        const char* name;
        DeviceOp op;
        std::string address;
        std::optional<std::string> file;
        std::vector<std::pair<std::string, int>> answers;
        int result;
        std::vector<std::string> lines;
    };
    // One value carries both outcomes: 100 for success, an err code otherwise. `lines` is exactly
    // what reaches the server, so the empty list for a restore without a file shows that the job
    // gives up before contacting a unit that is listening.
    const Row rows[] = {
        {"backup",
         DeviceOp::GetConfiguration,
         net_[0],
         backup,
         {{"/phpinfo.php", 200}, {"/login.php", 302}, {"/system.php", 200}},
         100,
         {"HEAD /phpinfo.php", "POST /login.php", "POST /system.php"}},
        {"login refused",
         DeviceOp::GetConfiguration,
         net_[0],
         dir_ / "refused.cnf",
         {{"/phpinfo.php", 200}, {"/login.php", 200}},
         err::kLoginFailed,
         {"HEAD /phpinfo.php", "POST /login.php"}},
        {"unit without a mode",
         DeviceOp::RestoreDefaults,
         net_[0],
         std::nullopt,
         {{"/phpinfo.php", 404}},
         err::kNoWorkingDevice,
         {"HEAD /phpinfo.php"}},
        {"restore without a file",
         DeviceOp::SendConfiguration,
         net_[0],
         std::nullopt,
         {},
         err::kFileNotFound,
         {}},
        {"nobody at the address",
         DeviceOp::GetConfiguration,
         net_[1],
         dir_ / "none.cnf",
         {},
         err::kCouldNotConnect,
         {}},
    };
    // What the unit's maintenance page answers: a whole backup file.
    const std::string kUnitBackup = test::LinuxBackupFile("config=1\n");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The server's log grows from row to row. The backup row leaves three lines, so the next
        // row starts at 3 and compares only what follows.
        const std::size_t before = server_->Lines().size();
        // Answers are queued before the job starts, because its first request may come at once.
        for (const auto& [target, status] : row.answers) {
            server_->Queue(target, Answer(status, target == "/system.php" ? kUnitBackup : ""));
        }
        // Declared before `job` and so destroyed after it, since the callback keeps a reference to
        // this counter.
        std::atomic<int> notified{0};
        auto job = HostJob::Start(WebRequest(row.op, row.address, row.file), [&] { ++notified; });
        ASSERT_TRUE(WaitEnded(*job));
        EXPECT_EQ(job->Progress().value, row.result);
        EXPECT_EQ(job->Cancel(), -1);   // nothing to cancel once ended
        EXPECT_GE(notified.load(), 2);  // the final report and the end
        const auto lines = server_->Lines();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + before, lines.end()), row.lines);
    }
    // The backup is the unit's answer byte for byte, and the later rows left it alone.
    EXPECT_EQ(test::ReadFile(backup), kUnitBackup);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "refused.cnf"));
}

TEST_F(HostJobCannedTest, CancelWhileSwitchingToSafeModeSendsTheUnitBackAndEndsCancelled) {
    const std::string image = test::LinuxImage(dir_, "kelma.bin", '2');
    // The handler below can run before Start() has returned, so the job's address passes through
    // an atomic that starts null. The handler waits until it is stored and only then calls
    // Cancel().
    std::atomic<HostJob*> running{nullptr};
    std::atomic<int> cancel_result{0};
    // /phpinfo.php gets two answers, used in the order queued: 200 leads to the login, and 501,
    // after the safe mode request, leads to the reboot.
    server_->Queue("/phpinfo.php", Answer(200));
    server_->Queue("/login.php", Answer(302));
    auto safe_mode = Answer(200);
    safe_mode.on_request = [&](const test::CannedRequest&) {
        // The job reported "Go to Upgrade Mode" before asking for safe mode.
        test::WaitFor([&] { return running.load() != nullptr; });
        cancel_result = running.load()->Cancel();
    };
    server_->Queue("/safemode.php", safe_mode);
    server_->Queue("/phpinfo.php", Answer(501));
    server_->Queue("//cgi-bin/reboot.cgi", Answer(200));

    auto job = HostJob::Start(WebRequest(DeviceOp::SendFirmware, net_[0], image));
    running = job.get();
    ASSERT_TRUE(WaitEnded(*job));
    EXPECT_EQ(cancel_result.load(), 1);
    EXPECT_EQ(job->Progress().value, err::kCancelledByUser);
    // The cancel does not cut the exchange off at once: the job still asks for the mode and posts
    // the reboot, and nothing follows that.
    EXPECT_EQ(server_->Lines(),
              (std::vector<std::string>{"HEAD /phpinfo.php", "POST /login.php", "GET /safemode.php",
                                        "HEAD /phpinfo.php", "POST //cgi-bin/reboot.cgi"}));
}

TEST(HostJobFleetsim, BackupOfALinuxUnitRestoresOntoItAndDefaultsFollow) {
    if (!test::IsRoot()) {
        GTEST_SKIP() << "simulated web units listen on TCP port 80";
    }
    test::LoopbackBlock ip(1);
    test::FleetsimFleet fleet({"--time-scale", "0.005", "--reboot-seconds", "20",
                               "--codeupdate-port", "0", "linux@" + ip[0] + ",password=pw"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    test::TempDir dir;
    const std::string backup = dir / "penguin.cnf";
    // The order matters: the first step writes the file that the second sends back, and the
    // defaults come after both.
    const struct {
        DeviceOp op;
        std::optional<std::string> file;
    } steps[] = {{DeviceOp::GetConfiguration, backup},
                 {DeviceOp::SendConfiguration, backup},
                 {DeviceOp::RestoreDefaults, std::nullopt}};
    for (const auto& step : steps) {
        SCOPED_TRACE(static_cast<int>(step.op));
        auto job = HostJob::Start(WebRequest(step.op, ip[0], step.file));
        ASSERT_TRUE(WaitEnded(*job));
        EXPECT_EQ(job->Progress().value, 100) << job->LogText();
        // Checked here, before the next step sends the file back to the unit.
        if (step.op == DeviceOp::GetConfiguration) {
            // What the unit handed out passes the check a restore makes.
            EXPECT_TRUE(CheckConfigurationFile(backup, kWebUnitKinds).passed());
            EXPECT_EQ(CheckConfigurationFile(backup, kWebUnitKinds).code, 1);
        }
    }
}

}  // namespace
}  // namespace fleetdesk::core
