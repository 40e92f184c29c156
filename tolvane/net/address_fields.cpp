/*
 * Turns what is typed or pasted into the address fields into normalised texts and decides where
 * the focus goes next. AddressTyping handles a keystroke in two steps: Accept decides whether the
 * character goes in and clears the pending mark, then Typed looks at the resulting text and may
 * set the mark for the next field. SpreadPastedAddress splits an address and runs its parts
 * through the same normalising functions a field uses on losing the focus.
 */
#include "address_fields.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "build_constants.h"

namespace tolvane {

int LeadingDecimal(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    int value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        // Clamping inside the loop keeps the next step small, at most 99999 * 10 + 9 = 999999, so
        // no run of digits can overflow the int.
        if (value > 99999) {
            value = 99999;
        }
    }
    return value;
}

std::string NormaliseIpOctet(const std::string& text) {
    std::string compact;
    for (char c : text) {
        if (!std::isspace(static_cast<unsigned char>(c))) {
            compact += c;
        }
    }
    // White space is gone by now, so "1 2" gives "12", not "1". The range is not checked here:
    // "300" stays "300" and is left to ValidateIp, and text without leading digits becomes "0".
    return std::to_string(LeadingDecimal(compact));
}

std::string NormaliseMacByte(const std::string& text) {
    std::size_t begin = 0;
    while (begin < text.size() && text[begin] == ' ') {
        ++begin;
    }
    std::size_t end = text.size();
    // Trailing separators go too, so "A-" becomes "0A". One at the front or in the middle stays
    // and fails the hexadecimal test below, giving "00".
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '-' || text[end - 1] == ':')) {
        --end;
    }
    std::string out;
    for (std::size_t i = begin; i < end; ++i) {
        if (text[i] != ' ') {
            out += static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
        }
    }
    if (out.empty()) {
        return "00";
    }
    if (out.size() == 1) {
        out.insert(out.begin(), '0');
    }
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
    if (out.size() != 2 || !hex(out[0]) || !hex(out[1])) {
        return "00";
    }
    return out;
}

bool ValidateMac(const MacFields& fields) {
    // The comparison is by text, so the fields must already be normalised: "ff" would pass this
    // test, and "0" would count as non-zero below.
    if (fields[0] == "FF") {
        return false;
    }
    for (const auto& f : fields) {
        if (f != "00") {
            return true;
        }
    }
    return false;
}

bool ValidateIp(const IpFields& fields) {
    const int a = LeadingDecimal(fields[0]);
    const int b = LeadingDecimal(fields[1]);
    const int c = LeadingDecimal(fields[2]);
    const int d = LeadingDecimal(fields[3]);
    // LeadingDecimal gives no negative value, so octets 2 and 3 need just an upper bound. An empty
    // field reads as 0, which fails for octets 1 and 4 but passes for the middle two.
    return a >= 1 && a <= 255 && a != 127 && b <= 255 && c <= 255 && d >= 1 && d <= 255;
}

std::string MacText(const MacFields& fields) {
    std::string text;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        text += (i == 0 ? "" : "-") + fields[i];
    }
    return text;
}

std::string IpText(const IpFields& fields) {
    return fields[0] + "." + fields[1] + "." + fields[2] + "." + fields[3];
}

MacFields MacFieldsOf(const std::array<std::uint8_t, 6>& bytes) {
    MacFields fields;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char text[3];
        std::snprintf(text, sizeof text, "%02X", bytes[i]);
        fields[i] = text;
    }
    return fields;
}

IpFields IpFieldsOf(const std::array<std::uint8_t, 4>& octets) {
    IpFields fields;
    for (std::size_t i = 0; i < octets.size(); ++i) {
        fields[i] = std::to_string(octets[i]);
    }
    return fields;
}

bool IsSeparator(std::size_t field, char32_t c) {
    return IsMacField(field) ? (c == U'-' || c == U':') : c == U'.';
}

Advance AdvanceAfterTyping(std::size_t field, const std::string& text) {
    if (field >= kAddressFieldCount || text.empty()) {
        return Advance::Stay;
    }
    const bool last_octet = field + 1 == kAddressFieldCount;
    // The separator is tested before the length, so "12." in a middle octet reports Separator, not
    // Filled, and sets no mark. In the last octet "5." stays, while "12." reaches the limit of
    // three characters and counts as Filled.
    if (IsSeparator(field, static_cast<unsigned char>(text.back())) && !last_octet) {
        return Advance::Separator;
    }
    const std::size_t limit = IsMacField(field) ? kMacFieldLimit : kIpFieldLimit;
    return text.size() >= limit ? Advance::Filled : Advance::Stay;
}

bool AddressTyping::Accept(std::size_t field, char32_t c) {
    // An empty optional equals no field number, so nothing is swallowed without a mark. The mark
    // must be read before the reset below, which lets it last for one character at most.
    const bool swallow = entered_by_filling_ == field && IsSeparator(field, c);
    entered_by_filling_.reset();
    return !swallow;
}

std::optional<std::size_t> AddressTyping::Typed(std::size_t field, const std::string& text) {
    const Advance advance = AdvanceAfterTyping(field, text);
    if (advance == Advance::Stay) {
        return std::nullopt;
    }
    const std::size_t next = field + 1;
    if (advance == Advance::Filled && next < kAddressFieldCount) {
        // Example: "AB" fills field 0, so the mark becomes 1 and the focus goes there; a "-" typed
        // next is refused by Accept for field 1, which stays empty instead of closing at once.
        entered_by_filling_ = next;
    } else {
        entered_by_filling_.reset();
    }
    return next;
}

void AddressTyping::Left(std::size_t field) {
    // Leaving another field keeps the mark: field 0 may report its loss of focus after the mark
    // for field 1 was set.
    if (entered_by_filling_ == field) {
        entered_by_filling_.reset();
    }
}

namespace {

bool IsHexDigit(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

bool IsDecimalDigit(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

std::string TrimmedWhiteSpace(const std::string& text) {
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && blank(text[begin])) {
        ++begin;
    }
    while (end > begin && blank(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

}  // namespace

std::optional<PastedAddress> SpreadPastedAddress(std::size_t field, const std::string& text) {
    if (field >= kAddressFieldCount) {
        return std::nullopt;
    }
    const bool mac = IsMacField(field);
    const std::size_t group_begin = mac ? 0 : kFirstIpField;
    const std::size_t group_size = mac ? kMacFieldCount : kIpFieldCount;
    const std::size_t part_limit = mac ? kMacFieldLimit : kIpFieldLimit;
    const std::string address = TrimmedWhiteSpace(text);

    std::vector<std::string> parts(1);
    for (char c : address) {
        if (IsSeparator(field, static_cast<unsigned char>(c))) {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    if (mac && parts.size() == 1 && address.size() == kMacFieldCount * kMacFieldLimit) {
        // Twelve digits in a row, as some labels and tools print a MAC address.
        parts.clear();
        for (std::size_t i = 0; i < address.size(); i += kMacFieldLimit) {
            parts.push_back(address.substr(i, kMacFieldLimit));
        }
    }
    if (parts.size() < 2 || parts.size() > group_size) {
        return std::nullopt;
    }
    for (const auto& part : parts) {
        const bool digits =
            std::all_of(part.begin(), part.end(), mac ? IsHexDigit : IsDecimalDigit);
        if (part.empty() || part.size() > part_limit || !digits) {
            return std::nullopt;
        }
    }
    // A complete group starts at its first field, a partial one at the field pasted into. "1.5"
    // pasted into field 8 fills 8 and 9 and puts the focus on 10; into field 9 it would need 9 + 2
    // = 11 > 10 and is refused.
    const std::size_t first = parts.size() == group_size ? group_begin : field;
    if (first + parts.size() > group_begin + group_size) {
        return std::nullopt;
    }
    PastedAddress pasted;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        pasted.fields.emplace_back(first + i,
                                   mac ? NormaliseMacByte(parts[i]) : NormaliseIpOctet(parts[i]));
    }
    pasted.focus = first + parts.size();
    return pasted;
}

std::array<std::string, 3> VendorOuiFields() {
    const auto all = MacFieldsOf({fleetdesk::build::kVendorOui[0], fleetdesk::build::kVendorOui[1],
                                  fleetdesk::build::kVendorOui[2], 0, 0, 0});
    return {all[0], all[1], all[2]};
}

}  // namespace tolvane
