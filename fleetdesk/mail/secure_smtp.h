// CSecureSmtp: one mail through a secure relay (STARTTLS or TLS on connect,
// optionally with a login), spoken by libcurl's SMTP. The message is the one
// CFastSmtp writes (the same header lines and body); only the road differs.
// The relay's certificate is always verified: against the system's store, or
// the authorities of MailRelay::ca_file (else of kMailCaFileVariable).
//
// Threads: one object per mail, used by one thread; Send blocks, each wait
// bounded (kConnectTimeout for the connection and TLS, kReplyTimeout for
// each reply, scaled by the Pacing).
//
// Results: those of CFastSmtp where they fit (1 sent, -61 no connection, -62
// no sender, -63 no recipient, -1 no reply, a positive code: the server's
// unexpected reply, 550 say) and the relay's own (-73 no encrypted
// connection, -74 certificate not verified, -75 login refused, -77 unusable
// settings, -78 anything else). LastFailure says why in one sentence that
// names the server; the password never appears in it, nor anywhere else.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/pacing.h"
#include "fleetdesk/vocabulary/mail_relay.h"

namespace fleetdesk {

class CSecureSmtp {
  public:
    using WallClock = std::function<std::chrono::system_clock::time_point()>;
    using DiagnosticSink = std::function<void(std::string_view line)>;

    // `pacing` scales the time-outs and must outlive the client.
    explicit CSecureSmtp(const Pacing& pacing = Pacing::Production());

    // Mails `body` (line ends made CR LF) from `sender` (envelope sender and
    // FROM line) to `recipient` through `relay`, whose security must not be
    // None (-77: the plain relay is CFastSmtp's).
    int Send(const MailRelay& relay, std::string_view sender, std::string_view recipient,
             std::string_view subject, std::string_view body);

    // Why the last Send failed; empty after a success.
    const std::string& LastFailure() const { return failure_; }

    // Seams for tests; the sink gets one line per failure (default: none).
    void SetClock(WallClock clock) { clock_ = std::move(clock); }
    void SetDiagnosticSink(DiagnosticSink sink) { diagnostics_ = std::move(sink); }

  private:
    const Pacing* pacing_;
    WallClock clock_;
    DiagnosticSink diagnostics_;
    std::string failure_;
};

}  // namespace fleetdesk
