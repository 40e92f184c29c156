/*
 * Escapes control characters and malformed UTF-8 in log text and keeps the newest kStatusLines
 * entries. An accepted entry is escaped, appended, passed to the echo and then announced to the
 * sink, which gets no text, so readers fetch it through Lines. One mutex guards the lines and
 * another the two callbacks; neither is held while a callback runs.
 */
#include "status_log.h"

#include <cstdio>

namespace tolvane {

namespace {

std::string HexByte(unsigned char byte) {
    char text[8];
    std::snprintf(text, sizeof text, "\\x%02X", byte);
    return text;
}

// The length of the well-formed UTF-8 character at the start of `text` (1
// to 4) with its code point, or 0 when the first byte starts none (a stray
// continuation byte, an overlong form, a surrogate, beyond U+10FFFF, cut
// short).
std::size_t Utf8Length(std::string_view text, char32_t& code) {
    // The cast matters where char is signed: a byte such as 0xE2 would otherwise be negative and
    // pass the ASCII test below. `text` must not be empty.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(0);
    std::size_t length = 0;
    char32_t minimum = 0;
    if (first < 0x80) {
        code = first;
        return 1;
    }
    if ((first & 0xE0) == 0xC0) {
        length = 2;
        code = first & 0x1F;
        minimum = 0x80;
    } else if ((first & 0xF0) == 0xE0) {
        length = 3;
        code = first & 0x0F;
        minimum = 0x800;
    } else if ((first & 0xF8) == 0xF0) {
        length = 4;
        code = first & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        code = (code << 6) | (byte(i) & 0x3F);
    }
    // `minimum` rejects overlong forms: C0 80 decodes to 0, below 0x80.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

// Escapes what ShownText escapes; with `keep_line_ends` CR, LF and tab stay.
std::string Escaped(std::string_view text, bool keep_line_ends) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        char32_t code = 0;
        const std::size_t length = Utf8Length(text, code);
        const bool line_end = code == '\r' || code == '\n' || code == '\t';
        // The length is tested first because a failed decode can leave a partial value in `code`:
        // a stray C9 leaves 9, which looks like a tab.
        if (length == 0 || ((code < 0x20 || code == 0x7F) && !(keep_line_ends && line_end))) {
            out += HexByte(static_cast<unsigned char>(text.front()));
            // Only one byte is dropped, so a valid character right after a bad byte is still
            // decoded.
            text.remove_prefix(1);
            continue;
        }
        if (code >= 0x80 && code <= 0x9F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(code));
            out += escaped;
        } else {
            out.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
    return out;
}

}  // namespace

std::string ShownText(std::string_view text) {
    return Escaped(text, false);
}

std::string WithoutStrayControls(std::string_view entry) {
    return Escaped(entry, true);
}

void StatusLog::set_sink(Sink sink) {
    std::lock_guard lock(sink_mutex_);
    sink_ = std::move(sink);
}

void StatusLog::set_echo(Echo echo) {
    std::lock_guard lock(sink_mutex_);
    echo_ = std::move(echo);
}

void StatusLog::Notify() {
    generation_.fetch_add(1);
    Sink sink;
    {
        // Calling a copy outside the lock lets the sink call set_sink without deadlock, but a
        // replaced sink may still run once more.
        std::lock_guard lock(sink_mutex_);
        sink = sink_;
    }
    if (sink) {
        sink();
    }
}

bool StatusLog::LogStatus(int mode, const std::string& text) {
    // Mode 0 is logged in every mode, any other only while it is the current one.
    if (mode != 0 && mode != static_cast<int>(mode_.load())) {
        return false;
    }
    const std::string shown = WithoutStrayControls(text);
    {
        std::lock_guard lock(mutex_);
        lines_.push_back(shown);
        while (lines_.size() > kStatusLines) {
            lines_.pop_front();
        }
    }
    Echo echo;
    {
        std::lock_guard lock(sink_mutex_);
        echo = echo_;
    }
    if (echo) {
        echo(shown);
    }
    Notify();
    return true;
}

void StatusLog::Clear() {
    {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    Notify();
}

std::vector<std::string> StatusLog::Lines() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller can iterate while other threads log.
    return {lines_.begin(), lines_.end()};
}

}  // namespace tolvane
