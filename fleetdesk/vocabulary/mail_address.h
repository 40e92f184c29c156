// What counts as one mail address and as a mail server name, for every place
// that takes them: the e-mail settings dialog, the command line and the SMTP
// client itself. A value that passes goes into an SMTP command line ("MAIL
// FROM: <...>", "RCPT TO: <...>", "HELO ...") as it is, so these checks are
// what keeps a typed value from adding a parameter, a second recipient or a
// second command.
//
// Thread-safe; no I/O (no name is resolved).
#pragma once

#include <cstddef>
#include <string_view>

namespace fleetdesk {

// The longest address SMTP carries (RFC 5321: a path of 256 characters,
// angle brackets included).
inline constexpr std::size_t kMailAddressLimit = 254;
// The longest mail server setting: the workspace keeps it in a 50-character
// option, and the sender reads no more than that.
inline constexpr std::size_t kMailServerNameLimit = 50;

// True when the whole of `text` is one address, not merely holds one: at
// most kMailAddressLimit characters of printable ASCII (the client speaks
// SMTP without extensions), no blank, '<', '>' or ',', exactly one '@' with
// something before it and a domain of host labels after it (letters,
// digits, inner hyphens, single dots), and the console's e-mail address
// pattern matching.
bool IsMailAddress(std::string_view text);

// True when `text` is a dotted IPv4 address ("a.b.c.d", parts 0 to 255
// without leading zeros) or a host name (labels of letters, digits and
// inner hyphens, 1 to 63 characters each, separated by single dots, the
// last not all digits), at most kMailServerNameLimit characters.
bool IsMailServerName(std::string_view text);

// The refusal of a mail server setting that IsMailServerName refuses (an
// address is refused with "Invalid email address.").
inline constexpr std::string_view kInvalidMailServerText =
    "Invalid SMTP server: give a host name or a dotted IPv4 address.";

}  // namespace fleetdesk
