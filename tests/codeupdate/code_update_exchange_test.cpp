// The one exchange routine of CCodeUpdate against a peer written here, on
// loopback: a unit that leaves the first requests of one command unanswered.
// What the routine does then (how often it resends, how many requests make a
// cycle, when it gives up, which lines it logs) comes from the profile data
// alone; the tool's and the console's profiles, and one of the test's own,
// are the rows. No root: the peer listens on a port the system picks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "codeupdate/code_update.h"
#include "tests/support/test_support.h"
#include "tests/codeupdate/image_builder.h"

namespace fleetdesk {
namespace {

using namespace codeupdate;

constexpr std::uint8_t kModel = 1;

// One request as the peer saw it.
struct Seen {
    std::uint8_t command = 0;
    std::uint16_t page = 0;
};

// A Code Update unit on 127.0.0.1: answers a model query with its model,
// every data packet with an acknowledgement of its page and every end packet
// with an acknowledgement, except the first `drop` requests of command
// `drop_command` (every one of them when `drop` is negative).
class DroppingPeer {
  public:
    DroppingPeer(std::uint8_t drop_command, int drop) : drop_command_(drop_command), drop_(drop) {
        EXPECT_EQ(socket_.Open(*Endpoint::Parse("127.0.0.1")), 1);
        port_ = socket_.LocalEndpoint()->port;
        thread_ = std::thread([this] { Run(); });
    }
    ~DroppingPeer() {
        stop_ = true;
        thread_.join();
    }

    std::uint16_t port() const { return port_; }

    std::vector<Seen> Requests(std::uint8_t command) const {
        std::lock_guard lock(mutex_);
        std::vector<Seen> out;
        std::copy_if(seen_.begin(), seen_.end(), std::back_inserter(out),
                     [&](const Seen& s) { return s.command == command; });
        return out;
    }

  private:
    void Run() {
        std::array<std::uint8_t, kReceiveBufferSize> buffer{};
        int dropped = 0;
        while (!stop_) {
            const RecvResult r = socket_.ReceiveFrom(buffer, std::chrono::milliseconds(20));
            if (r.status != RecvStatus::Datagram || r.length < kHeaderSize) {
                continue;
            }
            const std::uint8_t command = buffer[0];
            const auto page = static_cast<std::uint16_t>(buffer[3] | (buffer[4] << 8));
            {
                std::lock_guard lock(mutex_);
                seen_.push_back({command, page});
            }
            if (command == drop_command_ && (drop_ < 0 || dropped < drop_)) {
                ++dropped;
                continue;
            }
            Reply reply{TFTP_ACK, 0, page};
            if (command == TFTP_MODEL) {
                reply = Reply{TFTP_MODEL, kModel, 0};
            } else if (command == TFTP_END) {
                reply = Reply{TFTP_ACK, 0, 0};
            }
            socket_.SendTo(r.from, reply.Encode());
        }
    }

    const std::uint8_t drop_command_;
    const int drop_;
    UdpSocket socket_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
    std::thread thread_;
};

Profile SmallProfile() {
    Profile p = ConsoleProfile();
    p.tries = 2;
    p.cycle_limit = 3;
    return p;
}

struct ExchangeCase {
    const char* name;
    Profile profile;
    // Receive periods: long enough where an answer must not be missed on a
    // loaded machine, short where only silence follows.
    double receive_scale;
    int kind;
    std::uint8_t drop_command;
    int drop;
    int result;
    std::size_t requests;  // of drop_command (the first page's packet for data)
    std::vector<std::string> timeout_lines;
    const char* last_line;
};

std::vector<ExchangeCase> Cases() {
    const Profile tool = ToolProfile();
    const Profile console = ConsoleProfile();
    std::vector<std::string> console_page_give_up;
    for (int i = 1; i <= 10; ++i) {
        console_page_give_up.push_back("recv timeout ( retry " + std::to_string(i) + " )\n");
    }
    std::vector<std::string> console_query_give_up;
    for (int i = 1; i <= 10; ++i) {
        console_query_give_up.push_back("Receive Timeout (retry " + std::to_string(i) + ")\n");
    }
    return {
        {"ToolResendsAPageAfterEachSilentCycle",
         tool,
         1.0 / 30,
         4,
         TFTP_DATA,
         2,
         1,
         3,
         {"> recv timeout\n", "> recv timeout\n"},
         "> File Transfered (End transferFile)\n"},
        {"ConsoleResendsAPageAfterEachSilentCycle",
         console,
         0.2,
         4,
         TFTP_DATA,
         2,
         1,
         3,
         {"recv timeout ( retry 1 )\n", "recv timeout ( retry 2 )\n"},
         "File Transfered\n"},
        {"ConsoleGivesUpOnAPageAfterTenCycles", console, 0.02, 4, TFTP_DATA, -1, -91, 10,
         console_page_give_up, "Error: Receive Timeout !!!\n"},
        {"ToolResendsAPageWithoutLimit", tool, 0.002, 4, TFTP_DATA, 12, 1, 13,
         std::vector<std::string>(12, "> recv timeout\n"),
         "> File Transfered (End transferFile)\n"},
        {"ConsoleResendsTheEndPacketAfterSilence",
         console,
         0.2,
         4,
         TFTP_END,
         3,
         1,
         4,
         {"recv timeout..** ( retry 1 )\n", "recv timeout..** ( retry 2 )\n",
          "recv timeout..** ( retry 3 )\n"},
         "File Transfered\n"},
        {"ToolModelQueryEndsAfterOneSilentCycle",
         tool,
         0.002,
         10,
         TFTP_MODEL,
         -1,
         -91,
         15,
         {"> recv timout\n"},
         "> recv timout\n"},
        {"ConsoleModelQueryAsksFiveTimesInEachOfTenCycles", console, 0.02, 10, TFTP_MODEL, -1, -91,
         50, console_query_give_up, "Error: Receive Timeout !!!\n"},
        {"ToolModelQueryIsAnsweredWithinItsFifteenTries",
         tool,
         1.0 / 30,
         10,
         TFTP_MODEL,
         14,
         1,
         15,
         {},
         "> Getting vardaBox model...\n"},
        {"ConsoleModelQueryCountsItsCyclesUntilAnswered",
         console,
         0.2,
         10,
         TFTP_MODEL,
         14,
         1,
         15,
         {"Receive Timeout (retry 1)\n", "Receive Timeout (retry 2)\n"},
         "Receive Timeout (retry 2)\n"},
        {"ProfileTriesAndCycleLimitAreData",
         SmallProfile(),
         0.02,
         10,
         TFTP_MODEL,
         -1,
         -91,
         6,
         {"Receive Timeout (retry 1)\n", "Receive Timeout (retry 2)\n",
          "Receive Timeout (retry 3)\n"},
         "Error: Receive Timeout !!!\n"},
        {"ProfileCycleLimitEndsThePageResends",
         SmallProfile(),
         0.02,
         4,
         TFTP_DATA,
         -1,
         -91,
         3,
         {"recv timeout ( retry 1 )\n", "recv timeout ( retry 2 )\n", "recv timeout ( retry 3 )\n"},
         "Error: Receive Timeout !!!\n"},
    };
}

class ExchangeTest : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(ExchangeTest, ResendsAndGivesUpAsTheProfileSays) {
    const ExchangeCase& c = GetParam();
    DroppingPeer peer(c.drop_command, c.drop);
    const Pacing waits(0);
    const Pacing receive(c.receive_scale);
    CCodeUpdate cu(c.profile, waits);
    cu.SetReceivePacing(receive);
    cu.SetDevicePort(peer.port());
    cu.SetDeviceAddress("127.0.0.1");
    cu.SetPassword("secret");
    std::mutex log_mutex;
    std::vector<std::string> log;
    cu.SetLogSink([&](const std::string& line) {
        std::lock_guard lock(log_mutex);
        log.push_back(line);
    });
    // A logo is 16 plain pages; the model query compares the unit's answer
    // with the model of the encoded image loaded last.
    if (c.kind == static_cast<int>(TransferKind::ModelQuery)) {
        test::EncodedParams image;
        image.model = kModel;
        image.data = test::Pattern(4096 + kIdataSize);
        cu.SetEncoded(true);
        ASSERT_GT(cu.LoadConsole(test::Encoded(image), 2), 0);
    } else {
        cu.SetEncoded(false);
        ASSERT_GT(cu.LoadConsole(test::Pattern(16 * kPageSize), 4), 0);
    }
    log.clear();

    UdpSocket socket;
    ASSERT_EQ(socket.Open(Endpoint{}), 1);
    EXPECT_EQ(cu.TransferFile(socket, "127.0.0.1", c.kind), c.result);

    const auto dropped = [&] {
        std::vector<Seen> requests = peer.Requests(c.drop_command);
        if (c.drop_command == TFTP_DATA) {
            // The first page's packet is the one left unanswered.
            std::erase_if(requests, [](const Seen& s) { return s.page != kLogoFirstPage; });
        }
        return requests.size();
    };
    // The last request may still be on its way to the peer's thread when
    // the transfer gives up.
    test::WaitFor([&] { return dropped() >= c.requests; }, std::chrono::seconds(2));
    EXPECT_EQ(dropped(), c.requests);

    std::lock_guard lock(log_mutex);
    std::vector<std::string> timeouts;
    // The lines of silent cycles; the give-up line is the last line.
    std::copy_if(log.begin(), log.end(), std::back_inserter(timeouts), [](const std::string& l) {
        return l.rfind("Error:", 0) != 0 &&
               (l.find("imeout") != std::string::npos || l.find("timout") != std::string::npos);
    });
    EXPECT_EQ(timeouts, c.timeout_lines);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), c.last_line);
}

INSTANTIATE_TEST_SUITE_P(Profiles, ExchangeTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fleetdesk
