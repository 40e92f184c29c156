#include "fleetdesk/core/mail_settings.h"

#include <regex>
#include <string>

namespace fleetdesk::core {

bool MatchesEmailAddressPattern(std::string_view text) {
    // POSIX extended syntax, as the toolkit's regular expression class reads
    // the pattern; built once, used read-only by any thread.
    static const std::regex pattern(std::string(kEmailAddressPattern), std::regex::extended);
    return std::regex_search(text.begin(), text.end(), pattern);
}

}  // namespace fleetdesk::core
