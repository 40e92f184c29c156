// The tool's firmware upgrade against simulated VardaBox units (fleetsim, on
// this test's own loopback addresses; root for UDP 69 and 161): a package
// written by `fleetsim write-firmware` upgrades each kind, which comes back
// with its next firmware version; archives that are not fit are refused with
// their texts before anything is sent; a stop ends a waiting upgrade at once.
// The dialog's firmware mode runs the same upgrade under an Xvfb display of
// the test's own, with a screenshot in build/test-artefacts.
#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "build_constants.h"
#include "codeupdate/microcode_image.h"
#include "fleetdesk/device/snmp_identify.h"
#include "sim/codeupdate/codeupdate_peer.h"
#include "tests/support/fleetsim_fleet.h"
#include "tests/support/test_support.h"
#include "tests/support/wx_test_driver.h"
#include "tests/support/xvfb_display.h"
#include "tests/tolvane/netns.h"
#include "tolvane/net/firmware_upgrade.h"
#include "tolvane/ui/tolvane_dlg.h"

namespace tolvane {
namespace {

// Runs real upgrades end to end and checks each from three sides: what the operator was told, what
// the simulated unit received, and the state the upgrader is left in. The direct tests hand
// FirmwareUpgrade a set of callbacks that record into an Operator, build their packages with
// EncodedImage and MakeArchive, and compare the log after Collapse has shortened its page lines.
// The dialog tests reach the same upgrade through button clicks, inside a network namespace and
// with a pumped event loop. Both display strings are handed over in main before the tests run, and
// the dialog fixture reads them to decide whether to skip.
std::string g_display;  // empty: no display, the dialog tests skip
// Shown as the skip reason of the dialog tests when g_display is empty.
std::string g_no_display;

using fleetdesk::test::FleetsimFleet;
using fleetdesk::test::LoopbackBlock;
using fleetdesk::test::RunResult;
using fleetdesk::test::TempDir;
using fleetdesk::test::WaitFor;

// Used to call the write-firmware subcommand directly. The path is joined from adjacent string
// literals, so the build directory macro must expand to a quoted literal.
const std::string kFleetsim = FLEETDESK_BINARY_DIR "/sim/fleetsim/fleetsim";
// The fleets are started with --time-scale 0.05, the same factor, so tool and unit shorten their
// waits alike; change both together. The services keep a pointer to this object, which is why it
// lives at namespace scope.
const fleetdesk::Pacing kFast(0.05);  // 3 s receive period -> 150 ms, 10 s pause -> 500 ms

// What an upgrade told the operator, gathered from any thread.
struct Operator {
    // Mutable so that the const accessors can lock it. It is not recursive: a test that holds it
    // to read a field directly must not call Lines() or Boxes() meanwhile.
    mutable std::mutex mutex;
    // Texts are kept exactly as logged, including the trailing newline where there is one, and the
    // expectations compare them that way.
    std::vector<std::string> lines;
    std::vector<std::string> boxes;
    // The history of calls, not the current state: one entry per call, true when the mode buttons
    // were switched on.
    std::vector<bool> mode_buttons;
    std::vector<std::pair<int, int>> pings;  // attempts, data size

    // Returns a copy made under the lock, so a test can poll and walk it while the upgrade's
    // thread goes on logging.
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
    // Static, so the program is looked up once and not on each of the many probes made while a
    // unit restarts.
    static const std::string snmpget = fleetdesk::test::FindProgram("snmpget");
    // With no retries and a 0.3 s timeout a silent unit costs one short wait. The community is the
    // password, so this only works for units started with password=pw.
    const RunResult r = fleetdesk::test::Run({snmpget, "-v1", "-c", "pw", "-t", "0.3", "-r", "0",
                                              "-Oqv", address, ".1.3.6.1.2.1.1.1.0"});
    // snmpget exits with a non-zero code on a timeout, which is what turns silence into a failed
    // ping.
    return r.exit_code == 0;
}

// The callbacks hold `op` by reference and the services hold the address of `pacing`, so both must
// outlive the upgrade. The tests declare the Operator before the FirmwareUpgrade, which destroys
// them in the right order.
FirmwareUpgradeServices ServicesFor(Operator& op, const fleetdesk::Pacing& pacing,
                                    bool answers_ping = true) {
    FirmwareUpgradeServices s;
    s.pacing = &pacing;
    // One SNMP probe stands for the whole round: the attempts and the size are recorded but not
    // acted on, and the stop flag is ignored because a probe is short.
    s.ping = [&op, answers_ping](const std::string& host, int attempts, int size,
                                 const std::atomic<bool>*) {
        {
            // Held only for the record. The probe below starts a process and can take 300 ms, and
            // keeping the lock that long would block the log callbacks and a test polling Lines().
            std::lock_guard lock(op.mutex);
            op.pings.emplace_back(attempts, size);
        }
        // With answers_ping false the probe is not even sent, so a unit that is running still
        // looks silent to the upgrade.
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
    // regex_match must cover the whole text, so the newline is part of the pattern; a page line
    // logged without it would be passed through unchanged.
    static const std::regex page_line("> Sending Code Update pages (\\d+) to (\\d+)\n");
    std::vector<std::string> out;
    int first = -1;
    int last = -1;
    // Zero means that no run is open; first and last have a meaning only while this is above zero.
    int packets = 0;
    // Closes the open run, if there is one. Calling it with none open adds nothing, so the callers
    // need not check.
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
            // A run goes on only when the pages are adjacent: "0 to 3" then "4 to 7" stay together
            // since 4 is 3 + 1. After "1798 to 1801" a line starting at page 0 opens a second run,
            // which keeps two regions sent back to back apart.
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
        // Any other line ends the run first, so the collapsed line keeps its place before the text
        // that followed it.
        flush();
        out.push_back(line);
    }
    // Needed when the log ends on a page line; without it the last run would be lost.
    flush();
    return out;
}

// The count includes the descriptor that the directory iterator itself holds open. That one is
// there in both the earlier and the later count, so comparing the two still shows a leak.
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
    // The result is grouped by operation, not by arrival: all model requests, then all data, then
    // all end. An expected list can show order within one operation but not between them.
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
    // The idata block follows the main bytes directly, so the file is 12 + main + kIdataSize bytes
    // long.
    std::vector<std::uint8_t> data(main + fleetdesk::codeupdate::kIdataSize);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // A fixed pattern that wraps at 256, so the bytes are the same in each run: 7, 20, 33 and
        // so on, with index 19 giving 254 and index 20 giving 267 - 256 = 11.
        data[i] = static_cast<std::uint8_t>(i * 13 + 7);
    }
    // The checksum covers the main bytes alone; the idata block after them is left out.
    std::uint16_t crc = fleetdesk::CodeUpdateCrc16(std::span(data).first(main));
    if (!good_crc) {
        // XOR with a non-zero value changes any checksum, so the result is wrong whatever the data
        // gave.
        crc ^= 0x5A5A;
    }
    // The header starts zeroed, and the bytes not set below stay that way, the minimum address
    // among them.
    std::string file(12, '\0');
    file[0] = 'A';
    // The model is in the upper four bits and the type in the lower four: model 2 of type 2 gives
    // 0x22, model 1 of type 2 gives 0x12.
    file[1] = static_cast<char>((model << 4) | type);
    // Low byte first: 2,048 is 0x0800, stored as 0x00 then 0x08. Only 16 bits are written, so
    // `main` must stay below 65,536.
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
    // Each archive has its own staging directory, so members of the same name, such as a.enc, do
    // not overwrite each other between archives of one TempDir.
    const std::filesystem::path staging = dir.path() / (name + ".d");
    std::filesystem::create_directories(staging);
    // -q keeps zip quiet and -X leaves out extra file attributes.
    std::vector<std::string> argv = {zip, "-q", "-X"};
    if (!password.empty()) {
        argv.insert(argv.end(), {"-P", password});
    }
    // zip runs from the staging directory, so this path has to be absolute to end up in `dir`.
    argv.push_back(path);
    for (const auto& [member, bytes] : members) {
        fleetdesk::test::WriteFile((staging / member).string(), bytes);
        argv.push_back(member);
    }
    // zip takes member names relative to its working directory.
    const std::string cwd = std::filesystem::current_path();
    // The working directory belongs to the whole process, not to this thread. It is put back
    // straight after zip, and archives should be made before an upgrade thread is started.
    std::filesystem::current_path(staging);
    const RunResult r = fleetdesk::test::Run(argv);
    std::filesystem::current_path(cwd);
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return path;
}

// A logo alone, on a fresh upgrader or after a microcode of another model,
// against a Code Update peer of this test on a free port of loopback: the
// model that the unit reports decides, and the logo goes out as its 2-byte
// length and the GIF bytes over pages 1385 to 1400.
TEST(FirmwareArchiveWithLogoAlone, TheUnitsAnswerDecidesItsModelAndTheLogoIsSent) {
    TempDir dir;
    // 6 bytes of signature and 994 of filler. 1,000 does not fit in one byte, so both bytes of the
    // length are put to the test.
    const std::string gif = "GIF89a" + std::string(994, 'g');  // 1,000 bytes
    const std::string logo = MakeArchive(dir, "logo.zip", {{"c.gif", gif}}, "wenl");
    // 16 pages of 256 bytes make 4,096. The length and the GIF fill the first 1,002, and the rest
    // stays zero, so the comparison below also checks the padding.
    std::vector<std::uint8_t> stream(16 * 256);
    stream[0] = 0xE8;  // 1,000, low byte first
    stream[1] = 0x03;
    std::copy(gif.begin(), gif.end(), stream.begin() + 2);

    const struct Case {
        const char* name;
        std::uint8_t unit_model;
        int loaded_model;  // microcode loaded into the object before; -1 none
        // 0 in the cases that expect 0x0011 and -1 for the unit that refuses it, where the logo is
        // expected with 0x0010.
        int refuse_version;
        std::uint16_t version;  // of every logo packet
    } cases[] = {
        {"fresh, model 1", 1, -1, 0, 0x0011},
        {"fresh, model 2", 2, -1, 0, 0x0011},
        {"fresh, model 3", 3, -1, 0, 0x0011},
        {"after a model-1 microcode, model 2", 2, 1, 0, 0x0011},
        {"fresh, an old unit refusing 0x0011", 2, -1, -1, 0x0010},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fleetdesk::sim::CodeUpdatePeerConfig config;
        config.model = c.unit_model;
        config.password = "pw";
        config.faults.refuse_version = c.refuse_version;
        fleetdesk::sim::CodeUpdatePeer peer(config);
        // Port 0 lets the system choose a free port, which is read back below for device_port.
        // That spares this test the fixed privileged port, so it is a plain TEST that also runs
        // without root.
        ASSERT_EQ(peer.Start("127.0.0.1", 0), 1);

        Operator op;
        FirmwareUpgradeServices services = ServicesFor(op, kFast);
        // Replaces the SNMP probe, so reaching the peer does not depend on an SNMP answer. It also
        // means that op.pings stays empty here.
        services.ping = [](const std::string&, int, int, const std::atomic<bool>*) { return true; };
        services.device_port = peer.Local().port;
        FirmwareUpgrade upgrade(std::move(services));
        upgrade.code_update().SetDeviceAddress("127.0.0.1");
        upgrade.code_update().SetPassword("pw");
        // Leaves another model's image in the object, as an earlier upgrade would. In that case
        // the image is for model 1 and the unit is model 2, so a model taken from the image and
        // not from the unit's answer would show.
        if (c.loaded_model >= 0) {
            const std::string enc = EncodedImage(c.loaded_model, 2, 2048);
            // Set before LoadTool, because EncodedImage produces the encoded form with its header.
            upgrade.code_update().SetEncoded(true);
            // The reader callback fills the buffer and returns the number of bytes written; a
            // result above 0 means that the image was accepted.
            ASSERT_GT(upgrade.code_update().LoadTool(
                          [&enc](int, std::span<std::uint8_t> out) {
                              std::copy(enc.begin(), enc.end(), out.begin());
                              return static_cast<long>(enc.size());
                          },
                          0, "earlier.zip", 0),
                      0);
            ASSERT_EQ(upgrade.code_update().image().model(), c.loaded_model);
        }
        upgrade.set_archive_path(logo);
        EXPECT_TRUE(upgrade.RunThread());
        const std::vector<std::string> lines = {
            "> Getting vardaBox model...\n",
            "> Sending the new gif logo to the remote system\n",
            "pages 1385 to 1400 in 4 packets",
            "> File Transfered (End transferFile)\n",
            "> Upgrade Complete\n",
        };
        EXPECT_EQ(Collapse(op.Lines()), lines);

        const auto images = peer.device().Images();
        // Not an ASSERT, which would end the test: the check after it skips to the next case, so
        // the remaining models are still tried and images[0] is not read from an empty list.
        EXPECT_EQ(images.size(), 1u);
        if (images.size() != 1) {
            continue;
        }
        EXPECT_EQ(images[0].start_page, 1385);
        // One past the last page: 1385 + 16 pages = 1401, while the log names 1400 as the last
        // page sent.
        EXPECT_EQ(images[0].end_page, 1401);
        EXPECT_EQ(images[0].end_code, 11);
        EXPECT_FALSE(images[0].encoded);
        EXPECT_EQ(images[0].stream, stream);
        // 16 pages at 4 to a packet make 4. The count also proves that the version check in the
        // loop really ran, as it would pass silently with no data packets.
        int logo_packets = 0;
        for (const auto& packet : peer.device().Packets()) {
            if (packet.command == fleetdesk::codeupdate::TFTP_DATA) {
                ++logo_packets;
                EXPECT_EQ(packet.version, c.version) << packet.number;
            }
        }
        EXPECT_EQ(logo_packets, 4);
    }
}

// A skip in SetUp keeps the test body from running. Tests that need no simulated fleet use plain
// TEST instead and so run for any user.
class TolvaneFirmware : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fleetdesk::test::IsRoot()) {
            GTEST_SKIP() << "the simulated units serve UDP 69 and 161 (root)";
        }
    }
};

// The comparison respects case and needs no dot: "enc" alone counts as microcode, while "nc" and
// the empty name are too short and must be ignored without reading before their start. A directory
// in front makes no difference.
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
    // Clears a value inherited from the shell, which would otherwise hide the default.
    unsetenv(kArchivePasswordVariable);
    EXPECT_EQ(FirmwareArchivePassword(), fleetdesk::build::kFirmwareArchivePassword);
    // Changing the variable between two calls shows that it is read on each call and not
    // remembered from the first.
    setenv(kArchivePasswordVariable, "other", 1);
    EXPECT_EQ(FirmwareArchivePassword(), "other");
    // The environment is shared by the whole process; left set, it would change the password used
    // by the tests that follow.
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
        // The units start at v1.4, which is what makes v1.5 the version to expect after the
        // upgrade.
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
        // Counted after the upgrader is built and before it runs, so only what the run itself
        // leaves open can make a difference.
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
        // The packets carry up to 4 pages: 1690 to 1801 is 112 pages in 28 packets, 0 to 31 is 32
        // pages in 8, and 845 web pages need 212, the last with a single page. The first two runs
        // follow each other with no text between; Collapse splits them because 0 does not follow
        // 1801.
        EXPECT_EQ(Collapse(op.Lines()), expected);
        EXPECT_TRUE(op.Boxes().empty());
        {
            // The braces matter: the lock has to be released before op.Lines() is called further
            // down, which takes the same mutex and would block for good.
            std::lock_guard lock(op.mutex);
            // Two echo requests of 96 bytes first, 30 per round while it restarts.
            ASSERT_GE(op.pings.size(), 2u);
            EXPECT_EQ(op.pings.front(), std::make_pair(2, 96));
            EXPECT_EQ(op.pings.back(), std::make_pair(30, 96));
            // Off while it runs, on during each model query, on at the end.
            const std::vector<bool> buttons = {false, true, false, true, false, true};
            // Read in order: off at the start, on and off around the query before the microcode,
            // on and off around the second query after the restart, and on at the end.
            EXPECT_EQ(op.mode_buttons, buttons);
        }
        // Polled and not read once, so a unit that does not answer yet is asked again.
        EXPECT_TRUE(WaitFor([&] {
            return fleetdesk::ReadDeviceTexts(k.address, "pw").firmware_version ==
                   std::optional<std::string>("v1.5");
        }));

        // The same object then sends a logo alone.
        const std::string logo = MakeArchive(dir, std::string(k.kind) + "-logo.zip",
                                             {{"c.gif", std::string(1000, 'G')}}, "wenl");
        upgrade.set_archive_path(logo);
        // The fleet's record goes on growing over both runs, so the logo's packets are the ones
        // from this index on.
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
        // The Operator still holds the first run's log, so only the tail is compared. The size
        // check above keeps the subtraction from reaching before the beginning.
        EXPECT_EQ(
            std::vector<std::string>(all.end() - static_cast<long>(logo_lines.size()), all.end()),
            logo_lines);
        const auto data = fleet.Requests(k.address, "data");
        // Fatal, because the next line indexes data[before], which exists only if the new packets
        // arrived.
        ASSERT_EQ(data.size(), before + 4);
        EXPECT_EQ(data[before], "page 1385 4");
    }
}

TEST_F(TolvaneFirmware, LogoAloneOnAFreshUpgraderAsksForTheModelAndSendsTheLogo) {
    // No microcode was loaded before: each kind answers the model query with
    // its own model (a VardaBox2 2, a VardaBox8 1) and gets the logo.
    LoopbackBlock ip(2);
    const struct {
        const char* kind;
        std::string address;
    } kinds[] = {{"vardabox2", ip[0]}, {"vardabox8", ip[1]}};
    std::vector<std::string> args = {"--time-scale", "0.05"};
    for (const auto& k : kinds) {
        args.push_back(std::string(k.kind) + "@" + k.address + ",password=pw");
    }
    FleetsimFleet fleet(args);
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    TempDir dir;
    // The 11-byte logo still goes out as 16 pages in 4 packets, like the 1,000-byte ones: the area
    // sent does not shrink with the file. The list.md5 member must not get in the way.
    const std::string logo =
        MakeArchive(dir, "logo.zip", {{"c.gif", "GIF89a logo"}, {"list.md5", "x"}}, "wenl");
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.kind);
        Operator op;
        FirmwareUpgrade upgrade(ServicesFor(op, kFast));
        upgrade.code_update().SetDeviceAddress(k.address);
        upgrade.code_update().SetPassword("pw");
        upgrade.set_archive_path(logo);
        const int descriptors = OpenDescriptors();
        EXPECT_TRUE(upgrade.RunThread());
        EXPECT_TRUE(upgrade.done());
        EXPECT_EQ(OpenDescriptors(), descriptors);
        const std::vector<std::string> lines = {
            "> Getting vardaBox model...\n",
            "> Sending the new gif logo to the remote system\n",
            "pages 1385 to 1400 in 4 packets",
            "> File Transfered (End transferFile)\n",
            "> Upgrade Complete\n",
        };
        EXPECT_EQ(Collapse(op.Lines()), lines);
        EXPECT_TRUE(op.Boxes().empty());
        const std::vector<std::string> sent = {
            "model page 0 0",   "data page 1385 4", "data page 1389 4",
            "data page 1393 4", "data page 1397 4", "end page 0 11",
        };
        // The data requests name the first page and the page count, so each starts 4 after the one
        // before, from 1385 to 1397.
        EXPECT_EQ(CodeUpdateRequests(fleet, k.address), sent);
        // Taken last, after the calls to Lines() and Boxes(), which lock the same mutex
        // themselves.
        std::lock_guard lock(op.mutex);
        // Off while it runs, on during the model query, on at the end.
        EXPECT_EQ(op.mode_buttons, (std::vector<bool>{false, true, false, true}));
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
    // Named ahead of the table because the expected text quotes the path; it has to match the name
    // given to MakeArchive in that row.
    const std::string corrupt_path = dir / "corrupt.zip";

    const std::string model_query = "model page 0 0";
    // Only the image of another model gets as far as a request, since the mismatch shows once the
    // unit has answered; it must stop there with no data sent. The unencrypted archive carries a
    // bad checksum on purpose: that message can appear only after its member was read, so it shows
    // that an archive without a password is opened, while the case still ends in a refusal.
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
        {"unencrypted archive",
         MakeArchive(dir, "plain.zip", {{"a.enc", EncodedImage(2, 2, 2048, false)}}, ""),
         true,
         {"> Bad crc from: " + dir / "plain.zip" + ", this file appears corrupted\n"},
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one unit and its record keeps growing, so each case compares only what
        // it added.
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
        // Each refusal ends with the same two lines, which are added here so that the table holds
        // only what differs.
        auto lines = c.lines;
        lines.push_back("> System update has not completed.\n");
        lines.push_back("> ready...\n");
        EXPECT_EQ(op.Lines(), lines);
        EXPECT_EQ(op.Boxes(), c.boxes);
        auto sent = CodeUpdateRequests(fleet, ip[0]);
        // Dropping the front works because the cases send nothing beyond model queries. The list
        // is grouped by operation, so if an earlier case had sent data, a later model query would
        // stand in front of it and the wrong entries would be removed.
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
    // Unscaled, so the query would wait 15 x 3 s = 45 s by itself. Static because the services
    // keep its address.
    static const fleetdesk::Pacing production(1.0);
    auto services = ServicesFor(op, production);
    services.ping = [](const std::string&, int, int, const std::atomic<bool>*) { return true; };
    FirmwareUpgrade upgrade(std::move(services));
    upgrade.code_update().SetDeviceAddress(ip[0]);
    upgrade.code_update().SetPassword("pw");
    upgrade.set_archive_path(logo);
    // -1 means that the callback has not run, which keeps that apart from a run that ended without
    // success, 0. Atomic because the upgrade runs on a thread of its own.
    std::atomic<int> finished{-1};
    upgrade.Start([&](bool done) { finished = done ? 1 : 0; });
    // Stop must come while the query is waiting; sent earlier, it would end the upgrade before the
    // wait that this test is about.
    ASSERT_TRUE(WaitFor([&] {
        const auto lines = op.Lines();
        return !lines.empty() && lines.back() == "> Getting vardaBox model...\n";
    }));
    EXPECT_EQ(upgrade.running(), 1);
    const auto asked = std::chrono::steady_clock::now();
    upgrade.Stop();
    // One second is less than a single receive period of 3 s, so Stop has to break into the wait
    // and cannot merely be noticed between two periods.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(1000));
    EXPECT_EQ(upgrade.running(), 0);
    // Read straight after Stop with no further waiting: by the time Stop returns, the thread has
    // ended and has reported its result.
    EXPECT_EQ(finished.load(), 0);
    const std::vector<std::string> lines = {"> Getting vardaBox model...\n",
                                            "> System update has not completed.\n", "> ready...\n"};
    EXPECT_EQ(op.Lines(), lines);
}

// ---- the dialog's firmware mode ----

using fleetdesk::test::Click;
using fleetdesk::test::PumpUntil;
using ui::CTolvaneDlg;

// Builds the dialog with each outside effect replaced by a recorder or a stub: the browser,
// message boxes, the file chooser and the ping. The tests then work the controls by id, and
// TearDown takes the dialog apart before the members that its callbacks use are gone.
class TolvaneFirmwareDialog : public TolvaneFirmware {
  protected:
    void SetUp() override {
        TolvaneFirmware::SetUp();
        // A skip in the base SetUp returns from that function only, so it has to be asked for
        // here; otherwise the namespace would be set up without root.
        if (IsSkipped()) {
            return;
        }
        if (g_display.empty()) {
            GTEST_SKIP() << g_no_display;
        }
        // The tool refuses loopback addresses: the unit gets an address of
        // its own in a namespace that this test enters.
        ns_ = std::make_unique<test::NetNamespace>("fw");
        if (!ns_->ok()) {
            GTEST_SKIP() << "ip netns add failed: " << ns_->why();
        }
        for (const char* address : {"10.61.0.2/32", "10.61.0.3/32"}) {
            ASSERT_EQ(ns_->Run({"addr", "add", address, "dev", "lo"}).exit_code, 0);
        }
        // Entered before the dialog is built and before a test starts its fleet, so the sockets
        // and child processes of both belong to the namespace.
        inside_ = std::make_unique<test::EnterNamespace>(*ns_);
        ASSERT_TRUE(inside_->ok());
        commands_ = std::make_unique<NetCommands>(kFast, std::vector<std::string>{"/nonexistent"});
        ui::ToolServices services;
        services.pacing = &kFast;
        services.ping = &no_ping_;
        services.commands = commands_.get();
        services.banner_period_ms = 0;  // the test ticks the banner itself
        services.open_browser = [this](const std::string& url) {
            urls_.push_back(url);
            return ui::LaunchResult::Opened;
        };
        services.message_box = [this](const wxString& text, long) {
            boxes_.push_back(text.ToStdString());
        };
        // Unlike in ServicesFor, a test can force success here, which is how an upgrade gets past
        // the ping at an address where nothing answers.
        services.firmware_ping = [this](const std::string& host, int, int,
                                        const std::atomic<bool>*) {
            return ping_always_ || UnitAnswers(host);
        };
        // Stands in for the file chooser, which would wait for a user. It records the filter and
        // returns the path that the test put in chosen_.
        services.choose_file = [this](const wxString& filter) {
            filters_.push_back(filter.ToStdString());
            return wxString::FromUTF8(chosen_);
        };
        dialog_ = new CTolvaneDlg(nullptr, std::move(services));
        dialog_->Move(20, 20);
        dialog_->Show();
        fleetdesk::test::PumpFor(std::chrono::milliseconds(100));
    }
    // Also runs after a skipped SetUp, when there is no dialog, hence the null check.
    void TearDown() override {
        if (dialog_ != nullptr) {
            // Ends a running upgrade before the window goes. The exit test has already called it
            // by then, so a second call must do no harm.
            dialog_->Shutdown();
            // wxWidgets deletes a top-level window later, from the event loop, so the events are
            // pumped to let that happen while the fixture's members still exist.
            dialog_->Destroy();
            fleetdesk::test::PumpFor(std::chrono::milliseconds(100));
        }
        // Leaves the namespace before ns_ is destroyed. The declaration order, ns_ before inside_,
        // gives the same result should this line not be reached.
        inside_.reset();
    }

    static constexpr const char* kUnit = "10.61.0.2";
    static constexpr const char* kNobody = "10.61.0.3";  // nothing answers there

    template <typename T>
    T* Control(int id) {
        // Gives null both for an unknown id and for a control of another type, so the type asked
        // for must match the one the dialog created.
        return dynamic_cast<T*>(dialog_->FindWindow(id));
    }
    void ChooseMode(int id) {
        auto* radio = Control<wxRadioButton>(id);
        // A fatal failure leaves only this helper, and the calling test goes on. A hidden or
        // disabled button counts as a failure because a user could not press it either.
        ASSERT_TRUE(radio->IsShown() && radio->IsEnabled()) << id;
        // Setting the value from code sends no event in wxWidgets, so the event that a user's
        // click would cause is built and sent by hand below.
        radio->SetValue(true);
        wxCommandEvent event(wxEVT_RADIOBUTTON, id);
        event.SetEventObject(radio);
        event.SetInt(1);
        radio->ProcessWindowEvent(event);
    }
    void EnterAddress(const std::string& address) {
        std::vector<std::string> octets;
        std::istringstream in(address);
        for (std::string octet; std::getline(in, octet, '.');) {
            octets.push_back(octet);
        }
        ASSERT_EQ(octets.size(), ui::kIpIds.size());
        for (std::size_t i = 0; i < octets.size(); ++i) {
            // ChangeValue sends no text event, unlike SetValue.
            Control<wxTextCtrl>(ui::kIpIds[i])->ChangeValue(octets[i]);
        }
    }
    void PressUpdate() { Click(*Control<wxButton>(ui::kIdUpdate)); }
    // The rows come without the newline that the direct tests see at the end of the same texts.
    std::vector<std::string> Rows() {
        auto* box = Control<wxListBox>(ui::kIdStatusBox);
        std::vector<std::string> rows;
        for (unsigned i = 0; i < box->GetCount(); ++i) {
            rows.push_back(box->GetString(i).ToStdString());
        }
        return rows;
    }
    bool RowsEndWith(const std::string& row) {
        const auto rows = Rows();
        return !rows.empty() && rows.back() == row;
    }
    void Screenshot(const std::string& name) {
        // The picture is cut from the root window, so the dialog must be on top and fully painted;
        // the pumping below gives the repaint time to happen.
        dialog_->Raise();
        dialog_->Refresh();
        dialog_->Update();
        fleetdesk::test::PumpFor(std::chrono::milliseconds(200));
        const std::string import = fleetdesk::test::FindProgram("import");
        // The picture is an extra for people to look at: without ImageMagick's import the test
        // goes on and does not fail.
        if (import.empty()) {
            return;
        }
        // Screen coordinates, as the crop is taken from the root window. A dialog of 600 by 400 at
        // 20, 20 gives the geometry "600x400+20+20".
        const wxRect r = dialog_->GetScreenRect();
        const RunResult result =
            fleetdesk::test::Run({import, "-window", "root", "-crop",
                                  std::to_string(r.width) + "x" + std::to_string(r.height) + "+" +
                                      std::to_string(r.x) + "+" + std::to_string(r.y),
                                  "+repage", fleetdesk::test::ArtefactPath(name)},
                                 {}, {{"DISPLAY", g_display}});
        EXPECT_EQ(result.exit_code, 0) << result.err;
    }

    std::unique_ptr<test::NetNamespace> ns_;
    std::unique_ptr<test::EnterNamespace> inside_;
    CPing no_ping_{IcmpSocketPolicy::None, kFast};
    std::unique_ptr<NetCommands> commands_;
    // A plain pointer because a wxWidgets window is released through Destroy() and not by delete;
    // it stays null when SetUp skipped.
    CTolvaneDlg* dialog_ = nullptr;
    std::vector<std::string> urls_;
    std::vector<std::string> boxes_;
    std::vector<std::string> filters_;
    std::string chosen_;
    // Atomic because the ping callback can be called from the upgrade's thread while the test sets
    // it.
    std::atomic<bool> ping_always_{false};
};

TEST_F(TolvaneFirmwareDialog, UpdateUpgradesTheUnitAndTheBannerLinksToIt) {
    const std::string unit = kUnit;
    FleetsimFleet fleet(
        {"--time-scale", "0.05", "vardabox8@" + unit + ",password=pw,firmware=v1.4"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    TempDir dir;
    // Used twice: write-firmware puts the package here, and the stubbed file chooser returns the
    // same path when Browse is clicked.
    chosen_ = dir / "vardabox8.zip";
    ASSERT_EQ(fleetdesk::test::Run({kFleetsim, "write-firmware", "vardabox8", chosen_}).exit_code,
              0);

    ChooseMode(ui::kIdFirmwareMode);
    EXPECT_EQ(dialog_->mode(), Mode::Firmware);
    EXPECT_EQ(Control<wxRadioButton>(ui::kIdFirmwareMode)->GetLabel(),
              "Firmware Upgrade (Code Update)");
    EXPECT_EQ(Control<wxRadioButton>(ui::kIdRecovery)->GetLabel(), "Firmware Upgrade");
    // The two upgrade buttons lie one below the other.
    EXPECT_GE(Control<wxWindow>(ui::kIdFirmwareMode)->GetPosition().y,
              Control<wxWindow>(ui::kIdRecovery)->GetRect().GetBottom());
    for (int id : {ui::kIdPasswordLabel, ui::kIdPassword, ui::kIdFirmwareLabel, ui::kIdFirmwarePath,
                   ui::kIdBrowse, ui::kIdUpdate, ui::kIdOnePage}) {
        EXPECT_TRUE(Control<wxWindow>(id)->IsShown()) << id;
    }
    EXPECT_FALSE(Control<wxWindow>(ui::kIdClearFields)->IsShown());
    EXPECT_FALSE(Control<wxWindow>(ui::kIdSet)->IsEnabled());
    for (int id : ui::kMacIds) {
        EXPECT_FALSE(Control<wxTextCtrl>(id)->IsEnabled());
    }
    for (int id : ui::kIpIds) {
        EXPECT_TRUE(Control<wxTextCtrl>(id)->IsEditable());
    }
    EXPECT_TRUE(Rows().empty());

    // "Update" checks the file, then the password, then the address.
    PressUpdate();
    // The first two checks end in a message box, while a bad address is reported in the status
    // list, so the box count stays at 2 from then on.
    EXPECT_EQ(boxes_, std::vector<std::string>{"Error! Firmware file is not entered."});
    Click(*Control<wxButton>(ui::kIdBrowse));
    EXPECT_EQ(filters_, std::vector<std::string>{"Zip File (*.zip)|*.zip||"});
    EXPECT_EQ(Control<wxTextCtrl>(ui::kIdFirmwarePath)->GetValue(), chosen_);
    PressUpdate();
    EXPECT_EQ(boxes_.back(), "Error! Password is not entered.");
    Control<wxTextCtrl>(ui::kIdPassword)->ChangeValue("pw");
    // 300 is above the 255 that an octet can hold.
    EnterAddress("127.1.1.300");
    PressUpdate();
    EXPECT_EQ(Rows(), (std::vector<std::string>{"> Error: Invalid IP address", "> Ready..."}));
    EXPECT_EQ(dialog_->upgrade_running(), 0);

    EnterAddress(unit);
    PressUpdate();
    EXPECT_FALSE(Control<wxWindow>(ui::kIdUpdate)->IsEnabled());
    EXPECT_FALSE(Control<wxWindow>(ui::kIdBrowse)->IsEnabled());
    // The log lines reach the list through the event loop, so the test has to pump events while it
    // waits and cannot simply sleep.
    ASSERT_TRUE(
        PumpUntil([&] { return RowsEndWith("> Upgrade Complete"); }, std::chrono::seconds(60)))
        << (Rows().empty() ? "" : Rows().back());
    // The last row can appear before the thread has ended and the buttons are open again, so this
    // is waited for separately.
    ASSERT_TRUE(PumpUntil([&] {
        return dialog_->upgrade_running() == 0 && Control<wxWindow>(ui::kIdUpdate)->IsEnabled();
    }));
    // Still the two boxes from the missing file and the missing password, so the upgrade itself
    // raised none.
    EXPECT_EQ(boxes_.size(), 2u);
    EXPECT_TRUE(Control<wxWindow>(ui::kIdBrowse)->IsEnabled());
    for (int id : {ui::kIdAutomatic, ui::kIdManual, ui::kIdRecovery, ui::kIdFirmwareMode}) {
        EXPECT_TRUE(Control<wxWindow>(id)->IsEnabled()) << id;
    }
    const auto rows = Rows();
    EXPECT_NE(std::find(rows.begin(), rows.end(), "> System reboot completed."), rows.end());

    // The banner offers the unit's own page.
    EXPECT_EQ(dialog_->device_address(), unit);
    // The banner's own period is set to 0 in the fixture, so it moves only when ticked here.
    dialog_->BannerTick();
    EXPECT_TRUE(dialog_->banner_is_link());
    // Either of the two pictures will do, as the test does not fix which one a tick shows.
    EXPECT_TRUE(dialog_->banner_image() == 161 || dialog_->banner_image() == 162)
        << dialog_->banner_image();
    Screenshot("tolvane-firmware-complete.png");
    Click(*Control<wxButton>(ui::kIdBannerLink));
    // The address comes from the stubbed browser call; no browser is started.
    EXPECT_EQ(urls_, std::vector<std::string>{"http://" + unit + "/"});
    EXPECT_TRUE(WaitFor([&] {
        return fleetdesk::ReadDeviceTexts(unit, "pw").firmware_version ==
               std::optional<std::string>("v1.5");
    }));

    ChooseMode(ui::kIdAutomatic);
    EXPECT_EQ(dialog_->mode(), Mode::Automatic);
    EXPECT_FALSE(Control<wxWindow>(ui::kIdUpdate)->IsShown());
    EXPECT_TRUE(Control<wxWindow>(ui::kIdClearFields)->IsShown());
}

TEST_F(TolvaneFirmwareDialog, ChoosingAnotherModeDuringTheModelQueryStopsTheUpgrade) {
    // Nothing answers Code Update there: the model query waits.
    TempDir dir;
    const std::string logo = MakeArchive(dir, "logo.zip", {{"c.gif", "GIF89a"}}, "wenl");
    ChooseMode(ui::kIdFirmwareMode);
    Control<wxTextCtrl>(ui::kIdFirmwarePath)->ChangeValue(logo);
    Control<wxTextCtrl>(ui::kIdPassword)->ChangeValue("pw");
    EnterAddress(kNobody);
    // Without this the upgrade would end at the ping, as nothing at that address answers SNMP, and
    // would not get to the model query.
    ping_always_ = true;
    PressUpdate();
    // The mode buttons open while the model is asked for.
    ASSERT_TRUE(PumpUntil([&] {
        // The row and the button are changed by separate callbacks, so both are waited for before
        // going on.
        return RowsEndWith("> Getting vardaBox model...") &&
               Control<wxWindow>(ui::kIdManual)->IsEnabled();
    }));
    // The banner asks for the Reset button held down while powering up.
    dialog_->BannerTick();
    EXPECT_TRUE(dialog_->banner_image() == 159 || dialog_->banner_image() == 160)
        << dialog_->banner_image();
    EXPECT_FALSE(dialog_->banner_is_link());
    Screenshot("tolvane-firmware-query.png");
    EXPECT_EQ(dialog_->upgrade_running(), 1);
    ChooseMode(ui::kIdManual);
    EXPECT_EQ(dialog_->mode(), Mode::Manual);
    // Checked with no pumping in between: changing the mode must itself wait until the upgrade has
    // stopped.
    EXPECT_EQ(dialog_->upgrade_running(), 0);
    EXPECT_FALSE(Control<wxWindow>(ui::kIdUpdate)->IsShown());
    EXPECT_TRUE(Control<wxWindow>(ui::kIdSet)->IsEnabled());
    // Gives messages still queued by the stopped thread the chance to arrive; if they were shown,
    // they would turn up in the list checked next.
    fleetdesk::test::PumpFor(std::chrono::milliseconds(200));
    // The stopped upgrade's last words belonged to the mode that has ended.
    EXPECT_TRUE(Rows().empty());
    for (int id : {ui::kIdAutomatic, ui::kIdManual, ui::kIdRecovery, ui::kIdFirmwareMode}) {
        EXPECT_TRUE(Control<wxWindow>(id)->IsEnabled()) << id;
    }
}

TEST_F(TolvaneFirmwareDialog, ExitDuringAnUpgradeLeavesNoThreadBehind) {
    TempDir dir;
    const std::string logo = MakeArchive(dir, "logo.zip", {{"c.gif", "GIF89a"}}, "wenl");
    ChooseMode(ui::kIdFirmwareMode);
    Control<wxTextCtrl>(ui::kIdFirmwarePath)->ChangeValue(logo);
    Control<wxTextCtrl>(ui::kIdPassword)->ChangeValue("pw");
    EnterAddress(kNobody);
    ping_always_ = true;
    PressUpdate();
    ASSERT_TRUE(PumpUntil([&] { return RowsEndWith("> Getting vardaBox model..."); }));
    // The object belongs to the dialog and is read again after Shutdown, so Shutdown must stop the
    // upgrade without destroying it.
    FirmwareUpgrade* upgrade = dialog_->firmware_upgrade();
    ASSERT_NE(upgrade, nullptr);
    EXPECT_EQ(upgrade->running(), 1);
    const auto asked = std::chrono::steady_clock::now();
    dialog_->Shutdown();
    // At the fast pacing 15 receive periods of 150 ms make a query of about 2.25 s, so a return
    // within one second means that the wait was cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
    EXPECT_EQ(upgrade->running(), 0);
    EXPECT_FALSE(upgrade->done());
}

}  // namespace
}  // namespace tolvane

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests must work anywhere, so it returns before a home directory or a display is
    // made.
    if (::testing::GTEST_FLAG(list_tests)) {
        return RUN_ALL_TESTS();
    }
    // Lives until main returns and so outlasts the whole run, after which the directory is
    // removed.
    fleetdesk::test::TempDir home;
    // Set before the wxApp is created and before child processes start, so that all of them see
    // the temporary home and not the user's own.
    setenv("HOME", home.path().c_str(), 1);
    // The dialog's tests need root as the upgrade's do (the unit lives in
    // a network namespace); without it there is no display to start.
    if (!fleetdesk::test::IsRoot()) {
        // The plain tests still run here; the fixtures see that the user is not root and skip.
        return RUN_ALL_TESTS();
    }
    // Receives the address of g_display so that the fixture can see which display was started, and
    // Screenshot passes that name on to import.
    return fleetdesk::test::RunWindowTests(argv[0], new wxApp, tolvane::g_no_display,
                                           &tolvane::g_display);
}
