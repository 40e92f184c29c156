// The mail relay of a workspace: where the console's mail goes and how it
// gets there. The plain relay (no security, no login) is the console's
// classic SMTP client on the mail service port; a secure relay adds a port,
// STARTTLS or TLS on connect, and a login, as the relays of most sites ask
// for today (port 587 with STARTTLS, or 465 with TLS).
//
// Thread-safe; no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fleetdesk {

enum class MailSecurity {
    None = 0,      // plain SMTP, nothing encrypted
    StartTls = 1,  // plain connection upgraded with STARTTLS before anything else
    Tls = 2,       // TLS from the first byte ("SMTPS", port 465 style)
};

// "none", "starttls", "tls": the names the workspace stores and the command
// line takes.
std::string_view MailSecurityName(MailSecurity security);
// The security of one of those names (exactly, lower case); nullopt otherwise.
std::optional<MailSecurity> ParseMailSecurity(std::string_view name);

// The port a relay of this security uses when none is set: 587 for STARTTLS,
// 465 for TLS, 0 for none (the plain client looks up the mail service, 25).
std::uint16_t DefaultMailPort(MailSecurity security);

// A port setting: "" (the default port, returned as 0) or a decimal number
// 1 to 65535 without sign or leading zero; nullopt otherwise.
std::optional<std::uint16_t> ParseMailPort(std::string_view text);

// The longest user name and password a relay login takes.
inline constexpr std::size_t kMailLoginLimit = 256;

struct MailRelay {
    std::string server;      // option 8: host name or dotted IPv4 address
    std::uint16_t port = 0;  // 0: DefaultMailPort(security), the mail service for none
    MailSecurity security = MailSecurity::None;
    std::string user;      // empty: no login
    std::string password;  // plain, in memory only; stored encrypted
    // A PEM file of the certificate authorities that the relay's certificate
    // must chain to; empty: the system's store (or kMailCaFileVariable).
    std::string ca_file;

    // The classic client's case: no security and no login (a port of its
    // own is still the plain client).
    bool Plain() const { return security == MailSecurity::None && user.empty(); }
};

// When set, the file of certificate authorities trusted for a secure relay
// in place of the system's store (a site whose relay has a certificate of its
// own authority). Verification itself is never switched off.
inline constexpr const char* kMailCaFileVariable = "FLEETDESK_SMTP_CA_FILE";

// Why these relay settings cannot be stored or used, as one sentence for the
// operator; empty when they can. A login needs an encrypted connection (a
// password is never sent in the clear); a user name or password is printable
// text of at most kMailLoginLimit bytes without line breaks; a password
// needs a user name.
std::string MailRelayProblem(const MailRelay& relay);

}  // namespace fleetdesk
