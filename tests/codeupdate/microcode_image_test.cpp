/*
 * Checks the checksum of microcode images and the two loaders that turn a file or an archive
 * member into a fixed-size buffer. Known values pin the checksum first; a bit-by-bit loop and the
 * piecewise stream are then held against it. LoadConsole gets whole files and is judged by its
 * return code, its log callback and the image's accessors, while LoadTool pulls its bytes through
 * a reader callback and words its messages differently. Some tests load several files into one
 * MicrocodeImage on purpose, because bytes left over from an earlier load are part of what they
 * check.
 */
#include "codeupdate/microcode_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/codeupdate/image_builder.h"

namespace fleetdesk {
namespace {

using test::Encoded;
using test::EncodedParams;
using test::Pattern;

// Copies the characters without the string's terminating zero; that extra byte would change the
// checksum of every known value.
std::vector<std::uint8_t> Bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

TEST(CodeUpdateCrc16, MatchesKnownValues) {
    struct Case {
        std::string input;
        std::uint16_t crc;
    };
    // The empty input belongs to the contract: its checksum is 0x0000, not the start value 0xFFFF.
    for (const Case& c : {Case{"abc", 0x4CF1}, Case{"123456789", 0x45E2}, Case{"", 0x0000}}) {
        EXPECT_EQ(CodeUpdateCrc16(Bytes(c.input)), c.crc) << '"' << c.input << '"';
    }
}

TEST(CodeUpdateCrc16, DiffersFromReflectedCcitt) {
    // The reflected CCITT checksum (0x8408 loop, init 0xFFFF, complemented)
    // of "123456789" is 0x906E; this checksum must not coincide with it.
    EXPECT_NE(CodeUpdateCrc16(Bytes("123456789")), 0x906E);
    // 0x6E90 is 0x906E with its two bytes swapped. This checksum swaps its bytes at the end, so
    // both orders of the CCITT value have to be ruled out.
    EXPECT_NE(CodeUpdateCrc16(Bytes("123456789")), 0x6E90);
}

TEST(CodeUpdateCrc16, EqualsTheBitLoopOnEveryLength) {
    // The bit-by-bit definition, kept here as the reference.
    const auto reference = [](std::span<const std::uint8_t> data) -> std::uint16_t {
        // The loop below would give 0 for no bytes too, as the complement of 0xFFFF is 0 in 16
        // bits; the early return only states the rule openly.
        if (data.empty()) {
            return 0;
        }
        std::uint32_t crc = 0xFFFF;
        for (const std::uint8_t byte : data) {
            for (int bit = 0; bit < 8; ++bit) {
                // Bits enter lowest first, so the byte 0x01 feeds a one and then seven zeros.
                const std::uint32_t b = (byte >> bit) & 1U;
                // The register shifts right, yet the polynomial is 0x1021 and not its mirrored
                // form 0x8408, which is what sets this checksum apart from the CCITT one. From
                // 0xFFFF a data bit of 0 gives 0x7FFF ^ 0x1021 = 0x6FDE, while a data bit of 1
                // gives plain 0x7FFF.
                crc = ((crc ^ b) & 1U) != 0 ? (crc >> 1) ^ 0x1021U : crc >> 1;
            }
        }
        // The mask is needed because the register is 32 bits wide and the complement sets the
        // upper half as well.
        crc = ~crc & 0xFFFF;
        // Swaps the two bytes: a complemented register of 0xF14C comes out as 0x4CF1, the value
        // expected for "abc" above.
        return static_cast<std::uint16_t>(((crc & 0xFF) << 8) | (crc >> 8));
    };
    const auto data = Pattern(600, 11);
    // The step of 37 leaves 5 when divided by 8, so the 17 lengths from 0 to 592 run through every
    // remainder of an 8-byte block.
    for (std::size_t n = 0; n <= data.size(); n += 37) {
        EXPECT_EQ(CodeUpdateCrc16(std::span(data).first(n)), reference(std::span(data).first(n)))
            << n;
    }
}

TEST(CodeUpdateCrc16Stream, PiecesGiveTheChecksumOfTheWhole) {
    // The end packet's checksum is taken one packet at a time; pieces of any
    // size, also ones that split an 8-byte block and empty ones, must give
    // the one-call value.
    const auto data = Pattern(5000, 9);
    const std::span<const std::uint8_t> all(data);
    // 1032 is 1024 plus 8, and 4999 leaves a last piece of a single byte.
    for (const std::size_t piece : {1u, 3u, 8u, 13u, 256u, 1032u, 4999u}) {
        CodeUpdateCrc16Stream crc;
        for (std::size_t at = 0; at < all.size(); at += piece) {
            // The minimum keeps the last piece inside the data, since subspan must not reach past
            // the end: with pieces of 4999 the second one starts at 4999 and has length 1.
            crc.Add(all.subspan(at, std::min(piece, all.size() - at)));
            crc.Add({});
        }
        EXPECT_EQ(crc.Value(), CodeUpdateCrc16(all)) << piece;
    }
    // Uneven pieces: 8 extra bytes first, then whole pages, then a short tail.
    CodeUpdateCrc16Stream crc;
    crc.Add(all.first(1032));
    crc.Add(all.subspan(1032, 3072));
    crc.Add(all.subspan(4104));
    EXPECT_EQ(crc.Value(), CodeUpdateCrc16(all));
    // Value is read a second time here. The first 4104 bytes alone must give another checksum,
    // which shows that the 896-byte tail really took part.
    EXPECT_NE(crc.Value(), CodeUpdateCrc16(all.first(4104)));
    // Nothing added is the checksum of no bytes.
    EXPECT_EQ(CodeUpdateCrc16Stream{}.Value(), 0);
    CodeUpdateCrc16Stream empty;
    empty.Add({});
    EXPECT_EQ(empty.Value(), 0);
}

TEST(CodeUpdateCrc16, EqualsTheBitLoopAtEveryOffsetAndTail) {
    // Blocks of eight bytes are folded at once and the tail byte by byte:
    // every start offset and every tail length must give the bit loop's value.
    const auto reference = [](std::span<const std::uint8_t> data) -> std::uint16_t {
        if (data.empty()) {
            return 0;
        }
        std::uint32_t crc = 0xFFFF;
        for (const std::uint8_t byte : data) {
            for (int bit = 0; bit < 8; ++bit) {
                const std::uint32_t b = (byte >> bit) & 1U;
                crc = ((crc ^ b) & 1U) != 0 ? (crc >> 1) ^ 0x1021U : crc >> 1;
            }
        }
        crc = ~crc & 0xFFFF;
        return static_cast<std::uint16_t>(((crc & 0xFF) << 8) | (crc >> 8));
    };
    // Long enough for the furthest slice: offset 7 plus 65,539 bytes ends at 65,546.
    const auto data = Pattern(70000, 5);
    for (std::size_t offset = 0; offset < 8; ++offset) {
        for (const std::size_t n :
             {1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 23u, 64u, 255u, 256u, 1025u, 65536u + 3u}) {
            const auto part = std::span(data).subspan(offset, n);
            // Stops at the first mismatch, and the message gives the offset and length needed to
            // repeat it.
            ASSERT_EQ(CodeUpdateCrc16(part), reference(part)) << offset << '+' << n;
        }
    }
    // All-ones and all-zero blocks stress the high table entries and the
    // register's own bytes.
    for (const std::uint8_t fill : {std::uint8_t{0x00}, std::uint8_t{0xFF}}) {
        const std::vector<std::uint8_t> same(1000, fill);
        // The cast makes the fill print as a number; a uint8_t would go to the stream as a
        // character.
        EXPECT_EQ(CodeUpdateCrc16(same), reference(same)) << static_cast<int>(fill);
    }
}

// One call of LoadConsole with its expected outcome. An empty message means that nothing at all
// may be logged; otherwise exactly one line with this text is expected.
struct ConsoleCase {
    const char* name;
    std::vector<std::uint8_t> file;
    int expected_type;
    bool encoded;
    int result;  // < 0 a code; > 0 the expected length
    std::string message;
};

std::vector<ConsoleCase> ConsoleCases() {
    std::vector<ConsoleCase> cases;
    // The byte packs the model in its high half and the file type in its low half, so 0x12 is
    // model 1 of type 2.
    const auto micro = [](std::uint8_t file_type_byte, std::size_t len) {
        EncodedParams s;
        s.type = file_type_byte & 0x0F;
        s.model = file_type_byte >> 4;
        // The loader moves kIdataSize bytes out of a microcode image, so they are added on top
        // here; the length reported after a successful load is then exactly len.
        s.data = Pattern(len + codeupdate::kIdataSize);
        return Encoded(s);
    };
    const std::string size_msg = "Wrong File size, This is not an QORN microcode update file.";
    cases.push_back({"EmptyEncoded", {}, 2, true, -86, size_msg});
    cases.push_back({"HeaderOnly", std::vector<std::uint8_t>(12, 0x41), 2, true, -86, size_msg});
    cases.push_back({"EmptyHeaderless", {}, 6, false, -86, size_msg});
    {
        auto f = micro(0x12, 1000);
        // Spoils only the first byte of an otherwise valid file, so that no other check can be the
        // one that refuses it.
        f[0] = 0x42;
        cases.push_back({"WrongMagic", f, 2, true, -87,
                         "Wrong Magic Number, This is not an QORN microcode update file."});
    }
    // The file says type 2 while the caller asks for 6. Both numbers appear in the message, the
    // expected one first.
    cases.push_back(
        {"WrongType", micro(0x12, 1000), 6, true, -88, "Wrong File Type, Expect:0x06 Actual:0x02"});
    cases.push_back({"Model3Accepted", micro(0x32, 1000), 2, true, 1000, ""});
    cases.push_back(
        {"Model4Refused", micro(0x42, 1000), 2, true, -89, "Wrong vardaBox model: 4\n"});
    cases.push_back(
        {"Model0Refused", micro(0x02, 1000), 2, true, -89, "Wrong vardaBox model: 0\n"});
    {
        EncodedParams s;
        s.data = Pattern(1000 + codeupdate::kIdataSize);
        s.corrupt_crc = true;
        cases.push_back(
            {"BadCrc", Encoded(s), 2, true, -90, "Bad crc, this file appears corrupted"});
    }
    {
        EncodedParams s;
        // One byte too few to fill the idata block, so the size is refused although header and
        // checksum are well formed.
        s.data = Pattern(codeupdate::kIdataSize - 1);
        cases.push_back({"MicrocodeShorterThanIdata", Encoded(s), 2, true, -86, size_msg});
    }
    {
        EncodedParams s;
        s.type = 4;
        s.model = 0;
        // One byte more than the image buffer holds. Type 4 has no idata part to split off, so all
        // of the data would have to fit.
        s.data = Pattern(codeupdate::kImageBufferSize + 1);
        cases.push_back({"DataLongerThanBuffer", Encoded(s), 4, true, -86, size_msg});
    }
    // The file alone would fit, but a headerless logo gets a two-byte length in front, and the sum
    // is one byte more than the buffer holds.
    cases.push_back({"HeaderlessLogoTooLongForPrefix", Pattern(codeupdate::kImageBufferSize - 1), 4,
                     false, -86, size_msg});
    {
        // Pages of a microcode read from nMinHexAddress; here it lies past the
        // image's end and the page count would wrap around.
        EncodedParams s;
        s.min_hex_address = 5000;
        s.data = Pattern(1000 + codeupdate::kIdataSize);
        cases.push_back({"StartAddressPastEnd", Encoded(s), 2, true, -86,
                         "Wrong File size, the pages to send would run past the image "
                         "(start 0x1388, length 1000)\n"});
    }
    {
        // The idata pages fill their block exactly: any start address would
        // read past it.
        EncodedParams s;
        s.min_hex_address = 16;
        s.data = Pattern(1000 + codeupdate::kIdataSize);
        cases.push_back({"MicrocodeWithStartAddress", Encoded(s), 2, true, -86,
                         "Wrong File size, the pages to send would run past the image "
                         "(start 0x10, length 1000)\n"});
    }
    {
        EncodedParams s;
        s.type = 6;
        s.model = 0;
        // Web pages have no idata block, yet a start address of 50000 (0xc350) still lies far
        // beyond their 1000 bytes.
        s.min_hex_address = 50000;
        s.data = Pattern(1000);
        cases.push_back({"WebPagesStartTooFar", Encoded(s), 6, true, -86,
                         "Wrong File size, the pages to send would run past the image "
                         "(start 0xc350, length 1000)\n"});
    }
    {
        EncodedParams s;
        s.type = 4;
        s.model = 0;
        // A start address other than zero is accepted when it lies within the image, as 100 does
        // in 5000 bytes. The result is 5000 and not 5002: the length prefix is for headerless
        // logos only.
        s.min_hex_address = 100;
        s.data = Pattern(5000);
        cases.push_back({"EncodedLogoWithStartAddress", Encoded(s), 4, true, 5000, ""});
    }
    return cases;
}

TEST(MicrocodeImageConsoleLoader, ChecksEveryHeaderField) {
    for (const ConsoleCase& c : ConsoleCases()) {
        SCOPED_TRACE(c.name);
        // A new object for each case, so no outcome can depend on what an earlier load left
        // behind.
        MicrocodeImage image;
        std::vector<std::string> log;
        const int rc = image.LoadConsole(c.file, c.expected_type, c.encoded,
                                         [&](const std::string& text) { log.push_back(text); });
        EXPECT_EQ(rc, c.result);
        if (c.message.empty()) {
            EXPECT_TRUE(log.empty());
        } else {
            // Has to be an ASSERT: with an empty log the next line would read past the end of the
            // vector.
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0], c.message);
        }
    }
}

TEST(MicrocodeImageConsoleLoader, SplitsIdataFromMicrocode) {
    // 30,000 data bytes: 1,328 stay in the image buffer, 28,672 go to idata.
    EncodedParams s;
    s.model = 2;
    s.data = Pattern(30000);
    MicrocodeImage image;
    // The return value is the length after the split, not the 30,000 bytes in the file. The empty
    // callback means that nobody listens to the log.
    ASSERT_EQ(image.LoadConsole(Encoded(s), 2, true, {}), 1328);
    EXPECT_EQ(image.length(), 1328u);
    EXPECT_EQ(image.max_hex_address(), 1328u);  // the header said 0xDEADBEEF
    EXPECT_EQ(image.model(), 2);
    EXPECT_TRUE(std::equal(s.data.begin(), s.data.begin() + 1328, image.buffer().begin()));
    EXPECT_TRUE(std::equal(s.data.begin() + 1328, s.data.end(), image.idata().begin()));
    // The bytes moved out of the buffer are zero there now.
    for (std::size_t i = 1328; i < 30000; ++i) {
        ASSERT_EQ(image.buffer()[i], 0) << i;
    }
    // The checksum kept by the image covers only the 1,328 bytes that stay in the buffer, not the
    // idata part.
    EXPECT_EQ(image.computed_crc(), CodeUpdateCrc16(std::span(s.data).first(1328)));
}

TEST(MicrocodeImageConsoleLoader, PrefixesLogoWithItsLengthButNotWebPages) {
    const auto gif = Pattern(1000, 3);
    MicrocodeImage image;
    // The result counts the prefix: 1000 bytes of picture plus 2.
    ASSERT_EQ(image.LoadConsole(gif, 4, false, {}), 1002);
    // 1000 is 0x03E8, stored low byte first.
    EXPECT_EQ(image.buffer()[0], 0xE8);
    EXPECT_EQ(image.buffer()[1], 0x03);
    EXPECT_TRUE(std::equal(gif.begin(), gif.end(), image.buffer().begin() + 2));
    EXPECT_EQ(image.buffer()[1002], 0);

    // Same bytes and same object, but type 6: the image now starts at offset 0, over the place
    // where the prefix was.
    ASSERT_EQ(image.LoadConsole(gif, 6, false, {}), 1000);
    EXPECT_TRUE(std::equal(gif.begin(), gif.end(), image.buffer().begin()));
    EXPECT_EQ(image.min_hex_address(), 0u);
}

TEST(MicrocodeImageConsoleLoader, ReloadClearsTheBufferButKeepsTheModel) {
    MicrocodeImage image;
    ASSERT_GT(image.LoadConsole(test::Microcode(5000, 3), 2, true, {}), 0);
    // A headerless file carries no model, so this load has none to put in place of the 3.
    ASSERT_EQ(image.LoadConsole(Pattern(10, 9), 6, false, {}), 10);
    // Index 10 is the first byte behind the new ten-byte image.
    EXPECT_EQ(image.buffer()[10], 0);
    EXPECT_EQ(image.buffer()[4999], 0);
    // The model query of a web-pages transfer compares against the model of
    // the microcode loaded last.
    EXPECT_EQ(image.model(), 3);
}

TEST(MicrocodeImageConsoleLoader, EachLoadLeavesExactlyItsImageInTheBuffer) {
    // Loads of every layout one after the other on one object, a refused one
    // among them: after each success the whole buffer is the image followed
    // by zeros, whatever the loads before it left there.
    struct Step {
        const char* name;
        std::vector<std::uint8_t> file;
        int type;
        bool encoded;
        std::vector<std::uint8_t> expected;  // buffer start; the rest is zero
        std::vector<std::uint8_t> idata;     // empty: not checked
    };
    EncodedParams big;
    big.model = 2;
    big.data = Pattern(200000, 4);
    const auto gif = Pattern(3000, 6);
    // The length prefix worked out by hand: 3000 is 0x0BB8, so the bytes are 0xB8 and 0x0B.
    std::vector<std::uint8_t> logo = {static_cast<std::uint8_t>(3000 & 0xFF),
                                      static_cast<std::uint8_t>(3000 >> 8)};
    logo.insert(logo.end(), gif.begin(), gif.end());
    EncodedParams small;
    small.model = 1;
    small.data = Pattern(30000, 8);
    // Copied from the large image, so the refused load brings far more data than the small ones
    // that follow it.
    EncodedParams broken = big;
    broken.corrupt_crc = true;
    // What stays in the buffer after the split: 171,328 bytes for the large image and 1,328 for
    // the small one.
    const std::size_t big_body = big.data.size() - codeupdate::kIdataSize;
    const std::size_t small_body = small.data.size() - codeupdate::kIdataSize;
    // The order matters: the largest image comes first and the small microcode follows the refused
    // load, so there are old bytes to clear. Sorted by rising size, the steps would hardly show a
    // missing clear.
    std::vector<Step> steps = {
        {"large microcode",
         Encoded(big),
         2,
         true,
         {big.data.begin(), big.data.begin() + static_cast<std::ptrdiff_t>(big_body)},
         {big.data.begin() + static_cast<std::ptrdiff_t>(big_body), big.data.end()}},
        {"logo after it", gif, 4, false, logo, {}},
        {"refused microcode", Encoded(broken), 2, true, {}, {}},
        {"small microcode",
         Encoded(small),
         2,
         true,
         {small.data.begin(), small.data.begin() + static_cast<std::ptrdiff_t>(small_body)},
         {small.data.begin() + static_cast<std::ptrdiff_t>(small_body), small.data.end()}},
        {"web pages", Pattern(100, 2), 6, false, Pattern(100, 2), {}},
    };
    // Declared outside the loop because all steps must share it.
    MicrocodeImage image;
    for (const Step& step : steps) {
        const int rc = image.LoadConsole(step.file, step.type, step.encoded, {});
        if (step.expected.empty()) {
            EXPECT_EQ(rc, codeupdate::kErrLoadBadCrc) << step.name;
            // The buffer is not looked at after a refusal; the next successful step shows whether
            // anything of it remained.
            continue;
        }
        ASSERT_EQ(rc, static_cast<int>(step.expected.size())) << step.name;
        const auto buffer = image.buffer();
        // The accessor gives the whole buffer and not just the image, which is what allows the
        // search for leftovers below.
        ASSERT_EQ(buffer.size(), codeupdate::kImageBufferSize);
        EXPECT_TRUE(std::equal(step.expected.begin(), step.expected.end(), buffer.begin()))
            << step.name;
        // Searches from the end of the image to the end of the buffer. On a leftover, the message
        // gives the index of the first one.
        const auto nonzero = std::find_if(buffer.begin() + static_cast<std::ptrdiff_t>(rc),
                                          buffer.end(), [](std::uint8_t b) { return b != 0; });
        EXPECT_EQ(nonzero, buffer.end())
            << step.name << ": byte " << (nonzero - buffer.begin()) << " not cleared";
        if (!step.idata.empty()) {
            EXPECT_TRUE(std::equal(step.idata.begin(), step.idata.end(), image.idata().begin()))
                << step.name;
        }
    }
}

// One archive member for LoadTool. For encoded members headerless_type is passed as 0, as their
// type comes from the header.
struct MemberCase {
    const char* name;
    std::vector<std::uint8_t> member;
    bool encoded;
    int headerless_type;
    bool ok;
    std::string message;
};

TEST(MicrocodeImageToolLoader, ChecksMembersWithItsOwnMessages) {
    const std::string path = "/tmp/fw.zip";
    EncodedParams type5;
    type5.type = 5;
    type5.model = 0;
    type5.data = Pattern(300);
    EncodedParams type0 = type5;
    type0.type = 0;
    EncodedParams bad = type5;
    bad.corrupt_crc = true;
    auto wrong_magic = Encoded(type5);
    wrong_magic[0] = 'B';
    // A member longer than 256 KiB is cut there, header included, which
    // makes its checksum fail.
    EncodedParams big;
    big.type = 6;
    big.model = 0;
    // The data alone fills the buffer, so with the header in front the last bytes of the member no
    // longer fit.
    big.data = Pattern(codeupdate::kImageBufferSize);
    const std::vector<MemberCase> cases = {
        {"AnyTypeFrom1To9", Encoded(type5), true, 0, true, ""},
        {"TypeZero", Encoded(type0), true, 0, false,
         "> Bad File Type, This is not an QORN microcode update file: /tmp/fw.zip\n"},
        {"WrongMagic", wrong_magic, true, 0, false,
         "> Wrong Magic Number, This is not an QORN microcode update file: /tmp/fw.zip\n"},
        {"BadCrc", Encoded(bad), true, 0, false,
         "> Bad crc from: /tmp/fw.zip, this file appears corrupted\n"},
        {"ShorterThanHeader",
         {0x41, 0x12, 0},
         true,
         0,
         false,
         "> Wrong File size, This is not an QORN microcode update file: /tmp/fw.zip\n"},
        {"CutAt256KiB", Encoded(big), true, 0, false,
         "> Bad crc from: /tmp/fw.zip, this file appears corrupted\n"},
        {"Model4", test::Microcode(100, 4), true, 0, false, "> Wrong vardaBox model: 4\n"},
        {"HeaderlessWebPages", Pattern(5000), false, 6, true, ""},
        {"HugeLogoCannotTakeItsPrefix", Pattern(codeupdate::kImageBufferSize), false, 4, false,
         "> Wrong File size, This is not an QORN microcode update file: /tmp/fw.zip\n"},
    };
    for (const MemberCase& c : cases) {
        SCOPED_TRACE(c.name);
        MicrocodeImage image;
        std::vector<std::string> log;
        std::size_t requested = 0;
        // Stands in for the archive: checks that the member index arrives unchanged, notes how
        // much room was offered, and copies no more than that. The count it returns is all the
        // loader learns about the member's size.
        const auto reader = [&](int index, std::span<std::uint8_t> out) -> long {
            EXPECT_EQ(index, 3);
            requested = out.size();
            const std::size_t n = std::min(out.size(), c.member.size());
            std::copy_n(c.member.begin(), n, out.begin());
            return static_cast<long>(n);
        };
        const int rc = image.LoadTool(reader, 3, path, c.encoded, c.headerless_type,
                                      [&](const std::string& t) { log.push_back(t); });
        // The loader offers its full buffer whatever the member's size or kind.
        EXPECT_EQ(requested, codeupdate::kImageBufferSize);
        // Success is a positive result here; the tool loader's failures are told apart by their
        // messages alone.
        EXPECT_EQ(rc > 0, c.ok) << rc;
        if (c.message.empty()) {
            EXPECT_TRUE(log.empty()) << log.front();
        } else {
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0], c.message);
        }
    }
}

TEST(MicrocodeImageToolLoader, ReportsAMemberThatCannotBeOpened) {
    MicrocodeImage image;
    std::vector<std::string> log;
    const int rc =
        image.LoadTool([](int, std::span<std::uint8_t>) -> long { return -1; }, 7, "a.zip", true, 0,
                       [&](const std::string& t) { log.push_back(t); });
    // A negative count from the reader means that the member could not be opened. The result is
    // then 0, and the message names the member index 7 and not the archive path.
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(log, std::vector<std::string>{"> Could not open zip file : 7\n"});
}

}  // namespace
}  // namespace fleetdesk
