// Texts of the MAC and IP entry fields: how a field is rewritten when it loses
// the focus, where the focus goes while an address is typed or pasted, and
// the validation of the whole address. No wx.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvane {

inline constexpr std::size_t kMacFieldLimit = 2;
inline constexpr std::size_t kIpFieldLimit = 3;

using MacFields = std::array<std::string, 6>;
using IpFields = std::array<std::string, 4>;

// The ten address fields numbered in the order the focus runs through them:
// MAC bytes 1 to 6 are fields 0 to 5, IP octets 1 to 4 fields 6 to 9. The
// number after the last octet stands for "Set".
inline constexpr std::size_t kMacFieldCount = 6;
inline constexpr std::size_t kIpFieldCount = 4;
inline constexpr std::size_t kFirstIpField = kMacFieldCount;
inline constexpr std::size_t kAddressFieldCount = kMacFieldCount + kIpFieldCount;
inline constexpr std::size_t kSetAfterFields = kAddressFieldCount;

inline constexpr bool IsMacField(std::size_t field) {
    return field < kMacFieldCount;
}

// The characters that close a field as an address is written: "-" and ":"
// between MAC bytes, "." between IP octets.
bool IsSeparator(std::size_t field, char32_t c);

// Why the focus leaves a field after the operator typed into it.
enum class Advance {
    Stay,       // it does not
    Separator,  // the last character typed is the field's separator
    Filled,     // the field reached its limit
};

// What the operator's typing, which left `text` in `field`, does to the
// focus. An IP octet ending in "." passes it on, except the last octet,
// which passes it to "Set" only when it is full; a MAC byte ending in a
// separator passes it on as well (byte 6 to octet 1).
Advance AdvanceAfterTyping(std::size_t field, const std::string& text);

// Typing an address as it is written on a label. A field that fills up
// passes the focus on by itself; the separator that the operator then types
// closes the field just left, not the one the focus arrived in, so that one
// character is swallowed. A separator typed anywhere else keeps its meaning.
// GUI thread; one per dialog.
class AddressTyping {
  public:
    // Whether the character `c`, about to go into `field`, is taken; false
    // for the separator right after the focus arrived there by itself. Any
    // character ends that moment.
    bool Accept(std::size_t field, char32_t c);
    // The operator's typing left `text` in `field`: the field the focus moves
    // to (kSetAfterFields for "Set"), or nullopt when it stays.
    std::optional<std::size_t> Typed(std::size_t field, const std::string& text);
    // `field` lost the focus.
    void Left(std::size_t field);
    // The focus was placed by the program: nothing typed is pending.
    void Reset() { entered_by_filling_.reset(); }
    // The field that the focus reached by itself and that still waits for a
    // separator to swallow.
    std::optional<std::size_t> waiting() const { return entered_by_filling_; }

  private:
    std::optional<std::size_t> entered_by_filling_;
};

// A paste of a written address into `field`. The text (white space around it
// ignored) is split at the separators of the field's group; a MAC address may
// also come as twelve hexadecimal digits without any. A whole address fills
// its whole group whichever field of it took the paste; fewer parts fill the
// fields from `field` on. Each part is written as that field shows it after
// losing the focus. nullopt when the text is one part only, has an empty or
// malformed part, or more parts than fit: the field then takes the text as
// it would any paste.
struct PastedAddress {
    std::vector<std::pair<std::size_t, std::string>> fields;  // field, text
    std::size_t focus = 0;  // the field after the last one filled, or "Set"
};
std::optional<PastedAddress> SpreadPastedAddress(std::size_t field, const std::string& text);

// The decimal value of the leading digits after leading white space ("7."
// is 7, "abc" is 0); values beyond 99999 are held at 99999.
int LeadingDecimal(const std::string& text);

// An IP octet field that lost the focus: trimmed, spaces removed, rewritten
// as the decimal value of its leading digits.
std::string NormaliseIpOctet(const std::string& text);

// A MAC byte field that lost the focus: leading spaces and trailing spaces,
// dashes and colons trimmed, inner spaces removed, upper case; "" becomes "00", one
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
