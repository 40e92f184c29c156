// Firmware packages beyond what a package can hold: many or huge members
// (padding that deflates to almost nothing), members without a role. The
// checks refuse them, say why, and never inflate the padding into memory:
// the command-line check is measured by its peak resident size.
#include <fcntl.h>
#include <minizip/zip.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "build_constants.h"
#include "codeupdate/microcode_image.h"
#include "fleetdesk/device/firmware_check.h"
#include "fleetdesk/device/zip_reader.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace fleetdesk {
namespace {

using test::TempDir;
using Bytes = std::vector<std::uint8_t>;

const std::string kCli = std::string(FLEETDESK_BINARY_DIR) + "/fleetdesk/cli/fleetdesk-cli";

// A main code image for a VardaBox2 with its CRC.
Bytes MainImage() {
    Bytes img(12 + 40000);
    for (std::size_t i = 12; i < img.size(); ++i) {
        img[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    img[0] = 'A';
    img[1] = static_cast<std::uint8_t>((2 << 4) | 2);
    const std::uint16_t crc =
        CodeUpdateCrc16(std::span(img).subspan(12, img.size() - 12 - kMainImageIdataSize));
    img[10] = static_cast<std::uint8_t>(crc & 0xFF);
    img[11] = static_cast<std::uint8_t>(crc >> 8);
    return img;
}

Bytes WebImage() {
    Bytes b(5000);
    for (std::size_t i = 0; i < b.size(); ++i) {
        b[i] = static_cast<std::uint8_t>(1 + i * 13);
    }
    return b;
}

// One member: its bytes, or `zeros` zero bytes streamed into the archive.
struct Member {
    std::string name;
    Bytes bytes;
    std::size_t zeros = 0;
};

// The raw deflate stream and CRC of `n` zero bytes, made once per size.
struct Deflated {
    Bytes raw;
    uLong crc = 0;
};
const Deflated& Zeros(std::size_t n) {
    static std::map<std::size_t, Deflated> made;
    auto [it, fresh] = made.try_emplace(n);
    if (fresh) {
        z_stream zs{};
        deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
        const Bytes zeros(1u << 20, 0);
        Bytes out(1u << 16);
        it->second.crc = crc32(0L, Z_NULL, 0);
        for (std::size_t left = n;;) {
            const std::size_t piece = std::min(left, zeros.size());
            it->second.crc = crc32(it->second.crc, zeros.data(), static_cast<uInt>(piece));
            zs.next_in = const_cast<Bytef*>(zeros.data());
            zs.avail_in = static_cast<uInt>(piece);
            left -= piece;
            const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
            int rc = Z_OK;
            do {
                zs.next_out = out.data();
                zs.avail_out = static_cast<uInt>(out.size());
                rc = deflate(&zs, flush);
                it->second.raw.insert(it->second.raw.end(), out.data(),
                                      out.data() + (out.size() - zs.avail_out));
            } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
            if (left == 0) {
                break;
            }
        }
        deflateEnd(&zs);
    }
    return it->second;
}

// Writes an unencrypted package with minizip; zero members are written as
// one deflate stream made once, so that nothing large is ever held or
// compressed again by the test.
void WritePackage(const std::string& path, const std::vector<Member>& members) {
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zip, nullptr);
    for (const Member& m : members) {
        zip_fileinfo info{};
        if (m.zeros > 0) {
            const Deflated& d = Zeros(m.zeros);
            ASSERT_EQ(zipOpenNewFileInZip2(zip, m.name.c_str(), &info, nullptr, 0, nullptr, 0,
                                           nullptr, Z_DEFLATED, Z_BEST_COMPRESSION, 1),
                      ZIP_OK);
            ASSERT_EQ(zipWriteInFileInZip(zip, d.raw.data(), static_cast<unsigned>(d.raw.size())),
                      ZIP_OK);
            ASSERT_EQ(zipCloseFileInZipRaw(zip, m.zeros, d.crc), ZIP_OK);
            continue;
        }
        ASSERT_EQ(zipOpenNewFileInZip(zip, m.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                      Z_DEFLATED, Z_BEST_COMPRESSION),
                  ZIP_OK);
        ASSERT_EQ(zipWriteInFileInZip(zip, m.bytes.data(), static_cast<unsigned>(m.bytes.size())),
                  ZIP_OK);
        ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
    }
    ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
}

// The members of a sound VardaBox2 package with its checksum list.
std::vector<Member> SoundMembers() {
    const Bytes enc = MainImage(), web = WebImage();
    const std::string list = Md5Hex(enc.data(), enc.size()) + "  main.enc\n" +
                             Md5Hex(web.data(), web.size()) + "  web.bin\n";
    return {{"main.enc", enc}, {"web.bin", web}, {"fw.md5", Bytes(list.begin(), list.end())}};
}

struct Measured {
    int exit_code = -1;
    long peak_kib = 0;  // the child's peak resident set
    std::string out, err;
};

// Runs a program and reads its own peak resident size from wait4.
Measured RunMeasured(const std::vector<std::string>& argv, const TempDir& dir) {
    const std::string out_path = dir / "child.out", err_path = dir / "child.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    Measured m;
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return m;
    }
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid) {
        return m;
    }
    m.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    m.peak_kib = usage.ru_maxrss;
    m.out = test::ReadFile(out_path);
    m.err = test::ReadFile(err_path);
    return m;
}

TEST(FirmwareBounds, OversizedPackagesAreRefusedWithTheirReason) {
    TempDir dir;
    auto with = [](std::vector<Member> extra) {
        std::vector<Member> members = SoundMembers();
        members.insert(members.end(), extra.begin(), extra.end());
        return members;
    };
    std::vector<Member> many;
    for (int i = 0; i < 30; ++i) {
        many.push_back({"pad" + std::to_string(i) + ".bin", {}, 4096});
    }
    std::vector<Member> bulky;
    for (int i = 0; i < 5; ++i) {
        bulky.push_back({"pad" + std::to_string(i) + ".gif", {}, 4u << 20});
    }
    const struct {
        const char* name;
        std::vector<Member> members;
        int expect;
        ZipRefusal refusal;
        const char* says;
    } cases[] = {
        {"sound", SoundMembers(), 1, ZipRefusal::None, ""},
        {"thirty small padding members", with(many), -22, ZipRefusal::TooManyMembers,
         "more than 16 members"},
        {"one member of 9 MiB", with({{"pad.gif", {}, 9u << 20}}), -22, ZipRefusal::MemberTooLarge,
         "a member expands beyond 8388608 bytes"},
        {"five members of 4 MiB", with(bulky), -22, ZipRefusal::TooLarge,
         "the members expand beyond 16777216 bytes together"},
        {"a member of no role", with({{"readme.txt", {'h', 'i'}}}), -23, ZipRefusal::None,
         "member \"readme.txt\" has no known role"},
        {"a padding member of no role", with({{"padding", {}, 1u << 20}}), -23, ZipRefusal::None,
         "member \"padding\" has no known role"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = dir / ("p" + std::to_string(n++) + ".zip");
        WritePackage(path, c.members);
        testing::internal::CaptureStderr();
        EXPECT_EQ(CheckFirmwareFile(path, 1), c.expect) << c.name;
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_THAT(said, testing::HasSubstr(c.says)) << c.name;
        if (*c.says == '\0') {
            EXPECT_EQ(said, "") << c.name;
        }
        // The in-memory reader holds to the same bounds.
        CZipReader reader;
        testing::internal::CaptureStderr();
        const int count = reader.Open(path);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(reader.refusal(), c.refusal) << c.name;
        if (c.refusal != ZipRefusal::None) {
            EXPECT_EQ(count, -1) << c.name;
            EXPECT_EQ(reader.Count(), -1) << c.name;
        } else {
            EXPECT_EQ(count, static_cast<int>(c.members.size())) << c.name;
        }
    }
}

// What the streaming check hands over is what the in-memory reader keeps.
TEST(FirmwareBounds, StreamedMembersAreTheMembersOpenReads) {
    TempDir dir;
    const std::string path = dir / "sound.zip";
    std::vector<Member> members = SoundMembers();
    members.push_back({"zeros.gif", {}, 3u << 20});
    WritePackage(path, members);
    class Gather : public ZipMemberVisitor {
      public:
        bool Begin(int index, const std::string&) override {
            got.resize(static_cast<std::size_t>(index) + 1);
            current = index;
            return index != 1;  // the web image is skipped
        }
        void Data(std::span<const std::uint8_t> chunk) override {
            ++chunks;
            auto& b = got[static_cast<std::size_t>(current)];
            b.insert(b.end(), chunk.begin(), chunk.end());
        }
        void End(bool ok) override { ends += ok ? 1 : 100; }
        std::vector<Bytes> got;
        int current = -1, chunks = 0, ends = 0;
    } gather;
    CZipReader reader;
    ASSERT_EQ(reader.Stream(path, gather), 4);
    EXPECT_EQ(gather.ends, 3);
    EXPECT_GT(gather.chunks, 3 * 100);  // 3 MiB of zeros came in pieces
    EXPECT_TRUE(gather.got[1].empty());
    ASSERT_EQ(reader.Open(path), 4);
    for (int i : {0, 2, 3}) {
        Bytes bytes;
        reader.Data(i, bytes);
        EXPECT_EQ(bytes, gather.got[static_cast<std::size_t>(i)]) << i;
    }
    Bytes zeros;
    EXPECT_EQ(reader.Data(3, zeros), 3l << 20);
}

// Sets the declared uncompressed size of the one member of an archive in its
// local header (at the start), its data descriptor (when there is one, just
// before the directory) and its directory entry. False for another layout.
bool DeclareSize(std::string& bytes, std::uint32_t size) {
    const auto get = [&](std::size_t at, int n) {
        std::uint32_t v = 0;
        for (int i = n - 1; i >= 0; --i) {
            v = (v << 8) | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
        }
        return v;
    };
    const auto put = [&](std::size_t at) {
        for (int i = 0; i < 4; ++i) {
            bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((size >> (8 * i)) & 0xFF);
        }
    };
    const auto end = bytes.rfind(std::string("PK\x05\x06", 4));
    if (bytes.compare(0, 4, "PK\x03\x04") != 0 || end == std::string::npos ||
        end + 22 > bytes.size()) {
        return false;
    }
    const std::size_t directory = get(end + 16, 4);
    if (directory < 16 || directory + 46 > end || bytes.compare(directory, 4, "PK\x01\x02") != 0) {
        return false;
    }
    put(22);
    put(directory + 24);
    if ((get(6, 2) & 8u) != 0) {
        const std::size_t descriptor = bytes.compare(directory - 16, 4, "PK\x07\x08") == 0
                                           ? directory - 16 + 12
                                           : directory - 12 + 8;
        put(descriptor);
    }
    return true;
}

// An encrypted member whose directory entry says it holds 4 KiB while its
// data inflates to 12 MiB: only what the data really expands to can bound
// it, which the reader does while it inflates.
TEST(FirmwareBounds, AnEncryptedMemberThatExpandsBeyondItsDeclaredSizeIsRefused) {
    TempDir dir;
    const std::string path = dir / "liar.zip";
    {
        // 12 MiB of zeros, encrypted with the firmware archive password by
        // Info-ZIP's zip; then the sizes are made to lie.
        const std::string member = dir / "web.bin";
        test::WriteFile(member, std::string(12u << 20, '\0'));
        const auto r = test::Run(
            {"zip", "-q", "-j", "-P", std::string(build::kFirmwareArchivePassword), path, member});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::filesystem::remove(member);
    }
    std::string bytes = test::ReadFile(path);
    ASSERT_TRUE(DeclareSize(bytes, 4096));
    test::WriteFile(path, bytes);

    CZipReader reader;
    testing::internal::CaptureStderr();
    EXPECT_EQ(reader.Open(path), -1);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(reader.refusal(), ZipRefusal::MemberTooLarge);
    EXPECT_THAT(said, testing::HasSubstr("refused: a member expands beyond 8388608 bytes"));
}

// The package that made the command-line check inflate two gigabytes: 2 MB
// on disk, 30 members of 64 MiB zeros. The check refuses it at its
// directory, with the reason on standard error, and stays as small as the
// check of a sound package.
TEST(FirmwareBounds, CommandLineCheckOfAPaddedPackageStaysSmall) {
    TempDir dir;
    const std::string sound = dir / "sound.zip";
    WritePackage(sound, SoundMembers());
    std::vector<Member> padded = SoundMembers();
    for (int i = 0; i < 30; ++i) {
        padded.push_back({"pad" + std::to_string(i) + ".dat", {}, 64u << 20});
    }
    const std::string bomb = dir / "bomb.zip";
    WritePackage(bomb, padded);
    EXPECT_LT(std::filesystem::file_size(bomb), 4u << 20);

    const Measured base = RunMeasured({kCli, "firmware", "check", sound, "--kind", "1"}, dir);
    ASSERT_EQ(base.exit_code, 0) << base.out << base.err;
    EXPECT_THAT(base.out, testing::HasSubstr("Firmware file is valid"));

    const Measured refused = RunMeasured({kCli, "firmware", "check", bomb, "--kind", "1"}, dir);
    EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
    EXPECT_THAT(refused.out, testing::HasSubstr("File error (-22)"));
    EXPECT_THAT(refused.err, testing::HasSubstr("refused: more than 16 members"));
    EXPECT_LT(refused.peak_kib, base.peak_kib + 32 * 1024)
        << "sound package " << base.peak_kib << " KiB";

    // Fewer members, each within the bounds but together far beyond: the
    // members' declared sizes refuse it before any is inflated.
    std::vector<Member> wide = SoundMembers();
    for (int i = 0; i < 12; ++i) {
        wide.push_back({"pad" + std::to_string(i) + ".bin", {}, 8u << 20});
    }
    const std::string wide_path = dir / "wide.zip";
    WritePackage(wide_path, wide);
    const Measured wide_run =
        RunMeasured({kCli, "firmware", "check", wide_path, "--kind", "1"}, dir);
    EXPECT_EQ(wide_run.exit_code, 1);
    EXPECT_THAT(wide_run.err, testing::HasSubstr("the members expand beyond"));
    EXPECT_LT(wide_run.peak_kib, base.peak_kib + 32 * 1024);
}

}  // namespace
}  // namespace fleetdesk
