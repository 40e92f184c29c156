#include "fleetdesk/console/text_convert.h"

#include <wx/strconv.h>

#include <stdexcept>

namespace fleetdesk {

namespace {
[[noreturn]] void ConversionFailed() {
    throw std::runtime_error("La falla!");
}

// A lone UTF-16 surrogate is no character: the toolkit's converter lets
// one through from an encoded surrogate (ED A0 80), which would then travel
// to the library as a text that is not UTF-8.
bool HasSurrogate(const wxString& text) {
    for (const wxUniChar c : text) {
        const auto value = c.GetValue();
        if (value >= 0xD800 && value <= 0xDFFF) {
            return true;
        }
    }
    return false;
}
}  // namespace

std::string ToUtf8(const wxString& text) {
    if (text.empty()) {
        return {};
    }
    if (HasSurrogate(text)) {
        ConversionFailed();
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
    if (out.empty() || HasSurrogate(out)) {
        ConversionFailed();
    }
    return out;
}

}  // namespace fleetdesk
