/*
 * Writes intact and damaged firmware files to disk and checks the code that CheckFirmwareFile
 * returns for each combination of file, device kind and optional whole-file digest. Byte builders
 * make the members, Zip packs them into an archive in the test's temp directory, and
 * WriteLinuxImage writes single-file images. Tables then pair a path and a kind with the expected
 * result: 1 for acceptable, 0 for kinds 0 and 5, and a negative code for the reason of refusal.
 * Some of the files also go through FirmwareFileFormat, and separate tests drive CZipReader
 * directly.
 */
#include "fleetdesk/device/firmware_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "codeupdate/microcode_image.h"
#include "fleetdesk/device/zip_reader.h"
#include "tests/support/test_support.h"

namespace fleetdesk {
namespace {

using test::TempDir;
using test::WriteFile;
using Bytes = std::vector<std::uint8_t>;

std::string Str(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// A main code image: 12-byte header, data, and the idata block outside the CRC.
Bytes MainImage(int model, std::size_t data_size = 40000, std::uint8_t first = 'A', int type = 2,
                bool good_crc = true) {
    Bytes img(12 + data_size);
    for (std::size_t i = 12; i < img.size(); ++i) {
        img[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    img[0] = first;
    // Model in the high half, type in the low half: model 2 with type 2 gives 0x22, model 1 with
    // type 2 gives 0x12. The tables expect model 2 to suit kind 1 and model 1 to suit kind 2, so
    // the two numbers must not be mixed up.
    img[1] = static_cast<std::uint8_t>((model << 4) | type);
    // The guard keeps the unsigned subtraction from wrapping to a huge count when the data is no
    // larger than the idata block. The covered range is then empty and the image can still be
    // built, as the 100-byte case needs.
    const std::size_t covered =
        data_size > kMainImageIdataSize ? data_size - kMainImageIdataSize : 0;
    std::uint16_t crc = CodeUpdateCrc16(std::span(img).subspan(12, covered));
    if (!good_crc) {
        crc ^= 0x0101;
    }
    // Low byte first: a checksum of 0x1234 is stored as 0x34 at 10 and 0x12 at 11.
    img[10] = static_cast<std::uint8_t>(crc & 0xFF);
    img[11] = static_cast<std::uint8_t>(crc >> 8);
    return img;
}

// Repeatable bytes that wrap at 256: seed 1 gives 1, 14, 27 and, at index 20, 261 - 256 = 5.
// Another seed gives other content, so members of a package get different digests.
Bytes Filler(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>(seed + i * 13);
    }
    return b;
}

class FirmwarePackage : public ::testing::Test {
  protected:
    // Writes the members into the temp dir and zips them with the real `zip`
    // tool (traditional encryption when a password is given).
    std::string Zip(const std::string& name,
                    const std::vector<std::pair<std::string, Bytes>>& members,
                    const std::string& password = "wenl") {
        // A source directory per archive, because archives in one test reuse member names such as
        // main.enc. The archive name must be new within the test too, since zip adds to an archive
        // that already exists.
        const auto src = dir_.path() / (name + ".d");
        std::filesystem::create_directories(src);
        std::vector<std::string> argv = {"zip", "-q", "-j"};
        if (!password.empty()) {
            argv.insert(argv.end(), {"-P", password});
        }
        const std::string zip_path = dir_ / (name + ".zip");
        argv.push_back(zip_path);
        for (const auto& [member, bytes] : members) {
            WriteFile((src / member).string(), Str(bytes));
            argv.push_back((src / member).string());
        }
        const auto r = test::Run(argv);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return zip_path;
    }

    std::string ListLine(const Bytes& b, const std::string& member) {
        return Md5Hex(b.data(), b.size()) + "  " + member + "\n";
    }

    TempDir dir_;
};

// Some expected codes also fix the order of the checks. The archives with a wrong first byte, a
// wrong type or a short main image carry no digest list, yet they expect -23 or -22 and not the
// -80 of a missing list, so the main image is judged first.
TEST_F(FirmwarePackage, ResultsFollowMembersDigestsAndModel) {
    const Bytes enc2 = MainImage(2), enc8 = MainImage(1), web = Filler(5000, 1),
                logo = Filler(900, 9);
    // The digests of web.bin and logo.gif come from the untouched bytes, whatever the archive
    // really holds. The line without a digest stands between two real ones, so a parser that
    // stopped there would miss web.bin.
    auto list = [&](const Bytes& enc, bool with_gif, bool lower) {
        std::string text =
            ListLine(enc, "main.enc") + "garbage line without digest\n" + ListLine(web, "web.bin");
        if (with_gif) {
            text += ListLine(logo, "logo.gif");
        }
        if (lower) {
            for (auto& c : text) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
        }
        return Bytes(text.begin(), text.end());
    };
    const std::string full =
        Zip("full", {{"main.enc", enc2}, {"web.bin", web}, {"fw.md5", list(enc2, false, false)}});
    const std::string lower =
        Zip("lower", {{"main.enc", enc2}, {"web.bin", web}, {"fw.md5", list(enc2, false, true)}});
    const std::string with_logo = Zip("logo", {{"main.enc", enc2},
                                               {"web.bin", web},
                                               {"logo.gif", logo},
                                               {"fw.md5", list(enc2, true, false)}});
    const std::string logo_unlisted = Zip("logo2", {{"main.enc", enc2},
                                                    {"web.bin", web},
                                                    {"logo.gif", logo},
                                                    {"fw.md5", list(enc2, false, false)}});
    const std::string logo_missing =
        Zip("logo3", {{"main.enc", enc2}, {"web.bin", web}, {"fw.md5", list(enc2, true, false)}});
    const std::string no_list = Zip("nolist", {{"main.enc", enc2}, {"web.bin", web}});
    const std::string no_list_gif =
        Zip("nolistgif", {{"main.enc", enc2}, {"web.bin", web}, {"logo.gif", logo}});
    const std::string eight =
        Zip("eight", {{"main.enc", enc8}, {"web.bin", web}, {"fw.md5", list(enc8, false, false)}});
    // The changed byte is in a copy, so the list still carries the digest of the untouched member
    // and the comparison fails.
    Bytes tampered = web;
    tampered[100] ^= 1;
    const std::string bad_web =
        Zip("badweb",
            {{"main.enc", enc2}, {"web.bin", tampered}, {"fw.md5", list(enc2, false, false)}});
    // The list is built from the image that already has the wrong checksum, so its digest matches
    // and the -25 has to come from the CRC inside the image.
    const Bytes bad_crc = MainImage(2, 40000, 'A', 2, false);
    const std::string crc = Zip(
        "crc", {{"main.enc", bad_crc}, {"web.bin", web}, {"fw.md5", list(bad_crc, false, false)}});
    const std::string magic =
        Zip("magic", {{"main.enc", MainImage(2, 40000, 'B')}, {"web.bin", web}});
    const std::string type =
        Zip("type", {{"main.enc", MainImage(2, 40000, 'A', 4)}, {"web.bin", web}});
    // Exactly as long as the header, with no data behind it. The first byte is 0 and not 'A', so
    // -22 instead of -23 shows that the length counts before the header's content.
    const std::string tiny = Zip("tiny", {{"main.enc", Filler(12, 0)}, {"web.bin", web}});
    const std::string short_enc =
        Zip("shortenc", {{"main.enc", MainImage(2, 100)}, {"web.bin", web}});
    const std::string no_web =
        Zip("noweb", {{"main.enc", enc2}, {"fw.md5", list(enc2, false, false)}});
    const std::string two_enc =
        Zip("twoenc", {{"a.enc", enc2}, {"b.enc", enc2}, {"fw.md5", list(enc2, false, false)}});
    // With the wrong password the reader keeps the member but has no data for it, so the main
    // image looks too short and the result is -22.
    const std::string other_pw =
        Zip("otherpw", {{"main.enc", enc2}, {"web.bin", web}, {"fw.md5", list(enc2, false, false)}},
            "other");
    const std::string plain = Zip(
        "plain", {{"main.enc", enc2}, {"web.bin", web}, {"fw.md5", list(enc2, false, false)}}, "");
    WriteFile(dir_ / "notzip.zip", "this is not an archive");

    // Digest over the finished archive, not over its members. For an archive without a list it
    // decides the result: no digest gives -80, this one gives 1, a different one gives -25.
    const std::string whole = FileMd5Hex(no_list);
    const struct {
        std::string path;
        int kind;
        std::string md5;
        int expect;
    } cases[] = {
        {full, 1, "", 1},
        {lower, 1, "", 1},  // lower-case listed digests
        {with_logo, 1, "", 1},
        {logo_unlisted, 1, "", -25},
        {logo_missing, 1, "", -25},
        {no_list, 1, "", -80},
        {no_list, 1, whole, 1},
        {no_list, 1, std::string(32, '0'), -25},
        {no_list_gif, 1, whole, -25},  // the logo cannot be checked
        {full, 2, "", -24},            // VardaBox2 package for a VardaBox8
        {eight, 2, "", 1},
        {bad_web, 1, "", -25},
        {crc, 1, "", -25},
        {magic, 1, "", -23},
        {type, 1, "", -23},
        {tiny, 1, "", -22},
        {short_enc, 1, "", -22},  // too short for its checksum range
        {no_web, 1, "", -25},
        {two_enc, 1, "", -25},
        {other_pw, 1, "", -22},  // members do not decrypt
        {plain, 1, "", 1},       // unencrypted members read as they are
        {dir_ / "missing.zip", 1, "", -25},
        {dir_ / "notzip.zip", 1, "", -25},
        {full, 5, "", 0},
        {full, 0, "", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CheckFirmwareFile(c.path, c.kind, c.md5), c.expect)
            << std::filesystem::path(c.path).filename() << " kind " << c.kind;
    }
}

TEST_F(FirmwarePackage, ReaderFallsBackToZipSuffixAndKeepsArchiveOrder) {
    const std::string path = Zip("order", {{"b.bin", Filler(20, 1)}, {"a.enc", Filler(30, 2)}});
    CZipReader reader;
    const std::string stem = path.substr(0, path.size() - 4);
    ASSERT_EQ(reader.Open(stem), 2);  // ".zip" appended when the path itself fails
    EXPECT_EQ(reader.Name(0), "b.bin");
    EXPECT_EQ(reader.Name(1), "a.enc");
    Bytes out;
    EXPECT_EQ(reader.Data(1, out), 30);
    EXPECT_EQ(out, Filler(30, 2));
    // With two members the last valid index is 1. Indexes outside the range, negative ones
    // included, give -1 for data and an empty string for a name.
    EXPECT_EQ(reader.Data(2, out), -1);
    EXPECT_EQ(reader.Data(-1, out), -1);
    EXPECT_EQ(reader.Name(5), "");
    CZipReader none;
    EXPECT_EQ(none.Open(dir_ / "absent"), -1);
    EXPECT_EQ(none.Count(), -1);
}

TEST_F(FirmwarePackage, WrongArchivePasswordIsReportedLikeOtherReadErrors) {
    const std::string path = Zip("foreign", {{"a.enc", Filler(300, 4)}}, "not-the-password");
    CZipReader reader;
    // The capture starts before Open and ends before Data. The message is already there by then,
    // which shows that members are decrypted while the archive is opened and not when their data
    // is asked for.
    testing::internal::CaptureStderr();
    ASSERT_EQ(reader.Open(path), 1);
    const std::string diagnostics = testing::internal::GetCapturedStderr();
    Bytes out;
    EXPECT_EQ(reader.Data(0, out), 0);  // the member stays, without data
    // The one-byte password check lets 1 in 256 wrong passwords through; the
    // CRC then refuses the member.
    EXPECT_THAT(diagnostics,
                testing::ContainsRegex("error -10[56] with zipfile in unz(OpenCurrentFilePassword|"
                                       "CloseCurrentFile)\n"));
}

// A Linux firmware image in `dir`: the header block (magic, the data's digest
// at 20, the architecture digit at 55) and `data_size` bytes of data.
std::string WriteLinuxImage(const TempDir& dir, const std::string& name, char arch,
                            std::size_t data_size, bool lower = false,
                            const char* magic = "PCKA0002QORN000") {
    std::string file(kLinuxImageHeaderSize, '\0');
    file.replace(0, 15, magic, 15);
    const Bytes data = Filler(data_size, 5);
    // The digest covers the data alone, so the magic and the architecture digit can vary between
    // images without making it wrong.
    std::string md5 = Md5Hex(data.data(), data.size());
    if (lower) {
        for (auto& c : md5) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    file.replace(20, 32, md5);
    file[55] = arch;
    file += Str(data);
    const std::string path = dir / name;
    WriteFile(path, file);
    return path;
}

class LinuxImage : public ::testing::Test {
  protected:
    std::string Image(const std::string& name, char arch, std::size_t data_size, bool lower = false,
                      const char* magic = "PCKA0002QORN000") {
        return WriteLinuxImage(dir_, name, arch, data_size, lower, magic);
    }
    TempDir dir_;
};

// Digit '1' suits kind 3 and digit '2' suits kind 4. The digest is accepted in either letter case,
// and a single byte of data is enough to pass, while none at all gives -22.
TEST_F(LinuxImage, ArchitectureDigitMagicAndDigestDecide) {
    const std::string kelma = Image("k.bin", '2', 10000);
    const std::string tiri = Image("t.bin", '1', 70000, true);
    const std::string empty_data = Image("e.bin", '1', 0);
    const std::string magic = Image("m.bin", '1', 100, false, "PCKA0002QORN001");
    std::string corrupt = test::ReadFile(kelma);
    // Byte 5000 has to lie behind the header block, so that the digest and not the header check
    // catches the flipped bit.
    corrupt[5000] ^= 0x40;
    WriteFile(dir_ / "c.bin", corrupt);
    WriteFile(dir_ / "short.bin", "PCKA0002QORN000");
    WriteFile(dir_ / "empty.bin", "");
    const struct {
        std::string path;
        int kind;
        int expect;
    } cases[] = {
        {kelma, 4, 1},
        {kelma, 3, -24},
        {tiri, 3, 1},
        {tiri, 4, -24},
        {empty_data, 3, -22},  // a header that promises an image, and no image
        {Image("one.bin", '1', 1), 3, 1},
        {magic, 3, -23},
        {dir_ / "c.bin", 4, -25},
        {dir_ / "short.bin", 3, -22},
        {dir_ / "empty.bin", 3, -22},
        {dir_ / "none.bin", 3, -21},
        {kelma, 5, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CheckFirmwareFile(c.path, c.kind), c.expect)
            << std::filesystem::path(c.path).filename() << " kind " << c.kind;
    }
}

// A file of the other family is intact firmware for other hosts, not a
// damaged file: -24, while a damaged file of either family keeps its own
// code (-25 for a package or a digest, -23 for an image's header).
TEST_F(FirmwarePackage, FirmwareOfTheOtherFamilyIsTheWrongArchitectureNotDamage) {
    const Bytes enc2 = MainImage(2), web = Filler(5000, 1);
    const std::string list = ListLine(enc2, "main.enc") + ListLine(web, "web.bin");
    const std::string package = Zip(
        "vb2", {{"main.enc", enc2}, {"web.bin", web}, {"fw.md5", Bytes(list.begin(), list.end())}});
    const std::string no_list = Zip("vb2nolist", {{"main.enc", enc2}, {"web.bin", web}});
    const std::string plain = Zip("vb2plain", {{"main.enc", enc2}, {"web.bin", web}}, "");
    const std::string web_only = Zip("webonly", {{"web.bin", web}});
    const Bytes bad_crc = MainImage(2, 40000, 'A', 2, false);
    const std::string bad_list = ListLine(bad_crc, "main.enc") + ListLine(web, "web.bin");
    const std::string crc = Zip("crc", {{"main.enc", bad_crc},
                                        {"web.bin", web},
                                        {"fw.md5", Bytes(bad_list.begin(), bad_list.end())}});
    // The first kilobyte of a package: a ZIP start without its directory.
    const std::string cut = dir_ / "cut.zip";
    WriteFile(cut, test::ReadFile(package).substr(0, 1024));
    const std::string kelma = WriteLinuxImage(dir_, "kelma.bin", '2', 9000);
    const std::string tiri = WriteLinuxImage(dir_, "tiri.bin", '1', 9000);
    std::string damaged = test::ReadFile(kelma);
    // The damage is in the data, so the header still tells what the file is. That is enough to
    // answer -24 for a VardaBox2, while the image's own kind goes on to compare the digest and
    // gives -25.
    damaged[6000] ^= 0x10;
    WriteFile(dir_ / "damaged.bin", damaged);
    const std::string text = dir_ / "notes.txt";
    WriteFile(text, std::string(5000, 'x'));

    // The cut archive and the text file belong to neither family as far as the check can tell. The
    // answer then depends on the requested kind: -25 where a package was wanted, -23 where an
    // image was wanted. An archive without a main image is treated the same way for a TiriBox.
    const struct {
        const char* name;
        std::string path;
        int kind;
        int expect;
    } cases[] = {
        {"KelmaBox image for a VardaBox2", kelma, 1, -24},
        {"KelmaBox image for a VardaBox8", kelma, 2, -24},
        {"TiriBox image for a VardaBox8", tiri, 2, -24},
        {"damaged KelmaBox image for a VardaBox2", dir_ / "damaged.bin", 1, -24},
        {"damaged KelmaBox image for its own kind", dir_ / "damaged.bin", 4, -25},
        {"VardaBox package for a TiriBox", package, 3, -24},
        {"VardaBox package for a KelmaBox", package, 4, -24},
        {"package without checksum list for a KelmaBox", no_list, 4, -24},
        {"unencrypted package for a TiriBox", plain, 3, -24},
        {"package with a bad CRC for its kind", crc, 1, -25},
        {"package with a bad CRC for a KelmaBox", crc, 4, -24},
        {"archive without main image for a TiriBox", web_only, 3, -23},
        {"cut archive for a VardaBox2", cut, 1, -25},
        {"cut archive for a KelmaBox", cut, 4, -23},
        {"text for a VardaBox2", text, 1, -25},
        {"text for a KelmaBox", text, 4, -23},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CheckFirmwareFile(c.path, c.kind), c.expect) << c.name;
    }

    // The format does not depend on the digest: the damaged image still counts as a Linux image. A
    // missing file is Unknown as well, so this result cannot tell an absent file from unrecognised
    // content.
    const struct {
        std::string path;
        FirmwareFormat format;
    } formats[] = {
        {kelma, FirmwareFormat::LinuxImage},
        {dir_ / "damaged.bin", FirmwareFormat::LinuxImage},
        {package, FirmwareFormat::VardaBoxPackage},
        {plain, FirmwareFormat::VardaBoxPackage},
        {web_only, FirmwareFormat::Unknown},
        {cut, FirmwareFormat::Unknown},
        {text, FirmwareFormat::Unknown},
        {dir_ / "none.bin", FirmwareFormat::Unknown},
    };
    for (const auto& f : formats) {
        EXPECT_EQ(FirmwareFileFormat(f.path), f.format) << f.path;
    }
}

}  // namespace
}  // namespace fleetdesk
