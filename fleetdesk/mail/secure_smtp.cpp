#include "fleetdesk/mail/secure_smtp.h"

#include <curl/curl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "fleetdesk/mail/fast_smtp.h"
#include "fleetdesk/vocabulary/device_types.h"
#include "fleetdesk/vocabulary/mail_address.h"

namespace fleetdesk {
namespace {

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The upload of one message and the server's replies as they come.
struct Exchange {
    std::string message;
    std::size_t sent = 0;
    std::vector<std::string> replies;  // the server's reply lines, without line ends

    // The last line of the reply with this code (the one that ended the
    // mail: libcurl's QUIT afterwards brings a 221 of its own); else the
    // last line heard.
    std::string ReplyOf(long code) const {
        const std::string prefix = std::to_string(code);
        for (auto it = replies.rbegin(); it != replies.rend(); ++it) {
            if (it->compare(0, prefix.size(), prefix) == 0) {
                return *it;
            }
        }
        return replies.empty() ? std::string() : replies.back();
    }

    static std::size_t Read(char* buffer, std::size_t size, std::size_t count, void* self) {
        auto* ex = static_cast<Exchange*>(self);
        const std::size_t n = std::min(size * count, ex->message.size() - ex->sent);
        std::memcpy(buffer, ex->message.data() + ex->sent, n);
        ex->sent += n;
        return n;
    }

    // libcurl hands every reply line of the SMTP server to the header
    // callback; only what the server said is kept (never what was sent).
    static std::size_t Reply(char* data, std::size_t size, std::size_t count, void* self) {
        auto* ex = static_cast<Exchange*>(self);
        std::string line(data, size * count);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        if (!line.empty()) {
            ex->replies.push_back(std::move(line));
        }
        return size * count;
    }
};

// The name this machine gives itself in EHLO: its host name when that is a
// host name at all (libcurl says "localhost" otherwise).
std::string EhloName() {
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0) {
        return {};
    }
    const std::string text(name.data());
    return IsMailServerName(text) ? text : std::string();
}

// libcurl's reason, as the tail of a sentence: its error buffer when it
// wrote one, else the text of the code.
std::string Reason(const char* buffer, CURLcode rc) {
    std::string text = buffer[0] != '\0' ? std::string(buffer) : curl_easy_strerror(rc);
    while (!text.empty() && (text.back() == '\n' || text.back() == '.')) {
        text.pop_back();
    }
    return text;
}

}  // namespace

CSecureSmtp::CSecureSmtp(const Pacing& pacing)
    : pacing_(&pacing), clock_([] { return std::chrono::system_clock::now(); }) {}

int CSecureSmtp::Send(const MailRelay& relay, std::string_view sender, std::string_view recipient,
                      std::string_view subject, std::string_view body) {
    failure_.clear();
    const auto fail = [&](int code, std::string why) {
        failure_ = std::move(why);
        if (diagnostics_) {
            diagnostics_("Mail relay: " + failure_ + "\r\n");
        }
        return code;
    };
    if (const std::string problem = MailRelayProblem(relay); !problem.empty()) {
        return fail(err::kMailRelaySettingsInvalid, problem);
    }
    if (relay.security == MailSecurity::None) {
        return fail(err::kMailRelaySettingsInvalid, "the relay has no security set");
    }
    if (relay.server.empty()) {
        return fail(smtp::kConnectFailed, "no mail server is set");
    }
    if (!IsMailServerName(relay.server)) {
        return fail(smtp::kConnectFailed,
                    "the mail server name holds a blank or a control character");
    }
    if (!IsMailAddress(sender)) {
        return fail(smtp::kNoSender, "no usable sender address");
    }
    if (!IsMailAddress(recipient)) {
        return fail(smtp::kNoRecipient, "no recipient");
    }
    const std::optional<std::string> header = smtp::FormatHeader(
        clock_(), std::string(sender), {"<" + std::string(recipient) + ">"}, std::string(subject));
    if (!header) {
        return fail(smtp::kNoRecipient, "the message header could not be built");
    }

    Exchange ex;
    ex.message = *header + smtp::ConvertLineEnds(body);
    // The plain client ends every message with CR LF "." CR LF after the
    // body; libcurl sends only "." CR LF after a body that ends in CR LF.
    // One more CR LF makes the delivered text the same on both roads.
    if (ex.message.size() >= 2 && ex.message.compare(ex.message.size() - 2, 2, "\r\n") == 0) {
        ex.message += "\r\n";
    }

    GlobalInit();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) {
        return fail(err::kMailRelayFailed, "the mail library could not start");
    }
    CURL* h = easy.get();
    const std::uint16_t port = relay.port != 0 ? relay.port : DefaultMailPort(relay.security);
    const std::string where = relay.server + " port " + std::to_string(port);
    const std::string url =
        std::string(relay.security == MailSecurity::Tls ? "smtps://" : "smtp://") + relay.server +
        ":" + std::to_string(port) + "/" + EhloName();
    const std::string from = "<" + std::string(sender) + ">";
    std::unique_ptr<curl_slist, ListDeleter> rcpt(
        curl_slist_append(nullptr, ("<" + std::string(recipient) + ">").c_str()));
    std::string ca_file = relay.ca_file;
    if (ca_file.empty()) {
        if (const char* env = std::getenv(kMailCaFileVariable); env != nullptr) {
            ca_file = env;
        }
    }
    char error[CURL_ERROR_SIZE] = {};
    const Millis connect_timeout = pacing_->Scaled(smtp::kConnectTimeout);
    const Millis reply_timeout = pacing_->Scaled(smtp::kReplyTimeout);

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    // Encryption is required, never merely tried; the certificate and the
    // name in it are always checked.
    curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_file.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
    }
    if (!relay.user.empty()) {
        curl_easy_setopt(h, CURLOPT_USERNAME, relay.user.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, relay.password.c_str());
    }
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt.get());
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &Exchange::Read);
    curl_easy_setopt(h, CURLOPT_READDATA, &ex);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(ex.message.size()));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Exchange::Reply);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
    // Whole seconds only; at least one.
    curl_easy_setopt(
        h, CURLOPT_SERVER_RESPONSE_TIMEOUT,
        static_cast<long>(std::max<long long>(1, (reply_timeout.count() + 999) / 1000)));

    const CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_OK) {
        return smtp::kOk;
    }
    long reply = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply);
    const std::string reason = Reason(error, rc);
    const std::string last_reply = ex.ReplyOf(reply);
    const std::string replied =
        last_reply.empty() ? std::string() : " (the server replied: " + last_reply + ")";
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return fail(smtp::kConnectFailed, "name not resolved: " + relay.server);
        case CURLE_COULDNT_CONNECT:
            return fail(smtp::kConnectFailed, "no connection to " + where + ": " + reason);
        case CURLE_OPERATION_TIMEDOUT:
            // Nothing heard yet: the connection (or its TLS) never came about.
            if (ex.replies.empty()) {
                return fail(smtp::kConnectFailed, "no connection to " + where + " within " +
                                                      smtp::SecondsText(connect_timeout) +
                                                      " (time-out)");
            }
            return fail(smtp::kShortReply, "no reply from " + where + " within " +
                                               smtp::SecondsText(reply_timeout) + " (time-out)");
        case CURLE_PEER_FAILED_VERIFICATION:
            return fail(err::kMailCertificateRefused,
                        "certificate of " + relay.server + " could not be verified: " + reason);
        case CURLE_SSL_CACERT_BADFILE:
            return fail(err::kMailCertificateRefused,
                        "certificate of " + relay.server +
                            " could not be verified: the certificate authorities could not be "
                            "read (" +
                            reason + ")");
        case CURLE_USE_SSL_FAILED:
            return fail(err::kMailTlsFailed,
                        relay.server + " does not offer STARTTLS on port " + std::to_string(port));
        case CURLE_SSL_CONNECT_ERROR:
            return fail(err::kMailTlsFailed, "no encrypted connection to " + where + ": " + reason);
        case CURLE_LOGIN_DENIED:
            return fail(err::kMailLoginRefused,
                        relay.server + " refused the login of user " + relay.user + replied);
        default:
            break;
    }
    // A reply that ended the mail (greeting, MAIL FROM, RCPT TO, DATA, end of
    // message): its code, as the plain client answers it.
    if (reply >= 400 && reply <= 999 && !last_reply.empty()) {
        return fail(static_cast<int>(reply), "the server replied: " + last_reply);
    }
    if (rc == CURLE_GOT_NOTHING || rc == CURLE_RECV_ERROR) {
        return fail(smtp::kShortReply, "the connection to " + where + " ended: " + reason);
    }
    return fail(err::kMailRelayFailed, "mail through " + where + " failed: " + reason);
}

}  // namespace fleetdesk
