// `fleetsim write-firmware`: the files it writes pass the console's firmware
// checks for their kind only, and fleetdesk-cli upgrades a simulated unit of
// each kind with them (the unit comes back with its next firmware version).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "fleetdesk/device/firmware_check.h"
#include "tests/support/fleetsim_fleet.h"
#include "tests/support/test_support.h"

namespace fleetdesk::test {
namespace {

const std::string kFleetsim = FLEETDESK_BINARY_DIR "/sim/fleetsim/fleetsim";
const std::string kCli = FLEETDESK_BINARY_DIR "/fleetdesk/cli/fleetdesk-cli";

struct KindCase {
    const char* name;
    int kind;
    const char* format;
    int other_kind;  // the same family's other kind: the file is not for it
};
constexpr KindCase kKinds[] = {
    {"vardabox2", 1, "firmware package", 2},
    {"vardabox8", 2, "firmware package", 1},
    {"tiribox", 3, "firmware image", 4},
    {"kelmabox", 4, "firmware image", 3},
};

TEST(FleetsimWriteFirmware, FilesPassTheConsoleChecksForTheirKindOnly) {
    TempDir dir;
    for (const KindCase& c : kKinds) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / (std::string(c.name) + ".fw");
        const RunResult w = test::Run({kFleetsim, "write-firmware", c.name, path});
        ASSERT_EQ(w.exit_code, 0) << w.err;
        const std::string md5 = FileMd5Hex(path);
        ASSERT_EQ(md5.size(), 32u);
        EXPECT_EQ(w.out, path + ": " + c.format + " for " + c.name + ", MD5 " + md5 + "\n");

        // Packages carry their checksum list: valid without a package digest.
        EXPECT_EQ(CheckFirmwareFile(path, c.kind), 1);
        EXPECT_EQ(CheckFirmwareFile(path, c.other_kind), -24);
        const RunResult check =
            test::Run({kCli, "firmware", "check", path, "--kind", std::to_string(c.kind)});
        EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
        EXPECT_NE(check.out.find("Firmware file is valid"), std::string::npos) << check.out;
        if (c.kind <= 2) {
            // The members are encrypted with the firmware archive password:
            // with another one nothing can be read.
            EXPECT_LT(CheckFirmwareFile(path, c.kind, {}, "not-the-password"), 0);
        }
    }
}

TEST(FleetsimWriteFirmware, RefusesWhatItCannotWrite) {
    TempDir dir;
    const struct {
        std::vector<std::string> args;
        int exit_code;
        const char* message;
    } cases[] = {
        {{"linux", dir / "l.fw"}, 2, "no firmware format"},
        {{"toaster", dir / "t.fw"},
         2,
         "unknown kind \"toaster\" (use vardabox2, vardabox8, tiribox or kelmabox)"},
        {{"tiribox"}, 2, "FILE is required"},
        {{"kelmabox", dir / "missing/dir/k.fw"}, 1, "missing/dir/k.fw"},
        {{"vardabox2", dir / "missing/dir/v.fw"}, 1, "missing/dir/v.fw"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {kFleetsim, "write-firmware"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args[0]);
        const RunResult r = test::Run(argv);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // no file, no leftover
}

// What stands at `path` without following a link: "fifo", "link -> TARGET",
// "directory", "file" or "absent".
std::string Describe(const std::string& path) {
    namespace fs = std::filesystem;
    const fs::file_status st = fs::symlink_status(path);
    switch (st.type()) {
        case fs::file_type::fifo:
            return "fifo";
        case fs::file_type::symlink:
            return "link -> " + fs::read_symlink(path).string();
        case fs::file_type::directory:
            return "directory";
        case fs::file_type::regular:
            return "file";
        case fs::file_type::not_found:
            return "absent";
        default:
            return "other";
    }
}

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Only a regular file is replaced: a FIFO, a directory or a link to a device
// node stays what it was, with a message that says what stands there, and no
// staged file is left beside it. (Device nodes themselves are reached through
// a link to /dev/null; a test never touches a real node.)
TEST(FleetsimWriteFirmware, RefusesToReplaceAnythingButARegularFile) {
    TempDir dir;
    const std::string fifo = dir / "fw.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string directory = dir / "fw.dir";
    std::filesystem::create_directory(directory);
    const std::string to_null = dir / "null.fw";
    std::filesystem::create_symlink("/dev/null", to_null);
    const std::string to_fifo = dir / "fifo.fw";
    std::filesystem::create_symlink("fw.fifo", to_fifo);
    const std::string to_dir = dir / "dir.fw";
    std::filesystem::create_symlink("fw.dir", to_dir);
    const std::string dangling = dir / "dangling.fw";
    std::filesystem::create_symlink("nowhere/fw.bin", dangling);
    const std::vector<std::string> before = Names(dir.path());

    const struct {
        std::string path;
        const char* kind;
        std::string message;
    } cases[] = {
        {fifo, "kelmabox", fifo + ": a FIFO, not a regular file"},
        {fifo, "vardabox8", fifo + ": a FIFO, not a regular file"},
        {directory, "tiribox", directory + ": a directory, not a regular file"},
        {to_null, "tiribox",
         to_null + ": a symbolic link to a character device (/dev/null), not a regular file"},
        {to_null, "vardabox2",
         to_null + ": a symbolic link to a character device (/dev/null), not a regular file"},
        {to_fifo, "kelmabox", to_fifo + ": a symbolic link to a FIFO"},
        {to_dir, "kelmabox", to_dir + ": a symbolic link to a directory"},
        {dangling, "tiribox", dangling + ": a symbolic link to a file that does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.kind);
        const std::string was = Describe(c.path);
        const RunResult r = test::Run({kFleetsim, "write-firmware", c.kind, c.path}, {}, {},
                                      std::chrono::seconds(20));
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("nothing written"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(Describe(c.path), was);
    }
    EXPECT_EQ(Names(dir.path()), before);  // nothing staged is left behind
    EXPECT_TRUE(std::filesystem::is_empty(directory));
}

// A regular file is replaced whole and keeps its permissions; through a link
// the file it names is replaced and the link stays; a file that happens to
// have the name a careless writer would stage under is left alone.
TEST(FleetsimWriteFirmware, ReplacesARegularFileThroughALinkAndLeavesNeighboursAlone) {
    TempDir dir;
    const std::string file = dir / "k.fw";
    WriteFile(file, "old contents");
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    const std::string neighbour = dir / "k.fw.tmp";
    WriteFile(neighbour, "someone else's");
    const std::string link = dir / "current.fw";
    std::filesystem::create_symlink("k.fw", link);

    for (const char* kind : {"kelmabox", "vardabox2"}) {
        SCOPED_TRACE(kind);
        const RunResult r = test::Run({kFleetsim, "write-firmware", kind, link});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(Describe(link), "link -> k.fw");
        EXPECT_EQ(Describe(file), "file");
        EXPECT_EQ(CheckFirmwareFile(link, std::string(kind) == "kelmabox" ? 4 : 1), 1);
        EXPECT_NE(r.out.find("MD5 " + FileMd5Hex(file)), std::string::npos) << r.out;
        EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms(0640));
    }
    EXPECT_EQ(ReadFile(neighbour), "someone else's");
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"current.fw", "k.fw", "k.fw.tmp"}));
}

TEST(FleetsimWriteFirmware, CliUpgradesAUnitOfEachKindWithTheWrittenFiles) {
    if (!IsRoot()) {
        GTEST_SKIP() << "the CLI reaches the units on UDP 161 and 69 and TCP 80";
    }
    LoopbackBlock ip(4);
    std::vector<std::string> units = {"--time-scale", "0.02"};
    for (std::size_t i = 0; i < 4; ++i) {
        units.push_back(std::string(kKinds[i].name) + "@" + ip[i] + ",password=pw,firmware=v1.4");
    }
    FleetsimFleet fleet(units);
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    TempDir dir;
    const std::map<std::string, std::string> env = {{"FLEETDESK_MASTER_PASSWORD", "Master#1"},
                                                    {"FLEETDESK_DEVICE_PASSWORD", "pw"},
                                                    {"FLEETDESK_TIME_SCALE", "0.02"}};
    RunResult r = test::Run(
        {kCli, "workspace", "create", "--dir", dir.path().string(), "--name", "Fw"}, {}, env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string ws = dir / "workspace/Fw.fdw";
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(kKinds[i].name);
        r = test::Run({kCli, "host", "add", ip[i], "--workspace", ws}, {}, env);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        const std::string file = dir / (std::string(kKinds[i].name) + ".fw");
        ASSERT_EQ(test::Run({kFleetsim, "write-firmware", kKinds[i].name, file}).exit_code, 0);
        r = test::Run({kCli, "upgrade", file, "--host", std::to_string(i + 1), "--workspace", ws},
                      {}, env);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("1 of 1 hosts succeeded"), std::string::npos) << r.out;
        // The unit restarted into its next firmware version.
        EXPECT_TRUE(WaitFor([&] {
            return test::Run({kCli, "identify", ip[i], "--json"}, {}, env)
                       .out.find("\"firmware_version\":\"v1.5\"") != std::string::npos;
        }));
    }
    r = test::Run({kCli, "history", ws, "--csv"}, {}, env);
    for (const KindCase& c : kKinds) {
        EXPECT_NE(r.out.find("Send Firmware,Success," + std::string(c.name) + ".fw"),
                  std::string::npos)
            << r.out;
    }
}

}  // namespace
}  // namespace fleetdesk::test
