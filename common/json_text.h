// JSON string escaping shared by every program that writes JSON lines.
#pragma once

#include <string>
#include <string_view>

namespace fleetdesk {

// The text escaped for use inside a JSON string literal (without the quotes):
// quote, backslash and control characters escaped; well-formed UTF-8 as it
// is; every byte that starts no well-formed UTF-8 character as \ufffd, so the
// result is always valid JSON whatever bytes a unit or a file held.
std::string JsonEscape(std::string_view text);

}  // namespace fleetdesk
