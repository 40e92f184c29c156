// Recovery mode's servers: the DHCP/BOOTP and TFTP codecs, and the servers
// of one adapter in a network namespace (root only) against busybox udhcpc,
// tftp-hpa's tftp and curl in a unit's namespace, and hand-made datagrams for
// the cases no client sends. Every 192.168.x address lives only inside these
// namespaces.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "build_constants.h"
#include "common/pacing.h"
#include "tests/support/test_support.h"
#include "tests/tolvane/netns.h"
#include "tolvane/net/dhcp_packet.h"
#include "tolvane/net/recovery_listener.h"
#include "tolvane/net/tftp_packet.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using fleetdesk::test::FindProgram;
using fleetdesk::test::ReadFile;
using fleetdesk::test::TempDir;
using fleetdesk::test::WaitFor;
using test::EnterNamespace;
using test::Link;
using test::NetNamespace;

const std::string kImageFolder = std::string(FLEETDESK_BINARY_DIR) + "/tolvane/boot-images";

std::vector<std::uint8_t> BootRequest(std::uint8_t op, const std::string& mac_hex_tail, bool cookie,
                                      std::vector<std::uint8_t> options) {
    std::vector<std::uint8_t> packet(kDhcpOptions, 0);
    packet[kDhcpOp] = op;
    packet[1] = 1;
    packet[kDhcpHlen] = 6;
    packet[4] = 0x12;  // xid
    const auto& oui = fleetdesk::build::kVendorOui;
    packet[kDhcpChaddr + 0] = oui[0];
    packet[kDhcpChaddr + 1] = oui[1];
    packet[kDhcpChaddr + 2] = oui[2];
    for (std::size_t i = 0; i < 3; ++i) {
        packet[kDhcpChaddr + 3 + i] =
            static_cast<std::uint8_t>(std::stoi(mac_hex_tail.substr(i * 2, 2), nullptr, 16));
    }
    if (cookie) {
        packet[kDhcpCookie] = 99;
        packet[kDhcpCookie + 1] = 130;
        packet[kDhcpCookie + 2] = 83;
        packet[kDhcpCookie + 3] = 99;
    }
    packet.insert(packet.end(), options.begin(), options.end());
    return packet;
}

TEST(RecoveryCodecs, DhcpOptionsAreScannedWithinThePacket) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> area;
        std::optional<std::vector<std::uint8_t>> type;
    };
    const std::vector<Case> cases = {
        {"plain", {53, 1, 3, 255}, std::vector<std::uint8_t>{3}},
        {"after pads and another option",
         {0, 0, 12, 2, 'a', 'b', 53, 1, 1},
         std::vector<std::uint8_t>{1}},
        {"first of two", {53, 1, 1, 53, 1, 3}, std::vector<std::uint8_t>{1}},
        {"runs past the end", {12, 1, 'x', 53, 5, 1}, std::nullopt},
        {"length byte missing", {53}, std::nullopt},
        {"after the end option", {255, 53, 1, 1}, std::nullopt},
        {"absent", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto found = FindDhcpOption(c.area, 53);
        ASSERT_EQ(found.has_value(), c.type.has_value()) << c.what;
        if (found) {
            EXPECT_EQ(std::vector<std::uint8_t>(found->begin(), found->end()), *c.type) << c.what;
        }
    }
}

TEST(RecoveryCodecs, RequestFieldsAndTheReplyOf270Bytes) {
    auto packet = BootRequest(1, "0000AB", true,
                              {53, 1, 1, 12, 8, 'q', 'o', 'r', 'n', 'p', 'x', 'a', '3', 255});
    packet.resize(kDhcpBufferSize, 0);
    const DhcpRequest request = ReadDhcpRequest(packet);
    EXPECT_EQ(request.op, 1);
    EXPECT_EQ(request.message_type, kDiscover);
    EXPECT_EQ(request.mac_text, VendorOuiText() + "-00-00-AB");
    ASSERT_TRUE(request.host_name);
    EXPECT_EQ(BootFileForHost(*request.host_name), "kernel-pxa.img");
    EXPECT_EQ(BootFileForHost("unit9"), "kernel.img");
    EXPECT_EQ(ReadDhcpRequest(BootRequest(1, "000001", false, {53, 1, 3})).message_type, kBootp);

    BuildDhcpReply(packet, kOffer, 0xC0A80001, "kernel-pxa.img");
    const std::vector<std::uint8_t> options(packet.begin() + 240, packet.begin() + 270);
    const std::vector<std::uint8_t> want = {53, 1, 2, 54,  4,    192, 168, 0,   1, 51,
                                            4,  0, 0, 2,   0x58, 1,   4,   0,   0, 0,
                                            0,  3, 4, 192, 168,  0,   100, 255, 0, 0};
    EXPECT_EQ(options, want);
    EXPECT_EQ(packet[0], 2);
    EXPECT_EQ(packet[4], 0x12);  // xid as received
    EXPECT_EQ(std::vector<std::uint8_t>(packet.begin() + 16, packet.begin() + 24),
              (std::vector<std::uint8_t>{192, 168, 0, 100, 192, 168, 0, 1}));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(packet.data() + kDhcpFile)),
              "kernel-pxa.img");
    EXPECT_STREQ(DhcpMessageName(3), "DHCP Rqst");
    EXPECT_STREQ(DhcpMessageName(42), "Invalid Pkt");
}

TEST(RecoveryCodecs, TftpRequestsAndSources) {
    const std::vector<std::uint8_t> rrq = {0, 1,   'a', '.', 'i', 'm', 'g',
                                           0, 'o', 'c', 't', 'e', 't', 0};
    auto r = ReadTftpRequest(rrq);
    EXPECT_EQ(r.opcode, kTftpRrq);
    EXPECT_EQ(r.file_name, "a.img");
    EXPECT_EQ(r.mode, "octet");
    const std::vector<std::uint8_t> no_mode = {0, 1, 'a', 0};
    EXPECT_EQ(ReadTftpRequest(no_mode).file_name, "a");
    const std::vector<std::uint8_t> unterminated = {0, 1, 'a', 'b'};
    EXPECT_FALSE(ReadTftpRequest(unterminated).file_name);
    const std::vector<std::uint8_t> one = {0};
    EXPECT_EQ(ReadTftpRequest(one).opcode, 0);

    TempDir dir;
    const BootFolders folders{dir.path(), kImageFolder};
    fleetdesk::test::WriteFile(dir / "beside.bin", "x");
    fleetdesk::test::WriteFile(dir / "kernel.img", "mine");
    fleetdesk::test::WriteFile(dir / "CMakeCache.txt", "c");
    TempDir outside;
    fleetdesk::test::WriteFile(outside / "secret", "s");
    std::filesystem::create_symlink(outside / "secret", dir / "link-out");
    std::filesystem::create_symlink(outside / "secret", dir / "initrds.img");
    std::filesystem::create_symlink("kernel.img", dir / "link-in");
    std::filesystem::create_directory(dir / "sub");
    const auto built_in = [](const char* name) {
        return std::filesystem::path(kImageFolder + "/" + name);
    };
    struct Case {
        std::string name;
        std::optional<std::filesystem::path> source;
    };
    const std::vector<Case> cases = {
        {"kernel.img", std::filesystem::canonical(dir / "kernel.img")},  // beside wins
        {"kernel-pxa.img", built_in("kernel-pxa.img")},
        {"initrds.img", built_in("initrds.img")},  // the link out is not followed
        {"initrd-pxa.img", built_in("initrd-pxa.img")},
        // Only the four boot images are served: files beside the program,
        // links inside its folder included, are not.
        {"beside.bin", std::nullopt},
        {"CMakeCache.txt", std::nullopt},
        {"link-in", std::nullopt},
        {"KERNEL.IMG", std::nullopt},
        {"link-out", std::nullopt},
        {"sub", std::nullopt},
        {"../kernel.img", std::nullopt},
        {"..\\kernel.img", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {outside / "secret", std::nullopt},
        {"..", std::nullopt},
        {"", std::nullopt},
        {"boot.bin", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FindBootSource(c.name, folders), c.source) << c.name;
    }
}

// What lies beside the program under a boot image's name replaces the
// built-in image only when it is safe to hand out; otherwise the built-in
// image is served.
TEST(RecoveryCodecs, AFileBesideTheProgramReplacesAnImageOnlyWhenSafe) {
    namespace fs = std::filesystem;
    TempDir outside;
    struct Case {
        const char* what;
        std::function<void(const fs::path& planted)> plant;
        bool beside_served;
        bool needs_root = false;
    };
    const std::vector<Case> cases = {
        {"a regular file of the user's",
         [](const fs::path& p) { fleetdesk::test::WriteFile(p, "k"); }, true},
        {"the largest file the block numbers allow",
         [](const fs::path& p) {
             fleetdesk::test::WriteFile(p, "");
             fs::resize_file(p, 33553919);
         },
         true},
        {"one byte more",
         [](const fs::path& p) {
             fleetdesk::test::WriteFile(p, "");
             fs::resize_file(p, 33553920);
         },
         false},
        {"a hard link to a private file outside",
         [&](const fs::path& p) {
             const fs::path secret = outside.path() / "private";
             fleetdesk::test::WriteFile(secret, "private");
             chmod(secret.c_str(), 0600);
             fs::create_hard_link(secret, p);
         },
         false},
        {"a link to a file inside the folder",
         [](const fs::path& p) {
             fleetdesk::test::WriteFile(p.parent_path() / "real.img", "k");
             fs::create_symlink("real.img", p);
         },
         false},
        {"a FIFO", [](const fs::path& p) { mkfifo(p.c_str(), 0600); }, false},
        {"a directory", [](const fs::path& p) { fs::create_directory(p); }, false},
        {"a file of another user",
         [](const fs::path& p) {
             fleetdesk::test::WriteFile(p, "k");
             ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
         },
         false, true},
    };
    for (const auto& c : cases) {
        if (c.needs_root && !fleetdesk::test::IsRoot()) {
            continue;
        }
        TempDir dir;
        const fs::path planted = dir.path() / "kernel.img";
        c.plant(planted);
        const BootFolders folders{dir.path(), kImageFolder};
        const auto source = OpenBootSource("kernel.img", folders);
        ASSERT_TRUE(source) << c.what;
        if (c.beside_served) {
            EXPECT_EQ(source->path(), fs::canonical(planted)) << c.what;
            EXPECT_EQ(source->size(), fs::file_size(planted)) << c.what;
        } else {
            EXPECT_EQ(source->path(), fs::path(kImageFolder + "/kernel.img")) << c.what;
            EXPECT_EQ(source->size(), 754016u) << c.what;
        }
    }
}

// The source is read from the descriptor that was checked: replacing the
// file afterwards changes nothing that is sent.
TEST(RecoveryCodecs, TheOpenedSourceIsWhatIsSent) {
    TempDir dir;
    fleetdesk::test::WriteFile(dir / "initrds.img", std::string(700, 'a'));
    auto source = OpenBootSource("initrds.img", BootFolders{dir.path(), kImageFolder});
    ASSERT_TRUE(source);
    std::filesystem::remove(dir / "initrds.img");
    std::filesystem::create_symlink("/etc/passwd", dir / "initrds.img");
    std::array<std::uint8_t, kTftpBlock> block{};
    EXPECT_EQ(source->Read(block), 512);
    EXPECT_EQ(block[0], 'a');
    EXPECT_EQ(source->Read(block), 188);
    EXPECT_EQ(source->Read(block), 0);
}

// The build tree keeps the images in boot-images/ beside the program; an
// installed program in PREFIX/bin finds them in PREFIX/share/tolvane.
TEST(RecoveryCodecs, BootImageFolderBesideOrInstalled) {
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        std::vector<std::string> folders;  // made under the scratch root
        std::string file;                  // a plain file made there, if any
        std::string expected;              // relative to the scratch root
    };
    const std::vector<Case> cases = {
        {"build tree", {"bin/boot-images"}, "", "bin/boot-images"},
        {"installed", {"bin", "share/tolvane/boot-images"}, "", "share/tolvane/boot-images"},
        {"both: beside wins",
         {"bin/boot-images", "share/tolvane/boot-images"},
         "",
         "bin/boot-images"},
        {"neither", {"bin"}, "", "bin/boot-images"},
        {"a file is no folder",
         {"bin", "share/tolvane"},
         "share/tolvane/boot-images",
         "bin/boot-images"},
    };
    for (const auto& c : cases) {
        TempDir root;
        for (const auto& folder : c.folders) {
            fs::create_directories(root / folder);
        }
        if (!c.file.empty()) {
            fleetdesk::test::WriteFile(root / c.file, "x");
        }
        EXPECT_EQ(BootImageFolderFor(root / "bin"), fs::path(root / c.expected)) << c.what;
    }
    // The installed layout serves the images to a client.
    TempDir root;
    fs::create_directories(root / "bin");
    fs::create_directories(root / "share/tolvane/boot-images");
    fleetdesk::test::WriteFile(root / "share/tolvane/boot-images/initrd-pxa.img", "image");
    const BootFolders installed{root / "bin", BootImageFolderFor(root / "bin")};
    EXPECT_EQ(FindBootSource("initrd-pxa.img", installed),
              fs::path(root / "share/tolvane/boot-images/initrd-pxa.img"));
    EXPECT_EQ(FindBootSource("kernel.img", installed), std::nullopt);
}

TEST(RecoveryCodecs, BootImagesAreULegacyImagesOfTheirSizes) {
    for (const auto& image : kBootImages) {
        const std::string path = kImageFolder + "/" + image.name;
        ASSERT_EQ(std::filesystem::file_size(path), image.size) << image.name;
        const std::string bytes = ReadFile(path);
        // The legacy header's magic 0x27051956.
        EXPECT_EQ(bytes.substr(0, 4), std::string("\x27\x05\x19\x56", 4)) << image.name;
    }
}

// The unit's MAC address in the tests: inside the vendor's prefix.
std::string VendorMac(const std::string& tail) {
    std::string mac = VendorOuiText() + "-" + tail;
    for (char& c : mac) {
        c = c == '-' ? ':' : c;
    }
    return mac;
}

class RecoveryInNamespaces : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fleetdesk::test::IsRoot()) {
            GTEST_SKIP() << "network namespaces need root";
        }
        tool_ = std::make_unique<NetNamespace>("rtool");
        unit_ns_ = std::make_unique<NetNamespace>("runit");
        if (!tool_->ok() || !unit_ns_->ok()) {
            GTEST_SKIP() << "ip netns add failed: " << tool_->why();
        }
        ASSERT_TRUE(Link(*tool_, "v0", "192.168.0.1/24", *unit_ns_, "e0", ""));
        ASSERT_EQ(unit_ns_->Run({"link", "set", "e0", "address", VendorMac("00-00-10")}).exit_code,
                  0);
        log_.set_mode(Mode::Recovery);
    }

    // The services of a server that logs into `log` and counts itself in
    // `count`.
    RecoveryServices Services(StatusLog& log, WorkerCount& count) {
        return RecoveryServices{log,
                                commands_,
                                *ping_,
                                pacing_,
                                count,
                                gate_,
                                &answers_,
                                folders_,
                                [this](const std::string& text) {
                                    std::lock_guard lock(mutex_);
                                    status_line_ = text;
                                },
                                [this](const std::string& address) {
                                    std::lock_guard lock(mutex_);
                                    device_address_ = address;
                                },
                                {},
                                [this](int kind) {
                                    std::lock_guard lock(mutex_);
                                    banners_.push_back(kind);
                                },
                                {}};
    }

    void StartServers() {
        EnterNamespace inside(*tool_);
        ASSERT_TRUE(inside.ok());
        ping_ = std::make_unique<CPing>(IcmpSocketPolicy::DatagramThenRaw, pacing_);
        server_ = std::make_unique<MRecoveryListener>(Services(log_, count_), "192.168.0.1", 1);
        server_->Start();
    }

    // Both server sockets are bound.
    bool ServersListening() {
        const auto r = fleetdesk::test::Run(
            {FindProgram("ip"), "netns", "exec", tool_->name(), FindProgram("ss"), "-Hlun"});
        return r.out.find(":67 ") != std::string::npos &&
               r.out.find("192.168.0.1:69 ") != std::string::npos;
    }

    void StartAndWait() {
        StartServers();
        ASSERT_TRUE(WaitFor([&] { return ServersListening(); }, 10s, 20ms));
    }

    bool Logged(const std::string& text) const { return LoggedIn(log_, text); }

    static bool LoggedIn(const StatusLog& log, const std::string& text) {
        for (const auto& line : log.Lines()) {
            if (line == text) {
                return true;
            }
        }
        return false;
    }

    std::string StatusLine() {
        std::lock_guard lock(mutex_);
        return status_line_;
    }

    // Runs a program inside the unit's namespace.
    fleetdesk::test::RunResult InUnit(std::vector<std::string> argv) {
        argv.insert(argv.begin(), {FindProgram("ip"), "netns", "exec", unit_ns_->name()});
        return fleetdesk::test::Run(argv, {}, {}, 60s);
    }

    // busybox udhcpc in the unit's namespace; the script records each event.
    std::string Udhcpc(const std::vector<std::string>& extra) {
        const std::string script = scripts_ / "record.sh";
        const std::string out = scripts_ / "events.txt";
        fleetdesk::test::WriteFile(script,
                                   "#!/bin/sh\necho \"$1 ip=$ip boot=$boot_file siaddr=$siaddr "
                                   "serverid=$serverid\" >> " +
                                       out + "\n");
        chmod(script.c_str(), 0755);
        std::remove(out.c_str());
        std::vector<std::string> argv = {FindProgram("udhcpc"),
                                         "-f",
                                         "-q",
                                         "-n",
                                         "-i",
                                         "e0",
                                         "-t",
                                         "3",
                                         "-T",
                                         "1",
                                         "-A",
                                         "1",
                                         "-s",
                                         script};
        argv.insert(argv.end(), extra.begin(), extra.end());
        InUnit(argv);
        return std::filesystem::exists(out) ? ReadFile(out) : "";
    }

    fleetdesk::Pacing pacing_{0.02};  // 60 s waits take 1.2 s (a test may set another)
    StatusLog log_;
    NetCommands commands_{fleetdesk::Pacing(0.05)};
    WorkerCount count_;
    std::atomic<bool> gate_{true};
    std::atomic<bool> answers_{false};
    TempDir beside_;
    // Where the server looks (a test may point it elsewhere before starting).
    BootFolders folders_{beside_.path(), kImageFolder};
    TempDir scripts_;
    std::mutex mutex_;
    std::string status_line_ = "untouched";
    std::string device_address_;
    std::vector<int> banners_;
    std::unique_ptr<CPing> ping_;
    std::unique_ptr<NetNamespace> tool_;
    std::unique_ptr<NetNamespace> unit_ns_;
    std::unique_ptr<MRecoveryListener> server_;
};

TEST_F(RecoveryInNamespaces, UdhcpcGetsTheFixedAddressAndTheBootFileByHostName) {
    StartAndWait();
    const std::string mac = VendorOuiText() + "-00-00-10";
    const std::string bound =
        "bound ip=192.168.0.100 boot=%s siaddr=192.168.0.1 serverid=192.168.0.1\n";
    auto expect = [&](const char* file) {
        std::string line = bound;
        line.replace(line.find("%s"), 2, file);
        return line;
    };
    std::string events = Udhcpc({"-x", "hostname:qornpxa7"});
    EXPECT_NE(events.find(expect("kernel-pxa.img")), std::string::npos) << events;
    EXPECT_TRUE(Logged("Intel Found!"));
    EXPECT_TRUE(Logged("> Received IP address request from " + mac + ".\r\n"));
    EXPECT_TRUE(Logged("> Assigning IP address...\r\n"));
    EXPECT_TRUE(Logged("> Successfully assigned the new address\r\n"));
    EXPECT_TRUE(Logged(">     MAC: " + mac + "\r\n"));
    EXPECT_TRUE(Logged(">     IP: 192.168.0.100\r\n"));
    EXPECT_EQ(StatusLine(), "");
    EXPECT_FALSE(gate_.load());  // closed until the boot transfer ends
    EXPECT_NE(tool_->Run({"-4", "route", "show", "exact", "192.168.0.100/32"}).out.find("dev v0"),
              std::string::npos);

    // Without a host name the last choice stays; another name gets kernel.img.
    events = Udhcpc({});
    EXPECT_NE(events.find(expect("kernel-pxa.img")), std::string::npos) << events;
    events = Udhcpc({"-x", "hostname:unit9"});
    EXPECT_NE(events.find(expect("kernel.img")), std::string::npos) << events;
    EXPECT_TRUE(Logged("Motorolla Found!"));
}

TEST_F(RecoveryInNamespaces, ForeignMacGetsNoAnswerAndShowsOnTheStatusLine) {
    ASSERT_EQ(unit_ns_->Run({"link", "set", "e0", "address", "0a:00:00:00:00:01"}).exit_code, 0);
    StartAndWait();
    const std::string events = Udhcpc({"-t", "2"});
    EXPECT_EQ(events.find("bound"), std::string::npos) << events;
    EXPECT_EQ(StatusLine(), "Ignoring a packet from 0A-00-00-00-00-01");
    for (const auto& line : log_.Lines()) {
        EXPECT_EQ(line.find("Received IP address request"), std::string::npos) << line;
    }
}

// A datagram socket of the unit at `address`:`port` (any address: the
// unit's own, 192.168.0.50 in most tests).
class UnitSocket {
  public:
    UnitSocket(const NetNamespace& ns, std::uint16_t port, const char* address = "0.0.0.0") {
        EnterNamespace inside(ns);
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        inet_pton(AF_INET, address, &local.sin_addr);
        ok_ = inside.ok() && fd_ >= 0 &&
              bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
    }
    ~UnitSocket() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    bool ok() const { return ok_; }
    bool Send(const std::vector<std::uint8_t>& bytes, std::uint16_t port) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, "192.168.0.1", &to.sin_addr);
        return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                      sizeof to) == static_cast<ssize_t>(bytes.size());
    }
    bool SendTo(const std::vector<std::uint8_t>& bytes, std::uint16_t port) {
        return Send(bytes, port);
    }
    // The next datagram within `timeout`, with its source port; nullopt when
    // none came.
    std::optional<std::vector<std::uint8_t>> Receive(std::chrono::milliseconds timeout,
                                                     std::uint16_t* from_port = nullptr) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
            return std::nullopt;
        }
        std::vector<std::uint8_t> buffer(2000);
        sockaddr_in from{};
        socklen_t size = sizeof from;
        const ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &size);
        if (n < 0) {
            return std::nullopt;
        }
        if (from_port) {
            *from_port = ntohs(from.sin_port);
        }
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
    }

  private:
    int fd_ = -1;
    bool ok_ = false;
};

TEST_F(RecoveryInNamespaces, BootpAndMalformedRequestsGetThePartsAnswerOrSilence) {
    ASSERT_EQ(unit_ns_->Run({"addr", "add", "192.168.0.50/24", "dev", "e0"}).exit_code, 0);
    StartAndWait();
    UnitSocket unit(*unit_ns_, 68);
    ASSERT_TRUE(unit.ok());

    // Requests that get no answer, then one BOOTP request that does: only its
    // reply arrives.
    auto other_server = BootRequest(1, "000020", true, {53, 1, 1, 255});
    const std::string elsewhere = "some-other-server";
    std::copy(elsewhere.begin(), elsewhere.end(), other_server.begin() + kDhcpSname);
    const std::vector<std::vector<std::uint8_t>> silent = {
        other_server, BootRequest(2, "000020", true, {53, 1, 1, 255}),  // a reply, not a request
        BootRequest(1, "000020", true, {53, 1, 7, 255}),                // release
        BootRequest(1, "000020", true, {53, 1, 2, 255}),                // offer
    };
    for (const auto& packet : silent) {
        ASSERT_TRUE(unit.Send(packet, 67));
    }
    ASSERT_TRUE(unit.Send(std::vector<std::uint8_t>(200, 1), 67));
    auto bootp = BootRequest(1, "000021", false, {});
    ASSERT_TRUE(unit.Send(bootp, 67));
    const auto reply = unit.Receive(5s);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), kDhcpReplySize);
    EXPECT_EQ((*reply)[0], 2);
    EXPECT_EQ((*reply)[240], 53);
    EXPECT_EQ((*reply)[242], kOffer);
    EXPECT_EQ(std::vector<std::uint8_t>(reply->begin() + 16, reply->begin() + 20),
              (std::vector<std::uint8_t>{192, 168, 0, 100}));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply->data() + kDhcpFile)), "kernel.img");
    EXPECT_EQ((*reply)[kDhcpChaddr + 5], 0x21);
    EXPECT_FALSE(unit.Receive(0ms));
    EXPECT_TRUE(Logged("> Warning: Received dhcp package is too short.\r\n"));
    // Answered by unicast after a static neighbour entry for the new address.
    EXPECT_NE(tool_->Run({"-4", "neigh", "show", "nud", "permanent"}).out.find("192.168.0.100"),
              std::string::npos);

    // Options running past the packet: no type found, answered as BOOTP.
    ASSERT_TRUE(unit.Send(BootRequest(1, "000022", true, {12, 40, 'q'}), 67));
    const auto second = unit.Receive(5s);
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)[242], kOffer);
}

TEST_F(RecoveryInNamespaces, TftpClientsDownloadEachImageByteExactAndThePingFollowsTheInitrd) {
    StartAndWait();
    // The unit has booted its address by the time it loads its images.
    ASSERT_EQ(unit_ns_->Run({"addr", "add", "192.168.0.100/24", "dev", "e0"}).exit_code, 0);
    TempDir got;
    for (const auto& image : kBootImages) {
        const std::string name = image.name;
        const std::string local = got / name;
        if (name.rfind("kernel", 0) == 0) {
            const auto r = InUnit(
                {FindProgram("tftp"), "-m", "binary", "192.168.0.1", "-c", "get", name, local});
            ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        } else {
            const auto r =
                InUnit({FindProgram("curl"), "-sS", "-o", local, "tftp://192.168.0.1/" + name});
            ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        }
        EXPECT_TRUE(ReadFile(local) == ReadFile(kImageFolder + "/" + name)) << name;
        EXPECT_TRUE(WaitFor([&] { return !server_->transferring(); }));
        EXPECT_TRUE(Logged("> Received a request of '" + name + "' from 192.168.0.100.\r\n"));
        EXPECT_TRUE(Logged("> " + name + " being transfered...\r\n"));
    }
    ASSERT_TRUE(WaitFor([&] { return Logged("> Ping successful.\r\n"); }, 20s));
    EXPECT_TRUE(Logged("> Please wait for the system to restart 10 seconds "));
    EXPECT_TRUE(Logged("> Testing Ping to 192.168.0.100. Please wait.....\r\n"));
    EXPECT_TRUE(WaitFor([&] {
        std::lock_guard lock(mutex_);
        return device_address_ == "192.168.0.100" && !banners_.empty() && banners_.back() == 2;
    }));
    EXPECT_TRUE(gate_.load());
}

TEST_F(RecoveryInNamespaces, ConfinementAndWriteRequests) {
    StartAndWait();
    ASSERT_EQ(unit_ns_->Run({"addr", "add", "192.168.0.100/24", "dev", "e0"}).exit_code, 0);
    fleetdesk::test::WriteFile(beside_ / "kernel.img", "a kernel of my own\n");
    fleetdesk::test::WriteFile(beside_ / "planted.bin", "planted\n");
    TempDir outside;
    fleetdesk::test::WriteFile(outside / "secret.txt", "secret\n");
    fleetdesk::test::WriteFile(outside / "private.img", "private\n");
    chmod((outside / "private.img").c_str(), 0600);
    std::filesystem::create_symlink(outside / "secret.txt", beside_ / "secret.txt");
    // A hard link beside the program under a boot image's name: the built-in
    // image is sent, not the private file.
    std::filesystem::create_hard_link(outside / "private.img", beside_ / "kernel-pxa.img");
    TempDir got;

    // The file beside the program wins over the built-in image.
    auto r = InUnit(
        {FindProgram("tftp"), "-m", "binary", "192.168.0.1", "-c", "get", "kernel.img", got / "k"});
    EXPECT_EQ(ReadFile(got / "k"), "a kernel of my own\n");
    r = InUnit({FindProgram("tftp"), "-m", "binary", "192.168.0.1", "-c", "get", "kernel-pxa.img",
                got / "p"});
    EXPECT_TRUE(ReadFile(got / "p") == ReadFile(kImageFolder + "/kernel-pxa.img"));

    const std::string hint =
        "' must be in the same location as the boot images (" + kImageFolder + ")\r\n";
    for (const std::string& name :
         {std::string("../kernel.img"), std::string("/etc/hostname"), std::string("secret.txt"),
          std::string("planted.bin"), std::string("boot.bin"), (outside / "secret.txt")}) {
        r = InUnit(
            {FindProgram("tftp"), "-m", "binary", "192.168.0.1", "-c", "get", name, got / "x"});
        EXPECT_NE((r.out + r.err).find("Error code 1: File not found"), std::string::npos)
            << name << ": " << r.out << r.err;
        EXPECT_TRUE(Logged("> \t'" + name + hint)) << name;
    }
    EXPECT_TRUE(Logged("> Error: File not found.\r\n"));

    fleetdesk::test::WriteFile(got / "up", "upload");
    r = InUnit({FindProgram("tftp"), "-m", "binary", "192.168.0.1", "-c", "put", got / "up", "up"});
    EXPECT_NE((r.out + r.err).find("Error code 0: Command not defined"), std::string::npos)
        << r.out << r.err;
    EXPECT_FALSE(std::filesystem::exists(beside_ / "up"));
}

// The server looks beside the running program, as the tool does: neither
// the program itself nor the build files beside it are served; a boot image
// still is.
TEST_F(RecoveryInNamespaces, TheProgramAndWhatLiesBesideItAreNotServed) {
    namespace fs = std::filesystem;
    const fs::path self = fs::read_symlink("/proc/self/exe");
    folders_ = BootFolders{self.parent_path(), kImageFolder};
    ASSERT_TRUE(fs::exists(self.parent_path() / "CTestTestfile.cmake"));
    ASSERT_FALSE(fs::exists(self.parent_path() / "initrds.img"));
    StartAndWait();
    ASSERT_EQ(unit_ns_->Run({"addr", "add", "192.168.0.50/24", "dev", "e0"}).exit_code, 0);
    TempDir got;
    for (const std::string& name : {self.filename().string(), std::string("CTestTestfile.cmake")}) {
        const auto r =
            InUnit({FindProgram("curl"), "-sS", "-o", got / "x", "tftp://192.168.0.1/" + name});
        EXPECT_EQ(r.exit_code, 68) << name << ": " << r.err;  // TFTP: file not found
        EXPECT_FALSE(fs::exists(got / "x") && fs::file_size(got / "x") > 0) << name;
    }
    const auto r =
        InUnit({FindProgram("curl"), "-sS", "-o", got / "i", "tftp://192.168.0.1/initrds.img"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(ReadFile(got / "i") == ReadFile(kImageFolder + "/initrds.img"));
}

TEST_F(RecoveryInNamespaces, OlderAckIsNotAnsweredAndAVanishedClientIsAbandoned) {
    ASSERT_EQ(unit_ns_->Run({"addr", "add", "192.168.0.100/24", "dev", "e0"}).exit_code, 0);
    StartServers();
    // The address answers: this adapter runs no servers.
    ASSERT_TRUE(WaitFor([&] { return count_.running() == 0; }));
    EXPECT_TRUE(Logged("> IP: 192.168.0.100 already exist."));
    EXPECT_TRUE(answers_.load());
    server_.reset();

    ASSERT_EQ(unit_ns_->Run({"addr", "flush", "dev", "e0"}).exit_code, 0);
    ASSERT_EQ(unit_ns_->Run({"addr", "add", "192.168.0.50/24", "dev", "e0"}).exit_code, 0);
    StartAndWait();
    UnitSocket client(*unit_ns_, 4000);
    ASSERT_TRUE(client.ok());
    std::vector<std::uint8_t> rrq = {0, 1};
    for (char c : std::string("kernel.img")) {
        rrq.push_back(static_cast<std::uint8_t>(c));
    }
    rrq.insert(rrq.end(), {0, 'o', 'c', 't', 'e', 't', 0});
    ASSERT_TRUE(client.Send(rrq, 69));
    std::uint16_t port = 0;
    const auto block1 = client.Receive(5s, &port);
    ASSERT_TRUE(block1);
    ASSERT_EQ(block1->size(), 516u);
    EXPECT_EQ((*block1)[3], 1);
    ASSERT_TRUE(client.Send({0, 4, 0, 1}, port));
    const auto block2 = client.Receive(5s);
    ASSERT_TRUE(block2);
    EXPECT_EQ((*block2)[3], 2);
    // An older acknowledge, and another opcode, are dropped: only the
    // time-out (1.2 s here) would send block 2 again.
    ASSERT_TRUE(client.Send({0, 4, 0, 1}, port));
    ASSERT_TRUE(client.Send({0, 3, 0, 1, 'x'}, port));
    EXPECT_FALSE(client.Receive(400ms));
    ASSERT_TRUE(client.Send({0, 4, 0, 2}, port));
    const auto block3 = client.Receive(5s);
    ASSERT_TRUE(block3);
    EXPECT_EQ((*block3)[3], 3);
    // Silence: one re-send after the (scaled) 60 s, then the transfer is
    // abandoned.
    const auto resent = client.Receive(10s);
    ASSERT_TRUE(resent);
    EXPECT_EQ(*resent, *block3);
    ASSERT_TRUE(WaitFor(
        [&] { return Logged("> Error: File transfer failed (no response from client).\r\n"); },
        10s));
    EXPECT_FALSE(client.Receive(0ms));
    EXPECT_FALSE(server_->transferring());
}

TEST_F(RecoveryInNamespaces, AnAddressRequestAbortsTheRunningTransfer) {
    ASSERT_EQ(unit_ns_->Run({"addr", "add", "192.168.0.50/24", "dev", "e0"}).exit_code, 0);
    StartAndWait();
    UnitSocket client(*unit_ns_, 4001);
    UnitSocket dhcp(*unit_ns_, 68);
    ASSERT_TRUE(client.ok() && dhcp.ok());
    std::vector<std::uint8_t> rrq = {0,   1,   'i', 'n', 'i', 't', 'r', 'd', 's', '.',
                                     'i', 'm', 'g', 0,   'o', 'c', 't', 'e', 't', 0};
    ASSERT_TRUE(client.Send(rrq, 69));
    ASSERT_TRUE(client.Receive(5s));
    ASSERT_TRUE(WaitFor([&] { return server_->transferring(); }));
    ASSERT_TRUE(dhcp.Send(BootRequest(1, "000010", true, {53, 1, 1, 255}), 67));
    ASSERT_TRUE(dhcp.Receive(5s));
    ASSERT_TRUE(
        WaitFor([&] { return Logged("> Error: File transfer failed (socket error).\r\n"); }, 10s));
    EXPECT_FALSE(server_->transferring());
    server_->Stop();
    EXPECT_TRUE(WaitFor([&] { return count_.running() == 0; }, 5s));
}

// A read request of `name` in octet mode.
std::vector<std::uint8_t> ReadRequest(const std::string& name) {
    std::string rrq("\0\1", 2);
    rrq += name;
    rrq += std::string("\0octet\0", 7);
    return std::vector<std::uint8_t>(rrq.begin(), rrq.end());
}

std::size_t CountLogged(const StatusLog& log, const std::string& text) {
    std::size_t n = 0;
    for (const auto& line : log.Lines()) {
        n += line == text ? 1 : 0;
    }
    return n;
}

// Every wait at its production length: a server that held the next client
// for one of its 60-second waits, or for the boot wait after an initrd, would
// let tftp-hpa give up on that client (it retries for 25 s), so each client
// below completing, while the impatient one's transfer or the boot wait is
// still under way, shows that nobody waited for anybody.
TEST_F(RecoveryInNamespaces, AnImpatientClientDelaysNoOtherClient) {
    pacing_ = fleetdesk::Pacing(1.0);
    ASSERT_EQ(unit_ns_->Run({"addr", "add", "192.168.0.50/24", "dev", "e0"}).exit_code, 0);
    ASSERT_EQ(unit_ns_->Run({"addr", "add", "192.168.0.60/24", "dev", "e0"}).exit_code, 0);
    StartAndWait();
    TempDir got;
    const auto fetch = [&](const std::string& name) {
        const std::string local = got / name;
        std::filesystem::remove(local);
        const auto r =
            InUnit({FindProgram("tftp"), "-m", "binary", "192.168.0.1", "-c", "get", name, local});
        return r.exit_code == 0 && std::filesystem::exists(local) &&
               ReadFile(local) == ReadFile(kImageFolder + "/" + name);
    };

    // The impatient unit at .60 sends its request three times before it
    // hears anything, takes block 1 and then says nothing.
    UnitSocket impatient(*unit_ns_, 4100, "192.168.0.60");
    ASSERT_TRUE(impatient.ok());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(impatient.Send(ReadRequest("kernel.img"), 69));
    }
    std::uint16_t transfer_port = 0;
    const auto block1 = impatient.Receive(5s, &transfer_port);
    ASSERT_TRUE(block1);
    EXPECT_EQ((*block1)[3], 1);

    // Another unit gets its image meanwhile; the silent transfer still runs.
    EXPECT_TRUE(fetch("kernel-pxa.img"));
    EXPECT_TRUE(server_->transferring());
    EXPECT_FALSE(Logged("> Error: File transfer failed (no response from client).\r\n"));
    // The retransmissions, queued before that request, started no transfer
    // of their own: one request logged, one transfer sending.
    EXPECT_EQ(CountLogged(log_, "> Received a request of 'kernel.img' from 192.168.0.60.\r\n"), 1u);
    EXPECT_TRUE(WaitFor([&] { return server_->transfers() == 1; }));

    // The impatient unit gives up with an error packet: its transfer ends at
    // once (not after the 60 s wait), and it is not sent block 1 again.
    ASSERT_TRUE(impatient.Send(TftpErrorPacket(0, "user abort"), transfer_port));
    ASSERT_TRUE(WaitFor([&] { return !server_->transferring(); }, 10s));
    EXPECT_TRUE(Logged("> Error: File transfer failed (aborted by client).\r\n"));
    EXPECT_FALSE(Logged("> Error: File transfer failed (no response from client).\r\n"));

    // An error reply (a name that is not served, a write request) is not
    // followed by a wait: the next client is served at once.
    ASSERT_TRUE(impatient.Send(ReadRequest("boot.bin"), 69));
    const auto not_found = impatient.Receive(5s);
    ASSERT_TRUE(not_found);
    EXPECT_EQ(*not_found, TftpErrorPacket(1, "File not found"));
    EXPECT_TRUE(fetch("kernel.img"));
    ASSERT_TRUE(impatient.Send({0, 2, 'u', 'p', 0, 'o', 'c', 't', 'e', 't', 0}, 69));
    const auto not_defined = impatient.Receive(5s);
    ASSERT_TRUE(not_defined);
    EXPECT_EQ(*not_defined, TftpErrorPacket(0, "Command not defined"));
    EXPECT_TRUE(fetch("kernel-pxa.img"));

    // A request for another name from the same port is a new request, not
    // a retransmission: it is served at once, from a transfer of its own.
    UnitSocket restarted(*unit_ns_, 4101, "192.168.0.60");
    ASSERT_TRUE(restarted.ok());
    ASSERT_TRUE(restarted.Send(ReadRequest("kernel.img"), 69));
    std::uint16_t first_port = 0;
    ASSERT_TRUE(restarted.Receive(5s, &first_port));
    ASSERT_TRUE(restarted.Send(ReadRequest("kernel-pxa.img"), 69));
    std::uint16_t second_port = 0;
    const auto other = restarted.Receive(5s, &second_port);
    ASSERT_TRUE(other);
    EXPECT_NE(second_port, first_port);
    const std::string pxa = ReadFile(kImageFolder + "/kernel-pxa.img");
    EXPECT_EQ(std::string(other->begin() + 4, other->end()), pxa.substr(0, kTftpBlock));
    ASSERT_TRUE(WaitFor([&] { return server_->transfers() == 2; }));
    ASSERT_TRUE(restarted.Send(TftpErrorPacket(5, "Unknown transfer ID"), first_port));
    ASSERT_TRUE(restarted.Send(TftpErrorPacket(0, "user abort"), second_port));
    ASSERT_TRUE(WaitFor([&] { return !server_->transferring(); }, 10s));

    // After an initrd the server waits for the unit to boot and pings it;
    // nobody answers at 192.168.0.100, so that goes on for minutes. Other
    // units are served meanwhile.
    const auto r = InUnit(
        {FindProgram("curl"), "-sS", "-o", got / "initrds.img", "tftp://192.168.0.1/initrds.img"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(WaitFor(
        [&] { return Logged("> Please wait for the system to restart 10 seconds "); }, 10s));
    EXPECT_TRUE(fetch("kernel.img"));
    EXPECT_TRUE(fetch("initrd-pxa.img"));
    EXPECT_FALSE(Logged("> Warning: Ping request time out.\r\n"));

    // The stop ends the boot waits and pings at once.
    server_->Stop();
    EXPECT_TRUE(WaitFor([&] { return count_.running() == 0; }, 10s));
}

// A second copy of the servers on the same address cannot bind the ports and
// says so; the first goes on serving, alone.
TEST_F(RecoveryInNamespaces, ASecondServerOnTheAddressIsRefused) {
    StartAndWait();
    StatusLog second_log;
    second_log.set_mode(Mode::Recovery);
    WorkerCount second_count;
    std::unique_ptr<MRecoveryListener> second;
    {
        EnterNamespace inside(*tool_);
        ASSERT_TRUE(inside.ok());
        second = std::make_unique<MRecoveryListener>(Services(second_log, second_count),
                                                     "192.168.0.1", 1);
        second->Start();
    }
    // Both of its servers fail at once, so its thread ends by itself.
    ASSERT_TRUE(WaitFor([&] { return second_count.running() == 0; }, 10s));
    const std::vector<std::string> lines = second_log.Lines();
    const std::vector<std::string> dhcp = {"> Error: Can't create dhcp socket.\r\n",
                                           "A DHCP server service may be runing on this PC.\n",
                                           "Please disable the service and try again.\n"};
    const auto at = std::search(lines.begin(), lines.end(), dhcp.begin(), dhcp.end());
    EXPECT_NE(at, lines.end()) << ::testing::PrintToString(lines);
    EXPECT_TRUE(LoggedIn(second_log, "> Error: Can't create tftp socket1.\r\n"))
        << ::testing::PrintToString(lines);
    EXPECT_TRUE(ServersListening());

    // The first one answers a unit, and only it does.
    const std::string events = Udhcpc({});
    EXPECT_NE(events.find("bound ip=192.168.0.100"), std::string::npos) << events;
    EXPECT_EQ(CountLogged(
                  log_, "> Received IP address request from " + VendorOuiText() + "-00-00-10.\r\n"),
              1u);
    EXPECT_FALSE(LoggedIn(second_log, "> Assigning IP address...\r\n"));
    ASSERT_EQ(unit_ns_->Run({"addr", "add", "192.168.0.50/24", "dev", "e0"}).exit_code, 0);
    TempDir got;
    const auto r = InUnit(
        {FindProgram("tftp"), "-m", "binary", "192.168.0.1", "-c", "get", "kernel.img", got / "k"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(ReadFile(got / "k") == ReadFile(kImageFolder + "/kernel.img"));
}

// A client written to wear the server down: after block 2 it acknowledges
// block 1 over and over. Those acknowledges are dropped: block 2 goes out
// once more after the time-out and the transfer is then abandoned, while
// another unit is served meanwhile.
TEST_F(RecoveryInNamespaces, AClientThatAcknowledgesAnOldBlockIsNotAnsweredAndLetGo) {
    ASSERT_EQ(unit_ns_->Run({"addr", "add", "192.168.0.50/24", "dev", "e0"}).exit_code, 0);
    ASSERT_EQ(unit_ns_->Run({"addr", "add", "192.168.0.60/24", "dev", "e0"}).exit_code, 0);
    StartAndWait();
    UnitSocket hostile(*unit_ns_, 4200, "192.168.0.60");
    ASSERT_TRUE(hostile.ok());
    ASSERT_TRUE(hostile.Send(ReadRequest("kernel.img"), 69));
    std::uint16_t port = 0;
    const auto block1 = hostile.Receive(5s, &port);
    ASSERT_TRUE(block1);
    EXPECT_EQ((*block1)[3], 1);
    ASSERT_TRUE(hostile.Send({0, 4, 0, 1}, port));
    const auto block2 = hostile.Receive(5s);
    ASSERT_TRUE(block2);
    EXPECT_EQ((*block2)[3], 2);

    // About a thousand acknowledges of block 1 a second, until the server
    // has given the transfer up (or 20 s have gone).
    std::atomic<bool> given_up{false};
    std::size_t acks = 0;
    std::vector<std::vector<std::uint8_t>> received;
    std::thread flood([&] {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (!given_up.load() && std::chrono::steady_clock::now() < until) {
            acks += hostile.Send({0, 4, 0, 1}, port) ? 1 : 0;
            while (auto datagram = hostile.Receive(1ms)) {
                received.push_back(*datagram);
            }
        }
    });
    TempDir got;
    const auto r =
        InUnit({FindProgram("curl"), "-sS", "-o", got / "p", "tftp://192.168.0.1/kernel-pxa.img"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(ReadFile(got / "p") == ReadFile(kImageFolder + "/kernel-pxa.img"));
    EXPECT_TRUE(WaitFor(
        [&] { return Logged("> Error: File transfer failed (no response from client).\r\n"); },
        20s));
    given_up = true;
    flood.join();
    EXPECT_GT(acks, 500u);
    // Block 2 once more after the time-out, nothing else.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], *block2);
    EXPECT_FALSE(hostile.Receive(200ms));
    EXPECT_FALSE(server_->transferring());
}

// Every block acknowledged twice at once: the second acknowledge comes when
// the next block is out already and is dropped, so each block goes out
// once - answering it would send every block twice, then four times...
TEST_F(RecoveryInNamespaces, DuplicateAcknowledgesDoNotMultiplyTheBlocks) {
    ASSERT_EQ(unit_ns_->Run({"addr", "add", "192.168.0.50/24", "dev", "e0"}).exit_code, 0);
    StartAndWait();
    UnitSocket client(*unit_ns_, 4300);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.Send(ReadRequest("kernel.img"), 69));
    const std::string image = ReadFile(kImageFolder + "/kernel.img");
    const std::size_t blocks = image.size() / kTftpBlock + 1;
    ASSERT_EQ(blocks, 1473u);
    std::string data;
    std::size_t packets = 0;
    std::uint16_t next = 1;
    for (;;) {
        std::uint16_t port = 0;
        const auto datagram = client.Receive(5s, &port);
        ASSERT_TRUE(datagram) << "after block " << next - 1;
        ASSERT_GE(datagram->size(), 4u);
        ASSERT_EQ((*datagram)[1], 3);
        ++packets;
        ASSERT_LT(packets, blocks + 50) << "blocks are being sent again";
        const auto block = static_cast<std::uint16_t>(((*datagram)[2] << 8) | (*datagram)[3]);
        const bool last = datagram->size() < 4 + kTftpBlock;
        const bool fresh = block == next;
        if (fresh) {
            data.append(datagram->begin() + 4, datagram->end());
            ++next;
        }
        const std::vector<std::uint8_t> ack = {0, 4, (*datagram)[2], (*datagram)[3]};
        ASSERT_TRUE(client.Send(ack, port));
        ASSERT_TRUE(client.Send(ack, port));
        if (fresh && last) {
            break;
        }
    }
    EXPECT_TRUE(data == image);
    // A lost datagram on the link would cost one time-out re-send each.
    EXPECT_LE(packets, blocks + 2);
    EXPECT_TRUE(WaitFor([&] { return Logged("> File transfer completed.\r\n"); }));
    EXPECT_FALSE(client.Receive(300ms));
}

// Three thousand read requests from one address, from fifty ports, none
// followed by an acknowledge, with every wait at its production length (a
// held transfer holds its place for two minutes): that address gets a few
// transfers, and another unit is served at once.
TEST_F(RecoveryInNamespaces, AFloodOfRequestsFromOneAddressTakesNoPlaceOfOthers) {
    pacing_ = fleetdesk::Pacing(1.0);
    ASSERT_EQ(unit_ns_->Run({"addr", "add", "192.168.0.50/24", "dev", "e0"}).exit_code, 0);
    ASSERT_EQ(unit_ns_->Run({"addr", "add", "192.168.0.60/24", "dev", "e0"}).exit_code, 0);
    StartAndWait();
    std::vector<std::unique_ptr<UnitSocket>> sockets;
    for (std::uint16_t i = 0; i < 50; ++i) {
        sockets.push_back(std::make_unique<UnitSocket>(
            *unit_ns_, static_cast<std::uint16_t>(5000 + i), "192.168.0.60"));
        ASSERT_TRUE(sockets.back()->ok());
    }
    std::size_t sent = 0;
    for (int round = 0; round < 15; ++round) {
        for (auto& socket : sockets) {
            for (const auto& image : kBootImages) {
                sent += socket->Send(ReadRequest(image.name), 69) ? 1 : 0;
            }
        }
    }
    EXPECT_EQ(sent, 3000u);
    const std::string from_flood = "' from 192.168.0.60.\r\n";
    const auto flood_requests = [&] {
        std::size_t n = 0;
        for (const auto& line : log_.Lines()) {
            n += line.size() > from_flood.size() && line.compare(line.size() - from_flood.size(),
                                                                 from_flood.size(), from_flood) == 0
                     ? 1
                     : 0;
        }
        return n;
    };
    ASSERT_TRUE(WaitFor([&] { return flood_requests() >= 1; }, 10s));

    // tftp-hpa gives up after 25 s: served at once, or the test fails.
    TempDir got;
    const auto r = InUnit(
        {FindProgram("tftp"), "-m", "binary", "192.168.0.1", "-c", "get", "kernel.img", got / "k"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(ReadFile(got / "k") == ReadFile(kImageFolder + "/kernel.img"));
    EXPECT_TRUE(Logged("> Received a request of 'kernel.img' from 192.168.0.50.\r\n"));

    EXPECT_LE(flood_requests(), MRecoveryListener::kMaxTransfersPerClient);
    EXPECT_LE(server_->transfers(), static_cast<int>(MRecoveryListener::kMaxTransfersPerClient));
    // Each transfer taken sent its block 1 once; nothing else came back.
    std::size_t answers = 0;
    for (auto& socket : sockets) {
        while (const auto datagram = socket->Receive(0ms)) {
            EXPECT_EQ((*datagram)[1], 3);
            ++answers;
        }
    }
    EXPECT_GE(answers, 1u);
    EXPECT_LE(answers, MRecoveryListener::kMaxTransfersPerClient);

    server_->Stop();
    EXPECT_TRUE(WaitFor([&] { return count_.running() == 0; }, 10s));
}

// File names that carry escape sequences and line ends reach the status box
// as visible escapes inside their one line: no terminal control, no line of
// their own.
TEST_F(RecoveryInNamespaces, RequestedNamesAreShownWithTheirControlsEscaped) {
    ASSERT_EQ(unit_ns_->Run({"addr", "add", "192.168.0.50/24", "dev", "e0"}).exit_code, 0);
    std::vector<std::string> diagnostics;
    std::mutex diagnostics_mutex;
    {
        EnterNamespace inside(*tool_);
        ASSERT_TRUE(inside.ok());
        ping_ = std::make_unique<CPing>(IcmpSocketPolicy::DatagramThenRaw, pacing_);
        RecoveryServices services = Services(log_, count_);
        services.diagnostic = [&](const std::string& text) {
            std::lock_guard lock(diagnostics_mutex);
            diagnostics.push_back(text);
        };
        server_ = std::make_unique<MRecoveryListener>(std::move(services), "192.168.0.1", 1);
        server_->Start();
    }
    ASSERT_TRUE(WaitFor([&] { return ServersListening(); }, 10s, 20ms));
    UnitSocket client(*unit_ns_, 4400);
    ASSERT_TRUE(client.ok());
    const std::string name = "x\x1b[2J\r\n> Successfully assigned the new address\r\n\x7f.img";
    ASSERT_TRUE(client.Send(ReadRequest(name), 69));
    const auto not_found = client.Receive(5s);
    ASSERT_TRUE(not_found);
    EXPECT_EQ(*not_found, TftpErrorPacket(1, "File not found"));
    const std::string shown =
        "x\\x1B[2J\\x0D\\x0A> Successfully assigned the new address\\x0D\\x0A\\x7F.img";
    ASSERT_TRUE(WaitFor([&] { return Logged("> Error: File not found.\r\n"); }));
    EXPECT_TRUE(Logged("> Received a request of '" + shown + "' from 192.168.0.50.\r\n"));
    for (const auto& line : log_.Lines()) {
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        EXPECT_NE(line, "> Successfully assigned the new address\r\n");
    }
    std::lock_guard lock(diagnostics_mutex);
    EXPECT_NE(std::find(diagnostics.begin(), diagnostics.end(), "Filename:" + shown + "\n"),
              diagnostics.end())
        << ::testing::PrintToString(diagnostics);
}

}  // namespace
}  // namespace tolvane
