// The announcement listener of automatic mode: its packet codec, and the
// whole detection against a test unit in a network namespace (root only)
// that broadcasts its announcement and listens for the reply on port 1809.
// Every 192.168.x address lives only inside these namespaces.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/pacing.h"
#include "tests/support/test_support.h"
#include "tests/tolvane/netns.h"
#include "tolvane/net/announcement_listener.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using fleetdesk::test::WaitFor;
using test::EnterNamespace;
using test::Link;
using test::NetNamespace;

// The name is copied without a length check, so it must be at most 64 bytes: it starts at byte 18
// of an 82-byte packet, and a longer one would be written past the array.
std::array<std::uint8_t, kAnnouncementSize> MakeAnnouncement(const std::array<std::uint8_t, 6>& mac,
                                                             const std::array<std::uint8_t, 4>& ip,
                                                             const std::string& name) {
    // The braces zero the packet, which gives a name shorter than 64 bytes its terminating zero
    // and makes an empty name a field of zeros.
    std::array<std::uint8_t, kAnnouncementSize> packet{};
    packet[0] = 0x01;
    packet[4] = 0x5A;  // not read; must come back unchanged
    std::copy(mac.begin(), mac.end(), packet.begin() + kAnnouncementMac);
    std::copy(ip.begin(), ip.end(), packet.begin() + kAnnouncementIp);
    std::copy(name.begin(), name.end(), packet.begin() + kAnnouncementName);
    return packet;
}

TEST(AnnouncementCodec, ParsesOnlyWholeAnnouncementsThatAreNotAllOnes) {
    const auto good = MakeAnnouncement({0x02, 0x4E, 0x57, 1, 2, 3}, {10, 1, 2, 3}, "unit");
    const auto parsed = ParseAnnouncement(good);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(MacTextOf(parsed->mac), "02-4E-57-01-02-03");
    EXPECT_EQ(IpTextOf(parsed->ip), "10.1.2.3");
    EXPECT_EQ(parsed->name, "unit");

    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    // Both variants start from the good packet, so their first four bytes alone decide the
    // outcome. FF FF FF FF is refused while FF FF FF FE still parses, which shows that all four
    // bytes have to match.
    std::vector<std::uint8_t> ones(good.begin(), good.end());
    ones[0] = ones[1] = ones[2] = ones[3] = 0xFF;
    std::vector<std::uint8_t> three_ones = ones;
    three_ones[3] = 0xFE;
    // The 18-byte case holds a complete MAC and address and stops where the name begins. The
    // parser still refuses it; the listener accepts the same bytes from the network because it
    // first places them in a zeroed buffer of full size.
    const std::vector<Case> refused = {
        {"empty", {}},
        {"short", std::vector<std::uint8_t>(good.begin(), good.begin() + 18)},
        {"one byte short", std::vector<std::uint8_t>(good.begin(), good.end() - 1)},
        {"all ones", ones},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(ParseAnnouncement(c.bytes)) << c.what;
    }
    EXPECT_TRUE(ParseAnnouncement(three_ones));

    // A name that fills its 64 bytes without a terminating zero stops there.
    std::array<std::uint8_t, kAnnouncementSize> full = good;
    std::fill(full.begin() + kAnnouncementName, full.end(), 'n');
    EXPECT_EQ(ParseAnnouncement(full)->name, std::string(64, 'n'));
}

TEST(AnnouncementCodec, ReplyCarriesTheLocalAddressAndEverythingElseAsReceived) {
    const auto packet = MakeAnnouncement({0x02, 0x4E, 0x57, 9, 9, 9}, {10, 0, 0, 7}, "x");
    // The address is passed in host byte order: C0 A8 47 01 is 192 168 71 1. The reply must hold
    // it most significant byte first.
    const auto reply = AnnouncementReply(packet, 0xC0A84701);  // 192.168.71.1
    for (std::size_t i = 0; i < packet.size(); ++i) {
        if (i >= kAnnouncementIp && i < kAnnouncementIp + 4) {
            continue;
        }
        EXPECT_EQ(reply[i], packet[i]) << i;
    }
    // Literal offsets, on purpose beside the constant in the loop above: if kAnnouncementIp moved,
    // the skipped range would move with it, but these four checks would still pin the address to
    // bytes 14 to 17.
    EXPECT_EQ(reply[14], 192);
    EXPECT_EQ(reply[15], 168);
    EXPECT_EQ(reply[16], 71);
    EXPECT_EQ(reply[17], 1);
}

// A successful claim closes the flag for later senders. A refused one reports the sender's MAC
// through the callback, and Reset both reopens the flag and sends an empty text, which clears the
// status line.
TEST(AnnouncementCodec, OnlyTheFirstClaimSinceResetIsTaken) {
    std::vector<std::string> lines;
    DetectionFlag flag([&](const std::string& text) { lines.push_back(text); });
    EXPECT_TRUE(flag.Claim({2, 0x4E, 0x57, 0, 0, 1}));
    EXPECT_FALSE(flag.Claim({2, 0x4E, 0x57, 0xAB, 0, 2}));
    // Fatal, because back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Ignoring a packet from 02-4E-57-AB-00-02");
    flag.Reset();
    EXPECT_EQ(lines.back(), "");
    EXPECT_TRUE(flag.Claim({2, 0x4E, 0x57, 0xAB, 0, 2}));
}

TEST(AnnouncementCodec, OnlyUnicastAddressesOfTheAdaptersNetworkAreUnits) {
    // 192.168.71.1/24, with another adapter at 10.9.9.9 and loopback.
    const ListeningNetwork network{0xC0A84701, 0xFFFFFF00, {0x7F000001, 0xC0A84701, 0x0A090909}};
    const struct Case {
        const char* address;
        bool unit;
    } cases[] = {
        {"192.168.71.2", true},    {"192.168.71.254", true},   {"192.168.71.1", false},
        {"127.0.0.1", false},      {"127.1.2.3", false},       {"10.9.9.9", false},
        {"192.168.71.255", false}, {"192.168.71.0", false},    {"255.255.255.255", false},
        {"224.0.0.1", false},      {"239.255.255.250", false}, {"240.0.0.7", false},
        {"0.0.0.0", false},        {"192.168.72.5", false},    {"8.8.8.8", false},
    };
    for (const Case& c : cases) {
        in_addr a{};
        ASSERT_EQ(inet_pton(AF_INET, c.address, &a), 1);
        // inet_pton stores network byte order, while the network's fields are in host order, hence
        // the ntohl.
        EXPECT_EQ(IsUnitAddressOn(ntohl(a.s_addr), network), c.unit) << c.address;
    }
    // A /30: two hosts between the network and its broadcast address; a /31
    // has no broadcast address, so its other end is a unit.
    const ListeningNetwork point{0x0A000001, 0xFFFFFFFC, {0x0A000001}};
    EXPECT_TRUE(IsUnitAddressOn(0x0A000002, point));
    EXPECT_FALSE(IsUnitAddressOn(0x0A000003, point));
    EXPECT_FALSE(IsUnitAddressOn(0x0A000000, point));
    const ListeningNetwork pair{0x0A000000, 0xFFFFFFFE, {0x0A000000}};
    EXPECT_TRUE(IsUnitAddressOn(0x0A000001, pair));
    EXPECT_FALSE(IsUnitAddressOn(0x0A000000, pair));
}

// A test unit in its own namespace: broadcasts announcements to port 1810
// and counts the replies that reach its port 1809.
class TestUnit {
  public:
    // The socket must be created while the thread is inside the unit's namespace. On Linux a
    // socket keeps the namespace it was created in, so the other methods can use it from the
    // test's own namespace once the guard has gone. Any failure is kept in ok_, which a test has
    // to check before it uses the unit.
    TestUnit(const NetNamespace& ns, const std::string& address) {
        EnterNamespace inside(ns);
        ok_ = inside.ok();
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        // Without this option Linux refuses a send to the broadcast address with EACCES.
        setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        // Binding sets both where replies arrive and the source of the broadcasts: the unit's
        // address with port 1809.
        local.sin_port = htons(kAnnouncementReplyPort);
        inet_pton(AF_INET, address.c_str(), &local.sin_addr);
        ok_ = ok_ && fd_ >= 0 &&
              bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
    }
    ~TestUnit() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    bool ok() const { return ok_; }

    // True means that the kernel took the whole datagram, not that the listener has received it.
    // Tests therefore wait for a visible effect after a broadcast.
    bool Broadcast(const std::vector<std::uint8_t>& bytes) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kAnnouncementPort);
        to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
        return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                      sizeof to) == static_cast<ssize_t>(bytes.size());
    }
    bool Broadcast(const std::array<std::uint8_t, kAnnouncementSize>& packet) const {
        return Broadcast(std::vector<std::uint8_t>(packet.begin(), packet.end()));
    }

    // The replies received so far (non-blocking).
    std::vector<std::vector<std::uint8_t>> Replies() {
        // Larger than an 82-byte reply, so a reply that is too long shows up with its extra bytes
        // instead of being cut to the expected size.
        std::array<std::uint8_t, 200> buffer{};
        for (;;) {
            // Returns -1 once the queue is empty, which ends the loop; an empty datagram returns 0
            // and is counted as a reply.
            const ssize_t n = recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n < 0) {
                break;
            }
            replies_.emplace_back(buffer.begin(), buffer.begin() + n);
        }
        // The list is never cleared, so a call returns the replies since the unit was created, not
        // just the new ones. Tests compare it with a running total.
        return replies_;
    }

  private:
    int fd_ = -1;
    bool ok_ = false;
    std::vector<std::vector<std::uint8_t>> replies_;
};

// What the listener's callbacks report. They can run on another thread than the test, so the
// fields are written and read under the mutex.
struct Observed {
    std::mutex mutex;
    std::string device_address;
    std::string status_line;
    MacFields mac;
    IpFields ip;
    std::vector<int> banners;
};

class ListenerInNamespaces : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fleetdesk::test::IsRoot()) {
            GTEST_SKIP() << "network namespaces need root";
        }
        tool_ = std::make_unique<NetNamespace>("ltool");
        unit_ns_ = std::make_unique<NetNamespace>("lunit");
        if (!tool_->ok() || !unit_ns_->ok()) {
            GTEST_SKIP() << "ip netns add failed: " << tool_->why();
        }
        ASSERT_TRUE(Link(*tool_, "v0", "192.168.71.1/24", *unit_ns_, "e0", "192.168.71.2/24"));
        log_.set_mode(Mode::Automatic);
    }

    // Starts one listener on 192.168.71.1 inside the tool's namespace, with
    // ping and `ip` unless told otherwise.
    void StartListener(IcmpSocketPolicy icmp = IcmpSocketPolicy::DatagramThenRaw,
                       NetCommands* commands = nullptr) {
        // Must come before the ping object and the listener are made. On Linux a new thread
        // inherits the network namespace of the thread that starts it, so the listener's thread
        // stays in the tool's namespace after this guard has ended.
        EnterNamespace inside(*tool_);
        ASSERT_TRUE(inside.ok());
        ping_ = std::make_unique<CPing>(icmp, pacing_);
        ASSERT_EQ(ping_->available(), icmp != IcmpSocketPolicy::None);
        ListenerServices services{log_,
                                  commands != nullptr ? *commands : commands_,
                                  *ping_,
                                  pacing_,
                                  detection_,
                                  count_,
                                  [this](const std::string& address) {
                                      std::lock_guard lock(seen_.mutex);
                                      seen_.device_address = address;
                                  },
                                  [this](const MacFields& mac, const IpFields& ip) {
                                      std::lock_guard lock(seen_.mutex);
                                      seen_.mac = mac;
                                      seen_.ip = ip;
                                  },
                                  [this](int kind) {
                                      std::lock_guard lock(seen_.mutex);
                                      seen_.banners.push_back(kind);
                                  }};
        listener_ = std::make_unique<MListener>(std::move(services), "192.168.71.1", 1);
        listener_->Start();
    }

    // Compares whole log entries, line ends included: "> Ping successful." without its \r\n would
    // not be found.
    bool Logged(const std::string& text) const {
        for (const auto& line : log_.Lines()) {
            if (line == text) {
                return true;
            }
        }
        return false;
    }
    int CountLogged(const std::string& text) const {
        int n = 0;
        for (const auto& line : log_.Lines()) {
            n += line == text ? 1 : 0;
        }
        return n;
    }
    std::vector<std::string> LastLines(std::size_t n) const {
        const auto lines = log_.Lines();
        // The min keeps the start inside the vector: asking for five of three lines returns all
        // three.
        return std::vector<std::string>(lines.end() - static_cast<long>(std::min(n, lines.size())),
                                        lines.end());
    }
    std::string StatusLine() {
        std::lock_guard lock(seen_.mutex);
        return seen_.status_line;
    }

    // Broadcasts `packet` until the listener's socket is surely bound: the
    // listener thread opens it after Start returns.
    void WaitUntilListening(TestUnit& unit) {
        // A datagram that is ignored in silence (all-ones start) probes the
        // socket; the oversized one below shows when it is read.
        std::vector<std::uint8_t> big(100, 0);
        // The probe is sent again at each poll because a datagram that arrives before the socket
        // is bound is lost. Several probes may be queued by the time the first error shows, so
        // more of these errors can be logged after this returns.
        ASSERT_TRUE(WaitFor(
            [&] {
                unit.Broadcast(big);
                return CountLogged("> Error: Socket Error (WSAEMSGSIZE).\r\n") > 0;
            },
            10s, 50ms));
    }

    const fleetdesk::Pacing pacing_{0.02};  // ping time-out 22 ms, re-send wait 6 ms
    StatusLog log_;
    NetCommands commands_{fleetdesk::Pacing(0.05)};
    Observed seen_;
    // Claim and Reset can run this callback, which locks seen_.mutex. A test must not call either
    // while it holds that mutex, since std::mutex is not recursive and the thread would lock
    // itself out.
    DetectionFlag detection_{[this](const std::string& text) {
        std::lock_guard lock(seen_.mutex);
        seen_.status_line = text;
    }};
    WorkerCount count_;
    std::unique_ptr<CPing> ping_;
    std::unique_ptr<NetNamespace> tool_;
    std::unique_ptr<NetNamespace> unit_ns_;
    // Declared last and so destroyed first: its callbacks write to seen_, and it works with the
    // log, the flag and the ping object, which must still exist while it shuts down.
    std::unique_ptr<MListener> listener_;
};

TEST_F(ListenerInNamespaces, DetectsTheFirstAnnouncementRoutesRepliesAndPings) {
    TestUnit unit(*unit_ns_, "192.168.71.2");
    ASSERT_TRUE(unit.ok());
    StartListener();
    WaitUntilListening(unit);
    EXPECT_TRUE(Logged("\r\n> Listening.....\r\n"));

    // Four 0xFF bytes first: ignored without a word.
    auto ignored = MakeAnnouncement({0x02, 0x4E, 0x57, 0, 0, 0x99}, {192, 168, 71, 2}, "ff");
    ignored[0] = ignored[1] = ignored[2] = ignored[3] = 0xFF;
    ASSERT_TRUE(unit.Broadcast(ignored));

    const auto packet =
        MakeAnnouncement({0x02, 0x4E, 0x57, 0x0A, 0xB0, 0x07}, {192, 168, 71, 2}, "unit-7");
    // Sent from the same socket after the ignored packet. Had that one claimed the detection,
    // unit-7 would be turned away and the wait below would run out.
    ASSERT_TRUE(unit.Broadcast(packet));
    ASSERT_TRUE(WaitFor(
        [&] {
            const auto lines = log_.Lines();
            // Both conditions are needed. The listening entry is already in the log before this
            // packet, and the ping entry alone would end the wait before the closing entry is
            // written.
            return Logged("> Ping successful.\r\n") && lines.back() == "\r\n> Listening.....\r\n";
        },
        20s));

    const std::vector<std::string> expected = {
        "> Received an IP and a MAC address from unit-7.\r\n",
        "> Testing Ping to 192.168.71.2.\r\n",
        "> Ping successful.\r\n",
        "\r\n> Listening.....\r\n",
    };
    const auto lines = log_.Lines();
    ASSERT_GE(lines.size(), expected.size());
    // Compares the tail, because entries from the probes stand in front of it.
    EXPECT_EQ(std::vector<std::string>(lines.end() - expected.size(), lines.end()), expected);
    for (const auto& line : lines) {
        EXPECT_EQ(line.find("ff"), std::string::npos) << line;
    }

    // The reply: the announcement with the PC's address in bytes 14..17.
    const auto replies = unit.Replies();
    // The unit answers the ping, so the reply is not sent again; a unit that stays silent gets
    // eleven.
    ASSERT_EQ(replies.size(), 1u);
    const auto want = AnnouncementReply(packet, 0xC0A84701);
    EXPECT_EQ(replies[0], std::vector<std::uint8_t>(want.begin(), want.end()));

    // A host route over the tool's adapter.
    EXPECT_NE(tool_->Run({"-4", "route", "show", "exact", "192.168.71.2/32"}).out.find("dev v0"),
              std::string::npos);
    {
        std::lock_guard lock(seen_.mutex);
        EXPECT_EQ(seen_.device_address, "192.168.71.2");
        EXPECT_EQ(seen_.mac, (MacFields{"02", "4E", "57", "0A", "B0", "07"}));
        EXPECT_EQ(seen_.ip, (IpFields{"192", "168", "71", "2"}));
        EXPECT_EQ(seen_.banners, std::vector<int>{2});
        EXPECT_EQ(seen_.status_line, "");
    }

    // A second announcement only shows on the status line.
    const std::size_t before = log_.Lines().size();
    const auto second =
        MakeAnnouncement({0x02, 0x4E, 0x57, 0x0A, 0xB0, 0x08}, {192, 168, 71, 2}, "unit-8");
    ASSERT_TRUE(unit.Broadcast(second));
    ASSERT_TRUE(
        WaitFor([&] { return StatusLine() == "Ignoring a packet from 02-4E-57-0A-B0-08"; }));
    EXPECT_EQ(log_.Lines().size(), before);
    EXPECT_EQ(unit.Replies().size(), 1u);

    listener_->Stop();
    // The listener may be waiting for a datagram when Stop is called, so the end of its worker is
    // polled for instead of expected at once.
    EXPECT_TRUE(WaitFor([&] { return count_.running() == 0; }, 5s));
    EXPECT_TRUE(listener_->ended());
}

TEST_F(ListenerInNamespaces, UnitThatNeverAnswersPingGetsElevenReplies) {
    // The unit's kernel ignores echo requests.
    ASSERT_EQ(fleetdesk::test::Run({fleetdesk::test::FindProgram("ip"), "netns", "exec",
                                    unit_ns_->name(), fleetdesk::test::FindProgram("sysctl"), "-qw",
                                    "net.ipv4.icmp_echo_ignore_all=1"})
                  .exit_code,
              0);
    // Created after echo requests have been switched off in its namespace, so no ping of this test
    // can be answered.
    TestUnit unit(*unit_ns_, "192.168.71.2");
    ASSERT_TRUE(unit.ok());
    StartListener();
    WaitUntilListening(unit);

    // No name: the detection line has no line end.
    ASSERT_TRUE(
        unit.Broadcast(MakeAnnouncement({0x02, 0x4E, 0x57, 0, 0, 0x42}, {192, 168, 71, 2}, "")));
    ASSERT_TRUE(WaitFor([&] { return Logged("> Warning: Ping request timed out.\r\n"); }, 30s));
    EXPECT_TRUE(Logged("> IP and MAC address have been detected."));
    // One reply for the detection and ten more while the ping stays unanswered. The second check
    // reads the count again, so a failure prints the number that was reached.
    EXPECT_TRUE(WaitFor([&] { return unit.Replies().size() == 11; }));
    EXPECT_EQ(unit.Replies().size(), 11u);
}

TEST_F(ListenerInNamespaces, ShortAnnouncementIsTakenAsReceivedIntoAZeroedBuffer) {
    TestUnit unit(*unit_ns_, "192.168.71.2");
    ASSERT_TRUE(unit.ok());
    StartListener();
    WaitUntilListening(unit);

    const auto whole =
        MakeAnnouncement({0x02, 0x4E, 0x57, 0x0A, 0xB0, 0x11}, {192, 168, 71, 2}, "unit-s12");
    // The lengths are 18, 26 and 19 bytes. "unit-s12" has eight letters, so the 26-byte datagram
    // ends right after the name and its terminating zero must come from the buffer. The 19-byte
    // case has to follow it: with bytes left over from the previous packet, the name would read
    // "unit-s12" again instead of "u".
    const struct Case {
        const char* what;
        std::size_t length;  // the first bytes of `whole` that are sent
        std::string detected;
    } cases[] = {
        {"MAC and address only: no name", kAnnouncementName,
         "> IP and MAC address have been detected."},
        {"a name cut by the datagram's end", kAnnouncementName + 8,
         "> Received an IP and a MAC address from unit-s12.\r\n"},
        {"a name's first byte only", kAnnouncementName + 1,
         "> Received an IP and a MAC address from u.\r\n"},
    };
    std::size_t replies = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases send the same MAC from one unit; without the reset the second and third would
        // be refused and show up on the status line alone.
        detection_.Reset();  // as automatic mode starts again
        const std::size_t before = log_.Lines().size();
        ASSERT_TRUE(
            unit.Broadcast(std::vector<std::uint8_t>(whole.begin(), whole.begin() + c.length)));
        const std::vector<std::string> expected = {
            c.detected,
            "> Testing Ping to 192.168.71.2.\r\n",
            "> Ping successful.\r\n",
            "\r\n> Listening.....\r\n",
        };
        // The last lines: a probe of WaitUntilListening may still be logged
        // before them.
        EXPECT_TRUE(WaitFor(
            [&] {
                const auto lines = log_.Lines();
                // Requiring four entries beyond the earlier count keeps an earlier case from
                // satisfying the wait.
                return lines.size() >= before + expected.size() &&
                       LastLines(expected.size()) == expected;
            },
            20s))
            << ::testing::PrintToString(LastLines(expected.size()));

        // The reply is a whole 82-byte packet: the bytes received, then zeros,
        // with the PC's address in bytes 14..17.
        std::array<std::uint8_t, kAnnouncementSize> received{};
        // Rebuilds what the listener should hold after a short read: for 19 bytes, the header,
        // MAC, address and "u", then 63 zeros.
        std::copy(whole.begin(), whole.begin() + static_cast<long>(c.length), received.begin());
        const auto want = AnnouncementReply(received, 0xC0A84701);
        // Replies() is cumulative, so one more than the previous total means exactly one reply for
        // this case.
        ASSERT_TRUE(WaitFor([&] { return unit.Replies().size() == replies + 1; }));
        EXPECT_EQ(unit.Replies().back(), std::vector<std::uint8_t>(want.begin(), want.end()));
        replies = unit.Replies().size();
        // Held to the end of the iteration and released before the next Reset, whose callback
        // takes the same mutex.
        std::lock_guard lock(seen_.mutex);
        EXPECT_EQ(seen_.device_address, "192.168.71.2");
        EXPECT_EQ(seen_.mac, (MacFields{"02", "4E", "57", "0A", "B0", "11"}));
        EXPECT_EQ(seen_.ip, (IpFields{"192", "168", "71", "2"}));
        EXPECT_EQ(seen_.banners.back(), 2);
    }
}

TEST_F(ListenerInNamespaces, WithoutIcmpSocketOrIpTheDetectionWarnsAndGoesOn) {
    TestUnit unit(*unit_ns_, "192.168.71.2");
    ASSERT_TRUE(unit.ok());
    // The search path names a directory that does not exist, so `ip` cannot be found and no host
    // route is added. The reply still arrives, because the adapter's /24 already covers
    // 192.168.71.2.
    NetCommands no_ip(fleetdesk::Pacing(0.05), {"/nonexistent"});
    StartListener(IcmpSocketPolicy::None, &no_ip);
    WaitUntilListening(unit);
    ASSERT_TRUE(unit.Broadcast(
        MakeAnnouncement({0x02, 0x4E, 0x57, 0, 0, 0x43}, {192, 168, 71, 2}, "unit-9")));
    // The order matters: the route is tried before the ping, and each failure leaves a warning in
    // its own place without ending the detection.
    const std::vector<std::string> expected = {
        "> Received an IP and a MAC address from unit-9.\r\n",
        "> Warning: ip not found on the system.\r\n",
        "> Testing Ping to 192.168.71.2.\r\n",
        "> Warning: Ping failed because the ICMP socket could not be opened.\r\n",
        "\r\n> Listening.....\r\n",
    };
    EXPECT_TRUE(WaitFor([&] { return LastLines(expected.size()) == expected; }, 20s))
        << ::testing::PrintToString(LastLines(expected.size()));
    // The unit is still told the PC's address, once: there is no ping loop.
    EXPECT_TRUE(WaitFor([&] { return unit.Replies().size() == 1; }));
    std::lock_guard lock(seen_.mutex);
    EXPECT_EQ(seen_.banners, std::vector<int>{2});
}

// A sender that announces addresses no unit on this segment can have: the
// PC's own, loopback, broadcast, multicast, another network. Each is ignored
// with its MAC on the status line - no line in the status box, no reply, no
// route, no ping - and the unit that announces itself afterwards is still
// the one detected.
TEST_F(ListenerInNamespaces, AnnouncedAddressesThatCannotBeAUnitAreIgnored) {
    {
        // What the listener reads of its adapter.
        EnterNamespace inside(*tool_);
        ASSERT_TRUE(inside.ok());
        // Reads the adapters of the current network namespace, which is why the guard above is
        // needed. The result also lists the loopback address, though the question was about
        // 192.168.71.1.
        const auto network = ReadListeningNetwork(0xC0A84701);
        ASSERT_TRUE(network);
        EXPECT_EQ(network->netmask, 0xFFFFFF00u);
        EXPECT_NE(std::find(network->own.begin(), network->own.end(), 0x7F000001u),
                  network->own.end());
        EXPECT_FALSE(ReadListeningNetwork(0xC0A84702));
    }
    TestUnit unit(*unit_ns_, "192.168.71.2");
    ASSERT_TRUE(unit.ok());
    StartListener();
    WaitUntilListening(unit);
    // Lists all routing tables, so a route added outside the main one would also make a
    // difference.
    const auto routes = [&] { return tool_->Run({"-4", "route", "show", "table", "all"}).out; };
    const std::string routes_before = routes();
    const std::size_t lines_before = log_.Lines().size();

    const struct Case {
        const char* what;
        std::array<std::uint8_t, 4> ip;
    } cases[] = {
        {"loopback", {127, 0, 0, 1}},
        {"the PC's own address", {192, 168, 71, 1}},
        {"the network's broadcast address", {192, 168, 71, 255}},
        {"the network address", {192, 168, 71, 0}},
        {"the limited broadcast address", {255, 255, 255, 255}},
        {"multicast", {224, 0, 0, 251}},
        {"another network", {10, 20, 30, 40}},
        {"the neighbouring network", {192, 168, 72, 9}},
        {"no address", {0, 0, 0, 0}},
    };
    // Gives each case its own MAC, from 02-4E-57-0B-00-20 to -28. The status line left by one case
    // therefore cannot satisfy the wait of the next.
    std::uint8_t serial = 0x20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::array<std::uint8_t, 6> mac = {0x02, 0x4E, 0x57, 0x0B, 0x00, serial++};
        ASSERT_TRUE(unit.Broadcast(MakeAnnouncement(mac, c.ip, "forged")));
        EXPECT_TRUE(
            WaitFor([&] { return StatusLine() == "Ignoring a packet from " + MacTextOf(mac); }));
    }
    // Checked after the last MAC has reached the status line, when all nine packets have been
    // handled.
    EXPECT_EQ(log_.Lines().size(), lines_before) << ::testing::PrintToString(log_.Lines());
    EXPECT_TRUE(unit.Replies().empty());
    EXPECT_EQ(routes(), routes_before);
    {
        std::lock_guard lock(seen_.mutex);
        EXPECT_EQ(seen_.device_address, "");
        EXPECT_TRUE(seen_.banners.empty());
    }

    // Detected without a Reset, which shows that the ignored packets did not use up the claim.
    const auto packet =
        MakeAnnouncement({0x02, 0x4E, 0x57, 0x0B, 0x01, 0x01}, {192, 168, 71, 2}, "real");
    ASSERT_TRUE(unit.Broadcast(packet));
    ASSERT_TRUE(WaitFor([&] { return Logged("> Ping successful.\r\n"); }, 20s));
    EXPECT_TRUE(Logged("> Received an IP and a MAC address from real.\r\n"));
    EXPECT_EQ(unit.Replies().size(), 1u);
    std::lock_guard lock(seen_.mutex);
    EXPECT_EQ(seen_.device_address, "192.168.71.2");
}

// A name with escape sequences and line ends stays inside its line, its
// controls shown as escapes.
TEST_F(ListenerInNamespaces, ANamesControlCharactersAreShownAsEscapes) {
    TestUnit unit(*unit_ns_, "192.168.71.2");
    ASSERT_TRUE(unit.ok());
    StartListener();
    WaitUntilListening(unit);
    // 51 bytes, so it fits the 64-byte field whole. If its line ends were logged as they are, the
    // second half would look like a message of the program itself.
    const std::string name = "u\x1b]0;t\x07\r\n> Successfully assigned the new address.\r\n";
    ASSERT_TRUE(
        unit.Broadcast(MakeAnnouncement({0x02, 0x4E, 0x57, 0x0C, 0, 1}, {192, 168, 71, 2}, name)));
    ASSERT_TRUE(WaitFor([&] { return Logged("> Ping successful.\r\n"); }, 20s));
    // Logged compares whole entries, so this also proves that the name did not split its line. The
    // final \r\n is the log entry's own; those from the name appear as \x0D\x0A.
    EXPECT_TRUE(
        Logged("> Received an IP and a MAC address from "
               "u\\x1B]0;t\\x07\\x0D\\x0A> Successfully assigned the new "
               "address.\\x0D\\x0A.\r\n"))
        << ::testing::PrintToString(log_.Lines());
}

TEST_F(ListenerInNamespaces, StopEndsABlockedListenerAtOnce) {
    StartListener();
    // Waits until the worker is running, so that Stop acts on a started thread. No datagram is
    // ever sent here, so nothing but Stop can wake it.
    ASSERT_TRUE(WaitFor([&] { return count_.running() == 1; }));
    listener_->Stop();
    EXPECT_TRUE(WaitFor([&] { return count_.running() == 0; }, 5s));
    // Starting and stopping without any traffic must log nothing; the listening entry that other
    // tests look for appears after they have sent datagrams.
    EXPECT_TRUE(log_.Lines().empty());
}

}  // namespace
}  // namespace tolvane
