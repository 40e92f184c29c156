// What the client puts on the wire, driven through its transport seam: the
// header, the body's line ends and dot-stuffing, the date picture, refused
// inputs, and the code of every send that fails.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/pacing.h"
#include "common/tcp_socket.h"
#include "fleetdesk/mail/fast_smtp.h"

namespace fleetdesk {
namespace {

using namespace std::chrono;

// What the fake connection saw and what it is told to do; shared with the
// test because the client owns the connection itself.
struct Wire {
    std::deque<std::string> replies;  // one per Receive, in order
    std::vector<std::string> sends;   // every SendAll, whole
    // Sends are counted from 0 over the whole connection, HELO being 0, so the default of -1
    // matches none and every send succeeds.
    int fail_send = -1;               // index of the SendAll that fails with EPIPE
    // Counted in the connector, not in the connection, so a test can tell a name refused before
    // connecting from a connection that failed.
    int connects = 0;
    bool closed = false;
};

// Keeps no state of its own: everything goes to the shared Wire, which the test can still read
// after the client has dropped the connection.
class FakeConnection final : public StreamTransport {
  public:
    explicit FakeConnection(std::shared_ptr<Wire> wire) : wire_(std::move(wire)) {}
    // Records the bytes before deciding the result, so a failed send shows up in the list too. The
    // index is read before the append, which makes the first send number 0. The result is the full
    // length or a negative errno, never a part of the data.
    int SendAll(std::span<const std::uint8_t> data, milliseconds) override {
        const int index = static_cast<int>(wire_->sends.size());
        wire_->sends.emplace_back(reinterpret_cast<const char*>(data.data()), data.size());
        return index == wire_->fail_send ? -EPIPE : static_cast<int>(data.size());
    }
    // Each call hands out one whole scripted reply; whatever does not fit the buffer is dropped,
    // not kept for the next call.
    StreamRecvResult Receive(std::span<std::uint8_t> buffer, milliseconds) override {
        StreamRecvResult r;
        // With the script used up, a read reports a timeout at once instead of waiting, so one
        // read too many fails the test quickly rather than hanging it.
        if (wire_->replies.empty()) {
            r.status = StreamStatus::TimedOut;
            r.error = ETIMEDOUT;
            return r;
        }
        const std::string reply = wire_->replies.front();
        wire_->replies.pop_front();
        r.status = StreamStatus::Data;
        r.length = std::min(reply.size(), buffer.size());
        std::copy_n(reply.data(), r.length, reinterpret_cast<char*>(buffer.data()));
        return r;
    }
    void Close() override { wire_->closed = true; }

  private:
    std::shared_ptr<Wire> wire_;
};

// One full session with a single recipient, in order: greeting, HELO, MAIL FROM, RCPT TO, DATA,
// end of message, QUIT. The header and the body have no entry because the server answers only
// after the final dot. A second recipient would need one more 250.
const std::vector<std::string> kAllAccepted = {"220 hi\r\n", "250 hello\r\n", "250 ok\r\n",
                                               "250 ok\r\n", "354 go\r\n",    "250 done\r\n",
                                               "221 bye\r\n"};

// 2024-03-05 (a Tuesday) 14:03:09 UTC.
system_clock::time_point SampleTime() {
    return sys_days{year{2024} / March / 5} + hours{14} + minutes{3} + seconds{9};
}

// A client wired to the fake connection, with a fixed clock and its diagnostics collected. The
// sink holds this object's address, so a Client must stay where it was built and not be copied or
// moved.
struct Client {
    // Declared ahead of the client because the client is built from it, and members are
    // initialized in declaration order.
    Pacing pacing{0.0};
    std::shared_ptr<Wire> wire = std::make_shared<Wire>();
    CFastSmtp smtp{pacing};
    std::vector<std::string> diagnostics;

    Client() {
        // The lambda holds its own shared_ptr, so every connection it makes reports to the same
        // Wire. Host, port and timeout are ignored here; tests that care about them set another
        // connector.
        smtp.SetConnector(
            [w = wire](const std::string&, std::uint16_t, milliseconds, std::string&) {
                ++w->connects;
                return std::make_unique<FakeConnection>(w);
            });
        // A fixed time makes the DATE line predictable and lets a test rebuild the very header
        // that was sent.
        smtp.SetClock(SampleTime);
        smtp.SetDiagnosticSink([this](std::string_view line) { diagnostics.emplace_back(line); });
    }
};

// The sender name is written without angle brackets while recipients get them, and the Cc line is
// there although nothing was set for it.
TEST(SmtpHeader, HasTheLinesInOrderWithCrLfAndAnEmptyLine) {
    Client c;
    c.smtp.SetSenderName("ops@fleet.test");
    c.smtp.SetSubject("Configuration upload log10.0.0.5 Name:north FW:2.1");
    // Without a recipient BuildHeader returns no value and the value() call below would throw,
    // hence ASSERT and not EXPECT.
    ASSERT_TRUE(c.smtp.AddRecipient("support@vendor.test"));
    EXPECT_EQ(c.smtp.BuildHeader().value(),
              "DATE: Tue, 05 Mar 2024 14:03:09 PM\r\n"
              "FROM: ops@fleet.test\r\n"
              "To: <support@vendor.test>\r\n"
              "Cc: \r\n"
              "Subject: Configuration upload log10.0.0.5 Name:north FW:2.1\r\n"
              "MIME-Version: 1.0\r\n"
              "Content-type: text/plain; charset=US-ASCII\r\n"
              "\r\n");
}

// A sender name or subject that was never set drops its whole line, unlike Cc, which stays and is
// empty.
TEST(SmtpHeader, LeavesOutUnsetLinesAndJoinsRecipientsWithoutBlank) {
    Client c;
    EXPECT_FALSE(c.smtp.BuildHeader().has_value());  // needs a recipient
    ASSERT_TRUE(c.smtp.AddRecipient("a@x.test"));
    ASSERT_TRUE(c.smtp.AddRecipient("b@x.test"));
    ASSERT_TRUE(c.smtp.AddRecipient("c@x.test"));
    EXPECT_EQ(c.smtp.BuildHeader().value(),
              "DATE: Tue, 05 Mar 2024 14:03:09 PM\r\n"
              "To: <a@x.test>,<b@x.test>,<c@x.test>\r\n"
              "Cc: \r\n"
              "MIME-Version: 1.0\r\n"
              "Content-type: text/plain; charset=US-ASCII\r\n"
              "\r\n");
}

// Subjects and names carry the units' own system names: a line break in one
// must not start a header line (or end the header early).
TEST(SmtpHeader, LineBreaksInValuesCannotStartHeaderLines) {
    // A run of CR and LF characters, however long, becomes one blank. A subject of only CR LF
    // therefore gives two blanks after the colon: the fixed one and the replacement.
    struct Row {
        const char* subject;
        const char* expected;
    };
    const std::vector<Row> rows = {
        {"Log Name:evil\r\nBcc: victim@x.test", "Subject: Log Name:evil Bcc: victim@x.test\r\n"},
        {"Log\n\nbody injected", "Subject: Log body injected\r\n"},
        {"Log\rX-Spoof: 1", "Subject: Log X-Spoof: 1\r\n"},
        {"\r\n", "Subject:  \r\n"},
        {"plain", "Subject: plain\r\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.subject);
        Client c;
        c.smtp.SetSubject(row.subject);
        // The name is cleaned in the same way as the subject, whereas a bad address is refused
        // outright.
        c.smtp.SetSenderName("name\r\nBcc: victim@x.test");
        ASSERT_TRUE(c.smtp.AddRecipient("a@x.test"));
        const std::string header = c.smtp.BuildHeader().value();
        EXPECT_NE(header.find(row.expected), std::string::npos) << header;
        EXPECT_NE(header.find("FROM: name Bcc: victim@x.test\r\n"), std::string::npos);
        // Exactly the seven fixed lines plus the empty one: no line was added.
        std::size_t lines = 0;
        // The seven are DATE, FROM, To, Cc, Subject, MIME-Version and Content-type; the empty line
        // brings the count of CR LF pairs to eight.
        for (std::size_t p = header.find("\r\n"); p != std::string::npos;
             p = header.find("\r\n", p + 2)) {
            ++lines;
        }
        EXPECT_EQ(lines, 8u);
        // A bare LF would also pass for a line end with some servers, so each LF must have its CR.
        // Looking at p - 1 is fine because the header starts with DATE, not with a line end.
        for (std::size_t p = header.find('\n'); p != std::string::npos;
             p = header.find('\n', p + 1)) {
            EXPECT_EQ(header[p - 1], '\r');
        }
        EXPECT_EQ(header.find('\r'), header.find("\r\n"));
        // The first empty line must be the last four characters; found any earlier, it would turn
        // the remaining header lines into body text.
        EXPECT_EQ(header.find("\r\n\r\n"), header.size() - 4);
    }
}

TEST(SmtpHeader, MustFitItsBuffer) {
    Client c;
    ASSERT_TRUE(c.smtp.AddRecipient("a@x.test"));
    // An empty subject still counts as set: its line is already part of the base size, so each
    // subject character adds exactly one to the total.
    c.smtp.SetSubject("");
    const std::size_t base = c.smtp.BuildHeader().value().size();
    // The buffer holds 16,384 characters and the terminator.
    c.smtp.SetSubject(std::string(smtp::kHeaderBufferSize - 1 - base, 's'));
    ASSERT_TRUE(c.smtp.BuildHeader().has_value());
    EXPECT_EQ(c.smtp.BuildHeader()->size(), smtp::kHeaderBufferSize - 1);
    // One character more than the longest that fits: the total reaches kHeaderBufferSize, which
    // leaves no room for the terminator.
    c.smtp.SetSubject(std::string(smtp::kHeaderBufferSize - base, 's'));
    EXPECT_FALSE(c.smtp.BuildHeader().has_value());

    c.wire->replies.assign(kAllAccepted.begin(), kAllAccepted.end());
    ASSERT_EQ(c.smtp.Connect("relay.test"), 1);
    c.smtp.SetSenderAddress("from@fleet.test");
    // The same code as for a missing recipient; only the diagnostic tells the two apart. The
    // header is built before MAIL FROM, so the server never sees a mail begun that cannot be
    // finished.
    EXPECT_EQ(c.smtp.Send(), -63);
    EXPECT_EQ(c.diagnostics.back(), "Failed to format message header\r\n");
    EXPECT_EQ(c.wire->sends.back(), "HELO relay.test\r\n");  // nothing of the mail went out
}

TEST(SmtpDate, UsesTheDayMonthPictureAndA24HourClockWithMarker) {
    // The rows sit on the edges: the hour stays in 24-hour form, and the marker turns from AM to
    // PM at 12:00:00, so midnight is 00 AM and noon 12 PM. Fractions of a second are cut off, not
    // rounded: 9.999 seconds prints as 09.
    struct Row {
        system_clock::time_point when;
        const char* expected;
    };
    const std::vector<Row> rows = {
        {system_clock::time_point{}, "Thu, 01 Jan 1970 00:00:00 AM"},
        {sys_days{year{2000} / February / 29} + hours{23} + minutes{59} + seconds{59},
         "Tue, 29 Feb 2000 23:59:59 PM"},
        {sys_days{year{2023} / December / 31} + hours{11} + minutes{59} + seconds{59},
         "Sun, 31 Dec 2023 11:59:59 AM"},
        {sys_days{year{2024} / June / 1} + hours{12}, "Sat, 01 Jun 2024 12:00:00 PM"},
        {SampleTime() + milliseconds{999}, "Tue, 05 Mar 2024 14:03:09 PM"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(smtp::FormatDate(row.when), row.expected);
    }
}

TEST(SmtpBody, LineEndsBecomeCrLfAndLeadingDotsAreDoubled) {
    // Line ends are converted when the body is stored, dots are doubled only on the way out. For
    // "a\n.\nb" the stored text keeps the lone dot, and the wire carries two, since a single dot
    // on a line would end the message.
    struct Row {
        const char* name;
        std::string body;
        std::string stored;  // after SetBody
        // The end sequence brings its own leading CR LF, so a body that already ends in one gains
        // an empty line, and an empty body still yields "\r\n.\r\n".
        std::string wire;    // what follows the header, end of message included
    };
    const std::vector<Row> rows = {
        {"TwoLines", "first\nsecond", "first\r\nsecond", "first\r\nsecond\r\n.\r\n"},
        {"LoneDotLine", "a\n.\nb", "a\r\n.\r\nb", "a\r\n..\r\nb\r\n.\r\n"},
        {"DotsAtStartAndInside", ".hidden\n..two\nx.y", ".hidden\r\n..two\r\nx.y",
         "..hidden\r\n...two\r\nx.y\r\n.\r\n"},
        {"CrLfIsNotDoubled", "dos\r\nline\r\n", "dos\r\nline\r\n", "dos\r\nline\r\n\r\n.\r\n"},
        {"LoneCrEndsALine", "old\rmac", "old\r\nmac", "old\r\nmac\r\n.\r\n"},
        {"TrailingDotLine", "end\n.", "end\r\n.", "end\r\n..\r\n.\r\n"},
        {"Empty", "", "", "\r\n.\r\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(smtp::ConvertLineEnds(row.body), row.stored);
        Client c;
        c.wire->replies.assign(kAllAccepted.begin(), kAllAccepted.end());
        ASSERT_EQ(c.smtp.Connect("relay.test"), 1);
        c.smtp.SetSenderAddress("from@fleet.test");
        ASSERT_TRUE(c.smtp.AddRecipient("a@x.test"));
        c.smtp.SetBody(row.body);
        ASSERT_EQ(c.smtp.Send(), 1);
        // Building it again gives the same text as the one sent, because the clock is fixed and
        // Send leaves the recipients in place.
        const std::string header = c.smtp.BuildHeader().value();
        // The sends after DATA: header, body (when there is one), end line.
        std::string after;
        bool seen_data = false;
        // Joins the sends so that the check does not depend on how the body is split up. The flag
        // is updated after the test, which keeps DATA itself out. The loop runs before Disconnect,
        // so QUIT is not in the list yet.
        for (const std::string& s : c.wire->sends) {
            if (seen_data && s != header) {
                after += s;
            }
            seen_data = seen_data || s == "DATA\r\n";
        }
        EXPECT_EQ(after, row.wire);
        EXPECT_EQ(c.smtp.Disconnect(), 1);
    }
}

// Every send that fails ends its step with its own code; nothing after it is
// sent (apart from the QUIT of Disconnect).
TEST(SmtpSendFailures, EachCommandHasItsCode) {
    // fail_send counts HELO, MAIL FROM, RCPT TO, DATA, header, body, end of message and QUIT from
    // 0 to 7. The send and disconnect values of the Helo row are not checked, as there is no
    // session. A failed QUIT gives the positive errno from Disconnect.
    struct Row {
        const char* name;
        int fail_send;
        int connect;
        int send;
        int disconnect;
    };
    const std::vector<Row> rows = {
        {"Helo", 0, -60, 0, 0},         {"MailFrom", 1, 1, -64, 1}, {"RcptTo", 2, 1, -65, 1},
        {"Data", 3, 1, -68, 1},         {"Header", 4, 1, -69, 1},   {"Body", 5, 1, -70, 1},
        {"EndOfMessage", 6, 1, -71, 1}, {"Quit", 7, 1, 1, EPIPE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Client c;
        c.wire->fail_send = row.fail_send;
        // The greeting, then the reply to each command sent before the failed
        // one (the header and body get none), then the reply to QUIT.
        const std::vector<std::pair<int, const char*>> reply_to = {{0, "250 hello\r\n"},
                                                                   {1, "250 ok\r\n"},
                                                                   {2, "250 ok\r\n"},
                                                                   {3, "354 go\r\n"},
                                                                   {6, "250 done\r\n"}};
        c.wire->replies.push_back("220 hi\r\n");
        for (const auto& [command, reply] : reply_to) {
            // Replies for commands that never got through must be left out, or QUIT would read one
            // of them instead of its 221. With fail_send 3 the script is 220, 250, 250, 250, 221:
            // DATA fails, so its 354 is not queued.
            if (command < row.fail_send) {
                c.wire->replies.push_back(reply);
            }
        }
        c.wire->replies.push_back("221 bye\r\n");
        const int connect = c.smtp.Connect("relay.test");
        EXPECT_EQ(connect, row.connect);
        if (connect == 1) {
            c.smtp.SetSenderAddress("from@fleet.test");
            ASSERT_TRUE(c.smtp.AddRecipient("a@x.test"));
            c.smtp.SetBody("body");
            EXPECT_EQ(c.smtp.Send(), row.send);
            EXPECT_EQ(c.smtp.Disconnect(), row.disconnect);
            EXPECT_EQ(c.wire->sends.back(), "QUIT\r\n");
            // Sends 0 to fail_send make fail_send + 1, and QUIT adds one: a failed body (5) gives
            // 7. When QUIT itself fails it is already counted, so the total stays at 8.
            const std::size_t sends_before_quit =
                row.fail_send == 7 ? 8u : static_cast<std::size_t>(row.fail_send) + 2;
            EXPECT_EQ(c.wire->sends.size(), sends_before_quit);
        } else {
            EXPECT_EQ(c.wire->sends.size(), 1u);  // only the failed HELO
        }
        EXPECT_TRUE(c.wire->closed);
        EXPECT_FALSE(c.smtp.IsConnected());
        // The socket error is the first line reported, so it is looked up at the front; the step
        // that failed may add lines of its own after it.
        EXPECT_EQ(c.diagnostics.front(), "Socket send error: " + std::to_string(EPIPE) + "\r\n");
    }
}

// Only a bare address is taken, since it is placed between angle brackets in a command. A
// recipient is refused at once by the return value; a bad sender shows only when Send answers -62.
TEST(SmtpInputs, RefusesAddressesThatCouldForgeCommands) {
    Client c;
    EXPECT_FALSE(c.smtp.AddRecipient(""));
    EXPECT_FALSE(c.smtp.AddRecipient("a@x.test>\r\nRCPT TO: <evil@x.test"));
    EXPECT_FALSE(c.smtp.AddRecipient("a@x.test\n"));
    EXPECT_FALSE(c.smtp.AddRecipient("Name <a@x.test>"));
    EXPECT_TRUE(c.smtp.AddRecipient("a@x.test"));

    c.wire->replies.assign(kAllAccepted.begin(), kAllAccepted.end());
    ASSERT_EQ(c.smtp.Connect("relay.test"), 1);
    // HELO has already been sent, so the check at the end compares with this count instead of
    // expecting an empty list.
    const std::size_t sends = c.wire->sends.size();
    for (const char* bad : {"", "from@x.test>\r\nRCPT TO: <evil@x.test", "from@x.test\r"}) {
        // Setting a good address first proves that the refused one clears it; otherwise the mail
        // would go out under the previous sender.
        c.smtp.SetSenderAddress("good@x.test");
        c.smtp.SetSenderAddress(bad);  // replaces the good one with none
        EXPECT_EQ(c.smtp.Send(), -62);
        EXPECT_EQ(c.diagnostics.back(), "Please specifiy a sender email address\r\n");
    }
    EXPECT_EQ(c.wire->sends.size(), sends);
}

// The server name is repeated in the HELO line, so blanks, tabs and line breaks are refused along
// with the empty name, before the connector is called.
TEST(SmtpInputs, ServerNamesThatCouldForgeHeloNeverConnect) {
    for (const char* name : {"", "127.0.0.1\r\nQUIT", "relay.test\n", "relay test", "a\tb"}) {
        SCOPED_TRACE(name);
        Client c;
        c.wire->replies.assign(kAllAccepted.begin(), kAllAccepted.end());
        EXPECT_EQ(c.smtp.Connect(name), -61);
        EXPECT_EQ(c.wire->connects, 0);
    }
}

// There is no session from the start, yet the first Send answers -63: the recipient is checked
// before the connection. The -64 that follows is also the code of a failed MAIL FROM, so the
// diagnostic is checked as well.
TEST(SmtpInputs, SendWithoutRecipientOrSessionSendsNothing) {
    Client c;
    c.smtp.SetSenderAddress("from@x.test");
    EXPECT_EQ(c.smtp.Send(), -63);
    EXPECT_EQ(c.diagnostics.back(), "Please add a message recipient!\r\n");
    ASSERT_TRUE(c.smtp.AddRecipient("a@x.test"));
    EXPECT_EQ(c.smtp.Send(), -64);
    EXPECT_EQ(c.diagnostics.back(), "Not connected to server!\r\n");
    EXPECT_TRUE(c.wire->sends.empty());
}

TEST(SmtpLifecycle, DestructorSaysQuitToAnOpenSession) {
    auto wire = std::make_shared<Wire>();
    wire->replies = {"220 hi\r\n", "250 hello\r\n", "221 bye\r\n"};
    // Lives outside the inner block so that it outlasts the client, whose destructor still talks
    // to the server.
    const Pacing pacing(0.0);
    {
        CFastSmtp smtp(pacing);
        smtp.SetDiagnosticSink({});
        smtp.SetConnector([wire](const std::string&, std::uint16_t, milliseconds, std::string&) {
            return std::make_unique<FakeConnection>(wire);
        });
        ASSERT_EQ(smtp.Connect("relay.test", 2525), 1);
    }
    const std::vector<std::string> expected = {"HELO relay.test\r\n", "QUIT\r\n"};
    EXPECT_EQ(wire->sends, expected);
    EXPECT_TRUE(wire->closed);
    // The 221 is used up too, so the destructor reads the answer to QUIT and does not just send it
    // and close.
    EXPECT_TRUE(wire->replies.empty());
}

TEST(SmtpLifecycle, DefaultPortIsTheMailServiceOr25) {
    EXPECT_EQ(smtp::MailServicePort(), 25);
    Client c;
    // Starts at 0 so that 25 can only have come from the connector call, which Connect makes here
    // without a port argument.
    std::uint16_t port = 0;
    c.smtp.SetConnector([&](const std::string&, std::uint16_t p, milliseconds, std::string&) {
        port = p;
        // A connector that returns no connection makes Connect answer -61, the same code as for a
        // refused name, but here with a diagnostic about the socket.
        return nullptr;
    });
    EXPECT_EQ(c.smtp.Connect("relay.test"), -61);
    EXPECT_EQ(port, 25);
    EXPECT_EQ(c.diagnostics.back(), "Invalid socket\r\n");
}

// The line starts with its own line break and ends without one, so it can be appended directly to
// a text. An empty cause is spelled out as not known rather than left blank.
TEST(SmtpCause, FollowsTheFrontEndsTextOnALineOfItsOwn) {
    EXPECT_EQ(smtp::CauseLine("connection refused (127.0.0.9 port 25)"),
              "\nCause: connection refused (127.0.0.9 port 25)");
    EXPECT_EQ(smtp::CauseLine(""), "\nCause: not known");
    // What the client recorded for a failed Connect is what the line says.
    Client c;
    // The last parameter is an output: the reason written there comes back unchanged from
    // LastFailure once Connect has failed.
    c.smtp.SetConnector([](const std::string& host, std::uint16_t, milliseconds, std::string& why) {
        why = "name not resolved: " + host;
        return nullptr;
    });
    ASSERT_EQ(c.smtp.Connect("relay.test"), -61);
    EXPECT_EQ(smtp::CauseLine(c.smtp.LastFailure()), "\nCause: name not resolved: relay.test");
}

}  // namespace
}  // namespace fleetdesk
