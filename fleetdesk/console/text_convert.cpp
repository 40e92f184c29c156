#include "fleetdesk/console/text_convert.h"

#include <wx/strconv.h>

#include <stdexcept>

namespace fleetdesk {

namespace {
[[noreturn]] void ConversionFailed() {
    throw std::runtime_error("La falla!");
}
}  // namespace

std::string ToUtf8(const wxString& text) {
    if (text.empty()) {
        return {};
    }
    const wxScopedCharBuffer utf8 = text.utf8_str();
    // An empty result for a non-empty text is the converter's failure.
    if (utf8.length() == 0) {
        ConversionFailed();
    }
    return std::string(utf8.data(), utf8.length());
}

wxString FromUtf8(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    wxString out = wxString::FromUTF8(text.data(), text.size());
    if (out.empty()) {
        ConversionFailed();
    }
    return out;
}

}  // namespace fleetdesk
