#include "fleetdesk/vocabulary/mail_address.h"

#include <algorithm>
#include <regex>
#include <string>

namespace fleetdesk {
namespace {

// The console's e-mail address pattern (POSIX extended syntax). Inside the
// first bracket ".-_" is a range, as the dialogs have always read it.
constexpr const char* kAddressPattern = "([^@]+)@([[:alnum:].-_].)+([[:alnum:]]+)";

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsLetterOrDigit(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// "a.b.c.d" with four decimal parts 0..255, no leading zeros, nothing else.
bool IsDottedIpv4(std::string_view text) {
    int parts = 0;
    std::size_t i = 0;
    while (true) {
        const std::size_t start = i;
        int value = 0;
        while (i < text.size() && IsDigit(text[i]) && i - start < 3) {
            value = value * 10 + (text[i] - '0');
            ++i;
        }
        const std::size_t length = i - start;
        if (length == 0 || value > 255 || (length > 1 && text[start] == '0')) {
            return false;
        }
        ++parts;
        if (i == text.size()) {
            return parts == 4;
        }
        if (text[i] != '.' || parts == 4) {
            return false;
        }
        ++i;
    }
}

// Labels of letters, digits and inner hyphens, 1 to 63 characters each,
// separated by single dots; `last_all_digits` tells whether the last label
// is a number.
bool IsLabels(std::string_view text, bool& last_all_digits) {
    std::size_t start = 0;
    while (true) {
        const std::size_t end = std::min(text.find('.', start), text.size());
        const std::string_view label = text.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
            return false;
        }
        last_all_digits = true;
        for (const char c : label) {
            if (!IsLetterOrDigit(c) && c != '-') {
                return false;
            }
            last_all_digits = last_all_digits && IsDigit(c);
        }
        if (end == text.size()) {
            return true;
        }
        start = end + 1;
    }
}

bool IsHostName(std::string_view text) {
    bool last_all_digits = false;
    return IsLabels(text, last_all_digits) && !last_all_digits;
}

}  // namespace

bool IsMailAddress(std::string_view text) {
    if (text.empty() || text.size() > kMailAddressLimit) {
        return false;
    }
    std::size_t at_signs = 0;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || c == '<' || c == '>' || c == ',') {
            return false;
        }
        at_signs += c == '@' ? 1 : 0;
    }
    const std::size_t at = text.find('@');
    bool last_all_digits = false;
    if (at_signs != 1 || at == 0 || !IsLabels(text.substr(at + 1), last_all_digits)) {
        return false;
    }
    // The dialogs' pattern, searched as they search it: with one '@', no
    // blank and a domain of host labels, a match covers the address as a
    // whole (the pattern itself, anchored, would refuse a hyphen at some
    // places of a domain and not at others). Built once, used read-only by
    // any thread.
    static const std::regex pattern(kAddressPattern, std::regex::extended);
    return std::regex_search(text.begin(), text.end(), pattern);
}

bool IsMailServerName(std::string_view text) {
    if (text.empty() || text.size() > kMailServerNameLimit) {
        return false;
    }
    return IsDottedIpv4(text) || IsHostName(text);
}

}  // namespace fleetdesk
