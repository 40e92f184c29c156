// Fuzzes the reading of an older unit's status line.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fleetdesk/device/http_session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view answer(reinterpret_cast<const char*>(data), size);
    const auto line = fleetdesk::ParseLegacyStatusLine(answer);
    // No line at all is accepted. A returned one must occur unbroken in the answer; emptiness is
    // tested first because back() needs a character.
    if (line &&
        (line->empty() || line->back() != '\n' || answer.find(*line) == std::string_view::npos)) {
        std::abort();
    }
    return 0;
}
