// The mail settings of a workspace (program options 8, the SMTP server, and
// 13, the default sender address) and the check that the console's e-mail
// dialogs apply to an address before they store or use it.
//
// Thread-safe; no I/O.
#pragma once

#include <string_view>

namespace fleetdesk::core {

// The dialogs' extended regular expression, searched anywhere in the text
// (not anchored). Inside the first bracket ".-_" is a range ('.' to '_',
// which takes in digits, capitals, '/', ':', '@' and more), not three
// characters: the dialogs accept exactly what this accepts.
inline constexpr std::string_view kEmailAddressPattern = "([^@]+)@([[:alnum:].-_].)+([[:alnum:]]+)";

// The dialogs' refusal of an address that does not match.
inline constexpr std::string_view kInvalidEmailAddressText = "Invalid email address.";

// True when kEmailAddressPattern matches somewhere in `text`.
bool MatchesEmailAddressPattern(std::string_view text);

}  // namespace fleetdesk::core
