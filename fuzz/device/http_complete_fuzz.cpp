// Fuzzes the reading of a unit's completion page and its error text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fleetdesk/device/http_session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view answer(reinterpret_cast<const char*>(data), size);
    std::string error_text;
    const int result = fleetdesk::ParseCompleteAnswer(answer, error_text);
    if (result < 0 || result > 2) {
        std::abort();
    }
    // The error text is only ever a piece of an error page.
    if (!error_text.empty() && (result != 2 || answer.find(error_text) == std::string_view::npos)) {
        std::abort();
    }
    // A text the caller already holds is never replaced.
    std::string kept = "kept";
    fleetdesk::ParseCompleteAnswer(answer, kept);
    if (kept != "kept") {
        std::abort();
    }
    return 0;
}
