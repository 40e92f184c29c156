// Fuzzes the reading of a unit's percentage page.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fleetdesk/device/http_session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view answer(reinterpret_cast<const char*>(data), size);
    const int percent = fleetdesk::ParsePercentAnswer(answer);
    // Without the marker there is nothing to read.
    if (answer.find(fleetdesk::kPercentMarker) == std::string_view::npos && percent != 0) {
        std::abort();
    }
    return 0;
}
