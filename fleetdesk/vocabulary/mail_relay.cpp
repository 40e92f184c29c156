/*
 * Converts the workspace's mail settings between text and typed values, and checks a whole relay
 * for contradictions. Security names go both ways through one table, while an empty port text
 * parses to 0, the same value DefaultMailPort gives for a relay without encryption.
 * MailRelayProblem runs its tests in order and reports only the first failure.
 */
#include "fleetdesk/vocabulary/mail_relay.h"

#include <array>

namespace fleetdesk {
namespace {

// Indexed by the MailSecurity value, so the order must follow the enum: StartTls = 1 finds
// "starttls".
constexpr std::array<std::string_view, 3> kNames = {"none", "starttls", "tls"};

// Printable text for a login field: no control character (a line break
// would end an SMTP command line), at most kMailLoginLimit bytes.
bool IsLoginText(std::string_view text) {
    if (text.size() > kMailLoginLimit) {
        return false;
    }
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string_view MailSecurityName(MailSecurity security) {
    const auto index = static_cast<std::size_t>(security);
    return index < kNames.size() ? kNames[index] : std::string_view("none");
}

std::optional<MailSecurity> ParseMailSecurity(std::string_view name) {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (name == kNames[i]) {
            return static_cast<MailSecurity>(i);
        }
    }
    return std::nullopt;
}

std::uint16_t DefaultMailPort(MailSecurity security) {
    switch (security) {
        case MailSecurity::StartTls:
            return 587;
        case MailSecurity::Tls:
            return 465;
        case MailSecurity::None:
            break;
    }
    return 0;
}

std::optional<std::uint16_t> ParseMailPort(std::string_view text) {
    if (text.empty()) {
        return std::uint16_t{0};
    }
    // Five digits keep value at 99999 or less, so it cannot overflow before the range check:
    // "70000" is read in full, then refused. Refusing a leading zero also refuses "0", leaving 0
    // to mean empty text alone.
    if (text.size() > 5 || text[0] == '0') {
        return std::nullopt;
    }
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1 || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::string MailRelayProblem(const MailRelay& relay) {
    if (!IsLoginText(relay.user)) {
        return "Invalid user name: at most 256 characters, no line breaks.";
    }
    if (!IsLoginText(relay.password)) {
        return "Invalid password: at most 256 characters, no line breaks.";
    }
    if (relay.user.empty() && !relay.password.empty()) {
        return "A password needs a user name.";
    }
    // Testing the user alone is enough, as a password without a user has already returned above.
    if (!relay.user.empty() && relay.security == MailSecurity::None) {
        return "A user name and password are sent only over an encrypted connection: choose "
               "STARTTLS or TLS.";
    }
    return {};
}

}  // namespace fleetdesk
