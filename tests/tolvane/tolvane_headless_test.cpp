// The tool without a window, as a real process in a network namespace made
// by the test (root only): `tolvane --recovery` serves udhcpc and tftp in a
// unit's namespace, `tolvane --listen` detects a unit's announcement; both
// print their status lines and end with status 0 on SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "build_constants.h"
#include "tests/support/test_support.h"
#include "tests/tolvane/netns.h"
#include "tolvane/net/announcement_listener.h"
#include "tolvane/net/dhcp_packet.h"
#include "tolvane/net/headless.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using fleetdesk::test::FindProgram;
using fleetdesk::test::Process;
using fleetdesk::test::ReadFile;
using fleetdesk::test::TempDir;
using fleetdesk::test::WaitFor;
using test::EnterNamespace;
using test::Link;
using test::NetNamespace;

// The tests start this binary as a separate process, either directly or as the command of an `ip
// netns exec`.
const std::string kTool = std::string(FLEETDESK_BINARY_DIR) + "/tolvane/tolvane";

// The control bytes in `out` other than the line feeds and tabs of the
// printed lines (a C1 control written in UTF-8 included), as text for a
// failure message; empty when there is none.
std::string RawControls(const std::string& out) {
    std::string found;
    // Offsets in the result are byte offsets. For example, "a\x1b" gives "byte 27 at 1; ". A
    // carriage return counts as a control here, since only line feed and tab are let through.
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Without the cast, a signed char would make every byte from 0x80 up negative, so ordinary
        // UTF-8 text would pass the `< 0x20` test and be reported.
        const auto byte = static_cast<unsigned char>(out[i]);
        // UTF-8 writes U+0080 to U+009F as 0xC2 followed by 0x80 to 0x9F. The pair is reported
        // once, at its 0xC2: "\xC2\x9B" gives "byte 194 at 0; ". The length check keeps a 0xC2 at
        // the very end from reading past the string.
        const bool c1 = byte == 0xC2 && i + 1 < out.size() &&
                        static_cast<unsigned char>(out[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(out[i + 1]) <= 0x9F;
        if ((byte < 0x20 && out[i] != '\n' && out[i] != '\t') || byte == 0x7F || c1) {
            found += "byte " + std::to_string(byte) + " at " + std::to_string(i) + "; ";
        }
    }
    return found;
}

// Whether `out` holds `line` as a whole line.
bool HasLine(const std::string& out, const std::string& line) {
    // The line feed put in front lets the first line match like the others. A last line with no
    // line feed after it does not match: in "a\nb", "a" is found and "b" is not.
    return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

// The parser has three outcomes, and the test covers each: options are returned, nothing is
// returned and `error` stays empty (the arguments are not for headless mode), or nothing is
// returned and `error` says why.
TEST(HeadlessArguments, ParsesModesAddressesAndRefusesTheRest) {
    std::string error;
    bool help = false;
    auto o = ParseHeadlessArguments(
        {"--recovery", "--address", "10.0.0.1", "--address", "10.0.0.2"}, error, help);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->run, HeadlessOptions::Run::Recovery);
    EXPECT_EQ(o->addresses, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
    o = ParseHeadlessArguments({"--listen"}, error, help);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->run, HeadlessOptions::Run::Listen);
    EXPECT_TRUE(o->addresses.empty());
    // No headless flag: the dialog's (and the toolkit's) arguments.
    error.clear();
    EXPECT_FALSE(ParseHeadlessArguments({"--display=:3"}, error, help));
    EXPECT_TRUE(error.empty());

    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    const std::vector<Case> wrong = {
        {{"--recovery", "--listen"}, "--recovery and --listen exclude each other"},
        {{"--recovery", "--address"}, "--address needs a dotted IPv4 address"},
        {{"--address", "10.0.0.1"}, "--address needs --recovery or --listen"},
        {{"--listen", "--fast"}, "unknown argument: --fast"},
    };
    for (const auto& c : wrong) {
        // Cleared for each case, so a message left by the case before cannot satisfy the
        // comparison.
        error.clear();
        EXPECT_FALSE(ParseHeadlessArguments(c.args, error, help));
        EXPECT_EQ(error, c.error);
    }
    // Line ends are removed from both ends of the text, a text of nothing but line ends becomes
    // empty, and a tab inside the line is kept.
    EXPECT_EQ(PrintedLine("\r\n> Listening.....\r\n"), "> Listening.....");
    EXPECT_EQ(PrintedLine("\r\n"), "");
    EXPECT_EQ(PrintedLine("> \t'x' must be here\r\n"), "> \t'x' must be here");
}

TEST(HeadlessProgram, AnAddressOfAnotherMachineIsRefused) {
    const auto r = fleetdesk::test::Run({kTool, "--recovery", "--address", "203.0.113.9"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("203.0.113.9 is not an address of this machine"), std::string::npos);
}

// Gives each test two fresh namespaces, one for the tool and one for the unit. They are not
// connected yet: each test calls Link first, with the addresses it needs, and only then starts the
// tool.
class HeadlessInNamespaces : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp also skips the test body, so the bodies may use both namespace pointers
        // without checking them.
        if (!fleetdesk::test::IsRoot()) {
            GTEST_SKIP() << "network namespaces need root";
        }
        tool_ = std::make_unique<NetNamespace>("htool");
        unit_ = std::make_unique<NetNamespace>("hunit");
        if (!tool_->ok() || !unit_->ok()) {
            GTEST_SKIP() << "ip netns add failed: " << tool_->why();
        }
    }

    // Returns while the tool is still starting. Callers must wait until its sockets show up before
    // they send anything.
    std::unique_ptr<Process> StartTool(const std::vector<std::string>& args) {
        // `ip netns exec` replaces itself with the command it runs, so the process that Stop ends,
        // and whose exit status it returns, is the tool itself.
        std::vector<std::string> argv = {FindProgram("ip"), "netns", "exec", tool_->name(), kTool};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<Process>(
            argv, std::map<std::string, std::string>{{"FLEETDESK_TIME_SCALE", "0.02"}});
    }

    // Runs a command in the unit's namespace and blocks until it ends, with a limit of 60 seconds.
    // `argv` is taken by value because the prefix is inserted into it.
    fleetdesk::test::RunResult InUnit(std::vector<std::string> argv) {
        argv.insert(argv.begin(), {FindProgram("ip"), "netns", "exec", unit_->name()});
        return fleetdesk::test::Run(argv, {}, {}, 60s);
    }

    std::unique_ptr<NetNamespace> tool_;
    std::unique_ptr<NetNamespace> unit_;
};

TEST_F(HeadlessInNamespaces, RecoveryServesUdhcpcAndTftpUntilSigterm) {
    ASSERT_TRUE(Link(*tool_, "v0", "192.168.0.1/24", *unit_, "e0", ""));
    std::string mac = VendorOuiText() + ":00:00:31";
    // VendorOuiText separates its bytes with dashes, while `ip link` takes a MAC address with
    // colons.
    std::replace(mac.begin(), mac.end(), '-', ':');
    ASSERT_EQ(unit_->Run({"link", "set", "e0", "address", mac}).exit_code, 0);
    auto tool = StartTool({"--recovery"});  // every address: here the one
    // A datagram sent before the sockets are bound would be lost. `ss -Hlun` lists listening UDP
    // sockets with numeric ports and no header. The space after the port keeps :69 from matching a
    // longer number such as :690.
    ASSERT_TRUE(WaitFor(
        [&] {
            const auto r = fleetdesk::test::Run(
                {FindProgram("ip"), "netns", "exec", tool_->name(), FindProgram("ss"), "-Hlun"});
            return r.out.find("192.168.0.1:69 ") != std::string::npos &&
                   r.out.find(":67 ") != std::string::npos;
        },
        10s, 20ms))
        << tool->Stdout() << tool->Stderr();

    TempDir dir;
    const std::string script = dir / "record.sh";
    // udhcpc calls its script with the event name as $1 and the lease values in the environment.
    // It does so for several events, hence the appending `>>`. The script only records: it does
    // not configure the adapter.
    fleetdesk::test::WriteFile(
        script, "#!/bin/sh\necho \"$1 ip=$ip boot=$boot_file\" >> " + (dir / "events") + "\n");
    // udhcpc executes the script directly, so it needs the execute bit.
    chmod(script.c_str(), 0755);
    // With -q the client ends once it has a lease, and with -n it ends when it gets none, so this
    // call returns either way. The exit status is not looked at: the recorded events decide.
    InUnit(
        {FindProgram("udhcpc"), "-f", "-q", "-n", "-i", "e0", "-t", "3", "-T", "1", "-s", script});
    EXPECT_NE(ReadFile(dir / "events").find("bound ip=192.168.0.100 boot=kernel.img"),
              std::string::npos);

    // The script left the adapter without the leased address, so it is set by hand before the
    // transfer.
    ASSERT_EQ(unit_->Run({"addr", "add", "192.168.0.100/24", "dev", "e0"}).exit_code, 0);
    // Binary mode keeps line ends untranslated, which the byte comparison below depends on.
    const auto r = InUnit({FindProgram("tftp"), "-m", "binary", "192.168.0.1", "-c", "get",
                           "kernel.img", dir / "kernel.img"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // EXPECT_TRUE on a comparison, unlike EXPECT_EQ, does not print both images when they differ.
    EXPECT_TRUE(ReadFile(dir / "kernel.img") ==
                ReadFile(std::string(FLEETDESK_BINARY_DIR) + "/tolvane/boot-images/kernel.img"));
    // The client can end before the tool has printed its last line, so the test waits for that
    // line before it stops the tool.
    ASSERT_TRUE(WaitFor(
        [&] { return tool->Stdout().find("> File transfer completed.") != std::string::npos; }));

    EXPECT_EQ(tool->Stop(), 0);
    const std::string out = tool->Stdout();
    for (const char* line : {"    - NIC1: 192.168.0.1\n", "> Listening.....\n",
                             "> Successfully assigned the new address\n",
                             "> Received a request of 'kernel.img' from 192.168.0.100.\n",
                             "> kernel.img being transfered...\n"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
    EXPECT_NE(tool->Stderr().find("Filename:kernel.img"), std::string::npos);
    // What the tool added is gone with it.
    EXPECT_EQ(tool_->Run({"-4", "route", "show", "exact", "192.168.0.100/32"}).out, "");
}

TEST_F(HeadlessInNamespaces, ListenDetectsAnAnnouncementUntilSigterm) {
    ASSERT_TRUE(Link(*tool_, "v0", "192.168.72.1/24", *unit_, "e0", "192.168.72.2/24"));
    auto tool = StartTool({"--listen", "--address", "192.168.72.1"});
    // The announcements below are sent once each, so the listening socket must exist first.
    ASSERT_TRUE(WaitFor(
        [&] {
            const auto r = fleetdesk::test::Run(
                {FindProgram("ip"), "netns", "exec", tool_->name(), FindProgram("ss"), "-Hlun"});
            return r.out.find(":1810 ") != std::string::npos;
        },
        10s, 20ms))
        << tool->Stdout() << tool->Stderr();

    int fd = -1;
    {
        // A socket belongs to the namespace in which it was created and stays there. Only the
        // socket call has to run inside: bind and sendto below still act in the unit's namespace
        // after the block has ended.
        EnterNamespace inside(*unit_);
        ASSERT_TRUE(inside.ok());
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    ASSERT_GE(fd, 0);
    const int on = 1;
    // Without SO_BROADCAST, the kernel refuses a sendto to the broadcast address.
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    // Bound to the unit's address: the broadcast leaves through its adapter.
    sockaddr_in self{};
    self.sin_family = AF_INET;
    inet_pton(AF_INET, "192.168.72.2", &self.sin_addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof self), 0);
    // The buffer starts as zeros, so the bytes after the name end it.
    std::array<std::uint8_t, kAnnouncementSize> packet{};
    const std::array<std::uint8_t, 6> mac = {0x02, 0x4E, 0x57, 0, 0, 0x55};
    std::copy(mac.begin(), mac.end(), packet.begin() + kAnnouncementMac);
    const std::array<std::uint8_t, 4> ip = {192, 168, 72, 2};
    std::copy(ip.begin(), ip.end(), packet.begin() + kAnnouncementIp);
    const std::string name = "unit-5";
    std::copy(name.begin(), name.end(), packet.begin() + kAnnouncementName);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kAnnouncementPort);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    // The first packet carries the MAC ending in 55, the second the same IP and name with a MAC
    // ending in 56. The first is to be detected and the second reported as ignored.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(sendto(fd, packet.data(), packet.size(), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(packet.size()));
        packet[kAnnouncementMac + 5] = 0x56;
    }
    close(fd);
    // Both this line and the ping result must be out before Stop, as the tool prints them while it
    // runs.
    ASSERT_TRUE(WaitFor(
        [&] {
            return tool->Stdout().find("Ignoring a packet from 02-4E-57-00-00-56") !=
                   std::string::npos;
        },
        20s));
    ASSERT_TRUE(WaitFor(
        [&] { return tool->Stdout().find("> Ping successful.") != std::string::npos; }, 20s));
    EXPECT_EQ(tool->Stop(), 0);
    const std::string out = tool->Stdout();
    EXPECT_NE(out.find("> Received an IP and a MAC address from unit-5.\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("> Testing Ping to 192.168.72.2.\n"), std::string::npos) << out;
}

TEST_F(HeadlessInNamespaces, AFleetsimUnitThatAnnouncesItselfIsDetected) {
    ASSERT_TRUE(Link(*tool_, "v0", "192.168.74.1/24", *unit_, "e0", "192.168.74.2/24"));
    auto tool = StartTool({"--listen"});
    ASSERT_TRUE(WaitFor(
        [&] {
            const auto r = fleetdesk::test::Run(
                {FindProgram("ip"), "netns", "exec", tool_->name(), FindProgram("ss"), "-Hlun"});
            return r.out.find(":1810 ") != std::string::npos;
        },
        10s, 20ms))
        << tool->Stdout() << tool->Stderr();
    // Started only after the listener is bound, so that the simulated unit's announcement is not
    // missed.
    Process unit({FindProgram("ip"), "netns", "exec", unit_->name(),
                  std::string(FLEETDESK_BINARY_DIR) + "/sim/fleetsim/fleetsim", "--http-port", "0",
                  "--codeupdate-port", "0",
                  "vardabox8@192.168.74.2,name=box-1,announce=broadcast"});
    ASSERT_TRUE(WaitFor(
        [&] { return tool->Stdout().find("> Ping successful.") != std::string::npos; }, 20s))
        << tool->Stdout() << unit.Stderr();
    // The unit's own log shows that the detection came from a broadcast, not from a packet sent to
    // the tool's address.
    EXPECT_NE(unit.Stderr().find("sent its announcement to 255.255.255.255:1810"),
              std::string::npos)
        << unit.Stderr();
    EXPECT_EQ(tool->Stop(), 0);
    EXPECT_NE(tool->Stdout().find("> Received an IP and a MAC address from box-1.\n"),
              std::string::npos)
        << tool->Stdout();
    EXPECT_NE(tool->Stdout().find("> Testing Ping to 192.168.74.2.\n"), std::string::npos);
}

// A sender whose names carry escape sequences and line ends: the printed
// lines hold no raw control byte and no line of the sender's making.
TEST_F(HeadlessInNamespaces, ListenPrintsAForgedNameInsideItsOwnLine) {
    ASSERT_TRUE(Link(*tool_, "v0", "192.168.73.1/24", *unit_, "e0", "192.168.73.2/24"));
    auto tool = StartTool({"--listen"});
    ASSERT_TRUE(WaitFor(
        [&] {
            const auto r = fleetdesk::test::Run(
                {FindProgram("ip"), "netns", "exec", tool_->name(), FindProgram("ss"), "-Hlun"});
            return r.out.find(":1810 ") != std::string::npos;
        },
        10s, 20ms))
        << tool->Stdout() << tool->Stderr();
    int fd = -1;
    {
        EnterNamespace inside(*unit_);
        ASSERT_TRUE(inside.ok());
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    ASSERT_GE(fd, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    inet_pton(AF_INET, "192.168.73.2", &self.sin_addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof self), 0);
    std::array<std::uint8_t, kAnnouncementSize> packet{};
    const std::array<std::uint8_t, 6> mac = {0x02, 0x4E, 0x57, 0, 0, 0x73};
    std::copy(mac.begin(), mac.end(), packet.begin() + kAnnouncementMac);
    const std::array<std::uint8_t, 4> ip = {192, 168, 73, 2};
    std::copy(ip.begin(), ip.end(), packet.begin() + kAnnouncementIp);
    // The name holds a clear screen, a cursor home, a forged status line between line ends, a
    // window title sequence and U+009B, the one-character form of ESC [. The literal is split
    // before "1m" because a hex escape takes every hex digit that follows, so "\x9B1m" would read
    // as \x9B1.
    const std::string name =
        "\x1b[2J\x1b[H\r\n> Successfully assigned the new address.\r\n\x1b]0;x\x07\xC2\x9B"
        "1m";
    // The copy below does not check the length itself. This name has 61 bytes.
    ASSERT_LE(name.size(), 63u);
    std::copy(name.begin(), name.end(), packet.begin() + kAnnouncementName);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kAnnouncementPort);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    ASSERT_EQ(sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to),
              static_cast<ssize_t>(packet.size()));
    close(fd);
    ASSERT_TRUE(WaitFor(
        [&] { return tool->Stdout().find("> Ping successful.") != std::string::npos; }, 20s))
        << tool->Stdout();
    EXPECT_EQ(tool->Stop(), 0);
    const std::string out = tool->Stdout();
    EXPECT_EQ(RawControls(out), "") << out;
    EXPECT_FALSE(HasLine(out, "> Successfully assigned the new address.")) << out;
    EXPECT_TRUE(HasLine(out,
                        "> Received an IP and a MAC address from "
                        "\\x1B[2J\\x1B[H\\x0D\\x0A> Successfully assigned the new "
                        "address.\\x0D\\x0A\\x1B]0;x\\x07\\u009B1m."))
        << out;
}

// File and server names of the same kind, sent to the recovery servers:
// neither the printed lines nor the diagnostic lines on standard error carry
// them raw.
TEST_F(HeadlessInNamespaces, RecoveryPrintsForgedRequestNamesEscaped) {
    // The unit has a fixed address here, so no lease is handed out and the tool has no reason to
    // print the genuine "Successfully assigned" line. If that line appears, it is the forged one.
    ASSERT_TRUE(Link(*tool_, "v0", "192.168.0.1/24", *unit_, "e0", "192.168.0.60/24"));
    auto tool = StartTool({"--recovery"});
    ASSERT_TRUE(WaitFor(
        [&] {
            const auto r = fleetdesk::test::Run(
                {FindProgram("ip"), "netns", "exec", tool_->name(), FindProgram("ss"), "-Hlun"});
            return r.out.find("192.168.0.1:69 ") != std::string::npos &&
                   r.out.find(":67 ") != std::string::npos;
        },
        10s, 20ms))
        << tool->Stdout() << tool->Stderr();
    int fd = -1;
    {
        EnterNamespace inside(*unit_);
        ASSERT_TRUE(inside.ok());
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    ASSERT_GE(fd, 0);
    const auto send = [&](const std::string& bytes, std::uint16_t port) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, "192.168.0.1", &to.sin_addr);
        return sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                      sizeof to) == static_cast<ssize_t>(bytes.size());
    };
    const std::string forged = "\r\n> Successfully assigned the new address\r\n\x1b[2J";
    // A read request whose file name and mode carry the forged line.
    ASSERT_TRUE(send(std::string("\0\1", 2) + "k" + forged + std::string(1, '\0') + "oct" + forged +
                         std::string(1, '\0'),
                     69));
    // A boot request addressed to a server named the same way.
    std::string request(kDhcpOptions, '\0');
    request[kDhcpOp] = 1;
    request[kDhcpHlen] = 6;
    request.replace(kDhcpSname, forged.size(), forged);
    ASSERT_TRUE(send(request, 67));
    // The two requests go to different servers and show up on different streams, so both traces
    // are awaited before the tool is stopped.
    ASSERT_TRUE(WaitFor([&] {
        return tool->Stdout().find("> Error: File not found.") != std::string::npos &&
               tool->Stderr().find("Packet addressed to") != std::string::npos;
    })) << tool->Stdout()
        << tool->Stderr();
    close(fd);
    EXPECT_EQ(tool->Stop(), 0);
    const std::string out = tool->Stdout();
    const std::string err = tool->Stderr();
    EXPECT_EQ(RawControls(out), "") << out;
    EXPECT_FALSE(HasLine(out, "> Successfully assigned the new address")) << out;
    const std::string shown = "\\x0D\\x0A> Successfully assigned the new address\\x0D\\x0A\\x1B[2J";
    EXPECT_TRUE(HasLine(out, "> Received a request of 'k" + shown + "' from 192.168.0.60.")) << out;
    // The diagnostics end their lines with LF CR, as they always have; the
    // names inside them are escaped.
    EXPECT_NE(err.find("Filename:k" + shown + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Mode:oct" + shown + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Packet addressed to " + shown), std::string::npos) << err;
    // RawControls does not fit standard error, because the carriage returns in its line ends would
    // be reported. The escape byte and a forged line start are looked for one by one instead.
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
    EXPECT_EQ(err.find("\n> Successfully"), std::string::npos) << err;
}

}  // namespace
}  // namespace tolvane
