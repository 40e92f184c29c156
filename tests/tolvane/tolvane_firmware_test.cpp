// The tool's firmware upgrade against simulated VardaBox units (fleetsim, on
// this test's own loopback addresses; root for UDP 69 and 161): a package
// written by `fleetsim write-firmware` upgrades each kind, which comes back
// with its next firmware version; archives that are not fit are refused with
// their texts before anything is sent; a stop ends a waiting upgrade at once.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "build_constants.h"
#include "codeupdate/microcode_image.h"
#include "fleetdesk/device/snmp_identify.h"
#include "tests/support/fleetsim_fleet.h"
#include "tests/support/test_support.h"
#include "tolvane/net/firmware_upgrade.h"

namespace tolvane {
namespace {

using fleetdesk::test::FleetsimFleet;
using fleetdesk::test::LoopbackBlock;
using fleetdesk::test::RunResult;
using fleetdesk::test::TempDir;
using fleetdesk::test::WaitFor;

const std::string kFleetsim = FLEETDESK_BINARY_DIR "/sim/fleetsim/fleetsim";
const fleetdesk::Pacing kFast(0.05);  // 3 s receive period -> 150 ms, 10 s pause -> 500 ms

// What an upgrade told the operator, gathered from any thread.
struct Operator {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::string> boxes;
    std::vector<bool> mode_buttons;
    std::vector<std::pair<int, int>> pings;  // attempts, data size

    std::vector<std::string> Lines() const {
        std::lock_guard lock(mutex);
        return lines;
    }
    std::vector<std::string> Boxes() const {
        std::lock_guard lock(mutex);
        return boxes;
    }
};

// The unit answers an SNMP request within 300 ms: on loopback an echo request
// always answers, so the simulated unit's own silence while it restarts
// stands in for the missing echo reply.
bool UnitAnswers(const std::string& address) {
    static const std::string snmpget = fleetdesk::test::FindProgram("snmpget");
    const RunResult r = fleetdesk::test::Run({snmpget, "-v1", "-c", "pw", "-t", "0.3", "-r", "0",
                                              "-Oqv", address, ".1.3.6.1.2.1.1.1.0"});
    return r.exit_code == 0;
}

FirmwareUpgradeServices ServicesFor(Operator& op, const fleetdesk::Pacing& pacing,
                                    bool answers_ping = true) {
    FirmwareUpgradeServices s;
    s.pacing = &pacing;
    s.ping = [&op, answers_ping](const std::string& host, int attempts, int size,
                                 const std::atomic<bool>*) {
        {
            std::lock_guard lock(op.mutex);
            op.pings.emplace_back(attempts, size);
        }
        return answers_ping && UnitAnswers(host);
    };
    s.log = [&op](const std::string& text) {
        std::lock_guard lock(op.mutex);
        op.lines.push_back(text);
    };
    s.message_box = [&op](const std::string& text) {
        std::lock_guard lock(op.mutex);
        op.boxes.push_back(text);
    };
    s.mode_buttons = [&op](bool enable) {
        std::lock_guard lock(op.mutex);
        op.mode_buttons.push_back(enable);
    };
    return s;
}

// Runs of page lines ("> Sending Code Update pages A to B\n", each starting
// where the last ended) become one line "pages A to B in N packets".
std::vector<std::string> Collapse(const std::vector<std::string>& lines) {
    static const std::regex page_line("> Sending Code Update pages (\\d+) to (\\d+)\n");
    std::vector<std::string> out;
    int first = -1;
    int last = -1;
    int packets = 0;
    auto flush = [&] {
        if (packets > 0) {
            out.push_back("pages " + std::to_string(first) + " to " + std::to_string(last) +
                          " in " + std::to_string(packets) + " packets");
        }
        packets = 0;
    };
    for (const auto& line : lines) {
        std::smatch m;
        if (std::regex_match(line, m, page_line)) {
            const int a = std::stoi(m[1]);
            const int b = std::stoi(m[2]);
            if (packets > 0 && a != last + 1) {
                flush();
            }
            if (packets == 0) {
                first = a;
            }
            last = b;
            ++packets;
            continue;
        }
        flush();
        out.push_back(line);
    }
    flush();
    return out;
}

int OpenDescriptors() {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

// Code Update requests that reached a unit, as "OPERATION OBJECT".
std::vector<std::string> CodeUpdateRequests(const FleetsimFleet& fleet, const std::string& unit) {
    std::vector<std::string> out;
    for (const char* op : {"model", "data", "end"}) {
        for (const auto& r : fleet.Requests(unit, op)) {
            out.push_back(std::string(op) + " " + r);
        }
    }
    return out;
}

// An encoded microcode file: header (magic, type and model, nMinHexAddress
// 0, nMaxHexAddress, checksum) and `main` bytes followed by the idata block.
std::string EncodedImage(int model, int type, std::size_t main, bool good_crc = true) {
    std::vector<std::uint8_t> data(main + fleetdesk::codeupdate::kIdataSize);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 13 + 7);
    }
    std::uint16_t crc = fleetdesk::CodeUpdateCrc16(std::span(data).first(main));
    if (!good_crc) {
        crc ^= 0x5A5A;
    }
    std::string file(12, '\0');
    file[0] = 'A';
    file[1] = static_cast<char>((model << 4) | type);
    file[6] = static_cast<char>(main & 0xFF);
    file[7] = static_cast<char>((main >> 8) & 0xFF);
    file[10] = static_cast<char>(crc & 0xFF);
    file[11] = static_cast<char>(crc >> 8);
    file.append(data.begin(), data.end());
    return file;
}

// A ZIP archive of `members` (name, bytes) in that order, encrypted with
// `password` unless it is empty (made with Info-ZIP's zip).
std::string MakeArchive(const TempDir& dir, const std::string& name,
                        const std::vector<std::pair<std::string, std::string>>& members,
                        const std::string& password) {
    static const std::string zip = fleetdesk::test::FindProgram("zip");
    const std::string path = dir / name;
    const std::filesystem::path staging = dir.path() / (name + ".d");
    std::filesystem::create_directories(staging);
    std::vector<std::string> argv = {zip, "-q", "-X"};
    if (!password.empty()) {
        argv.insert(argv.end(), {"-P", password});
    }
    argv.push_back(path);
    for (const auto& [member, bytes] : members) {
        fleetdesk::test::WriteFile((staging / member).string(), bytes);
        argv.push_back(member);
    }
    // zip takes member names relative to its working directory.
    const std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(staging);
    const RunResult r = fleetdesk::test::Run(argv);
    std::filesystem::current_path(cwd);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return path;
}

class TolvaneFirmware : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fleetdesk::test::IsRoot()) {
            GTEST_SKIP() << "the simulated units serve UDP 69 and 161 (root)";
        }
    }
};

TEST(FirmwareArchiveMembers, AreClassifiedByTheirLastThreeCharactersExactly) {
    const struct {
        const char* name;
        MemberRole role;
    } cases[] = {
        {"a.enc", MemberRole::Microcode}, {"web.bin", MemberRole::WebPages},
        {"c.gif", MemberRole::Logo},      {"A.ENC", MemberRole::Ignored},
        {"x.Bin", MemberRole::Ignored},   {"list.md5", MemberRole::Ignored},
        {"enc", MemberRole::Microcode},   {"nc", MemberRole::Ignored},
        {"", MemberRole::Ignored},        {"dir/logo.gif", MemberRole::Logo},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ClassifyMember(c.name), c.role) << c.name;
    }
}

TEST(FirmwareArchiveMembers, PasswordSettingDefaultsToTheBuildsAndFollowsTheEnvironment) {
    unsetenv(kArchivePasswordVariable);
    EXPECT_EQ(FirmwareArchivePassword(), fleetdesk::build::kFirmwareArchivePassword);
    setenv(kArchivePasswordVariable, "other", 1);
    EXPECT_EQ(FirmwareArchivePassword(), "other");
    unsetenv(kArchivePasswordVariable);
}

TEST_F(TolvaneFirmware, WrittenPackageUpgradesEachKindWhichComesBackWithItsNextVersion) {
    LoopbackBlock ip(2);
    const struct {
        const char* kind;
        std::string address;
    } kinds[] = {{"vardabox2", ip[0]}, {"vardabox8", ip[1]}};
    std::vector<std::string> args = {"--time-scale", "0.05"};
    for (const auto& k : kinds) {
        args.push_back(std::string(k.kind) + "@" + k.address + ",password=pw,firmware=v1.4");
    }
    FleetsimFleet fleet(args);
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    TempDir dir;
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.kind);
        const std::string package = dir / (std::string(k.kind) + ".zip");
        const RunResult w = fleetdesk::test::Run({kFleetsim, "write-firmware", k.kind, package});
        ASSERT_EQ(w.exit_code, 0) << w.err;

        Operator op;
        FirmwareUpgrade upgrade(ServicesFor(op, kFast));
        upgrade.code_update().SetDeviceAddress(k.address);
        upgrade.code_update().SetPassword("pw");
        upgrade.set_archive_path(package);
        const int descriptors = OpenDescriptors();
        EXPECT_TRUE(upgrade.RunThread());
        EXPECT_TRUE(upgrade.done());
        EXPECT_EQ(OpenDescriptors(), descriptors);  // archive and socket closed

        // Members: KIND.md5 (ignored), KIND.enc (8,192 bytes of main code
        // after the idata block: pages 0 to 31), KIND-web.bin (845 pages).
        const std::vector<std::string> expected = {
            "> Sending the new microcode to the remote system\n",
            "> Getting vardaBox model...\n",
            "pages 1690 to 1801 in 28 packets",
            "pages 0 to 31 in 8 packets",
            "> Finishing transfering microcode\n",
            "> File Transfered (End transferFile)\n",
            "> Waiting to complete upgrade, Do Not Unplug.\n",
            "> System reboot completed.\n",
            "> Getting vardaBox model...\n",
            "> Sending the new microcode to the remote system\n",
            "pages 0 to 844 in 212 packets",
            "> File Transfered (End transferFile)\n",
            "> Upgrade Complete\n",
        };
        EXPECT_EQ(Collapse(op.Lines()), expected);
        EXPECT_TRUE(op.Boxes().empty());
        {
            std::lock_guard lock(op.mutex);
            // Two echo requests of 96 bytes first, 30 per round while it restarts.
            ASSERT_GE(op.pings.size(), 2u);
            EXPECT_EQ(op.pings.front(), std::make_pair(2, 96));
            EXPECT_EQ(op.pings.back(), std::make_pair(30, 96));
            // Off while it runs, on during each model query, on at the end.
            const std::vector<bool> buttons = {false, true, false, true, false, true};
            EXPECT_EQ(op.mode_buttons, buttons);
        }
        EXPECT_TRUE(WaitFor([&] {
            return fleetdesk::ReadDeviceTexts(k.address, "pw").firmware_version ==
                   std::optional<std::string>("v1.5");
        }));

        // The same object then sends a logo alone: the model query compares
        // with the microcode loaded last.
        const std::string logo = MakeArchive(dir, std::string(k.kind) + "-logo.zip",
                                             {{"c.gif", std::string(1000, 'G')}}, "wenl");
        upgrade.set_archive_path(logo);
        const std::size_t before = fleet.Requests(k.address, "data").size();
        EXPECT_TRUE(upgrade.RunThread());
        const std::vector<std::string> logo_lines = {
            "> Getting vardaBox model...\n",
            "> Sending the new gif logo to the remote system\n",
            "pages 1385 to 1400 in 4 packets",
            "> File Transfered (End transferFile)\n",
            "> Upgrade Complete\n",
        };
        const auto all = Collapse(op.Lines());
        ASSERT_GE(all.size(), logo_lines.size());
        EXPECT_EQ(
            std::vector<std::string>(all.end() - static_cast<long>(logo_lines.size()), all.end()),
            logo_lines);
        const auto data = fleet.Requests(k.address, "data");
        ASSERT_EQ(data.size(), before + 4);
        EXPECT_EQ(data[before], "page 1385 4");
    }
}

TEST_F(TolvaneFirmware, UnfitArchivesAndSilentUnitsAreRefusedBeforeAnythingIsSent) {
    LoopbackBlock ip(1);
    FleetsimFleet fleet({"--time-scale", "0.05", "vardabox2@" + ip[0] + ",password=pw"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    TempDir dir;
    const std::string good_enc = EncodedImage(2, 2, 2048);  // a VardaBox2's model
    const std::string web(4096, 'W');
    fleetdesk::test::WriteFile(dir / "notes.zip", "these are not the bytes of a ZIP archive\n");
    const std::string corrupt_path = dir / "corrupt.zip";

    const std::string model_query = "model page 0 0";
    const struct Case {
        const char* name;
        std::string path;
        bool answers_ping;
        std::vector<std::string> lines;  // before the two failure lines
        std::vector<std::string> boxes;
        std::vector<std::string> sent;  // Code Update requests the unit saw
    } cases[] = {
        {"silent unit",
         MakeArchive(dir, "silent.zip", {{"a.enc", good_enc}, {"b.bin", web}}, "wenl"),
         false,
         {"> System on IP address  " + ip[0] + " is not responding.\n"},
         {},
         {}},
        {"not a zip", dir / "notes.zip", true, {"> File format is not correct."}, {}, {}},
        {"no such file",
         dir / "missing.zip",
         true,
         {"> Error! Unrecognized firmware file: You may selected a wrong zip file.\n"},
         {},
         {}},
        {"wrong password",
         MakeArchive(dir, "password.zip", {{"a.enc", good_enc}, {"b.bin", web}}, "not-wenl"),
         true,
         {"> Could not open zip file : 0\n"},
         {"bad password"},
         {}},
        {"two bin members",
         MakeArchive(dir, "twobin.zip", {{"a.enc", good_enc}, {"b.bin", web}, {"c.bin", web}},
                     "wenl"),
         true,
         {"> Zip file has more than one bin file\n"},
         {},
         {}},
        {"two enc members",
         MakeArchive(dir, "twoenc.zip", {{"a.enc", good_enc}, {"b.enc", good_enc}}, "wenl"),
         true,
         {"> Zip file has more than one enc file\n"},
         {},
         {}},
        {"two gif members",
         MakeArchive(dir, "twogif.zip", {{"a.gif", "GIF89a"}, {"b.gif", "GIF89a"}}, "wenl"),
         true,
         {"> Zif file has more than one gif file"},
         {},
         {}},
        {"upper-case A.ENC only",
         MakeArchive(dir, "upper.zip", {{"A.ENC", good_enc}}, "wenl"),
         true,
         {"> Zip file does not have enc or bin file"},
         {},
         {}},
        {"corrupt enc member",
         MakeArchive(dir, "corrupt.zip", {{"a.enc", EncodedImage(2, 2, 2048, false)}}, "wenl"),
         true,
         {"> Bad crc from: " + corrupt_path + ", this file appears corrupted\n"},
         {},
         {}},
        {"image of another model",
         MakeArchive(dir, "model1.zip", {{"a.enc", EncodedImage(1, 2, 2048)}}, "wenl"),
         true,
         {"> Sending the new microcode to the remote system\n", "> Getting vardaBox model...\n",
          "> Error! Trying to update the microcode using incorrect vardaBox model update file\n"},
         {},
         {model_query}},
        // A fresh object knows no microcode model (0): the logo's model
        // query cannot match the unit's.
        {"gif only, no microcode loaded before",
         MakeArchive(dir, "logo.zip", {{"c.gif", "GIF89a logo"}}, "wenl"),
         true,
         {"> Getting vardaBox model...\n",
          "> Error! Trying to update the microcode using incorrect vardaBox model update file\n"},
         {},
         {model_query}},
        {"unencrypted archive",
         MakeArchive(dir, "plain.zip", {{"a.enc", EncodedImage(2, 2, 2048, false)}}, ""),
         true,
         {"> Bad crc from: " + dir / "plain.zip" + ", this file appears corrupted\n"},
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sent_before = CodeUpdateRequests(fleet, ip[0]);
        Operator op;
        FirmwareUpgrade upgrade(ServicesFor(op, kFast, c.answers_ping));
        upgrade.code_update().SetDeviceAddress(ip[0]);
        upgrade.code_update().SetPassword("pw");
        upgrade.set_archive_path(c.path);
        const int descriptors = OpenDescriptors();
        EXPECT_FALSE(upgrade.RunThread());
        EXPECT_FALSE(upgrade.done());
        EXPECT_EQ(OpenDescriptors(), descriptors);
        auto lines = c.lines;
        lines.push_back("> System update has not completed.\n");
        lines.push_back("> ready...\n");
        EXPECT_EQ(op.Lines(), lines);
        EXPECT_EQ(op.Boxes(), c.boxes);
        auto sent = CodeUpdateRequests(fleet, ip[0]);
        sent.erase(sent.begin(), sent.begin() + static_cast<long>(sent_before.size()));
        EXPECT_EQ(sent, c.sent);
    }
}

TEST_F(TolvaneFirmware, StopEndsAnUpgradeWaitingForTheUnitAtOnce) {
    // Nothing answers Code Update at this address: the model query waits
    // 15 receive periods of 3 s (production pacing) unless stopped.
    LoopbackBlock ip(1);
    TempDir dir;
    const std::string logo = MakeArchive(dir, "logo.zip", {{"c.gif", "GIF89a"}}, "wenl");
    Operator op;
    static const fleetdesk::Pacing production(1.0);
    auto services = ServicesFor(op, production);
    services.ping = [](const std::string&, int, int, const std::atomic<bool>*) { return true; };
    FirmwareUpgrade upgrade(std::move(services));
    upgrade.code_update().SetDeviceAddress(ip[0]);
    upgrade.code_update().SetPassword("pw");
    upgrade.set_archive_path(logo);
    std::atomic<int> finished{-1};
    upgrade.Start([&](bool done) { finished = done ? 1 : 0; });
    ASSERT_TRUE(WaitFor([&] {
        const auto lines = op.Lines();
        return !lines.empty() && lines.back() == "> Getting vardaBox model...\n";
    }));
    EXPECT_EQ(upgrade.running(), 1);
    const auto asked = std::chrono::steady_clock::now();
    upgrade.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(1000));
    EXPECT_EQ(upgrade.running(), 0);
    EXPECT_EQ(finished.load(), 0);
    const std::vector<std::string> lines = {"> Getting vardaBox model...\n",
                                            "> System update has not completed.\n", "> ready...\n"};
    EXPECT_EQ(op.Lines(), lines);
}

}  // namespace
}  // namespace tolvane
