// A web unit that answers the backup request with a body without end: the
// job stops at the production bound (64 MiB), fails with "Backup failed",
// says why in its log, removes its temporary file and stores one record.
// The backup folder is a tmpfs a little larger than the bound, so the test
// writes nothing to the disk and a job without a bound would fill it and
// fail otherwise.
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "fleetdesk/device/http_session.h"
#include "fleetdesk/jobs/qorn_device.h"
#include "tests/support/device_test_support.h"
#include "tests/support/flooding_http_server.h"
#include "tests/support/linux_backup.h"
#include "tests/support/tmpfs_mount.h"

namespace fleetdesk {
namespace {

using Framing = test::FloodingHttpServer::Framing;

class KeptRecords : public HistoryWriter {
  public:
    int AddHistory(int, const std::string&, HistoryAction action, int status, std::int32_t,
                   const std::string& message) override {
        std::lock_guard<std::mutex> hold(mutex_);
        records_.push_back({static_cast<int>(action), status, message});
        return static_cast<int>(records_.size());
    }
    void HistoryAdded(int) override {}
    struct Record {
        int action, status;
        std::string message;
    };
    std::vector<Record> records() {
        std::lock_guard<std::mutex> hold(mutex_);
        return records_;
    }

  private:
    std::mutex mutex_;
    std::vector<Record> records_;
};

TEST(BackupBound, AnEndlessBackupStopsAtTheBoundWithItsTextAndNoFileLeft) {
    if (!test::IsRoot()) {
        GTEST_SKIP() << "the unit URLs use port 80, and the tmpfs needs root";
    }
    constexpr std::uint64_t kCap = std::uint64_t{256} << 20;
    test::TmpfsMount disk("96m");
    ASSERT_TRUE(disk.mounted()) << std::strerror(disk.error());
    test::LoopbackBlock ip(1);
    test::FloodingHttpServer unit(ip[0], kCap);
    ASSERT_TRUE(unit.Listening());
    unit.Answer("/phpinfo.php", 200);
    unit.Answer("/login.php", 302, {}, {"Location: /index.php"});
    // What a unit's backup starts with, then no end.
    const std::string start = test::LinuxBackupFile("").substr(0, 4096);

    struct Row {
        Framing framing;
        // Body bytes the unit got out before the job stopped reading.
        std::uint64_t least, most;
    };
    const Row rows[] = {
        // Read up to the bound, then cut off.
        {Framing::Chunked, kMaxBackupBytes - (std::uint64_t{1} << 20),
         kMaxBackupBytes + (std::uint64_t{32} << 20)},
        {Framing::Close, kMaxBackupBytes - (std::uint64_t{1} << 20),
         kMaxBackupBytes + (std::uint64_t{32} << 20)},
        // Announced as 1 TiB: refused before the body.
        {Framing::Declared, 0, std::uint64_t{32} << 20},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(static_cast<int>(row.framing));
        unit.Flood("/system.php", row.framing, start);
        KeptRecords records;
        CQornDevice device(&records, 7, ip[0], "pw", DeviceKind::KelmaBox, {},
                           JobSettings{&test::JobPacing()});
        const auto begun = std::chrono::steady_clock::now();
        ASSERT_EQ(device.StartOperation(DeviceOp::GetConfiguration, disk / "unit.cnf"), 1);
        device.WaitForJob();
        EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(30));

        EXPECT_EQ(device.Poll(), err::kBackupFailed);
        EXPECT_EQ(device.state(), DeviceState::Error);
        const auto kept = records.records();
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].status, err::kBackupFailed);
        EXPECT_EQ(kept[0].message, "unit.cnf");
        EXPECT_NE(device.LogText(DeviceOp::GetConfiguration)
                      .find("The unit's answer exceeds 64 MB: the backup was stopped.\n"),
                  std::string::npos)
            << device.LogText(DeviceOp::GetConfiguration);
        // Neither the temporary file nor a backup: the folder is empty, and
        // so is the file system.
        EXPECT_TRUE(std::filesystem::is_empty(disk.path()));
        struct statvfs fs {};
        ASSERT_EQ(::statvfs(disk.path().c_str(), &fs), 0);
        EXPECT_LT((fs.f_blocks - fs.f_bfree) * fs.f_frsize, std::uint64_t{1} << 20);

        ASSERT_TRUE(test::WaitFor([&] { return unit.Floods().size() > i; }));
        const std::uint64_t sent = unit.Floods()[i];
        EXPECT_GE(sent, row.least);
        EXPECT_LE(sent, row.most);
        EXPECT_EQ(unit.Lines().back(), "POST /system.php");
    }
}

}  // namespace
}  // namespace fleetdesk
