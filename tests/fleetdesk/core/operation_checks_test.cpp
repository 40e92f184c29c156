// The checks made once for a list of hosts, with the operator's texts; the
// start-failure texts; which upgrades can be cancelled; backup file names.
#include <gtest/gtest.h>

#include <ctime>
#include <vector>

#include "fleetdesk/core/backup_file_name.h"
#include "fleetdesk/core/bulk_operation.h"
#include "fleetdesk/core/operation_checks.h"
#include "fleetdesk/device/firmware_check.h"
#include "tests/codeupdate/image_builder.h"
#include "tests/fleetdesk/core/core_test_files.h"
#include "tests/support/device_test_support.h"

namespace fleetdesk::core {
namespace {

using K = DeviceKind;

// The refused rows below share this one text whatever the code behind it (-21, -23, -24 or -25),
// so the reason for a refusal shows in the code and not in the message.
const std::string kRejected =
    "Configuration file validation failed.\nMaybe you have selected hosts that are not "
    "compatible with the configuration file.";

// The whole list of kinds goes into one call and one result comes back. A single kind that does
// not fit refuses the file for the list: two.cnf passes for a VardaBox2 and gives -24 as soon as a
// VardaBox8 stands beside it.
TEST(OperationChecks, ConfigurationFileIsCheckedAgainstEveryKindOfTheList) {
    test::TempDir dir;
    // The last argument picks the model the file fits: 1 goes with VardaBox2 and 2 with VardaBox8.
    // Test::Microcode below counts the other way round, so the numbers can't be carried from one
    // builder to the other.
    const std::string two = test::VardaConfig(dir, "two.cnf", 1);
    const std::string eight = test::VardaConfig(dir, "eight.cnf", 2);
    const std::string linux_good = test::LinuxBackup(dir, "linux.cnf");
    // With false the backup no longer matches its digest. It is still recognised as a Linux
    // backup, which is why its row expects -25 and not the -23 of a file of the wrong sort.
    const std::string linux_bad = test::LinuxBackup(dir, "linux_bad.cnf", false);
    const std::string text = dir / "text.cnf";
    test::WriteFile(text, "just some text that is long enough for any header check ...");
    const std::string missing = dir / "missing.cnf";
    struct Row {
        const char* name;
        std::string file;
        std::vector<K> kinds;
        FileCheck outcome;
        int code;
    };
    // Code 1 stands for a pass even where nothing was compared: the text file passes with it for a
    // LinuxUnit and for an empty list. In the row on the first refusal the order of the kinds
    // matters: VardaBox8 gives -24 and must stay the result although TiriBox follows it.
    const Row rows[] = {
        {"fits its kind", two, {K::VardaBox2}, FileCheck::Passed, 1},
        {"fits each host", eight, {K::VardaBox8, K::VardaBox8}, FileCheck::Passed, 1},
        {"one host of another kind",
         two,
         {K::VardaBox2, K::VardaBox8},
         FileCheck::ConfigurationRejected,
         -24},
        {"first refusal's code kept",
         two,
         {K::VardaBox8, K::TiriBox},
         FileCheck::ConfigurationRejected,
         -24},
        {"VardaBox file for a web unit",
         eight,
         {kWebUnitKinds.begin(), kWebUnitKinds.end()},
         FileCheck::ConfigurationRejected,
         -23},
        {"Linux backup for a web unit",
         linux_good,
         {kWebUnitKinds.begin(), kWebUnitKinds.end()},
         FileCheck::Passed,
         1},
        {"Linux backup changed after its digest",
         linux_bad,
         {K::KelmaBox},
         FileCheck::ConfigurationRejected,
         -25},
        {"text file", text, {K::TiriBox}, FileCheck::ConfigurationRejected, -23},
        {"missing file", missing, {K::VardaBox2}, FileCheck::ConfigurationRejected, -21},
        {"no check for a unit without model", text, {K::LinuxUnit}, FileCheck::Passed, 1},
        {"empty list", text, {}, FileCheck::Passed, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const CheckResult r = CheckConfigurationFile(row.file, row.kinds);
        EXPECT_EQ(r.outcome, row.outcome);
        EXPECT_EQ(r.code, row.code);
        EXPECT_EQ(r.message, row.outcome == FileCheck::Passed ? "" : kRejected);
    }
}

TEST(OperationChecks, FirmwareOutcomesCarryTheOperatorsTexts) {
    test::TempDir dir;
    // The character at the end decides the hardware the image is for: '1' is accepted for a
    // TiriBox, '2' belongs to a KelmaBox.
    const std::string tiri = test::LinuxImage(dir, "tiri.bin", '1');
    const std::string broken = test::LinuxImage(dir, "broken.bin", '2', false);
    const std::string short_file = dir / "short.bin";
    // The file ends after these 15 characters, in the middle of the header, so the check has to
    // stop with -22 before it can judge hardware or digest.
    test::WriteFile(short_file, "PCKA0002QORN000");
    // The package is built without a checksum list. Alone it ends in ChecksumMissing (-80); the
    // same file passes once the operator supplies its MD5. Microcode's second argument sets the
    // model, 2 for VardaBox2 and 1 for VardaBox8.
    const std::string package = test::MakePackage(
        dir, "fw2", {{"main.enc", test::Microcode(3000, 2)}, {"web.bin", test::Pattern(900, 2)}});
    // Computed from the file as just written, so the row that passes stays right when the package
    // builder changes its output.
    const std::string package_md5 = FileMd5Hex(package);
    const std::string other_model = test::MakePackage(
        dir, "fw8", {{"main.enc", test::Microcode(3000, 1)}, {"web.bin", test::Pattern(900, 2)}});
    const std::string kelma = test::LinuxImage(dir, "kelma.bin", '2');
    // This text comes with FirmwareInvalid and code -24, while the wrong model within a family
    // gives WrongHardware, also with -24. Code alone can't tell the two apart; the outcome and the
    // message do.
    const std::string other_family =
        "Firmware file validation failed.\nError message: Invalid firmware architecture";
    struct Row {
        const char* name;
        std::string file;
        std::vector<K> kinds;
        std::string md5;
        FileCheck outcome;
        int code;
        std::string message;
    };
    // The rows also fix which reason wins when several apply. The broken KelmaBox image gives -25
    // for a KelmaBox but -24 for a VardaBox8, so the family is judged ahead of the digest. Two
    // kinds in one list end in MixedKinds with code 0, although the image would fit one of them.
    // ChecksumMissing carries an empty message, so an empty message does not mean a pass.
    const Row rows[] = {
        {"image for its hardware", tiri, {K::TiriBox, K::TiriBox}, "", FileCheck::Passed, 1, ""},
        {"image for other hardware",
         tiri,
         {K::KelmaBox},
         "",
         FileCheck::WrongHardware,
         -24,
         "Selected firmware file is not compatible with hardware of selected host(s)"},
        {"image digest wrong",
         broken,
         {K::KelmaBox},
         "",
         FileCheck::ChecksumFailure,
         -25,
         "MD5 checksum failure."},
        {"image missing",
         dir / "none.bin",
         {K::TiriBox},
         "",
         FileCheck::FirmwareInvalid,
         -21,
         "Firmware file validation failed.\nError message: File not found"},
        {"image cut short",
         short_file,
         {K::TiriBox},
         "",
         FileCheck::FirmwareInvalid,
         -22,
         "Firmware file validation failed.\nError message: File error"},
        {"package without checksum list",
         package,
         {K::VardaBox2},
         "",
         FileCheck::ChecksumMissing,
         -80,
         ""},
        {"package with the operator's MD5",
         package,
         {K::VardaBox2},
         package_md5,
         FileCheck::Passed,
         1,
         ""},
        {"package with a wrong MD5",
         package,
         {K::VardaBox2},
         std::string(32, '0'),
         FileCheck::ChecksumFailure,
         -25,
         "MD5 checksum failure."},
        {"package for the other model",
         other_model,
         {K::VardaBox2},
         FileMd5Hex(other_model),
         FileCheck::WrongHardware,
         -24,
         "Selected firmware file is not compatible with hardware of selected host(s)"},
        // Intact firmware of the other family is refused as not for these
        // hosts, not as damaged; a damaged file keeps the checksum text.
        {"KelmaBox image for VardaBox2 hosts",
         kelma,
         {K::VardaBox2, K::VardaBox2},
         "",
         FileCheck::FirmwareInvalid,
         -24,
         other_family},
        {"KelmaBox image for a VardaBox8",
         kelma,
         {K::VardaBox8},
         "",
         FileCheck::FirmwareInvalid,
         -24,
         other_family},
        {"damaged KelmaBox image for a VardaBox8",
         broken,
         {K::VardaBox8},
         "",
         FileCheck::FirmwareInvalid,
         -24,
         other_family},
        {"VardaBox package for a TiriBox",
         package,
         {K::TiriBox},
         "",
         FileCheck::FirmwareInvalid,
         -24,
         other_family},
        {"VardaBox package for KelmaBox hosts",
         other_model,
         {K::KelmaBox, K::KelmaBox},
         "",
         FileCheck::FirmwareInvalid,
         -24,
         other_family},
        {"VardaBox package for its kind, operator's MD5 wrong",
         other_model,
         {K::VardaBox8},
         std::string(32, 'A'),
         FileCheck::ChecksumFailure,
         -25,
         "MD5 checksum failure."},
        {"hosts of two kinds",
         tiri,
         {K::TiriBox, K::KelmaBox},
         "",
         FileCheck::MixedKinds,
         0,
         "firmware goes to hosts of one kind at a time"},
        {"unit without model is not checked",
         short_file,
         {K::LinuxUnit},
         "",
         FileCheck::Passed,
         0,
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const CheckResult r = CheckFirmwareFile(row.file, row.kinds, row.md5);
        EXPECT_EQ(r.outcome, row.outcome);
        EXPECT_EQ(r.code, row.code);
        EXPECT_EQ(r.message, row.message);
        // passed() has to follow the outcome and not the code: 0 belongs both to the LinuxUnit
        // row, which passes, and to the MixedKinds row, which does not.
        EXPECT_EQ(r.passed(), row.outcome == FileCheck::Passed);
    }
}

// The operation picks the first sentence and the code picks the error text. RestoreDefaults shares
// the wording of SendConfiguration, and -27 reads "Device is busy" under both operations that use
// it here.
TEST(OperationChecks, StartFailureNamesTheOperationTheHostAndTheError) {
    const struct {
        DeviceOp op;
        int code;
        const char* text;
    } rows[] = {
        {DeviceOp::GetConfiguration, -27,
         "Getting configuration from host: 10.0.0.9 failed.\nError message: Device is busy"},
        {DeviceOp::SendConfiguration, -20,
         "Sending configuration to host: 10.0.0.9 failed.\nError message: Device not found"},
        {DeviceOp::RestoreDefaults, -27,
         "Sending configuration to host: 10.0.0.9 failed.\nError message: Device is busy"},
        {DeviceOp::SendFirmware, -28,
         "Sending firmware to host: 10.0.0.9 failed.\nError message: Invalid command"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(StartFailureMessage(row.op, "10.0.0.9", row.code), row.text);
    }
}

TEST(OperationChecks, OnlyWebUpgradesBeforeTheirUploadCanBeCancelled) {
    using S = UpgradeStep;
    // The answer depends on kind and step together. UploadingFirmware can still be cancelled on a
    // TiriBox or KelmaBox but not on a LinuxUnit, and GoToUpgradeMode can on a LinuxUnit but not
    // on a VardaBox2. Unknown and Cancelling are refused even for a KelmaBox.
    const struct {
        K kind;
        S step;
        bool cancellable;
    } rows[] = {
        {K::TiriBox, S::GoToUpgradeMode, true},    {K::TiriBox, S::UploadingFirmware, true},
        {K::KelmaBox, S::UploadingFirmware, true}, {K::KelmaBox, S::InstallingFirmware, false},
        {K::KelmaBox, S::Unknown, false},          {K::KelmaBox, S::Cancelling, false},
        {K::LinuxUnit, S::GoToUpgradeMode, true},  {K::LinuxUnit, S::UploadingFirmware, false},
        {K::VardaBox2, S::GoToUpgradeMode, false}, {K::VardaBox8, S::UpgradeMagaFlash, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(IsCancellable(row.kind, row.step), row.cancellable)
            << static_cast<int>(row.kind) << " step " << static_cast<int>(row.step);
    }
}

// 31 January 2024 at noon, local time.
std::time_t JanuaryThirtyFirst() {
    std::tm local{};
    // Tm_year counts from 1900 and tm_mon from 0, so 124 and 0 give January 2024, written as
    // 240131 in the file names. Day 31 can't be taken for a month or a year, which would expose
    // swapped parts.
    local.tm_year = 124;
    local.tm_mon = 0;
    local.tm_mday = 31;
    local.tm_hour = 12;
    // A negative value lets mktime find out whether summer time applies in the local zone. Noon
    // leaves hours of room on both sides, so a shift of one hour could not move the date.
    local.tm_isdst = -1;
    return std::mktime(&local);
}

TEST(BackupFileName, TakenNamesGetTheNextFreeCounter) {
    const struct {
        const char* name;
        std::vector<std::string> taken;
        std::string expected;
    } rows[] = {
        {"free", {}, "192.168.1.20_240131.cnf"},
        {"second of the day", {"192.168.1.20_240131.cnf"}, "192.168.1.20_240131(2).cnf"},
        {"third of the day",
         {"192.168.1.20_240131.cnf", "192.168.1.20_240131(2).cnf"},
         "192.168.1.20_240131(3).cnf"},
        {"only a counted name taken", {"192.168.1.20_240131(2).cnf"}, "192.168.1.20_240131.cnf"},
        {"other host and other day taken",
         {"192.168.1.2_240131.cnf", "192.168.1.20_240130.cnf"},
         "192.168.1.20_240131.cnf"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row needs a directory of its own. The file left by the second row would otherwise
        // take the plain name that the fourth row expects to be free.
        test::TempDir dir;
        for (const std::string& name : row.taken) {
            test::WriteFile(dir / name, "x");
        }
        // The result is the full path including the directory, so the expected name is joined to
        // the same directory before comparing.
        EXPECT_EQ(BackupFileName(dir.path().string(), "192.168.1.20", JanuaryThirtyFirst()),
                  dir / row.expected);
    }
    // The candidate is built from the counter it is given: 4 yields "(4)" although this test
    // creates no files with lower counters in "backups".
    EXPECT_EQ(BackupFileCandidate("backups", "10.1.1.1", JanuaryThirtyFirst(), 4),
              "backups/10.1.1.1_240131(4).cnf");
}

}  // namespace
}  // namespace fleetdesk::core
