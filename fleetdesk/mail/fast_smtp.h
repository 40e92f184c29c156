// CFastSmtp: the minimal SMTP client with which the console mails an operation
// log to support. Plain TCP, HELO, one message to one or more recipients,
// QUIT; no authentication, no encryption, no extended SMTP.
//
// Threads: one object serves one mail and is used by one thread (the GUI
// thread inside the e-mail dialog, or the CLI); every call blocks, each wait
// bounded by a time-out (see kConnectTimeout, kReplyTimeout).
//
// Results: 1 success; the negative codes below; a positive number other than
// 1 is the server's unexpected reply code (for example 550). They share the
// number space of DeviceError, whose texts for -60 to -72 are the reserved
// placeholder.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/pacing.h"
#include "common/tcp_socket.h"

namespace fleetdesk {

namespace smtp {

constexpr int kOk = 1;
constexpr int kShortReply =
    -1;  // reply shorter than four characters, no code of 100 to 999, or none
constexpr int kHeloNotSent = -60;      // HELO could not be sent
constexpr int kConnectFailed = -61;    // name unknown or unusable, no socket, connection refused
constexpr int kNoSender = -62;         // no (usable) sender address
constexpr int kNoRecipient = -63;      // no recipient, or the header could not be built
constexpr int kMailFromNotSent = -64;  // MAIL FROM could not be sent (also: not connected)
constexpr int kRcptToNotSent = -65;    // a RCPT TO could not be sent
constexpr int kDataNotSent = -68;      // DATA could not be sent
constexpr int kHeaderNotSent = -69;    // the header could not be sent
constexpr int kBodyNotSent = -70;      // the body could not be sent
constexpr int kEndNotSent = -71;       // the end-of-message line could not be sent
constexpr int kNotConnected = -72;     // not connected after Connect (the facade's check)

// Reply codes the client expects at each step.
constexpr int kReplyGreeting = 220;
constexpr int kReplyOk = 250;
constexpr int kReplyStartInput = 354;
constexpr int kReplyClosing = 221;

constexpr std::uint16_t kDefaultPort = 25;
// The header must fit a buffer of this many bytes including a terminator.
constexpr std::size_t kHeaderBufferSize = 16385;
// A reply is read into at most this many bytes.
constexpr std::size_t kReplyBufferSize = 4096;

// Nominal time-outs (scaled by the Pacing given to the client). A server that
// stops answering must not freeze the console: 15 s for the TCP connection,
// 30 s for each reply and for each stall while sending.
constexpr Millis kConnectTimeout{15'000};
constexpr Millis kReplyTimeout{30'000};

// The TCP port of the "mail" service in the system's service database, or 25
// when the database has none.
std::uint16_t MailServicePort();

// "ddd, dd MMM yyyy HH:mm:ss tt" of `when` in UTC with English day and month
// names and a 24-hour clock followed by the AM/PM marker, e.g.
// "Tue, 05 Mar 2024 14:03:09 PM".
std::string FormatDate(std::chrono::system_clock::time_point when);

// The body as it is stored: every line end (LF, CR LF, or a lone CR) becomes CR LF.
std::string ConvertLineEnds(std::string_view text);

// The stored body as it goes on the wire: every line that begins with "."
// gets one more "." in front (RFC 5321 transparency).
std::string DotStuff(std::string_view body);

// A header value made safe: every run of CR, LF and NUL becomes one blank, so
// that a value (a unit's system name in a subject, say) can never start a new
// header line.
std::string SanitizeHeaderValue(std::string_view value);

// The line a front end puts after its own text of a failed mail: a line
// break, "Cause: " and `failure` (CFastSmtp::LastFailure(): "connection
// refused (...)", "name not resolved: ...", a time-out with its length, the
// server's reply line), or "not known" when it is empty. The result codes'
// own texts are placeholders that nobody can act on; this says what to fix.
std::string CauseLine(std::string_view failure);

// The message header as the client writes it: the DATE line of `when`, the
// FROM line when a sender name is given, "To: " with the recipient entries
// ("<address>") joined by ",", an empty "Cc: ", the Subject line when a
// subject is given, the two MIME lines and an empty line. nullopt when there
// is no recipient or the header would not fit kHeaderBufferSize.
std::optional<std::string> FormatHeader(std::chrono::system_clock::time_point when,
                                        const std::optional<std::string>& sender_name,
                                        const std::vector<std::string>& recipient_entries,
                                        const std::optional<std::string>& subject);

// "30 s", "0.3 s": a time-out as an operator reads it.
std::string SecondsText(Millis span);

}  // namespace smtp

class CFastSmtp {
  public:
    // One To entry: a display name immediately followed by the address in
    // angle brackets. AddRecipient gives no display name: "<address>".
    class CRecipient {
      public:
        explicit CRecipient(std::string entry) : entry_(std::move(entry)) {}
        virtual ~CRecipient() = default;
        const std::string& entry() const { return entry_; }
        // The part of the entry after its "<", closing ">" included.
        std::string AddressPart() const;

      private:
        std::string entry_;
    };

    // Opens a connection to host:port within the time-out; nullptr when the
    // name gives no address or the connection fails, with the cause in `why`
    // when the connector knows it. The default resolves the name and connects
    // a TcpSocket to its first IPv4 address.
    using Connector = std::function<std::unique_ptr<StreamTransport>(
        const std::string& host, std::uint16_t port, Millis timeout, std::string& why)>;
    using WallClock = std::function<std::chrono::system_clock::time_point()>;
    // Receives each diagnostic line (with its "\r\n"); the default writes to
    // standard output. An empty sink silences them.
    using DiagnosticSink = std::function<void(std::string_view line)>;

    // `pacing` scales the time-outs and must outlive the client.
    explicit CFastSmtp(const Pacing& pacing = Pacing::Production());
    // Frees everything; says QUIT first when a session is still open.
    virtual ~CFastSmtp();
    CFastSmtp(const CFastSmtp&) = delete;
    CFastSmtp& operator=(const CFastSmtp&) = delete;

    // Opens the session: connection, 220 greeting, "HELO <server>", 250.
    // Returns 1; -61 (no such name, a name with blanks or control characters,
    // no connection); -60 (HELO not sent); -1 (short or missing
    // reply); or the server's unexpected reply code. On any failure the connection is closed and
    // nothing more is sent. An open session is ended first.
    int Connect(const std::string& server, std::uint16_t port = smtp::MailServicePort());

    // Each replaces the stored text with a copy. A sender address that is
    // not one address (IsMailAddress: empty, a blank, a control character,
    // an angle bracket, a comma, ...) is stored as none, so that Send refuses
    // with -62 instead of sending a forged command or parameter.
    void SetSenderAddress(std::string_view address);
    void SetSenderName(std::string_view name);
    void SetSubject(std::string_view subject);

    // false for a text that is not one address (IsMailAddress); otherwise
    // appends "<address>" and returns true.
    bool AddRecipient(std::string_view address);

    // Stores a copy with every line end converted to CR LF.
    void SetBody(std::string_view text);

    // Sends the message: MAIL FROM, RCPT TO per recipient, DATA, header, body
    // (dot-stuffed), end of message. Returns 1, a negative code of smtp::, -1
    // or the server's unexpected reply code. A failure leaves the session
    // open; call Disconnect in every case.
    int Send();

    // QUIT. 1 after 221; 0 when not connected; the socket error number
    // (errno, positive) when QUIT cannot be sent or no reply arrives; -1 for
    // a short reply; otherwise the server's reply code. The connection is
    // released in every case.
    int Disconnect();

    bool IsConnected() const { return connected_; }

    // Why the last Connect or Send failed, in words an operator can act on:
    // "connection refused", "name not resolved", a time-out with its length,
    // the server's reply line, ... Empty after a success. The result codes
    // stay the same; this is the cause behind them, for front ends that can
    // show more than the console's message.
    const std::string& LastFailure() const { return failure_; }

    // The header as it would be sent now; nullopt when there is no recipient
    // or it would not fit the header buffer.
    std::optional<std::string> BuildHeader() const;

    // Seams for tests.
    void SetConnector(Connector connector) { connector_ = std::move(connector); }
    void SetClock(WallClock clock) { clock_ = std::move(clock); }
    void SetDiagnosticSink(DiagnosticSink sink) { diagnostics_ = std::move(sink); }

  private:
    // Sends a whole command or data piece. Returns true, or false after a
    // diagnostic with last_error_ set.
    bool SendText(std::string_view text);
    // Reads one complete reply and returns its code, or -1 (see the .cpp).
    int ReadReply();
    void Diagnostic(std::string_view line) const;
    // Records the cause of an unexpected reply (or of none) and returns code.
    int NoteUnexpected(int code);
    void ReleaseSocket();

    bool connected_ = false;
    std::unique_ptr<StreamTransport> socket_;
    std::optional<std::string> sender_address_;
    std::optional<std::string> sender_name_;
    std::optional<std::string> subject_;
    std::optional<std::string> body_;
    std::vector<std::unique_ptr<CRecipient>> recipients_;

    const Pacing* pacing_;
    Connector connector_;
    WallClock clock_;
    DiagnosticSink diagnostics_;
    std::string pending_;     // bytes received past the last complete reply
    int last_error_ = 0;      // errno of the last failed send or receive
    std::string failure_;     // see LastFailure
    std::string last_reply_;  // final line of the last reply, without its line end
};

}  // namespace fleetdesk
