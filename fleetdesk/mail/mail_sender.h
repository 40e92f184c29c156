// The one way every front end sends a mail: through the workspace's relay as
// it is set. The plain relay (no security, no login) goes through CFastSmtp
// exactly as the console always has (HELO, the mail service port unless a
// port is set); a secure relay goes through CSecureSmtp.
//
// Threads: any thread; blocks until the mail is sent or has failed (every
// wait bounded).
#pragma once

#include <string>
#include <string_view>

#include "common/pacing.h"
#include "fleetdesk/mail/fast_smtp.h"
#include "fleetdesk/vocabulary/mail_relay.h"

namespace fleetdesk::smtp {

// 1 sent; otherwise the code of CFastSmtp or CSecureSmtp. `cause` (when
// given) receives LastFailure() of the client that ran (empty after a
// success). The clients' diagnostics go to `diagnostics` (none when empty).
int SendOneMail(const MailRelay& relay, const Pacing& pacing, const std::string& sender,
                const std::string& recipient, const std::string& subject, const std::string& body,
                std::string* cause = nullptr, const CFastSmtp::DiagnosticSink& diagnostics = {});

}  // namespace fleetdesk::smtp
