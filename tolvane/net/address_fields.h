// Texts of the MAC and IP entry fields: how a field is rewritten when it loses
// the focus, and the validation of the whole address. No wx.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tolvane {

inline constexpr std::size_t kMacFieldLimit = 2;
inline constexpr std::size_t kIpFieldLimit = 3;

using MacFields = std::array<std::string, 6>;
using IpFields = std::array<std::string, 4>;

// The decimal value of the leading digits after leading white space ("7."
// is 7, "abc" is 0); values beyond 99999 are held at 99999.
int LeadingDecimal(const std::string& text);

// An IP octet field that lost the focus: trimmed, spaces removed, rewritten
// as the decimal value of its leading digits.
std::string NormaliseIpOctet(const std::string& text);

// A MAC byte field that lost the focus: leading spaces and trailing spaces
// and dashes trimmed, inner spaces removed, upper case; "" becomes "00", one
// character gets a leading "0"; anything but two hexadecimal digits "00".
std::string NormaliseMacByte(const std::string& text);

// Invalid: first byte "FF" (broadcast or multicast-looking) or all "00".
bool ValidateMac(const MacFields& fields);
// Octet 1: 1..255 and not 127; octets 2, 3: 0..255; octet 4: 1..255.
bool ValidateIp(const IpFields& fields);

// "%s-%s-%s-%s-%s-%s" and "%s.%s.%s.%s" of the fields as they are.
std::string MacText(const MacFields& fields);
std::string IpText(const IpFields& fields);

// "%02X" of each byte / "%d" of each octet.
MacFields MacFieldsOf(const std::array<std::uint8_t, 6>& bytes);
IpFields IpFieldsOf(const std::array<std::uint8_t, 4>& octets);

// The vendor prefix as the first three MAC fields.
std::array<std::string, 3> VendorOuiFields();

}  // namespace tolvane
