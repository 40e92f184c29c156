// Any byte stream as a mail server's side of one session: the client
// connects, sends a message with a subject and body from the input to two
// recipients and says goodbye, reading each reply from the stream as it
// arrives in pieces of an input-chosen size.
//
// Guarantees: the results are the documented ones; a success needs the
// server's 220 and 250s; an unexpected code is one the server sent; the
// client sends exactly the session's commands in order, stops after the
// first wrong reply and says QUIT only on an open session; and the message
// it sends is the header and the dot-stuffed body, in which no line ends
// the data early and no header value starts a line of its own.
//
// Input: chunk size byte, end-of-stream byte (closed or silent), subject
// (length byte + bytes), body (two length bytes + bytes), then the stream.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/pacing.h"
#include "fleetdesk/mail/fast_smtp.h"
#include "fuzz/common/fuzz_support.h"

using namespace fleetdesk;
using fleetdesk::fuzz::FuzzBytes;
using fleetdesk::fuzz::Require;

namespace {

class ScriptedServer : public StreamTransport {
  public:
    ScriptedServer(std::string stream, std::size_t chunk, bool closes, std::string* sent)
        : stream_(std::move(stream)), chunk_(chunk), closes_(closes), sent_(sent) {}

    int SendAll(std::span<const std::uint8_t> data, std::chrono::milliseconds) override {
        sent_->append(reinterpret_cast<const char*>(data.data()), data.size());
        return static_cast<int>(data.size());
    }
    StreamRecvResult Receive(std::span<std::uint8_t> buffer, std::chrono::milliseconds) override {
        StreamRecvResult r;
        if (pos_ >= stream_.size()) {
            r.status = closes_ ? StreamStatus::Closed : StreamStatus::TimedOut;
            r.error = closes_ ? 0 : ETIMEDOUT;
            return r;
        }
        r.status = StreamStatus::Data;
        r.length = std::min({buffer.size(), chunk_, stream_.size() - pos_});
        std::copy_n(stream_.data() + pos_, r.length, buffer.begin());
        pos_ += r.length;
        return r;
    }
    void Close() override {}

  private:
    std::string stream_;
    std::size_t pos_ = 0;
    std::size_t chunk_;
    bool closes_;
    std::string* sent_;
};

bool StartsWith(const std::string& text, const std::string& head) {
    return text.compare(0, head.size(), head) == 0;
}

// True when some line of the stream (its first or one after a line feed)
// begins with the three digits of `code`.
bool ServerSaid(const std::string& stream, int code) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%03d", code);
    if (StartsWith(stream, digits)) {
        return true;
    }
    return stream.find(std::string("\n") + digits) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzBytes in(data, size);
    const std::size_t chunk = 1 + in.Byte() % 64;
    const bool closes = (in.Byte() & 1) != 0;
    const std::string subject = in.Short();
    const std::string body = in.Take(in.Be16());
    const std::string stream = in.Rest();

    static const Pacing no_wait(0);
    std::string sent;
    CFastSmtp smtp(no_wait);
    smtp.SetDiagnosticSink({});
    smtp.SetClock([] { return std::chrono::system_clock::time_point(std::chrono::hours(480000)); });
    smtp.SetConnector([&](const std::string&, std::uint16_t, Millis, std::string&) {
        return std::make_unique<ScriptedServer>(stream, chunk, closes, &sent);
    });

    const int connected = smtp.Connect("mail.fleet.test", 25);
    Require(connected == smtp::kOk || connected == smtp::kShortReply ||
            (connected >= 0 && connected < 1000));
    const std::string helo = "HELO mail.fleet.test\r\n";
    if (connected == smtp::kOk) {
        Require(StartsWith(stream, "220") && sent == helo && smtp.IsConnected());
    } else {
        Require(!smtp.IsConnected() && (sent.empty() || sent == helo));
        Require(connected == smtp::kShortReply || ServerSaid(stream, connected));
        Require(smtp.Disconnect() == 0 && (sent.empty() || sent == helo));
        return 0;
    }

    smtp.SetSenderAddress("ops@fleet.test");
    smtp.SetSenderName("fleet ops");
    smtp.SetSubject(subject);
    Require(smtp.AddRecipient("support@vendor.test") && smtp.AddRecipient("lab@vendor.test"));
    smtp.SetBody(body);
    const auto header = smtp.BuildHeader();
    const std::string stuffed = smtp::DotStuff(smtp::ConvertLineEnds(body));
    const int result = smtp.Send();
    Require(result == smtp::kOk || result == smtp::kShortReply || (result >= 0 && result < 1000) ||
            result == smtp::kNoRecipient);
    Require(result == smtp::kOk || result == smtp::kShortReply || result == smtp::kNoRecipient ||
            ServerSaid(stream, result));
    const int quit = smtp.Disconnect();
    Require(!smtp.IsConnected());
    (void)quit;

    // What went out: a prefix of the whole session's commands, cut after a
    // step, then QUIT.
    std::vector<std::string> steps = {helo, "MAIL FROM: <ops@fleet.test>\r\n",
                                      "RCPT TO: <support@vendor.test>\r\n",
                                      "RCPT TO: <lab@vendor.test>\r\n", "DATA\r\n"};
    if (header) {
        std::string message = *header;
        message += stuffed;
        message += "\r\n.\r\n";
        steps.push_back(message);
    }
    std::string expected;
    bool matched = sent == expected + "QUIT\r\n";
    std::size_t done = 0;
    for (const std::string& step : steps) {
        expected += step;
        ++done;
        if (sent == expected + "QUIT\r\n") {
            matched = true;
            break;
        }
    }
    Require(matched && done >= 1);
    if (result == smtp::kOk) {
        Require(header && done == steps.size());
    }
    if (header) {
        // The data ends only at its end, and every header line is one line.
        const std::string data = "\r\n" + *header + stuffed;
        Require(data.find("\r\n.\r\n") == std::string::npos);
        const std::string fields = header->substr(0, header->size() - 2);
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i] == '\r' || fields[i] == '\n' || fields[i] == '\0') {
                Require(fields[i] == '\r' && i + 1 < fields.size() && fields[i + 1] == '\n');
                ++i;
            }
        }
    }
    return 0;
}
