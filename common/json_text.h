// JSON string escaping shared by every program that writes JSON lines.
#pragma once

#include <string>
#include <string_view>

namespace fleetdesk {

// The text escaped for use inside a JSON string literal (without the quotes):
// quote, backslash and control characters escaped; other bytes (UTF-8) as they are.
std::string JsonEscape(std::string_view text);

}  // namespace fleetdesk
