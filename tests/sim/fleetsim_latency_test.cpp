// Slow and failing units: the event loop's timed tasks in-process, then the
// fleetsim program's reply delay (--latency, --jitter, latency=) against
// snmpget and curl, and its control socket (offline, online, latency,
// restart) on a running fleet.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "sim/fleetsim/event_loop.h"
#include "tests/support/test_support.h"

namespace fleetdesk::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string kFleetsim = FLEETDESK_BINARY_DIR "/sim/fleetsim/fleetsim";
const char* kSysName = "1.3.6.1.2.1.1.5.0";

int SnmpPort() {
    return IsRoot() ? 161 : 16161;
}
int HttpPort() {
    return IsRoot() ? 80 : 18080;
}

TEST(EventLoopTasks, RunInOrderOfDueTimeFromAnyThreadAndAreDroppedAtStop) {
    sim::EventLoop loop;
    std::string error;
    ASSERT_TRUE(loop.Start(&error)) << error;
    std::mutex lock;
    std::vector<int> ran;
    const auto now = Clock::now();
    // Given out of order from this thread; two share one due time.
    for (const auto& [delay, id] :
         std::vector<std::pair<int, int>>{{60, 3}, {20, 1}, {40, 2}, {60, 4}}) {
        loop.At(now + milliseconds(delay), [&, id] {
            std::lock_guard g(lock);
            ran.push_back(id);
        });
    }
    // A task that schedules another from the loop thread.
    loop.At(now + milliseconds(10), [&] {
        loop.At(Clock::now() + milliseconds(70), [&] {
            std::lock_guard g(lock);
            ran.push_back(5);
        });
    });
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard g(lock);
        return ran.size() == 5;
    }));
    EXPECT_GE(Clock::now() - now, milliseconds(60));
    {
        std::lock_guard g(lock);
        EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4, 5}));
    }
    auto witness = std::make_shared<int>(0);
    loop.At(Clock::now() + std::chrono::hours(1), [witness] { ++*witness; });
    EXPECT_EQ(loop.PendingTasks(), 1u);
    loop.Stop();
    EXPECT_EQ(loop.PendingTasks(), 0u);
    EXPECT_EQ(witness.use_count(), 1);  // the dropped task was destroyed
    EXPECT_EQ(*witness, 0);
}

// A fleetsim process with a control socket.
class SlowFleet {
  public:
    SlowFleet(const std::vector<std::string>& units, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {kFleetsim,
                                         "--snmp-port",
                                         std::to_string(SnmpPort()),
                                         "--http-port",
                                         std::to_string(HttpPort()),
                                         "--codeupdate-port",
                                         "0",
                                         "--control",
                                         control_path(),
                                         "--event-log",
                                         dir_ / "events.jsonl"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.insert(argv.end(), units.begin(), units.end());
        process_ = std::make_unique<Process>(argv);
        ready_ =
            WaitFor([&] { return process_->Stdout().find("fleetsim: ready") != std::string::npos; },
                    std::chrono::seconds(10));
    }
    bool ready() const { return ready_; }
    std::string output() const { return process_->Stdout() + process_->Stderr(); }
    std::string control_path() const { return dir_ / "control"; }

    int pid() const { return process_->pid(); }

    // Sends command lines on one connection and returns the reply lines.
    std::vector<std::string> Control(const std::vector<std::string>& lines) const {
        std::vector<std::string> replies;
        const int fd = ConnectControl(control_path());
        if (fd < 0) {
            return replies;
        }
        std::string pending;
        for (const auto& line : lines) {
            const std::string text = line + "\n";
            EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
            replies.push_back(ReadReply(fd, &pending));
        }
        close(fd);
        return replies;
    }

    // A connection to the control socket whose reads and writes give up
    // after 10 s, so that a channel that never answers fails a test rather
    // than hanging it. -1 (and a failure) when it cannot connect.
    static int ConnectControl(const std::string& path) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size());
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ADD_FAILURE() << "cannot connect to " << path;
            if (fd >= 0) {
                close(fd);
            }
            return -1;
        }
        const timeval limit{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        return fd;
    }

    // The next reply line on `fd` (bytes after it stay in `pending`); what
    // came before the end, a timeout or a close, without its line end.
    static std::string ReadReply(int fd, std::string* pending) {
        while (pending->find('\n') == std::string::npos) {
            char buffer[256];
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            pending->append(buffer, static_cast<std::size_t>(n));
        }
        const auto nl = pending->find('\n');
        std::string reply = pending->substr(0, nl);
        pending->erase(0, nl == std::string::npos ? pending->size() : nl + 1);
        return reply;
    }

  private:
    TempDir dir_;
    std::unique_ptr<Process> process_;
    bool ready_ = false;
};

struct Timed {
    RunResult result;
    milliseconds elapsed{0};
};

Timed SnmpGet(const std::string& address, int timeout_s = 3) {
    const auto start = Clock::now();
    Timed t;
    t.result =
        test::Run({"snmpget", "-v1", "-c", "public", "-r", "0", "-t", std::to_string(timeout_s),
                   "-Oqv", address + ":" + std::to_string(SnmpPort()), kSysName});
    t.elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    return t;
}

TEST(FleetsimLatency, EveryReplyOfASlowUnitIsLateWithoutHoldingUpOtherUnits) {
    LoopbackBlock ip(2);
    // The fleet's latency is 600 ms; the second unit has its own 0.
    SlowFleet fleet({"vardabox2@" + ip[0], "tiribox@" + ip[1] + ",latency=0"},
                    {"--latency", "600", "--jitter", "100"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();

    auto slow = std::async(std::launch::async, [&] { return SnmpGet(ip[0]); });
    // Asked while the slow unit's answer waits on the same event loop.
    const Timed fast = SnmpGet(ip[1]);
    const Timed late = slow.get();
    EXPECT_EQ(late.result.exit_code, 0) << late.result.err;
    EXPECT_NE(late.result.out.find("VardaBox2-"), std::string::npos);
    EXPECT_GE(late.elapsed, milliseconds(600));
    EXPECT_EQ(fast.result.exit_code, 0) << fast.result.err;
    EXPECT_NE(fast.result.out.find("TiriBox-"), std::string::npos) << fast.result.out;
    EXPECT_LT(fast.elapsed, late.elapsed - milliseconds(300));

    // The web server of the slow unit answers late too.
    const auto start = Clock::now();
    const RunResult web =
        test::Run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                   "http://" + ip[0] + ":" + std::to_string(HttpPort()) + "/login.php"});
    EXPECT_EQ(web.out, "200") << web.err;
    EXPECT_GE(Clock::now() - start, milliseconds(600));
}

TEST(FleetsimControl, TakesUnitsOfflineAndBackMakesThemSlowAndRestartsThem) {
    LoopbackBlock ip(2);
    SlowFleet fleet({"vardabox2@" + ip[0], "vardabox8@" + ip[1]}, {"--reboot-seconds", "1"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();

    EXPECT_EQ(fleet.Control({"offline " + ip[0]}), std::vector<std::string>{"ok"});
    const Timed off = SnmpGet(ip[0], 1);
    EXPECT_NE(off.result.exit_code, 0) << off.result.out;
    EXPECT_EQ(SnmpGet(ip[1]).result.exit_code, 0);  // the other unit still answers

    EXPECT_EQ(fleet.Control({"online " + ip[0], "latency " + ip[0] + " 500"}),
              (std::vector<std::string>{"ok", "ok"}));
    const Timed slow = SnmpGet(ip[0]);
    EXPECT_EQ(slow.result.exit_code, 0) << slow.result.err;
    EXPECT_GE(slow.elapsed, milliseconds(500));
    EXPECT_EQ(fleet.Control({"latency " + ip[0] + " 0"}), std::vector<std::string>{"ok"});
    const Timed quick = SnmpGet(ip[0]);
    EXPECT_EQ(quick.result.exit_code, 0);
    EXPECT_LT(quick.elapsed, milliseconds(500));

    // A restart: silent at once, back after the (1 s) restart period.
    EXPECT_EQ(fleet.Control({"restart " + ip[1]}), std::vector<std::string>{"ok"});
    EXPECT_NE(SnmpGet(ip[1], 1).result.exit_code, 0);
    EXPECT_TRUE(WaitFor([&] { return SnmpGet(ip[1], 1).result.exit_code == 0; },
                        std::chrono::seconds(10), milliseconds(50)));

    // Bad commands are refused with a reason, on the same connection.
    const std::vector<std::string> bad = {"",
                                          "reboot " + ip[0],
                                          "offline 127.0.0.254",
                                          "offline",
                                          "latency " + ip[0],
                                          "latency " + ip[0] + " -5",
                                          "latency " + ip[0] + " 5ms",
                                          "online " + ip[0] + " now"};
    const auto replies = fleet.Control(bad);
    ASSERT_EQ(replies.size(), bad.size());
    for (std::size_t i = 0; i < bad.size(); ++i) {
        EXPECT_EQ(replies[i].rfind("error: ", 0), 0u) << bad[i] << " -> " << replies[i];
    }
    EXPECT_EQ(SnmpGet(ip[0]).result.exit_code, 0);  // nothing changed by them
}

// Resident memory of a process in KiB (VmRSS), 0 when unknown.
long ResidentKib(int pid) {
    const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("VmRSS:");
    return at == std::string::npos ? 0 : std::atol(status.c_str() + at + 6);
}

// True when the peer has closed `fd`: a read returns end of file or a reset.
bool ClosedByPeer(int fd) {
    char byte;
    const ssize_t n = recv(fd, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// A client that connects and says nothing, or stops in the middle of a line,
// holds up no other client; each connection keeps its own unfinished line.
TEST(FleetsimControl, AnIdleConnectionHoldsUpNoOtherClient) {
    LoopbackBlock ip(1);
    SlowFleet fleet({"vardabox2@" + ip[0]});
    ASSERT_TRUE(fleet.ready()) << fleet.output();

    const int idle = SlowFleet::ConnectControl(fleet.control_path());
    const int halfway = SlowFleet::ConnectControl(fleet.control_path());
    ASSERT_GE(idle, 0);
    ASSERT_GE(halfway, 0);
    const std::string start = "offl";
    ASSERT_EQ(write(halfway, start.data(), start.size()), static_cast<ssize_t>(start.size()));

    const auto asked = Clock::now();
    EXPECT_EQ(fleet.Control({"offline " + ip[0]}), std::vector<std::string>{"ok"});
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(5));
    EXPECT_NE(SnmpGet(ip[0], 1).result.exit_code, 0);

    // The line begun earlier is finished: "offl" + "ine ..." is one command,
    // not two.
    std::string pending;
    const std::string rest = "ine " + ip[0] + "\nonline " + ip[0] + "\n";
    ASSERT_EQ(write(halfway, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    EXPECT_EQ(SlowFleet::ReadReply(halfway, &pending), "ok");
    EXPECT_EQ(SlowFleet::ReadReply(halfway, &pending), "ok");
    EXPECT_EQ(SnmpGet(ip[0]).result.exit_code, 0);

    // The idle one is still served when it speaks at last.
    const std::string line = "latency " + ip[0] + " 0\n";
    ASSERT_EQ(write(idle, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    std::string idle_pending;
    EXPECT_EQ(SlowFleet::ReadReply(idle, &idle_pending), "ok");
    close(idle);
    close(halfway);
}

// A line of 4096 bytes is a command; one byte more is refused and the
// connection closed; a line that never ends is cut off after its first 4 KiB
// instead of being kept in memory.
TEST(FleetsimControl, ALineLongerThanFourKibIsRefusedAndItsConnectionClosed) {
    LoopbackBlock ip(1);
    SlowFleet fleet({"vardabox2@" + ip[0]});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    const std::string command = "offline " + ip[0];

    const struct {
        std::size_t length;  // without the line end
        const char* reply;
        bool closed;
    } cases[] = {
        {4095, "ok", false},
        {4096, "ok", false},
        {4097, "error: line too long (more than 4096 bytes)", true},
        {100000, "error: line too long (more than 4096 bytes)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const int fd = SlowFleet::ConnectControl(fleet.control_path());
        ASSERT_GE(fd, 0);
        std::string text = command + std::string(c.length - command.size(), ' ') + "\n";
        // Sent in one go where the channel takes it; a refused line may see
        // the connection closed before all of it is out.
        [[maybe_unused]] const ssize_t sent = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        std::string pending;
        EXPECT_EQ(SlowFleet::ReadReply(fd, &pending), c.reply);
        if (c.closed) {
            EXPECT_TRUE(ClosedByPeer(fd));
        } else {
            // Still open: the next command is answered.
            const std::string next = "online " + ip[0] + "\n";
            ASSERT_EQ(write(fd, next.data(), next.size()), static_cast<ssize_t>(next.size()));
            EXPECT_EQ(SlowFleet::ReadReply(fd, &pending), "ok");
        }
        close(fd);
    }

    // An endless line: 64 MiB offered, the channel closes the connection
    // long before and its memory does not follow.
    const long before = ResidentKib(fleet.pid());
    const int fd = SlowFleet::ConnectControl(fleet.control_path());
    ASSERT_GE(fd, 0);
    const std::string chunk(64 * 1024, 'x');
    std::size_t offered = 0;
    while (offered < 64u * 1024 * 1024) {
        const ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        offered += static_cast<std::size_t>(n);
    }
    EXPECT_LT(offered, 8u * 1024 * 1024) << "the channel kept reading a line without end";
    std::string pending;
    EXPECT_EQ(SlowFleet::ReadReply(fd, &pending), "error: line too long (more than 4096 bytes)");
    close(fd);
    EXPECT_LT(ResidentKib(fleet.pid()) - before, 8 * 1024);
    EXPECT_EQ(fleet.Control({"online " + ip[0]}), std::vector<std::string>{"ok"});
}

TEST(FleetsimControl, BadLatencyOptionsAreUsageErrors) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{kFleetsim, "--latency", "-1", "vardabox2@127.0.250.1"},
          std::vector<std::string>{kFleetsim, "--jitter", "x", "vardabox2@127.0.250.1"},
          std::vector<std::string>{kFleetsim, "vardabox2@127.0.250.1,latency=fast"}}) {
        const RunResult r = test::Run(args, {}, {}, std::chrono::seconds(10));
        EXPECT_EQ(r.exit_code, 2) << args.back() << ": " << r.err;
    }
}

}  // namespace
}  // namespace fleetdesk::test
