/*
 * Speaks the client side of one SMTP session over a stream socket and formats the text that goes
 * through it. Connect opens the socket, waits for the greeting and says HELO; the setters collect
 * sender, recipients, subject and body; Send turns them into commands, header and body; Disconnect
 * says QUIT. Commands go out through SendText and are answered through ReadReply, strictly one
 * reply per command, with bytes beyond a reply kept in pending_ for the next call. Both helpers
 * leave an errno in last_error_ and usually words in failure_, which NoteUnexpected completes when
 * a reply is not the one expected.
 */
#include "fleetdesk/mail/fast_smtp.h"

#include "fleetdesk/vocabulary/mail_address.h"

#include <netdb.h>
#include <netinet/in.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace fleetdesk {
namespace smtp {
namespace {

bool IsControl(char c) {
    // The cast matters where char is signed: byte 0xC3 would be -61 there, fall below 0x20 and
    // count as a control character.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
}

bool HasControl(std::string_view text) {
    for (const char c : text) {
        if (IsControl(c)) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::uint16_t MailServicePort() {
    servent entry{};
    servent* found = nullptr;
    std::array<char, 1024> scratch{};
    // The call can return 0 and still find nothing, so the pointer is checked as well. A scratch
    // buffer too small for the entry gives a nonzero result and ends at the default port too.
    if (::getservbyname_r("mail", "tcp", &entry, scratch.data(), scratch.size(), &found) == 0 &&
        found != nullptr) {
        // The database holds the port in network byte order within an int; callers get host order.
        return ntohs(static_cast<std::uint16_t>(found->s_port));
    }
    return kDefaultPort;
}

std::string FormatDate(std::chrono::system_clock::time_point when) {
    static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                         "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> kMonths = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    // gmtime_r fails when the year does not fit its int field; the date text is then empty.
    if (::gmtime_r(&t, &tm) == nullptr) {
        return {};
    }
    std::array<char, 64> text{};
    const int n =
        std::snprintf(text.data(), text.size(), "%s, %02d %s %04d %02d:%02d:%02d %s",
                      kDays.at(static_cast<std::size_t>(tm.tm_wday % 7)), tm.tm_mday,
                      kMonths.at(static_cast<std::size_t>(tm.tm_mon % 12)), tm.tm_year + 1900,
                      tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_hour < 12 ? "AM" : "PM");
    if (n < 0) {
        return {};
    }
    // snprintf returns the length it wanted, not the length it wrote, so a longer text is cut to
    // the 63 characters that fit before the terminator.
    return std::string(text.data(), static_cast<std::size_t>(n) < text.size()
                                        ? static_cast<std::size_t>(n)
                                        : text.size() - 1);
}

std::string ConvertLineEnds(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    // Each CR or LF is looked at once: "a\rb\r\nc\n" becomes "a\r\nb\r\nc\r\n", and "\n\r" counts
    // as two line ends.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') {
            // CR LF stays one line end; a lone CR is a line end of its own.
            out += "\r\n";
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string DotStuff(std::string_view body) {
    std::string out;
    out.reserve(body.size() + 8);
    // The body follows the header's empty line, so its first character already starts a line. A
    // body line "." goes out as ".." and cannot be taken for the end of the message.
    bool line_start = true;
    for (const char c : body) {
        if (line_start && c == '.') {
            out += '.';
        }
        out += c;
        line_start = c == '\n';
    }
    return out;
}

std::string SanitizeHeaderValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    // True while inside a run of breaks, so that "a\r\n\r\nb" gives "a b" with one blank, not
    // four.
    bool in_break = false;
    for (const char c : value) {
        if (c == '\r' || c == '\n' || c == '\0') {
            if (!in_break) {
                out += ' ';
            }
            in_break = true;
            continue;
        }
        in_break = false;
        out += c;
    }
    return out;
}

std::string CauseLine(std::string_view failure) {
    return "\nCause: " + (failure.empty() ? std::string("not known") : std::string(failure));
}

std::optional<std::string> FormatHeader(std::chrono::system_clock::time_point when,
                                        const std::optional<std::string>& sender_name,
                                        const std::vector<std::string>& recipient_entries,
                                        const std::optional<std::string>& subject) {
    if (recipient_entries.empty()) {
        return std::nullopt;
    }
    std::string header = "DATE: " + FormatDate(when) + "\r\n";
    // A name that was never set leaves the line out; a name set to an empty text still gives a
    // "FROM: " line.
    if (sender_name) {
        header += "FROM: " + SanitizeHeaderValue(*sender_name) + "\r\n";
    }
    header += "To: ";
    for (std::size_t i = 0; i < recipient_entries.size(); ++i) {
        if (i > 0) {
            header += ',';
        }
        header += SanitizeHeaderValue(recipient_entries[i]);
    }
    header += "\r\n";
    header += "Cc: \r\n";
    if (subject) {
        header += "Subject: " + SanitizeHeaderValue(*subject) + "\r\n";
    }
    header += "MIME-Version: 1.0\r\n";
    header += "Content-type: text/plain; charset=US-ASCII\r\n";
    // The empty line ends the header; what Send writes after it is body.
    header += "\r\n";
    // The terminator needs one byte of the buffer, so 16384 characters is the longest header
    // accepted. It is refused whole, never cut.
    if (header.size() >= kHeaderBufferSize) {
        return std::nullopt;
    }
    return header;
}

std::string SecondsText(Millis span) {
    char text[32];
    // Whole seconds are printed without a fraction: 30000 ms gives "30 s", 300 ms gives "0.3 s",
    // and zero gives "0 s".
    if (span.count() % 1000 == 0) {
        std::snprintf(text, sizeof text, "%lld s", static_cast<long long>(span.count() / 1000));
    } else {
        std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(span.count()) / 1000.0);
    }
    return text;
}

}  // namespace smtp

namespace {

std::unique_ptr<StreamTransport> ConnectTcp(const std::string& host, std::uint16_t port,
                                            Millis timeout, std::string& why) {
    auto socket = std::make_unique<TcpSocket>();
    // The result is read as 1 for connected, 0 for a name without an address, and a negated errno
    // for other failures.
    const int rc = socket->ConnectTo(host, port, timeout);
    if (rc == 1) {
        return socket;
    }
    if (rc == 0) {
        why = "name not resolved: " + host;
    } else if (rc == -ETIMEDOUT) {
        why = "no connection to " + host + " port " + std::to_string(port) + " within " +
              smtp::SecondsText(timeout) + " (time-out)";
    } else {
        why = std::string(std::strerror(-rc)) + " (" + host + " port " + std::to_string(port) + ")";
        if (!why.empty()) {
            // The system's text starts with a capital, but the cause follows "Cause: " in
            // mid-line: "Connection refused" becomes "connection refused".
            why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
        }
    }
    return nullptr;
}

std::span<const std::uint8_t> Bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string CFastSmtp::CRecipient::AddressPart() const {
    const std::size_t open = entry_.find('<');
    return open == std::string::npos ? entry_ : entry_.substr(open + 1);
}

CFastSmtp::CFastSmtp(const Pacing& pacing)
    : pacing_(&pacing),
      connector_(ConnectTcp),
      clock_([] { return std::chrono::system_clock::now(); }),
      diagnostics_([](std::string_view line) {
          std::fwrite(line.data(), 1, line.size(), stdout);
          std::fflush(stdout);
      }) {}

CFastSmtp::~CFastSmtp() {
    if (connected_) {
        // QUIT can block for the send and reply time-outs and can still call the diagnostic sink,
        // so whatever the sink refers to must outlive the client.
        Disconnect();
    }
    ReleaseSocket();
}

void CFastSmtp::Diagnostic(std::string_view line) const {
    if (diagnostics_) {
        diagnostics_(line);
    }
}

int CFastSmtp::NoteUnexpected(int code) {
    if (code == smtp::kShortReply) {
        // ReadReply may already have noted a closed connection or a time-out, which says more than
        // the texts here. This works because Connect and Send clear failure_ before their first
        // exchange.
        if (failure_.empty()) {
            failure_ = last_reply_.empty() ? "no reply from the server"
                                           : "the server's reply is no SMTP reply: " + last_reply_;
        }
    } else {
        failure_ = "the server replied: " + last_reply_;
    }
    return code;
}

void CFastSmtp::ReleaseSocket() {
    if (socket_) {
        socket_->Close();
        socket_.reset();
    }
    // Bytes left from this connection must not be read as the greeting of the next one.
    pending_.clear();
}

bool CFastSmtp::SendText(std::string_view text) {
    if (!socket_) {
        last_error_ = EBADF;
        Diagnostic("Invalid socket\r\n");
        return false;
    }
    const int rc = socket_->SendAll(Bytes(text), pacing_->Scaled(smtp::kReplyTimeout));
    // A negative result is a negated errno. A count short of the whole text is a failure too,
    // reported as EIO, since half a command leaves the session unusable.
    if (rc < 0 || static_cast<std::size_t>(rc) != text.size()) {
        last_error_ = rc < 0 ? -rc : EIO;
        Diagnostic("Socket send error: " + std::to_string(last_error_) + "\r\n");
        failure_ = std::string("sending to the server failed: ") + std::strerror(last_error_);
        return false;
    }
    return true;
}

// Reads until a complete final reply line has arrived (the line whose fourth
// character is not "-"), so that a reply split over several segments or a
// multi-line reply is taken whole and cannot be mistaken for the next one.
// At most kReplyBufferSize bytes are gathered. The code is the decimal number
// of the first three characters; a reply shorter than four characters, one
// that does not start with three digits, or none at all (time-out, closed
// connection, error) gives -1.
int CFastSmtp::ReadReply() {
    last_error_ = 0;
    // One deadline covers the whole reply, so a server that sends a byte now and then cannot
    // stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + pacing_->Scaled(smtp::kReplyTimeout);
    std::size_t scanned = 0;  // start of the first line not yet known complete
    bool complete = false;
    while (!complete) {
        // Look for a final line among the complete lines gathered so far.
        for (std::size_t eol = pending_.find('\n', scanned); eol != std::string::npos;
             eol = pending_.find('\n', scanned)) {
            const std::string_view line(pending_.data() + scanned, eol + 1 - scanned);
            scanned = eol + 1;
            // With "250-a\r\n250 b\r\n" the first line has "-" in fourth place and moves scanned
            // to 7; the second ends the reply with scanned at 14. A line of fewer than four
            // characters also ends it.
            if (line.size() < 4 || line[3] != '-') {
                complete = true;
                break;
            }
        }
        if (complete || pending_.size() >= smtp::kReplyBufferSize || !socket_) {
            break;
        }
        std::array<std::uint8_t, smtp::kReplyBufferSize> chunk{};
        // The check above leaves at least one byte of room, and the limit keeps pending_ from
        // growing past kReplyBufferSize.
        const std::size_t room = smtp::kReplyBufferSize - pending_.size();
        const auto left =
            std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        const StreamRecvResult got =
            socket_->Receive(std::span(chunk.data(), room), left.count() > 0 ? left : Millis(0));
        if (got.status == StreamStatus::Data) {
            pending_.append(reinterpret_cast<const char*>(chunk.data()), got.length);
            continue;
        }
        if (got.status == StreamStatus::Closed) {
            // Disconnect tells a closed connection from other receive errors by this value.
            last_error_ = ECONNRESET;
            failure_ = "the server closed the connection";
        } else {
            last_error_ = got.error != 0 ? got.error : ETIMEDOUT;
            Diagnostic("Socket recv error: " + std::to_string(last_error_) + "\r\n");
            failure_ = last_error_ == ETIMEDOUT
                           ? "no reply from the server within " +
                                 smtp::SecondsText(pacing_->Scaled(smtp::kReplyTimeout)) +
                                 " (time-out)"
                           : std::string("receiving from the server failed: ") +
                                 std::strerror(last_error_);
        }
        break;
    }
    // What belongs to this reply: up to the final line, or all that came.
    const std::size_t used = complete ? scanned : pending_.size();
    const std::string reply = pending_.substr(0, used);
    // Anything after the final line stays for the next call, which may then finish without
    // touching the socket.
    pending_.erase(0, used);
    // The final line, as the operator would want to read it.
    last_reply_ = reply;
    while (!last_reply_.empty() && (last_reply_.back() == '\n' || last_reply_.back() == '\r')) {
        last_reply_.pop_back();
    }
    if (const auto eol = last_reply_.rfind('\n'); eol != std::string::npos) {
        last_reply_.erase(0, eol + 1);
    }
    if (reply.size() < 4) {
        return smtp::kShortReply;
    }
    int code = 0;
    for (int i = 0; i < 3; ++i) {
        const char c = reply[static_cast<std::size_t>(i)];
        if (c < '0' || c > '9') {
            return smtp::kShortReply;
        }
        code = code * 10 + (c - '0');
    }
    // Reply codes run from 100 up; "001" is no reply, and must not read as
    // the success result 1.
    return code < 100 ? smtp::kShortReply : code;
}

int CFastSmtp::Connect(const std::string& server, std::uint16_t port) {
    if (connected_) {
        // The result of this QUIT is dropped: a poor goodbye from the old server does not hinder
        // the new session.
        Disconnect();
    }
    connected_ = false;
    ReleaseSocket();

    // The name also goes into the HELO line: a name with a blank or a control
    // character is no host name, and must not smuggle a second command in.
    failure_.clear();
    if (server.empty()) {
        Diagnostic("Invalid socket\r\n");
        failure_ = "no mail server is set";
        return smtp::kConnectFailed;
    }
    if (smtp::HasControl(server) || server.find(' ') != std::string::npos) {
        Diagnostic("Invalid socket\r\n");
        failure_ = "the mail server name holds a blank or a control character";
        return smtp::kConnectFailed;
    }
    std::string why;
    socket_ = connector_ ? connector_(server, port, pacing_->Scaled(smtp::kConnectTimeout), why)
                         : nullptr;
    if (!socket_) {
        Diagnostic("Invalid socket\r\n");
        failure_ = why.empty() ? "no connection to " + server : why;
        return smtp::kConnectFailed;
    }

    // The server speaks first in SMTP, so HELO waits for its greeting.
    int code = ReadReply();
    if (code != smtp::kReplyGreeting) {
        NoteUnexpected(code);
        ReleaseSocket();
        return code;
    }
    if (!SendText("HELO " + server + "\r\n")) {
        ReleaseSocket();
        return smtp::kHeloNotSent;
    }
    code = ReadReply();
    if (code != smtp::kReplyOk) {
        NoteUnexpected(code);
        ReleaseSocket();
        return code;
    }
    // Set only after both replies were right, so neither Disconnect nor the destructor says QUIT
    // on a half-opened session.
    connected_ = true;
    return smtp::kOk;
}

void CFastSmtp::SetSenderAddress(std::string_view address) {
    if (!IsMailAddress(address)) {
        // A refused address also removes a good one set earlier, so Send cannot go out under the
        // old sender.
        sender_address_.reset();
        return;
    }
    sender_address_ = std::string(address);
}

void CFastSmtp::SetSenderName(std::string_view name) {
    // Not checked here; FormatHeader takes line breaks out when it writes the name. The subject is
    // treated the same way.
    sender_name_ = std::string(name);
}

void CFastSmtp::SetSubject(std::string_view subject) {
    subject_ = std::string(subject);
}

bool CFastSmtp::AddRecipient(std::string_view address) {
    if (!IsMailAddress(address)) {
        return false;
    }
    // Duplicates are kept and get a RCPT TO each. Nothing empties the list, so a second Send on
    // the same object addresses the earlier recipients again.
    recipients_.push_back(std::make_unique<CRecipient>("<" + std::string(address) + ">"));
    return true;
}

void CFastSmtp::SetBody(std::string_view text) {
    body_ = smtp::ConvertLineEnds(text);
}

std::optional<std::string> CFastSmtp::BuildHeader() const {
    std::vector<std::string> entries;
    entries.reserve(recipients_.size());
    for (const auto& recipient : recipients_) {
        entries.push_back(recipient->entry());
    }
    return smtp::FormatHeader(clock_(), sender_name_, entries, subject_);
}

int CFastSmtp::Send() {
    failure_.clear();
    if (!sender_address_) {
        Diagnostic("Please specifiy a sender email address\r\n");
        failure_ = "no usable sender address";
        return smtp::kNoSender;
    }
    if (recipients_.empty()) {
        Diagnostic("Please add a message recipient!\r\n");
        failure_ = "no recipient";
        return smtp::kNoRecipient;
    }
    // Built before the first command, so a header that is too long fails without a mail
    // transaction left open at the server.
    const std::optional<std::string> header = BuildHeader();
    if (!header) {
        Diagnostic("Failed to format message header\r\n");
        return smtp::kNoRecipient;
    }
    if (!connected_ || !socket_) {
        Diagnostic("Not connected to server!\r\n");
        return smtp::kMailFromNotSent;
    }

    if (!SendText("MAIL FROM: <" + *sender_address_ + ">\r\n")) {
        return smtp::kMailFromNotSent;
    }
    int code = ReadReply();
    if (code != smtp::kReplyOk) {
        return NoteUnexpected(code);
    }
    for (const auto& recipient : recipients_) {
        if (!SendText("RCPT TO: <" + recipient->AddressPart() + "\r\n")) {
            return smtp::kRcptToNotSent;
        }
        code = ReadReply();
        if (code != smtp::kReplyOk) {
            // The first refused recipient ends the mail for everyone: DATA has not been sent yet,
            // so no recipient gets it.
            return NoteUnexpected(code);
        }
    }
    if (!SendText("DATA\r\n")) {
        return smtp::kDataNotSent;
    }
    code = ReadReply();
    if (code != smtp::kReplyStartInput) {
        return NoteUnexpected(code);
    }
    // Needs no dot-stuffing: each header line starts with a field name, and cleaned values cannot
    // begin a line.
    if (!SendText(*header)) {
        return smtp::kHeaderNotSent;
    }
    // Stuffed on the way out, so body_ stays as stored and a repeated Send does not double the
    // dots again.
    if (body_ && !body_->empty() && !SendText(smtp::DotStuff(*body_))) {
        return smtp::kBodyNotSent;
    }
    // The leading CR LF ends a last line that has no line end of its own: "Hi" goes out as
    // "Hi\r\n.\r\n". A body already ending in CR LF gains one empty line.
    if (!SendText("\r\n.\r\n")) {
        return smtp::kEndNotSent;
    }
    code = ReadReply();
    if (code != smtp::kReplyOk) {
        return NoteUnexpected(code);
    }
    return smtp::kOk;
}

int CFastSmtp::Disconnect() {
    if (!connected_) {
        return 0;
    }
    // Whatever QUIT brings, the session is over: a broken connection is not
    // kept for the destructor to try again.
    connected_ = false;
    // The cause of the mail's failure outlives the goodbye.
    const std::string failure = failure_;
    int result = smtp::kOk;
    if (!SendText("QUIT\r\n")) {
        result = last_error_;
    } else {
        const int code = ReadReply();
        // A time-out or receive error is returned as its errno. A connection closed without a
        // reply falls to the next branch and gives -1.
        if (code == smtp::kShortReply && last_error_ != 0 && last_error_ != ECONNRESET) {
            result = last_error_;
        } else if (code != smtp::kReplyClosing) {
            result = code;
        }
    }
    ReleaseSocket();
    failure_ = failure;
    return result;
}

}  // namespace fleetdesk
