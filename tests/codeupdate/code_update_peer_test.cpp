// CCodeUpdate against the Code Update device peer on loopback, UDP port 69.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "codeupdate/code_update.h"
#include "sim/codeupdate/codeupdate_peer.h"
#include "tests/codeupdate/image_builder.h"
#include "tests/support/test_support.h"

namespace fleetdesk {
namespace {

using namespace codeupdate;
using sim::CodeUpdatePacket;

// Drives CCodeUpdate over real UDP sockets against a simulated device and checks the packets sent,
// the return code, the log lines and the progress reports. A test starts a peer with chosen
// faults, makes a CCodeUpdate aimed at its address, loads an image or calls Upload, and then reads
// what the peer recorded. The fixture owns the peer, the loopback addresses, the pacing and the
// log, so StartPeer has to run before Packets. Tests that loop over a table start a new peer per
// case and clear the log at the end of it. Positive results mean success, negative ones name the
// failure.
constexpr const char* kPassword = "sesame-0123456789";  // longer than the 16-byte field

class PeerTest : public ::testing::Test {
  protected:
    // GTEST_SKIP returns from SetUp at once and the test body is then not run, so no test sees
    // addresses_ while it is still null.
    void SetUp() override {
        if (!test::IsRoot()) {
            GTEST_SKIP() << "binds UDP port 69 on loopback addresses (needs root)";
        }
        // The first address belongs to the device; the second is the one from which the peer sends
        // its stranger replies.
        addresses_ = std::make_unique<test::LoopbackBlock>(2);
    }

    // Replaces any earlier peer: the assignment to peer_ destroys the old one before Start asks
    // for the same address and port. A reference returned by a previous call dangles from then on.
    sim::CodeUpdatePeer& StartPeer(sim::CodeUpdateFaults faults = {}, std::uint8_t model = 1) {
        sim::CodeUpdatePeerConfig config;
        config.model = model;
        config.password = kPassword;
        config.faults = faults;
        config.stranger_address = (*addresses_)[1];
        peer_ = std::make_unique<sim::CodeUpdatePeer>(config);
        // EXPECT rather than ASSERT, because the ASSERT macros return without a value and so
        // compile only in void functions.
        EXPECT_EQ(peer_->Start(address(), 69), 1);
        return *peer_;
    }

    // Receive periods long enough that a loaded machine never misses an
    // answer, unless a test wants silence to pass quickly.
    std::unique_ptr<CCodeUpdate> Make(CodeUpdateProfile profile, double receive_scale = 0.2,
                                      double wait_scale = 0) {
        // The fixture holds both Pacing objects because CCodeUpdate is given references to them.
        // Another call to Make replaces them, so a test goes on only with the object it made last.
        // Receive periods and fixed waits scale separately: at 0.2 a 500 ms console period becomes
        // 100 ms, while the default wait scale of 0 removes the flash wait.
        receive_ = std::make_unique<Pacing>(receive_scale);
        waits_ = std::make_unique<Pacing>(wait_scale);
        auto cu = std::make_unique<CCodeUpdate>(profile, *waits_);
        cu->SetReceivePacing(*receive_);
        cu->SetDeviceAddress(address());
        cu->SetPassword(kPassword);
        // The sink runs on whatever thread does the transfer, which in the stop test is a worker,
        // hence the lock around log_.
        cu->SetLogSink([this](const std::string& t) {
            std::lock_guard lock(log_mutex_);
            log_.push_back(t);
        });
        return cu;
    }

    // Opens a fresh socket per call, so no late reply to an earlier transfer can be read by this
    // one. It skips Upload's sequence and runs just the step for the given kind; kind 10 is the
    // model query alone.
    int Transfer(CCodeUpdate& cu, int kind) {
        UdpSocket socket;
        EXPECT_EQ(socket.Open(Endpoint{}), 1);
        return cu.TransferFile(socket, address(), kind);
    }

    const std::string& address() const { return (*addresses_)[0]; }

    // Returns a copy made under the lock, so callers can search it while a transfer is still
    // logging.
    std::vector<std::string> Log() {
        std::lock_guard lock(log_mutex_);
        return log_;
    }
    // Compares whole lines, so the text must include the newline and, for the Tool profile, the
    // leading "> ".
    bool Logged(const std::string& line) {
        const auto log = Log();
        return std::find(log.begin(), log.end(), line) != log.end();
    }
    int CountLogged(const std::string& prefix) {
        const auto log = Log();
        // rfind with position 0 can match only at the start of the line, which makes it a prefix
        // test.
        return static_cast<int>(std::count_if(
            log.begin(), log.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
    }

    // Keeps the order in which the peer recorded the packets, so an index into the result is the
    // sending order within one command.
    std::vector<CodeUpdatePacket> Packets(std::uint8_t command) const {
        std::vector<CodeUpdatePacket> out;
        for (const auto& p : peer_->device().Packets()) {
            if (p.command == command) {
                out.push_back(p);
            }
        }
        return out;
    }

    // Members are destroyed in reverse order, so the peer goes before the addresses it was started
    // on.
    std::unique_ptr<Pacing> waits_;
    std::unique_ptr<Pacing> receive_;
    std::unique_ptr<test::LoopbackBlock> addresses_;
    std::unique_ptr<sim::CodeUpdatePeer> peer_;
    std::mutex log_mutex_;
    std::vector<std::string> log_;
};

// What the page loop must put on the wire for one image.
struct PageCase {
    const char* name;
    CodeUpdateProfile profile;
    bool one_page;
    int kind;
    std::uint16_t start;
    // One past the last page: 0 to 40 means pages 0 to 39.
    std::uint16_t end;
    // Expected in the count field of the first end packet, where a data packet has its number of
    // pages.
    std::uint8_t end_code;
    std::vector<std::uint8_t> first_flags;  // flags of the first packets; the rest 0
    // Page packets only; the clearing packet that follows an encoded image is not counted. The
    // logo has 1401 - 1385 = 16 pages, four to a packet, so 4.
    std::size_t packets;
};

// Replays the page loop's arithmetic packet by packet and compares it with the record. The flagged
// packets cover pages 0 to 3 in both microcode cases: one packet of four pages, or four packets of
// one page.
TEST_F(PeerTest, PageLoopSendsRangesFlagsAndChecksums) {
    const std::vector<PageCase> cases = {
        // Encoded microcode of length 10,000: pages 0 to 39.
        {"MicrocodeFourPages", CodeUpdateProfile::Console, false, 2, 0, 40, 11, {0x81, 0x00}, 10},
        {"MicrocodeOnePage",
         CodeUpdateProfile::Tool,
         true,
         2,
         0,
         40,
         11,
         {0x81, 0x01, 0x01, 0x01, 0x00},
         40},
        {"Logo", CodeUpdateProfile::Console, false, 4, 1385, 1401, 11, {0x00}, 4},
        {"WebPagesOnePage", CodeUpdateProfile::Tool, true, 6, 0, 845, 13, {0x00}, 845},
        {"Idata", CodeUpdateProfile::Console, false, 9, 1690, 1802, 11, {0x00}, 28},
    };
    const auto gif = test::Pattern(1000, 5);
    const auto web = test::Pattern(5000, 6);
    for (const PageCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto& peer = StartPeer();
        auto cu = Make(c.profile);
        cu->SetOnePage(c.one_page);
        // Kind 9 has no file of its own. Its data is the tail that LoadConsole splits off a type 2
        // microcode, so both cases load the same file and get 10000, the length without that tail.
        if (c.kind == 2 || c.kind == 9) {
            cu->SetEncoded(true);
            ASSERT_EQ(cu->LoadConsole(test::Microcode(10000), 2), 10000);
        } else {
            cu->SetEncoded(false);
            ASSERT_GT(cu->LoadConsole(c.kind == 4 ? gif : web, c.kind), 0);
        }
        ASSERT_EQ(Transfer(*cu, c.kind), 1);

        // True for kind 2 only. Kind 9 also runs with SetEncoded(true), but its packets have
        // neither the 8 extra bytes nor a clearing packet.
        const bool encoded = c.kind == 2;
        const auto source = c.kind == 9 ? cu->image().idata() : cu->image().buffer();
        const auto data = Packets(TFTP_DATA);
        // The clearing packet is also TFTP_DATA and comes last, so it is taken off before the page
        // packets are counted.
        const std::size_t page_packets = encoded ? data.size() - 1 : data.size();
        ASSERT_EQ(page_packets, c.packets);
        std::size_t offset = 0;
        std::uint16_t page = c.start;
        for (std::size_t i = 0; i < c.packets; ++i) {
            SCOPED_TRACE(i);
            const auto& p = data[i];
            const std::uint8_t flags = i < c.first_flags.size() ? c.first_flags[i] : 0x00;
            EXPECT_EQ(p.flags, flags);
            EXPECT_EQ(p.page, page);
            // The minimum would shorten a last packet that had fewer than four pages left. The
            // ranges in this table divide evenly, for example 112 / 4 = 28 packets.
            const std::size_t count = c.one_page ? 1 : std::min(4, c.end - page);
            EXPECT_EQ(p.count, count);
            // The first packet of an encoded image carries 8 bytes more than its pages: 4 * 256 +
            // 8 = 1032, then 1024 for the others. The offset moves on by the same amount, so later
            // pages start 8 bytes further into the buffer than their page number suggests.
            const std::size_t bytes = count * kPageSize + (encoded && i == 0 ? 8 : 0);
            ASSERT_EQ(p.payload.size(), bytes);
            EXPECT_TRUE(std::equal(p.payload.begin(), p.payload.end(), source.begin() + offset));
            EXPECT_EQ(p.version, kVersionCurrent);
            offset += bytes;
            page = static_cast<std::uint16_t>(page + count);
        }
        // Shows that the packets covered the range without a gap, up to the exclusive end.
        EXPECT_EQ(page, c.end);

        const auto ends = Packets(TFTP_END);
        ASSERT_EQ(ends.size(), encoded ? 2u : 1u);
        EXPECT_EQ(ends[0].count, c.end_code);
        EXPECT_EQ(ends[0].page, 0);
        EXPECT_EQ(ends[0].flags, encoded ? 0x01 : 0x00);
        // An ASSERT, because the next line dereferences the decoded payload without testing it.
        ASSERT_EQ(ends[0].raw.size(), 29u);
        const auto end = *EndPayload::Decode(ends[0].payload);
        EXPECT_EQ(end.start_page, c.start);
        EXPECT_EQ(end.end_page, c.end);
        // The checksum runs over whole pages, padding included: 16 * 256 = 4096 bytes for the
        // logo, although its file has 1000. For encoded microcode it takes the first 40 * 256 =
        // 10240 bytes and so leaves out the last 8 of the 10248 sent.
        EXPECT_EQ(end.checksum,
                  CodeUpdateCrc16(source.first(static_cast<std::size_t>(c.end - c.start) * 256)));
        if (encoded) {
            // Clearing packet, then the closing end packet with the same range.
            const auto& clear = data.back();
            EXPECT_EQ(clear.page, kClearingPage);
            EXPECT_EQ(clear.count, 1);
            EXPECT_EQ(clear.flags, 0x01);
            EXPECT_EQ(clear.payload, std::vector<std::uint8_t>(256, 0));
            EXPECT_EQ(ends[1].count, kEndClose);
            EXPECT_EQ(ends[1].flags, 0x01);
            EXPECT_EQ(ends[1].payload, ends[0].payload);
            ASSERT_EQ(peer.device().Microcodes().size(), 1u);
        }
        // The peer rebuilt the image from the pages and accepted its checksum.
        ASSERT_EQ(peer.device().Images().size(), 1u);
        const auto image = peer.device().Images()[0];
        EXPECT_EQ(image.stream.size(), offset);
        EXPECT_TRUE(std::equal(image.stream.begin(), image.stream.end(), source.begin()));
        EXPECT_EQ(image.encoded, encoded);
        // Only kind 9 ends without the transfer line; a model query precedes it.
        const std::string done = c.profile == CodeUpdateProfile::Tool
                                     ? "> File Transfered (End transferFile)\n"
                                     : "File Transfered\n";
        EXPECT_EQ(Logged(done), c.kind != 9);
        EXPECT_EQ(Packets(TFTP_MODEL).size(), c.kind == 9 ? 1u : 0u);
        if (c.kind == 2 && !c.one_page) {
            // The log names the last page inclusively, so a packet with page 0 and count 4 reads
            // "0 to 3".
            EXPECT_TRUE(Logged("Sending Code Update pages 0 to 3\n"));
            EXPECT_TRUE(Logged("Sending Code Update pages 36 to 39\n"));
            EXPECT_TRUE(Logged("Finishing transfering microcode\n"));
        }
        // Without this the Idata case would find the "File Transfered" line left by the console
        // cases before it and fail.
        log_.clear();
    }
}

// Upload does the whole sequence by itself: model query, idata pages, flash wait, microcode pages.
// The file is built for model 3 because the peer reports that model.
TEST_F(PeerTest, ConsoleUploadSendsIdataThenMicrocodeWithProgress) {
    auto& peer = StartPeer({}, 3);
    auto cu = Make(CodeUpdateProfile::Console);
    cu->SetEncoded(true);
    cu->SetStage(7);  // the driver reports (0, 7) before the main image
    std::vector<std::pair<int, int>> progress;
    cu->SetProgressSink([&](int percent, int stage) { progress.emplace_back(percent, stage); });
    const auto file = test::Microcode(10000, 3);
    ASSERT_EQ(cu->Upload(file, 2), 1);

    const auto packets = peer.device().Packets();
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets[0].command, TFTP_MODEL);
    EXPECT_EQ(packets[0].raw.size(), kHeaderSize);
    // The password field: first 16 characters, no terminator.
    EXPECT_TRUE(std::equal(packets[0].raw.begin() + 5, packets[0].raw.begin() + 21, kPassword));
    const auto micro = peer.device().Microcodes();
    ASSERT_EQ(micro.size(), 1u);
    EXPECT_EQ(micro[0].model, 3);
    ASSERT_TRUE(micro[0].idata.has_value());
    // The unit got the file's data back in its two parts.
    std::vector<std::uint8_t> rebuilt = micro[0].microcode.stream;
    // The stream holds whole pages and 8 extra bytes, so it is cut back to the 10000 bytes of the
    // image before the idata is appended. The comparison starts at byte 12 to pass over the file
    // header, and the form with two end iterators also fails when the lengths differ.
    rebuilt.resize(10000);
    rebuilt.insert(rebuilt.end(), micro[0].idata->stream.begin(), micro[0].idata->stream.end());
    EXPECT_TRUE(std::equal(rebuilt.begin(), rebuilt.end(), file.begin() + 12, file.end()));

    // Stage 7 during idata (x * 14 / d), 33 at stage 6, the 18 flash steps
    // 15..32, then x * 16 / d + 33 over the 10 microcode packets.
    std::vector<std::pair<int, int>> expected;
    // Integer division over 112 idata pages: x = 4 gives 56 / 112 = 0, x = 8 gives 1, and the last
    // step, x = 108, gives 13.
    for (int x = 0; x < 112; x += 4) {
        expected.emplace_back(x * 14 / 112, 7);
    }
    // The order matters, as the whole list is compared: the percentage jumps to 33, drops back to
    // 15 for the flash steps and climbs again from 33.
    expected.emplace_back(33, 6);
    for (int p = 15; p <= 32; ++p) {
        expected.emplace_back(p, 6);
    }
    // x = 4 gives 64 / 40 = 1, so 34; the last packet, x = 36, gives 14, so 47. The sink hears the
    // value before the step is done, so 49 is not reached here.
    for (int x = 0; x < 40; x += 4) {
        expected.emplace_back(x * 16 / 40 + 33, 6);
    }
    EXPECT_EQ(progress, expected);
}

TEST_F(PeerTest, FlashWaitGoesThroughPacing) {
    StartPeer();
    auto cu = Make(CodeUpdateProfile::Tool, 0.2, 0.01);  // 18 s become 180 ms
    cu->SetEncoded(true);
    ASSERT_GT(cu->LoadConsole(test::Microcode(300), 2), 0);
    // Started after loading, so only the transfer is timed. There is no upper bound, because a
    // sleep may overrun on a busy machine.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Transfer(*cu, 2), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(180));
}

TEST_F(PeerTest, VersionFallbackAsksAgainWithTheOldVersion) {
    sim::CodeUpdateFaults old_unit;
    old_unit.refuse_version = -1;  // refuses 0x0011 always
    auto& peer = StartPeer(old_unit);
    auto cu = Make(CodeUpdateProfile::Console);
    cu->SetEncoded(true);
    ASSERT_EQ(cu->Upload(test::Microcode(2000), 2), 1);
    const auto packets = peer.device().Packets();
    ASSERT_GE(packets.size(), 3u);
    EXPECT_EQ(packets[0].command, TFTP_MODEL);
    EXPECT_EQ(packets[0].version, kVersionCurrent);
    EXPECT_EQ(packets[1].command, TFTP_MODEL);
    // Starts at 1: only the first query carries the current version, and the fallback then holds
    // for the rest of the upload, not just for the repeated query.
    for (std::size_t i = 1; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].version, kVersionFallback) << i;
    }
    EXPECT_TRUE(cu->VersionFallback());
    EXPECT_EQ(peer.device().Microcodes().size(), 1u);

    // A second plain refusal fails with "Received an NACK".
    sim::CodeUpdateFaults refusing;
    refusing.model_nack = 2;
    // Destroys the first peer, so the checks on it have to stand above this line.
    auto& second = StartPeer(refusing);
    auto cu2 = Make(CodeUpdateProfile::Console);
    cu2->SetEncoded(true);
    EXPECT_EQ(cu2->Upload(test::Microcode(2000), 2), -101);
    // One query with the current version and one with the old; there is no third attempt.
    EXPECT_EQ(second.device().PacketCount(), 2);
    EXPECT_EQ(Log().back(), "Received an NACK\n");
}

struct QueryCase {
    const char* name;
    CodeUpdateProfile profile;
    // The model the peer reports. The image loaded for these cases is model 1, so 2 is a mismatch.
    std::uint8_t peer_model;
    // The refusal code the peer gives to a model query, 0 for none: 1 is an unknown model, 4 a
    // wrong password, 2 a plain refusal.
    std::uint8_t model_nack;
    int kind;
    int result;
    const char* last_log;
};

// The same answer can end differently by profile and kind. A mismatched model stops the Tool at
// the bare query, kind 10, while the Console passes that and stops at kind 9. An unknown model is
// a warning for the Tool and -100 for the Console.
TEST_F(PeerTest, ModelQueryRefusalsDifferByProfile) {
    const std::vector<QueryCase> cases = {
        {"ToolOtherModelKind10", CodeUpdateProfile::Tool, 2, 0, 10, -98,
         "> Error! Trying to update the microcode using incorrect vardaBox model update file\n"},
        {"ConsoleOtherModelKind10", CodeUpdateProfile::Console, 2, 0, 10, 1,
         "Getting Varda box model\n"},
        {"ConsoleOtherModelKind9", CodeUpdateProfile::Console, 2, 0, 9, -98,
         "Trying to update the microcode using incorrect vardaBox model update file\n"},
        {"ToolUnknownModelIsAWarning", CodeUpdateProfile::Tool, 1, 1, 10, 1,
         "> Updating to an unknown vardaBox model\n"},
        {"ConsoleUnknownModelIsFatal", CodeUpdateProfile::Console, 1, 1, 10, -100,
         "Updating to an unknown vardaBox model\n"},
        {"ToolWrongPassword", CodeUpdateProfile::Tool, 1, 4, 9, -99,
         "> You entered the wrong Set Password\n"},
        {"ConsoleWrongPassword", CodeUpdateProfile::Console, 1, 4, 10, -99,
         "You entered the wrong Set Password\n"},
        {"PlainRefusalOfKind10FallsBackAndSucceeds", CodeUpdateProfile::Console, 1, 2, 10, 1,
         "Getting Varda box model\n"},
    };
    for (const QueryCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::CodeUpdateFaults f;
        f.model_nack = c.model_nack;
        StartPeer(f, c.peer_model);
        auto cu = Make(c.profile);
        int started = 0;
        int finished = 0;
        // Only the Tool profile calls the hooks, and the second one only when the query succeeds,
        // so a refused query leaves started at 1 and finished at 0.
        cu->SetQueryHooks([&] { ++started; }, [&] { ++finished; });
        cu->SetEncoded(true);
        ASSERT_GT(cu->LoadConsole(test::Microcode(1000, 1), 2), 0);
        EXPECT_EQ(Transfer(*cu, c.kind), c.result);
        // Checks the last line, so the case also fails if anything is logged after the deciding
        // message.
        EXPECT_EQ(Log().back(), c.last_log);
        const bool tool = c.profile == CodeUpdateProfile::Tool;
        EXPECT_EQ(started, tool ? 1 : 0);
        EXPECT_EQ(finished, tool && c.result > 0 ? 1 : 0);
        log_.clear();
    }
}

TEST_F(PeerTest, WrongPasswordIsRefusedByThePeer) {
    StartPeer();
    auto cu = Make(CodeUpdateProfile::Console);
    // The two passwords have 17 characters and differ in the last, which does not fit the 16-byte
    // field, so the peer receives identical bytes.
    cu->SetPassword("sesame-0123456780");  // differs after the 16th byte only: accepted
    ASSERT_GT(cu->LoadConsole(test::Pattern(100), 4), 0);
    EXPECT_EQ(Transfer(*cu, 10), 1);
    cu->SetPassword("sesame");
    EXPECT_EQ(Transfer(*cu, 10), -99);
}

struct ReplyFaultCase {
    const char* name;
    CodeUpdateProfile profile;
    sim::CodeUpdateFaults faults;
    int result;
    // Other lines may appear too, and the order is not checked.
    std::vector<std::string> expected_log;  // lines that must appear
    int resent_page;                        // page sent twice (-1: none)
};

// Faults are keyed by the number of the packet as the peer counts arrivals, from 1. A resend gets
// a new number and so escapes the fault: page 1389 goes out as packet 2, gets the bad reply, and
// is answered properly as packet 3.
TEST_F(PeerTest, FaultyRepliesAreHandledAsThePageLoopSays) {
    // Logo: packets 1 to 4 are the pages 1385, 1389, 1393, 1397; 5 the end.
    const auto at = [](std::set<int> s) { return s; };
    std::vector<ReplyFaultCase> cases;
    {
        sim::CodeUpdateFaults f;
        f.wrong_page = at({2});
        cases.push_back({"WrongPageAckIsWaitedOver",
                         CodeUpdateProfile::Console,
                         f,
                         1,
                         {"Received ACK from wrong packet. Wanted packet 1389, got packet 1393\n"},
                         1389});
    }
    {
        sim::CodeUpdateFaults f;
        // The overlong reply counts as no answer at all, so the page is sent again once the period
        // has run out.
        f.wrong_length = at({3});
        cases.push_back({"LongReplyInPageLoopIsIgnored",
                         CodeUpdateProfile::Tool,
                         f,
                         1,
                         {"> Wrong receive length from Code Update Packet 1393 wanted 23, got 24\n",
                          "> recv timeout\n"},
                         1393});
    }
    {
        sim::CodeUpdateFaults f;
        // The same fault as in the case before, but on packet 5, the end packet, where it stops
        // the transfer with -97. The log says packet 0 because an end packet has page 0.
        f.wrong_length = at({5});
        cases.push_back({"LongReplyToEndPacketIsFatal",
                         CodeUpdateProfile::Console,
                         f,
                         -97,
                         {"Wrong receive length from Code Update Packet 0 wanted 23, got 24\n"},
                         -1});
    }
    {
        sim::CodeUpdateFaults f;
        // The reply comes from the second loopback address. To the transfer this looks like
        // silence, so it ends in a time-out and a resend.
        f.from_stranger = at({1});
        cases.push_back({"StrangerReplyIsDiscarded",
                         CodeUpdateProfile::Console,
                         f,
                         1,
                         {"recv timeout ( retry 1 )\n"},
                         1385});
    }
    {
        sim::CodeUpdateFaults f;
        f.command = {{2, 9}};
        cases.push_back({"OtherCommandIsWaitedOver",
                         CodeUpdateProfile::Console,
                         f,
                         1,
                         {"Did not get the correct command expected TFTP_ACK(1), got 9\n"},
                         1389});
    }
    {
        sim::CodeUpdateFaults f;
        f.nack = {{2, 3}};
        cases.push_back({"PlainRefusalOfAPageIsWaitedOver",
                         CodeUpdateProfile::Console,
                         f,
                         1,
                         {"Received a NACK from packet 1389\n"},
                         1389});
    }
    {
        sim::CodeUpdateFaults f;
        // In contrast to refusal code 3 above, code 8 on a page packet ends the transfer at once,
        // so no page is sent twice.
        f.nack = {{2, 8}};
        cases.push_back({"ToolAddsVersionAfterBadVersion",
                         CodeUpdateProfile::Tool,
                         f,
                         -105,
                         {"> Received bad version, exiting\n", "version is 11"},
                         -1});
    }
    {
        sim::CodeUpdateFaults f;
        f.nack = {{2, 8}};
        cases.push_back({"ConsoleBadVersion",
                         CodeUpdateProfile::Console,
                         f,
                         -105,
                         {"Received bad version, exiting\n"},
                         -1});
    }
    {
        sim::CodeUpdateFaults f;
        f.nack = {{5, 6}};
        cases.push_back({"BadChecksumOfEndPacket",
                         CodeUpdateProfile::Console,
                         f,
                         -104,
                         {"Received bad CRC, exiting\n"},
                         -1});
    }
    {
        sim::CodeUpdateFaults f;
        f.nack = {{5, 2}};
        cases.push_back({"PlainRefusalOfEndPacketIsFatal",
                         CodeUpdateProfile::Tool,
                         f,
                         -101,
                         {"> Received a NACK from packet 0\n"},
                         -1});
    }
    {
        sim::CodeUpdateFaults f;
        // The end packet is lost as number 5 and its first resend as number 6; the second resend,
        // number 7, is answered. That makes exactly the retries 1 and 2. End packets are not
        // TFTP_DATA, so the resend count stays 0.
        f.drop = at({5, 6});
        cases.push_back({"SilentEndPacketIsSentAgain",
                         CodeUpdateProfile::Console,
                         f,
                         1,
                         {"recv timeout..** ( retry 1 )\n", "recv timeout..** ( retry 2 )\n"},
                         -1});
    }
    for (const ReplyFaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto& peer = StartPeer(c.faults);
        // Short periods: several cases wait them out.
        auto cu = Make(c.profile, c.profile == CodeUpdateProfile::Tool ? 0.005 : 0.04);
        ASSERT_GT(cu->LoadConsole(test::Pattern(1000), 4), 0);
        EXPECT_EQ(Transfer(*cu, 4), c.result);
        const auto log = Log();
        for (const auto& line : c.expected_log) {
            EXPECT_TRUE(std::find(log.begin(), log.end(), line) != log.end()) << line;
        }
        // A fatal reply has to end the transfer directly, not after waiting out a period.
        if (c.profile == CodeUpdateProfile::Tool && c.result < 0) {
            EXPECT_FALSE(Logged("> recv timeout\n"));
        }
        int resent = 0;
        for (const auto& p : Packets(TFTP_DATA)) {
            // A page number is unsigned, so it cannot equal -1, and cases without a resend count
            // 0.
            resent += p.page == c.resent_page ? 1 : 0;
        }
        EXPECT_EQ(resent, c.resent_page < 0 ? 0 : 2);
        if (c.result > 0) {
            ASSERT_EQ(peer.device().Images().size(), 1u);
            EXPECT_EQ(peer.device().Images()[0].start_page, kLogoFirstPage);
        }
        log_.clear();
    }
}

TEST_F(PeerTest, ConsoleGivesUpAfterTenCycles) {
    sim::CodeUpdateFaults silent;
    silent.silent = true;
    auto& peer = StartPeer(silent);
    auto cu = Make(CodeUpdateProfile::Console, 0.002);  // 1 ms periods
    ASSERT_GT(cu->LoadConsole(test::Pattern(100), 4), 0);
    EXPECT_EQ(Transfer(*cu, 10), -91);
    // Ten cycles of five model requests, each cycle reported.
    ASSERT_TRUE(test::WaitFor([&] { return peer.device().PacketCount() == 50; }));
    for (int i = 1; i <= 10; ++i) {
        EXPECT_TRUE(Logged("Receive Timeout (retry " + std::to_string(i) + ")\n")) << i;
    }
    EXPECT_EQ(CountLogged("Receive Timeout (retry"), 10);
    EXPECT_EQ(Log().back(), "Error: Receive Timeout !!!\n");

    // In the page loop the packet is sent once per cycle: ten sends.
    peer.device().ClearRecord();
    log_.clear();
    EXPECT_EQ(Transfer(*cu, 4), -91);
    ASSERT_TRUE(test::WaitFor([&] { return peer.device().PacketCount() == 10; }));
    EXPECT_EQ(CountLogged("recv timeout ( retry"), 10);
    EXPECT_EQ(CountLogged("Sending Code Update pages 1385 to 1388"), 10);
    EXPECT_EQ(Log().back(), "Error: Receive Timeout !!!\n");
}

// At the shortest time scale a receive period still outlasts a slow link's
// answer (5 ms here): the model query succeeds instead of timing out.
TEST_F(PeerTest, TheShortestTimeScaleStillWaitsForASlowAnswer) {
    sim::CodeUpdateFaults slow;
    slow.reply_delay = std::chrono::milliseconds(5);
    StartPeer(slow);
    auto cu = Make(CodeUpdateProfile::Console, 0.001);  // 0.5 ms periods, before the floor
    ASSERT_GT(cu->LoadConsole(test::Pattern(100), 4), 0);
    EXPECT_EQ(Transfer(*cu, 10), 1);
}

TEST_F(PeerTest, TransfersLeaveTheCallersSocketAsItWas) {
    // A transfer on a UdpSocket waits on its descriptor with a receive
    // time-out of its own: the caller's time-out and a non-blocking mode the
    // caller chose are left as they were, and on a non-blocking socket the
    // transfer still waits whole periods for a slow answer.
    sim::CodeUpdateFaults slow;
    slow.reply_delay = std::chrono::milliseconds(5);
    auto& peer = StartPeer(slow);
    for (const bool non_blocking : {false, true}) {
        SCOPED_TRACE(non_blocking ? "non-blocking" : "blocking");
        peer.device().ClearRecord();
        UdpSocket socket;
        ASSERT_EQ(socket.Open(Endpoint{}), 1);
        // An odd value, 7.25 s, so that a default or a time-out set by the transfer could not be
        // mistaken for it.
        const timeval mine{7, 250000};
        ASSERT_EQ(::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &mine, sizeof mine), 0);
        if (non_blocking) {
            ASSERT_EQ(::fcntl(socket.fd(), F_SETFL, ::fcntl(socket.fd(), F_GETFL) | O_NONBLOCK), 0);
        }
        const int flags = ::fcntl(socket.fd(), F_GETFL);
        // Read back instead of compared with the value set, since the kernel may round a time-out
        // to its clock tick.
        timeval before{};
        socklen_t len = sizeof before;
        ASSERT_EQ(::getsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &before, &len), 0);

        auto cu = Make(CodeUpdateProfile::Console);
        ASSERT_GT(cu->LoadConsole(test::Pattern(100), 4), 0);
        EXPECT_EQ(cu->TransferFile(socket, address(), 4), 1);
        // Four packets of the logo and its end packet, each answered once.
        EXPECT_EQ(peer.device().PacketCount(), 5);

        timeval after{};
        len = sizeof after;
        ASSERT_EQ(::getsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &after, &len), 0);
        EXPECT_EQ(after.tv_sec, before.tv_sec);
        EXPECT_EQ(after.tv_usec, before.tv_usec);
        EXPECT_EQ(::fcntl(socket.fd(), F_GETFL), flags);
    }
}

TEST_F(PeerTest, ToolFailsAfterOneSilentQueryCycle) {
    sim::CodeUpdateFaults silent;
    silent.silent = true;
    auto& peer = StartPeer(silent);
    auto cu = Make(CodeUpdateProfile::Tool, 0.002);  // 6 ms periods
    EXPECT_EQ(Transfer(*cu, 10), -91);
    // One Tool cycle is 15 requests, against the Console's ten cycles of five.
    ASSERT_TRUE(test::WaitFor([&] { return peer.device().PacketCount() == 15; }));
    EXPECT_EQ(Log().back(), "> recv timout\n");
}

TEST_F(PeerTest, ToolStopEndsAnEndlessResend) {
    sim::CodeUpdateFaults drop_pages;
    // Packet 1, the model query, is still answered; everything after it is lost, so the transfer
    // of kind 6 gets stuck on its first page.
    for (int i = 2; i < 100000; ++i) {
        drop_pages.drop.insert(i);
    }
    auto& peer = StartPeer(drop_pages, 0);  // a unit that reports model 0, like the image
    auto cu = Make(CodeUpdateProfile::Tool, 0.001);
    ASSERT_GT(cu->LoadConsole(test::Pattern(100), 6), 0);
    int rc = 0;
    // The Tool does not give up on a page by itself, so the transfer needs its own thread for this
    // one to stop it. The value -1 marks a failed query, to tell it from the -91 expected of the
    // stop.
    std::thread worker([&] { rc = Transfer(*cu, 10) > 0 ? Transfer(*cu, 6) : -1; });
    // The tool repeats well past the console's ten cycles before it is stopped.
    // Every packet after the first few is a resend after a time-out, and the
    // last time-out may still be on its way to the log when the peer counts
    // its packet: a margin of packets over the ten time-outs asked for.
    const bool repeated = test::WaitFor([&] { return peer.device().PacketCount() > 16; });
    cu->RequestStop();
    // rc is a plain int written by the worker, so it may be read only after the join.
    worker.join();
    EXPECT_TRUE(repeated);
    EXPECT_EQ(rc, -91);
    EXPECT_GT(CountLogged("> recv timeout\n"), 10);
}

}  // namespace
}  // namespace fleetdesk
