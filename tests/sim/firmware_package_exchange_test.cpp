// Firmware packages between our programs and Info-ZIP, both ways: a package
// that `fleetsim write-firmware` encrypts reads in Info-ZIP's unzip, and a
// package that Info-ZIP's `zip -P` encrypts holds the same members; the
// console's package reader and check and the tool's archive reader read
// both to the same names and bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "build_constants.h"
#include "codeupdate/microcode_image.h"
#include "fleetdesk/device/firmware_check.h"
#include "fleetdesk/device/zip_reader.h"
#include "tests/support/test_support.h"
#include "tolvane/net/firmware_upgrade.h"

namespace fleetdesk::test {
namespace {

const std::string kFleetsim = FLEETDESK_BINARY_DIR "/sim/fleetsim/fleetsim";
const std::string kPassword(build::kFirmwareArchivePassword);

using Bytes = std::vector<std::uint8_t>;
using Members = std::map<std::string, Bytes>;

Bytes AsBytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// The member names of an archive as Info-ZIP lists them, in archive order.
std::vector<std::string> InfoZipNames(const std::string& package) {
    const RunResult r = test::Run({"zipinfo", "-1", package});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> names;
    std::size_t at = 0;
    while (at < r.out.size()) {
        const std::size_t end = r.out.find('\n', at);
        names.push_back(r.out.substr(at, end - at));
        at = end == std::string::npos ? r.out.size() : end + 1;
    }
    return names;
}

// Every member as Info-ZIP's unzip decrypts it with `password`.
Members InfoZipMembers(const std::string& package, const std::string& password) {
    Members members;
    for (const std::string& name : InfoZipNames(package)) {
        const RunResult r = test::Run({"unzip", "-p", "-P", password, package, name});
        EXPECT_EQ(r.exit_code, 0) << name << ": " << r.err;
        members[name] = AsBytes(r.out);
    }
    return members;
}

// How many members Info-ZIP reports as encrypted.
int EncryptedMembers(const std::string& package) {
    const RunResult r = test::Run({"zipinfo", "-v", package});
    int count = 0;
    for (std::size_t at = r.out.find("file security status:"); at != std::string::npos;
         at = r.out.find("file security status:", at + 1)) {
        const std::size_t end = r.out.find('\n', at);
        count += r.out.substr(at, end - at).find("not encrypted") == std::string::npos ? 1 : 0;
    }
    return count;
}

// What the console's reader and the tool's reader make of a package: names
// in archive order and each member's bytes.
void ExpectBothProgramsRead(const std::string& package, const std::vector<std::string>& names,
                            const Members& expected) {
    CZipReader console;
    testing::internal::CaptureStderr();
    ASSERT_EQ(console.Open(package), static_cast<int>(names.size()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    tolvane::FirmwareArchive tool(kPassword);
    ASSERT_EQ(tool.Open(package), tolvane::FirmwareArchive::OpenResult::Opened);
    EXPECT_EQ(tool.Names(), names);
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const int index = static_cast<int>(i);
        const Bytes& want = expected.at(names[i]);
        EXPECT_EQ(console.Name(index), names[i]);
        Bytes got;
        EXPECT_EQ(console.Data(index, got), static_cast<long>(want.size()));
        EXPECT_EQ(got, want);
        Bytes buffer(codeupdate::kImageBufferSize, 0);
        const long n = tool.Read(index, buffer);
        EXPECT_EQ(tool.last_failure(), tolvane::FirmwareArchive::ReadFailure::None);
        ASSERT_EQ(n, static_cast<long>(want.size()));
        EXPECT_TRUE(std::equal(want.begin(), want.end(), buffer.begin()));
    }
}

TEST(FirmwarePackageExchange, PackagesOfTheSimulatorAndOfInfoZipReadAlikeInBothPrograms) {
    TempDir dir;
    for (const auto& [kind_name, kind] : {std::pair<std::string, int>{"vardabox2", 1},
                                          std::pair<std::string, int>{"vardabox8", 2}}) {
        SCOPED_TRACE(kind_name);
        // Ours to Info-ZIP: libzip's encryption, undone by unzip with the
        // firmware archive password and by nothing else.
        const std::string ours = dir / (kind_name + "-ours.zip");
        const RunResult w = test::Run({kFleetsim, "write-firmware", kind_name, ours});
        ASSERT_EQ(w.exit_code, 0) << w.err;
        const std::vector<std::string> names = InfoZipNames(ours);
        ASSERT_EQ(names, (std::vector<std::string>{kind_name + ".md5", kind_name + ".enc",
                                                   kind_name + "-web.bin"}));
        EXPECT_EQ(EncryptedMembers(ours), 3);
        const RunResult tested = test::Run({"unzip", "-t", "-P", kPassword, ours});
        EXPECT_EQ(tested.exit_code, 0) << tested.out << tested.err;
        EXPECT_NE(test::Run({"unzip", "-t", "-P", "not-" + kPassword, ours}).exit_code, 0);
        const Members members = InfoZipMembers(ours, kPassword);
        ASSERT_EQ(members.size(), 3u);
        EXPECT_GT(members.at(kind_name + ".enc").size(), 12u + kMainImageIdataSize);

        // Info-ZIP to ours: the same members, encrypted by `zip -P`.
        const std::filesystem::path src = dir.path() / (kind_name + ".d");
        std::filesystem::create_directories(src);
        const std::string theirs = dir / (kind_name + "-theirs.zip");
        std::vector<std::string> argv = {"zip", "-q", "-j", "-P", kPassword, theirs};
        for (const std::string& name : names) {
            const Bytes& bytes = members.at(name);
            WriteFile(src / name, std::string(bytes.begin(), bytes.end()));
            argv.push_back(src / name);
        }
        const RunResult zipped = test::Run(argv);
        ASSERT_EQ(zipped.exit_code, 0) << zipped.err;
        EXPECT_EQ(EncryptedMembers(theirs), 3);
        EXPECT_EQ(InfoZipNames(theirs), names);

        for (const std::string& package : {ours, theirs}) {
            SCOPED_TRACE(package);
            ExpectBothProgramsRead(package, names, members);
            // The console's check: the checksum list of the package matches
            // its members, for its own kind only.
            EXPECT_EQ(CheckFirmwareFile(package, kind), 1);
            EXPECT_EQ(CheckFirmwareFile(package, 3 - kind), -24);
        }
    }
}

// A package under another password: the console's reader keeps its members
// without data and says why in the line it has always written; the tool's
// reader tells the wrong password (its upgrade shows "bad password").
TEST(FirmwarePackageExchange, AnotherPasswordIsTheWrongPasswordInBothPrograms) {
    TempDir dir;
    const std::string web = dir / "web.bin";
    std::string data;
    for (int i = 0; i < 2000; ++i) {
        data += "<p>page " + std::to_string(i) + "</p>\n";
    }
    WriteFile(web, data);  // deflated: garbage past the password check does not inflate
    const std::string theirs = dir / "theirs.zip";
    ASSERT_EQ(test::Run({"zip", "-q", "-j", "-P", "not-" + kPassword, theirs, web}).exit_code, 0);
    // The simulator's package (libzip's encryption), read with another
    // password.
    const std::string ours = dir / "ours.zip";
    ASSERT_EQ(test::Run({kFleetsim, "write-firmware", "vardabox2", ours}).exit_code, 0);

    for (const auto& [package, password] :
         {std::pair<std::string, std::string>{theirs, kPassword},
          std::pair<std::string, std::string>{ours, "not-" + kPassword}}) {
        SCOPED_TRACE(package);
        CZipReader console(password);
        testing::internal::CaptureStderr();
        const int count = console.Open(package);
        const std::string said = testing::internal::GetCapturedStderr();
        ASSERT_GE(count, 1);
        for (int i = 0; i < count; ++i) {
            Bytes out;
            EXPECT_EQ(console.Data(i, out), 0) << i;
        }
        // One line per member. Traditional encryption checks a password by
        // one byte, so a member now and then gets past that check; its data
        // then does not inflate, which is reported as the wrong password too
        // (or, rarely, inflates to bytes that fail the CRC: -105).
        std::size_t lines = 0;
        for (std::size_t at = 0; (at = said.find("error -10", at)) != std::string::npos; ++at) {
            ++lines;
        }
        EXPECT_EQ(lines, static_cast<std::size_t>(count)) << said;
        EXPECT_NE(said.find("error -106 with zipfile in unzOpenCurrentFilePassword\n"),
                  std::string::npos)
            << said;

        tolvane::FirmwareArchive tool(password);
        ASSERT_EQ(tool.Open(package), tolvane::FirmwareArchive::OpenResult::Opened);
        Bytes buffer(codeupdate::kImageBufferSize, 0);
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(tool.Read(i, buffer), -1) << i;
            EXPECT_EQ(tool.last_failure(), tolvane::FirmwareArchive::ReadFailure::WrongPassword)
                << i;
        }
    }
}

}  // namespace
}  // namespace fleetdesk::test
