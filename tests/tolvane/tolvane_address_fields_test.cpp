// The address fields' rules without a window: where typing sends the focus,
// which separator is swallowed, and how a pasted address is spread over the
// fields (the dialog's keys and clipboard are tested with real X events in
// tolvane_address_entry_test).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tolvane/net/address_fields.h"

namespace tolvane {
namespace {

constexpr std::size_t kIp1 = kFirstIpField;

TEST(AddressFields, TypingMovesTheFocusOnAtASeparatorOrAFullField) {
    struct Case {
        std::size_t field;
        const char* text;
        Advance advance;
    };
    const std::vector<Case> cases = {
        {0, "0", Advance::Stay},
        {0, "02", Advance::Filled},
        {3, "1-", Advance::Separator},
        {3, "1:", Advance::Separator},
        {5, "-", Advance::Separator},
        {5, "FF", Advance::Filled},
        {kIp1, "19", Advance::Stay},
        {kIp1, "19.", Advance::Separator},
        {kIp1, ".", Advance::Separator},
        {kIp1, "1.2", Advance::Filled},
        {kIp1, "1-", Advance::Stay},
        {kIp1 + 2, "255", Advance::Filled},
        {kIp1 + 3, "1.", Advance::Stay},
        {kIp1 + 3, "12.", Advance::Filled},
        {kIp1 + 3, "123", Advance::Filled},
        {2, "", Advance::Stay},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AdvanceAfterTyping(c.field, c.text), c.advance) << c.field << " " << c.text;
    }
}

TEST(AddressFields, OnlyTheSeparatorRightAfterAFieldFilledUpIsSwallowed) {
    AddressTyping typing;
    // "192" fills octet 1: the focus goes to octet 2, which waits for its dot.
    EXPECT_EQ(typing.Typed(kIp1, "192"), kIp1 + 1);
    EXPECT_EQ(typing.waiting(), kIp1 + 1);
    typing.Left(kIp1);  // the field left behind says nothing about the new one
    EXPECT_FALSE(typing.Accept(kIp1 + 1, U'.'));
    EXPECT_TRUE(typing.Accept(kIp1 + 1, U'.'));  // a second dot is typed
    EXPECT_EQ(typing.Typed(kIp1 + 1, "."), kIp1 + 2);
    EXPECT_FALSE(typing.waiting().has_value());  // moved by its separator

    // Any other key ends the wait, and so does leaving the field.
    EXPECT_EQ(typing.Typed(3, "00"), 4u);
    EXPECT_TRUE(typing.Accept(4, U'1'));
    EXPECT_TRUE(typing.Accept(4, U'-'));
    EXPECT_EQ(typing.Typed(4, "00"), 5u);
    typing.Left(5);
    EXPECT_TRUE(typing.Accept(5, U':'));
    // The separators belong to their group: a dash after byte 6 filled up
    // is typed into octet 1.
    EXPECT_EQ(typing.Typed(5, "32"), kIp1);
    EXPECT_TRUE(typing.Accept(kIp1, U'-'));
    EXPECT_FALSE(typing.Typed(kIp1, "33").has_value());
    // The last octet passes the focus to "Set"; nothing waits there.
    EXPECT_EQ(typing.Typed(kIp1 + 3, "123"), kSetAfterFields);
    EXPECT_FALSE(typing.waiting().has_value());
    EXPECT_EQ(typing.Typed(1, "4E"), 2u);
    typing.Reset();
    EXPECT_TRUE(typing.Accept(2, U'-'));
}

TEST(AddressFields, APastedAddressIsSpreadOverItsGroup) {
    using Texts = std::vector<std::pair<std::size_t, std::string>>;
    struct Case {
        const char* what;
        std::size_t into;
        const char* text;
        std::optional<Texts> fields;
        std::size_t focus = 0;
    };
    const Texts ip = {{kIp1, "192"}, {kIp1 + 1, "168"}, {kIp1 + 2, "0"}, {kIp1 + 3, "123"}};
    const Texts mac = {{0, "02"}, {1, "4E"}, {2, "57"}, {3, "00"}, {4, "00"}, {5, "32"}};
    const std::vector<Case> cases = {
        {"IP into octet 1", kIp1, "192.168.0.123", ip, kSetAfterFields},
        {"IP into octet 4", kIp1 + 3, "192.168.0.123", ip, kSetAfterFields},
        {"IP with white space around it", kIp1, "\t 192.168.0.123\r\n", ip, kSetAfterFields},
        {"an octet of four digits", kIp1, "192.168.0.0123", std::nullopt},
        {"IP octets of leading zeros", kIp1, "192.168.00.123", ip, kSetAfterFields},
        {"MAC with dashes", 0, "02-4E-57-00-00-32", mac, kIp1},
        {"MAC with colons, lower case", 2, "02:4e:57:00:00:32", mac, kIp1},
        {"MAC as twelve digits", 0, "024e57000032", mac, kIp1},
        {"MAC with one-digit bytes", 0, "2-4E-57-0-0-32", mac, kIp1},
        {"two octets into octet 3", kIp1 + 2, "0.123", Texts{{kIp1 + 2, "0"}, {kIp1 + 3, "123"}},
         kSetAfterFields},
        {"three octets into octet 3 do not fit", kIp1 + 2, "168.0.123", std::nullopt},
        {"five octets", kIp1, "1.2.3.4.5", std::nullopt},
        {"an empty octet", kIp1, "192..0.1", std::nullopt},
        {"a trailing dot", kIp1, "192.168.0.1.", std::nullopt},
        {"letters in an octet", kIp1, "192.168.a.1", std::nullopt},
        {"one octet only", kIp1, "12", std::nullopt},
        {"a MAC byte of three digits", 0, "024-E5-70-00-03-2", std::nullopt},
        {"a MAC byte that is no hex", 0, "02-4E-57-00-00-3G", std::nullopt},
        {"an IP address into a MAC byte", 0, "192.168.0.1", std::nullopt},
        {"a MAC address into an octet", kIp1, "02-4E-57-00-00-32", std::nullopt},
        {"eleven digits", 0, "024e5700003", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto pasted = SpreadPastedAddress(c.into, c.text);
        ASSERT_EQ(pasted.has_value(), c.fields.has_value());
        if (pasted) {
            EXPECT_EQ(pasted->fields, *c.fields);
            EXPECT_EQ(pasted->focus, c.focus);
        }
    }
}

TEST(AddressFields, AMacByteLeftWithAColonIsRewrittenAsWithADash) {
    EXPECT_EQ(NormaliseMacByte("a:"), "0A");
    EXPECT_EQ(NormaliseMacByte("a-"), "0A");
    EXPECT_EQ(NormaliseMacByte(":"), "00");
    EXPECT_EQ(NormaliseMacByte(":a"), "00");
}

}  // namespace
}  // namespace tolvane
