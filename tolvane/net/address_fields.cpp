#include "address_fields.h"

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
    return std::to_string(LeadingDecimal(compact));
}

std::string NormaliseMacByte(const std::string& text) {
    std::size_t begin = 0;
    while (begin < text.size() && text[begin] == ' ') {
        ++begin;
    }
    std::size_t end = text.size();
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '-')) {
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

std::array<std::string, 3> VendorOuiFields() {
    const auto all = MacFieldsOf({fleetdesk::build::kVendorOui[0], fleetdesk::build::kVendorOui[1],
                                  fleetdesk::build::kVendorOui[2], 0, 0, 0});
    return {all[0], all[1], all[2]};
}

}  // namespace tolvane
