// CCodeUpdate driven through a fake transport, for what a real socket on
// loopback cannot produce on demand: socket creation and bind failures,
// receive errors and failed sends.
#include <gtest/gtest.h>

#include <deque>

#include "codeupdate/code_update.h"
#include "tests/codeupdate/image_builder.h"

namespace fleetdesk {
namespace {

using namespace codeupdate;

// Stands in for the UDP socket: each send is recorded and each receive takes the next entry of
// `script`. The base class is the interface CCodeUpdate sends through, so a test can hand the fake
// to TransferFile directly or let Upload get it from the transport factory.
class FakeTransport : public DatagramTransport {
  public:
    int SendTo(const Endpoint& to, std::span<const std::uint8_t> data) override {
        // Recorded before the result is chosen, so a send that is made to fail still shows in
        // `sent`, `last_to` and the counter. An empty `sent` therefore means that no send reached
        // this method.
        sent.emplace_back(data.begin(), data.end());
        last_to = to;
        if (send_count != nullptr) {
            ++*send_count;
        }
        return send_result != 0 ? send_result : static_cast<int>(data.size());
    }
    // The timeout is ignored: an empty script reports silence at once, so a test that runs out of
    // replies does not sleep.
    RecvResult ReceiveFrom(std::span<std::uint8_t> buffer, std::chrono::milliseconds) override {
        if (script.empty()) {
            return RecvResult{};  // timed out
        }
        RecvResult r = script.front();
        script.pop_front();
        // Only datagram entries own a payload, so both queues advance together here, while an
        // error entry leaves `payloads` alone. A datagram put into `script` by hand needs its
        // payload pushed too, or front() would read an empty deque.
        if (r.status == RecvStatus::Datagram) {
            const auto& bytes = payloads.front();
            // Cut to the caller's buffer, as a UDP receive does with a datagram that is too long.
            r.length = std::min(buffer.size(), bytes.size());
            std::copy_n(bytes.begin(), r.length, buffer.begin());
            payloads.pop_front();
        }
        return r;
    }
    void Queue(const Endpoint& from, std::vector<std::uint8_t> bytes) {
        RecvResult r;
        r.status = RecvStatus::Datagram;
        r.from = from;
        script.push_back(r);
        payloads.push_back(std::move(bytes));
    }

    std::deque<RecvResult> script;
    std::deque<std::vector<std::uint8_t>> payloads;
    std::vector<std::vector<std::uint8_t>> sent;
    Endpoint last_to;
    // 0 means success and reports the full length of the data; another value is returned as it is.
    int send_result = 0;
    int* send_count = nullptr;  // outlives the transport when Upload owns it
};

std::vector<std::uint8_t> ReplyBytes(std::uint8_t command, std::uint8_t detail,
                                     std::uint16_t page) {
    const auto a = Reply{command, detail, page}.Encode();
    return {a.begin(), a.end()};
}

TEST(CCodeUpdateUpload, ReportsSocketFailuresWithTheirCodes) {
    struct Case {
        UdpOpenFailure failure;
        int code;
        const char* message;
    };
    for (const Case& c : {Case{UdpOpenFailure::Create, -92, "Create socket failed !!!\n"},
                          Case{UdpOpenFailure::Bind, -93, "Bind socket failed !!!\n"}}) {
        Pacing pacing(0);
        CCodeUpdate cu(CodeUpdateProfile::Console, pacing);
        std::vector<std::string> log;
        cu.SetLogSink([&](const std::string& t) { log.push_back(t); });
        cu.SetTransportFactory([&](UdpOpenFailure& f) -> std::unique_ptr<DatagramTransport> {
            // The factory gives its reason through the reference and returns null; Upload turns
            // that reason into -92 or -93.
            f = c.failure;
            return nullptr;
        });
        cu.SetEncoded(true);
        cu.SetDeviceAddress("127.0.0.9");
        EXPECT_EQ(cu.Upload(test::Microcode(1000), 2), c.code);
        // Compares the whole log, so the failure must give exactly one line and nothing from later
        // steps.
        EXPECT_EQ(log, std::vector<std::string>{c.message});
    }
}

TEST(CCodeUpdateUpload, RefusesHeaderlessMicrocodeAndBadImages) {
    Pacing pacing(0);
    CCodeUpdate cu(CodeUpdateProfile::Console, pacing);
    std::vector<std::string> log;
    cu.SetLogSink([&](const std::string& t) { log.push_back(t); });
    int sends = 0;
    int opened = 0;
    cu.SetTransportFactory([&](UdpOpenFailure&) -> std::unique_ptr<DatagramTransport> {
        auto t = std::make_unique<FakeTransport>();
        t->send_count = &sends;
        ++opened;
        return t;
    });
    cu.SetDeviceAddress("127.0.0.9");
    cu.SetEncoded(false);
    // Both refusals in this test return -85, so the log line is what tells them apart.
    EXPECT_EQ(cu.Upload(test::Microcode(1000), 2), -85);
    EXPECT_EQ(log.back(), "Not support Hex file format\n");
    cu.SetEncoded(true);
    auto corrupt = test::Microcode(1000);
    // One flipped bit is enough to make the checksum fail.
    corrupt[20] ^= 1;
    EXPECT_EQ(cu.Upload(corrupt, 2), -85);
    EXPECT_EQ(log.back(), "Bad crc, this file appears corrupted");
    // Both uploads asked for a transport although the image was refused, so opening comes before
    // the image check; no packet follows.
    EXPECT_EQ(opened, 2);
    EXPECT_EQ(sends, 0);
}

struct FailureCase {
    const char* name;
    CodeUpdateProfile profile;
    int send_result;     // nonzero: every send fails with this
    bool receive_error;  // the first receive fails
    int code;
    // The complete expected log in order, so a silent failure is one where only the announcement
    // of the pages appears.
    std::vector<std::string> log;
};

TEST(CCodeUpdateTransfer, SocketErrorsEndTheTransfer) {
    const std::vector<FailureCase> cases = {
        {"ConsoleSendFails",
         CodeUpdateProfile::Console,
         -1,
         false,
         -95,
         {"Sending Code Update pages 1385 to 1388\n", "transferFile sendto error\n"}},
        {"ToolSendFailsSilently",
         CodeUpdateProfile::Tool,
         -1,
         false,
         -95,
         {"> Sending Code Update pages 1385 to 1388\n"}},
        {"ConsoleReceiveError",
         CodeUpdateProfile::Console,
         0,
         true,
         -96,
         {"Sending Code Update pages 1385 to 1388\n", "receiveCommand error!\n"}},
        {"ToolReceiveError",
         CodeUpdateProfile::Tool,
         0,
         true,
         -96,
         {"> Sending Code Update pages 1385 to 1388\n", "> receiveCommand error!\n"}},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        Pacing pacing(0);
        CCodeUpdate cu(c.profile, pacing);
        std::vector<std::string> log;
        cu.SetLogSink([&](const std::string& t) { log.push_back(t); });
        // The log sink is already set, so the exact comparison below also requires that loading
        // logs nothing.
        ASSERT_GT(cu.LoadConsole(test::Pattern(500), 4), 0);
        FakeTransport fake;
        fake.send_result = c.send_result;
        if (c.receive_error) {
            RecvResult r;
            r.status = RecvStatus::Error;
            r.error = EIO;
            // Pushed without a payload, since it is not a datagram. Later receives would time out,
            // so the missing timeout lines in the expected logs show that the first error ends the
            // transfer without a retry.
            fake.script.push_back(r);
        }
        EXPECT_EQ(cu.TransferFile(fake, "10.1.2.3", 4), c.code);
        EXPECT_EQ(log, c.log);
        // No device port was set, so the packet goes to the default, port 69.
        EXPECT_EQ(fake.last_to, *Endpoint::Parse("10.1.2.3", 69));
    }
}

TEST(CCodeUpdateTransfer, ClearingSendFailureIsReported) {
    Pacing pacing(0);
    CCodeUpdate cu(CodeUpdateProfile::Console, pacing);
    std::vector<std::string> log;
    cu.SetLogSink([&](const std::string& t) { log.push_back(t); });
    cu.SetEncoded(true);
    ASSERT_EQ(cu.LoadConsole(test::Microcode(200), 2), 200);
    // One packet of pages 0 (192 bytes + 8 rounds up to one page), then the end packet.
    const Endpoint dev = *Endpoint::Parse("10.1.2.3", 69);
    // Fails only the packet that clears the old idata, and does so without recording it. That
    // packet is plain, without the kEncodedExtra bytes of an encoded page. The size is tested
    // first, which keeps the reads of the command and of the page in bytes 3 and 4 within the
    // data.
    struct FailingClear : FakeTransport {
        int SendTo(const Endpoint& to, std::span<const std::uint8_t> data) override {
            if (data.size() == kHeaderSize + kPageSize && data[0] == TFTP_DATA &&
                GetLe16(&data[3]) == kClearingPage) {
                return -1;
            }
            return FakeTransport::SendTo(to, data);
        }
    } fake;
    // One acknowledgement for the data packet and one for the end packet; with either missing, the
    // transfer would meet silence before it reached the clearing step.
    fake.Queue(dev, ReplyBytes(TFTP_ACK, 1, 0));
    fake.Queue(dev, ReplyBytes(TFTP_ACK, 1, 0));
    EXPECT_EQ(cu.TransferFile(fake, "10.1.2.3", 2), -95);
    EXPECT_EQ(log.back(), "clearing old idata: sendto error\n");
    // The data and end packets only, as the failed clearing packet returned before the base class
    // could store it.
    ASSERT_EQ(fake.sent.size(), 2u);
    EXPECT_EQ(fake.sent[0].size(), kHeaderSize + kPageSize + kEncodedExtra);
}

TEST(CCodeUpdateTransfer, RefusesUnknownKindsAndBadAddresses) {
    Pacing pacing(0);
    for (const int kind : {1, 3, 5, 7, 8, 0, 11}) {
        // A new object and log for each kind, so each must produce its own single line.
        CCodeUpdate cu(CodeUpdateProfile::Console, pacing);
        std::vector<std::string> log;
        cu.SetLogSink([&](const std::string& t) { log.push_back(t); });
        FakeTransport fake;
        EXPECT_EQ(cu.TransferFile(fake, "10.0.0.1", kind), -103) << kind;
        EXPECT_EQ(log, std::vector<std::string>{"Unknown file type\n"});
        EXPECT_TRUE(fake.sent.empty());
    }
    CCodeUpdate tool(CodeUpdateProfile::Tool, pacing);
    std::vector<std::string> log;
    tool.SetLogSink([&](const std::string& t) { log.push_back(t); });
    FakeTransport fake;
    EXPECT_EQ(tool.TransferFile(fake, "10.0.0.1", 5), -103);
    // Kind 10 is the model query, a known kind, so this call gets past the kind check and fails on
    // the three-part address, with the same -95 as a failed send.
    EXPECT_EQ(tool.TransferFile(fake, "10.0.0", 10), -95);
    EXPECT_EQ(log, (std::vector<std::string>{"> Unkhown file type",
                                             "> Invalid device address: 10.0.0\n"}));
    EXPECT_TRUE(fake.sent.empty());
}

}  // namespace
}  // namespace fleetdesk
