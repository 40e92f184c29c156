// The SMTP dialogue against a canned server on loopback: refusals at every
// step with the server's code as result, reply framing, a silent server, and
// no server at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "common/pacing.h"
#include "common/tcp_socket.h"
#include "fleetdesk/mail/fast_smtp.h"
#include "tests/support/scripted_smtp_server.h"
#include "tests/support/test_support.h"

namespace fleetdesk {
namespace {

using test::LoopbackBlock;
using test::ScriptedSmtpServer;
using test::WaitFor;

const std::string kGreeting = "220 relay.test ready\r\n";
const std::string kHello = "250 relay.test\r\n";
const std::string kOk = "250 ok\r\n";
const std::string kGoAhead = "354 end with <CRLF>.<CRLF>\r\n";
const std::string kQueued = "250 queued as 1\r\n";
const std::string kBye = "221 bye\r\n";
// The server's command list holds this marker in the place of the message text, which is checked
// separately through Message().
const std::string kMessage = ScriptedSmtpServer::kMessageMarker;
constexpr int kNotRun = 0x7FFF;  // the step is not reached

// One mail through one session: Connect, then (when it succeeds) Send and
// Disconnect, as the library facade runs it.
struct Exchange {
    // The defaults matter to the table below: an expected value written as {554} sets connect
    // alone and thereby says that neither Send nor Disconnect ran.
    int connect = kNotRun;
    int send = kNotRun;
    int disconnect = kNotRun;
};

// Runs the steps in the order the client needs: the message fields are filled in only once Connect
// has returned 1. EXPECT is used for the recipients because ASSERT cannot be used in a function
// that returns a value.
Exchange RunMail(CFastSmtp& smtp, const std::string& server, std::uint16_t port,
                 const std::vector<std::string>& recipients) {
    Exchange result;
    result.connect = smtp.Connect(server, port);
    // Anything but 1 is a failure, either the server's reply code or a negative value. The later
    // steps keep kNotRun.
    if (result.connect != 1) {
        return result;
    }
    smtp.SetSenderName("from@fleet.test");
    smtp.SetSenderAddress("from@fleet.test");
    smtp.SetSubject("Firmware Upgrade Log IP:10.0.0.5 Name:unit FW:2.1");
    for (const std::string& r : recipients) {
        EXPECT_TRUE(smtp.AddRecipient(r));
    }
    // The bare line feed is deliberate: the dialogue test checks that it reaches the server as CR
    // LF.
    smtp.SetBody("first line\nsecond line");
    result.send = smtp.Send();
    // Disconnect runs even when Send has failed, so a refused mail still ends with QUIT on the
    // same session.
    result.disconnect = smtp.Disconnect();
    return result;
}

// One scripted session and its outcome. The replies are used up in order: the first is the
// greeting, each later one answers a command or the end of the message.
struct DialogueCase {
    const char* name;
    std::vector<std::string> replies;
    std::vector<std::string> recipients;
    Exchange expected;
    // Lines the server must have received, in order; "HELO" and the mail
    // commands are written out with the server address filled in later.
    std::vector<std::string> commands;
    // The cause the client gives for the failure (empty: none).
    std::string cause = {};
};

class SmtpDialogue : public ::testing::TestWithParam<DialogueCase> {};

// Plays one row of the table: the canned server gives the replies, RunMail drives the client, and
// then the result codes, the failure text and the lines the server received are compared with the
// row.
TEST_P(SmtpDialogue, EndsWithTheExpectedCodesAndCommands) {
    const DialogueCase& c = GetParam();
    LoopbackBlock block;
    // The server closes the connection once its script is used up, so a client that expects one
    // reply too many sees a hang-up instead of waiting for the time-out.
    ScriptedSmtpServer server(block[0], c.replies, /*close_when_done=*/true);
    const Pacing pacing(0.2);  // 6 s per reply: only a broken client waits that long
    CFastSmtp smtp(pacing);
    std::vector<std::string> diagnostics;
    smtp.SetDiagnosticSink([&](std::string_view line) { diagnostics.emplace_back(line); });

    const Exchange got = RunMail(smtp, block[0], server.port(), c.recipients);
    EXPECT_EQ(got.connect, c.expected.connect);
    EXPECT_EQ(got.send, c.expected.send);
    EXPECT_EQ(got.disconnect, c.expected.disconnect);
    // A refused QUIT gives its code through Disconnect but leaves no cause here, since the mail
    // itself was accepted: the QuitRefused row expects 500 together with an empty text.
    EXPECT_EQ(smtp.LastFailure(), c.cause);
    EXPECT_FALSE(smtp.IsConnected());

    // The client has hung up in every case; the server has seen all it sent.
    ASSERT_TRUE(WaitFor([&] { return server.Finished(); }, std::chrono::seconds(5)));
    std::vector<std::string> expected;
    for (const std::string& line : c.commands) {
        // The address is reserved at run time and cannot stand in the static table, so the bare
        // word HELO is completed here.
        expected.push_back(line == "HELO" ? "HELO " + block[0] : line);
    }
    // The whole list is compared, so a command sent after a refusal, such as DATA after a refused
    // recipient, fails the test as surely as a missing one.
    EXPECT_EQ(server.Commands(), expected);
    // The text is checked only in rows that get as far as sending it. It must end with the blank
    // line that closes the headers, the body with CR LF line ends, and the line with a single dot
    // that ends the message.
    if (got.send != kNotRun && c.expected.send != kNotRun &&
        std::find(expected.begin(), expected.end(), kMessage) != expected.end()) {
        const std::string message = server.Message();
        EXPECT_TRUE(message.ends_with("\r\n\r\nfirst line\r\nsecond line\r\n.\r\n")) << message;
    }
}

// In the Accepted row the eight replies answer, in turn, the connection itself, HELO, MAIL FROM,
// two RCPT TO, DATA, the message and QUIT. A refusal becomes the result of the step it falls in:
// greeting and HELO belong to Connect, everything from MAIL FROM to the message end to Send. After
// a failed Connect no QUIT is sent; after a failed Send it is. A reply that is too short, has no
// number or has a code below 100 gives -1, as does a hang-up. The "|" marks where the server
// splits a reply into two writes.
INSTANTIATE_TEST_SUITE_P(
    Steps, SmtpDialogue,
    ::testing::Values(
        DialogueCase{"Accepted",
                     {kGreeting, kHello, kOk, kOk, kOk, kGoAhead, kQueued, kBye},
                     {"a@x.test", "b@x.test"},
                     {1, 1, 1},
                     {"HELO", "MAIL FROM: <from@fleet.test>", "RCPT TO: <a@x.test>",
                      "RCPT TO: <b@x.test>", "DATA", kMessage, "QUIT"}},
        DialogueCase{"GreetingRefused",
                     {"554 no service here\r\n"},
                     {"a@x.test"},
                     {554},
                     {},
                     "the server replied: 554 no service here"},
        DialogueCase{"HeloRefused",
                     {kGreeting, "501 syntax error\r\n"},
                     {"a@x.test"},
                     {501},
                     {"HELO"},
                     "the server replied: 501 syntax error"},
        DialogueCase{"SenderRefused",
                     {kGreeting, kHello, "550 sender rejected\r\n", kBye},
                     {"a@x.test"},
                     {1, 550, 1},
                     {"HELO", "MAIL FROM: <from@fleet.test>", "QUIT"},
                     "the server replied: 550 sender rejected"},
        DialogueCase{"SecondRecipientRefusedSendsNoData",
                     {kGreeting, kHello, kOk, kOk, "550 no such user\r\n", kBye},
                     {"a@x.test", "b@x.test"},
                     {1, 550, 1},
                     {"HELO", "MAIL FROM: <from@fleet.test>", "RCPT TO: <a@x.test>",
                      "RCPT TO: <b@x.test>", "QUIT"},
                     "the server replied: 550 no such user"},
        DialogueCase{
            "DataRefused",
            {kGreeting, kHello, kOk, kOk, "554 no valid recipients\r\n", kBye},
            {"a@x.test"},
            {1, 554, 1},
            {"HELO", "MAIL FROM: <from@fleet.test>", "RCPT TO: <a@x.test>", "DATA", "QUIT"},
            "the server replied: 554 no valid recipients"},
        DialogueCase{"MessageRefusedAtItsEnd",
                     {kGreeting, kHello, kOk, kOk, kGoAhead, "552 too much mail data\r\n", kBye},
                     {"a@x.test"},
                     {1, 552, 1},
                     {"HELO", "MAIL FROM: <from@fleet.test>", "RCPT TO: <a@x.test>", "DATA",
                      kMessage, "QUIT"},
                     "the server replied: 552 too much mail data"},
        DialogueCase{"QuitRefused",
                     {kGreeting, kHello, kOk, kOk, kGoAhead, kQueued, "500 what\r\n"},
                     {"a@x.test"},
                     {1, 1, 500},
                     {"HELO", "MAIL FROM: <from@fleet.test>", "RCPT TO: <a@x.test>", "DATA",
                      kMessage, "QUIT"}},
        // Framing: a multi-line greeting and replies split over two writes
        // are each taken whole and never mistaken for the next reply.
        DialogueCase{"MultiLineAndSplitRepliesAreReadWhole",
                     {"220-relay.test first\r\n220-second|\r\n220 last\r\n", "25|0 hi\r\n",
                      "250-ok\r\n250 |more\r\n", kOk, "3|54 go\r\n", kQueued, "22|1 bye\r\n"},
                     {"a@x.test"},
                     {1, 1, 1},
                     {"HELO", "MAIL FROM: <from@fleet.test>", "RCPT TO: <a@x.test>", "DATA",
                      kMessage, "QUIT"}},
        DialogueCase{"ShortGreetingIsMinusOne",
                     {"22\r\n"},
                     {"a@x.test"},
                     {-1},
                     {},
                     "the server's reply is no SMTP reply: 22"},
        DialogueCase{"GreetingCodeBelowOneHundredIsMinusOne",
                     {"001 ready\r\n"},
                     {"a@x.test"},
                     {-1},
                     {},
                     "the server's reply is no SMTP reply: 001 ready"},
        DialogueCase{"GreetingWithoutCodeIsMinusOne",
                     {"hello there\r\n"},
                     {"a@x.test"},
                     {-1},
                     {},
                     "the server's reply is no SMTP reply: hello there"},
        DialogueCase{"HangUpAfterHeloIsMinusOne",
                     {kGreeting},
                     {"a@x.test"},
                     {-1},
                     {"HELO"},
                     "the server closed the connection"}),
    [](const auto& info) { return std::string(info.param.name); });

// A server that hangs up in the middle of a session: a send to a peer that
// has gone is refused with EPIPE or ECONNRESET depending on timing.
TEST(SmtpDialogueHangUp, QuitToAVanishedServerReportsTheSocketError) {
    LoopbackBlock block;
    // The script ends with the answer to HELO, so Connect succeeds and MAIL FROM is the first
    // command left without a reply.
    ScriptedSmtpServer server(block[0], {kGreeting, kHello}, /*close_when_done=*/true);
    const Pacing pacing(0.2);
    CFastSmtp smtp(pacing);
    smtp.SetDiagnosticSink({});
    ASSERT_EQ(smtp.Connect(block[0], server.port()), 1);
    smtp.SetSenderAddress("from@fleet.test");
    ASSERT_TRUE(smtp.AddRecipient("a@x.test"));
    EXPECT_EQ(smtp.Send(), -1);
    // QUIT must be tried only after the server is done; otherwise the outcome would depend on how
    // far its closing had got.
    ASSERT_TRUE(WaitFor([&] { return server.Finished(); }, std::chrono::seconds(5)));
    const int quit = smtp.Disconnect();
    // The value -1 is accepted as well: the first write after the peer has closed can still
    // succeed, and the loss then shows only when the reply is read.
    EXPECT_TRUE(quit == EPIPE || quit == ECONNRESET || quit == -1) << quit;
    EXPECT_FALSE(smtp.IsConnected());
}

// Each row stops the script at a different step. The first two stall inside Connect; the other two
// stall in Send, at MAIL FROM and after the finished message, and then once more at QUIT.
TEST(SmtpDialogueTimeouts, SilentServerEndsEachStepWithinItsTimeout) {
    LoopbackBlock block;
    const Pacing pacing(0.01);  // 300 ms per reply
    struct Row {
        const char* name;
        std::vector<std::string> replies;
        bool connects;
    };
    const std::vector<Row> rows = {
        {"NoGreeting", {}, false},
        {"NoReplyToHelo", {kGreeting}, false},
        {"NoReplyToMailFrom", {kGreeting, kHello}, true},
        {"NoReplyAfterMessage", {kGreeting, kHello, kOk, kOk, kGoAhead}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The connection stays open after the last reply, so the client meets silence and not a
        // hang-up, which would be reported with another text.
        ScriptedSmtpServer server(block[0], row.replies, /*close_when_done=*/false);
        CFastSmtp smtp(pacing);
        std::vector<std::string> diagnostics;
        smtp.SetDiagnosticSink([&](std::string_view line) { diagnostics.emplace_back(line); });
        const auto start = std::chrono::steady_clock::now();
        const int connect = smtp.Connect(block[0], server.port());
        if (!row.connects) {
            EXPECT_EQ(connect, -1);
        } else {
            ASSERT_EQ(connect, 1);
            smtp.SetSenderAddress("from@fleet.test");
            ASSERT_TRUE(smtp.AddRecipient("a@x.test"));
            EXPECT_EQ(smtp.Send(), -1);
            // QUIT goes out, the reply never comes: the time-out's errno.
            EXPECT_EQ(smtp.Disconnect(), ETIMEDOUT);
        }
        const auto took = std::chrono::steady_clock::now() - start;
        // The longest rows wait twice, in Send and in Disconnect, for about 600 ms together. The
        // bound of 5 s leaves room for a slow machine and still catches a client that uses the
        // unscaled time-out of 30 s.
        EXPECT_LT(took, std::chrono::seconds(5));
        ASSERT_FALSE(diagnostics.empty());
        // The first diagnostic line is the one checked, because rows that connect run into a
        // second time-out at QUIT.
        EXPECT_EQ(diagnostics.front(), "Socket recv error: " + std::to_string(ETIMEDOUT) + "\r\n");
        // The time in the text is the scaled one: 30 s times 0.01.
        EXPECT_EQ(smtp.LastFailure(), "no reply from the server within 0.3 s (time-out)");
        // A time-out ends the session for the client in every row, although the server has not
        // closed its side.
        EXPECT_FALSE(smtp.IsConnected());
    }
}

TEST(SmtpConnect, FailsWithMinusSixtyOneWithoutAServer) {
    LoopbackBlock block;
    const Pacing pacing(0.2);
    CFastSmtp smtp(pacing);
    smtp.SetDiagnosticSink({});
    // Nothing listens on port 25 of a freshly reserved loopback address.
    EXPECT_EQ(smtp.Connect(block[0], 25), -61);
    EXPECT_EQ(smtp.LastFailure(), "connection refused (" + block[0] + " port 25)");
    // No server name configured (option 8 missing) fails the same way.
    EXPECT_EQ(smtp.Connect(""), -61);
    EXPECT_EQ(smtp.LastFailure(), "no mail server is set");
    EXPECT_FALSE(smtp.IsConnected());
    // The facade's order: not connected, so nothing is sent.
    smtp.SetSenderAddress("from@fleet.test");
    ASSERT_TRUE(smtp.AddRecipient("a@x.test"));
    // Send without a session has a code of its own, distinct from the -1 of a session that broke
    // down.
    EXPECT_EQ(smtp.Send(), -64);
    // With no session there is no QUIT to send: 0 says that nothing was done, while 1 would mean
    // that the server confirmed the QUIT.
    EXPECT_EQ(smtp.Disconnect(), 0);
}

TEST(SmtpConnect, ReconnectingEndsTheOpenSessionWithQuit) {
    LoopbackBlock block(2);
    // Each script has replies for HELO and QUIT and nothing more, which is all that a session
    // without a mail needs.
    ScriptedSmtpServer first(block[0], {kGreeting, kHello, kBye}, true);
    ScriptedSmtpServer second(block[1], {kGreeting, kHello, kBye}, true);
    const Pacing pacing(0.2);
    {
        CFastSmtp smtp(pacing);
        ASSERT_EQ(smtp.Connect(block[0], first.port()), 1);
        // Connecting again without a Disconnect must close the first session properly: its server
        // has to receive QUIT and not merely lose the connection.
        ASSERT_EQ(smtp.Connect(block[1], second.port()), 1);
        EXPECT_TRUE(smtp.IsConnected());
    }  // the destructor says QUIT to the second server
    // Both servers must be done before their commands are read, since they receive on their own
    // and the last QUIT has only just been sent.
    ASSERT_TRUE(WaitFor([&] { return first.Finished() && second.Finished(); }));
    const std::vector<std::string> first_expected = {"HELO " + block[0], "QUIT"};
    const std::vector<std::string> second_expected = {"HELO " + block[1], "QUIT"};
    EXPECT_EQ(first.Commands(), first_expected);
    EXPECT_EQ(second.Commands(), second_expected);
}

TEST(TcpSocket, ConnectsSendsAndReceivesWithTimeouts) {
    LoopbackBlock block;
    ScriptedSmtpServer server(block[0], {"220 hi\r\n", "250 echo\r\n"}, false);
    TcpSocket socket;
    ASSERT_EQ(socket.ConnectTo(block[0], server.port(), std::chrono::seconds(5)), 1);
    std::array<std::uint8_t, 64> buffer{};
    std::string got;
    // TCP keeps no message borders, so the greeting may arrive in pieces. Short receives are
    // collected until its 8 bytes are there; a receive that times out adds nothing and the loop
    // simply tries again.
    ASSERT_TRUE(WaitFor([&] {
        const StreamRecvResult r = socket.Receive(buffer, std::chrono::milliseconds(50));
        got.append(reinterpret_cast<const char*>(buffer.data()), r.length);
        return got.size() >= 8;
    }));
    EXPECT_EQ(got, "220 hi\r\n");
    // Success is the number of bytes sent, here the four letters plus CR LF.
    EXPECT_EQ(socket.SendAll(std::string_view("PING\r\n"), std::chrono::seconds(5)), 6);
    ASSERT_TRUE(WaitFor([&] { return !server.Commands().empty(); }));
    // The server records a command without its line end.
    EXPECT_EQ(server.Commands().front(), "PING");
    // The echo reply has come; after it the server stays silent.
    got.clear();
    // The second reply, "250 echo" with CR LF, has 10 bytes. It has to be read to its end, or the
    // receive below would return the rest of it instead of timing out.
    ASSERT_TRUE(WaitFor([&] {
        const StreamRecvResult r = socket.Receive(buffer, std::chrono::milliseconds(50));
        got.append(reinterpret_cast<const char*>(buffer.data()), r.length);
        return got.size() >= 10;
    }));
    // The script is used up but the connection is still open, so this receive must report a
    // time-out and not a closed stream.
    const StreamRecvResult silent = socket.Receive(buffer, std::chrono::milliseconds(30));
    EXPECT_EQ(silent.status, StreamStatus::TimedOut);
    EXPECT_EQ(silent.error, ETIMEDOUT);

    // Unresolvable or refused: 0 for no address, -ECONNREFUSED for no listener.
    TcpSocket other;
    // Results of ConnectTo fall into three groups: 1 is success, 0 means that the name gave no
    // address, and a negative value is the negated errno. A test for "not negative" would
    // therefore take 0 for a connection.
    EXPECT_EQ(other.ConnectTo("", 25, std::chrono::seconds(1)), 0);
    EXPECT_EQ(other.ConnectTo(block[0], 25, std::chrono::seconds(1)), -ECONNREFUSED);
    EXPECT_FALSE(other.IsOpen());
    // A failed ConnectTo leaves no open socket behind, and sending on it reports a negated errno
    // in the same way.
    EXPECT_EQ(other.SendAll(std::string_view("x"), std::chrono::seconds(1)), -EBADF);
}

TEST(TcpSocket, ResolvesDottedQuadsAndLocalNames) {
    // A dotted quad gives exactly one endpoint, with the port passed in.
    const std::vector<Endpoint> dotted = ResolveIpv4("127.0.3.4", 25);
    ASSERT_EQ(dotted.size(), 1u);
    EXPECT_EQ(dotted[0].ToString(), "127.0.3.4:25");
    const std::vector<Endpoint> local = ResolveIpv4("localhost", 587);
    // The number of entries for localhost depends on the machine's configuration, so only the
    // first one is compared.
    ASSERT_FALSE(local.empty());
    EXPECT_EQ(local[0].ToString(), "127.0.0.1:587");
    // An empty name gives an empty list and no error of its own; this matches the 0 that ConnectTo
    // returns for it in the test above.
    EXPECT_TRUE(ResolveIpv4("", 25).empty());
}

}  // namespace
}  // namespace fleetdesk
