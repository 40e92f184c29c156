// fleetdesk-cli image info and codeupdate send, run as programs against the
// Code Update peer on loopback.
#include <gtest/gtest.h>

#include "sim/codeupdate/codeupdate_peer.h"
#include "tests/codeupdate/image_builder.h"
#include "tests/support/test_support.h"

namespace fleetdesk {
namespace {

// Runs the command-line program as a child process and judges it by exit code and output text. The
// first test needs no device: it writes image files to a temporary directory and compares the
// facts and verdict printed for them. The second sends files to one simulated peer that lives
// through the whole table, so the images it holds add up and the order of the cases matters. In
// both, exit code 0 is success, 1 a failed check or transfer, and 2 wrong usage.
const std::string kCli = std::string(FLEETDESK_BINARY_DIR) + "/fleetdesk/cli/fleetdesk-cli";

// Built from an iterator pair, so zero bytes in the image are kept and do not end the string.
std::string AsText(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

TEST(ImageInfoCommand, ShowsHeaderChecksumAndVerdict) {
    test::TempDir dir;
    test::EncodedParams s;
    s.model = 3;
    // The idata tail is split off when a type 2 file is loaded, which leaves 5000 bytes. These
    // fill 20 pages (19 * 256 = 4864 is too few), printed as "0 to 20" with an exclusive end.
    s.data = test::Pattern(5000 + codeupdate::kIdataSize);
    test::WriteFile(dir / "good.enc", AsText(test::Encoded(s)));
    // Changes only the checksum in the header. The data stays the same, so the value worked out
    // below still belongs to good.enc.
    s.corrupt_crc = true;
    test::WriteFile(dir / "bad.enc", AsText(test::Encoded(s)));
    test::WriteFile(dir / "logo.gif", AsText(test::Pattern(1000)));
    const std::string good_crc = [&] {
        char t[8];
        // Leaves out the idata tail, as the header checksum does. The text takes six characters
        // and a terminator, so it fits the buffer of 8.
        std::snprintf(t, sizeof t, "0x%04X", CodeUpdateCrc16(std::span(s.data).first(5000)));
        return std::string(t);
    }();

    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exit_code;
        std::vector<std::string> out;  // texts that must appear on stdout
    };
    // The type byte 0x32 holds the model in the high half and the type in the low half. The logo
    // reports its fixed range of 16 pages although 1002 bytes would fit in four. A file without a
    // header cannot tell its kind, so leaving out --kind is a usage error, 2, while a missing file
    // gives 1.
    const std::vector<Case> cases = {
        {"Good",
         {"image", "info", dir / "good.enc"},
         0,
         {"File Type: 0x32 (type 2, model 3)", "Computed crc: " + good_crc,
          "Image length: 5000 bytes", "Pages: 0 to 20", "Verdict: OK"}},
        {"BadCrc",
         {"image", "info", dir / "bad.enc"},
         1,
         {"Verdict: Bad crc, this file appears corrupted"}},
        {"WrongKind",
         {"image", "info", "--kind", "6", dir / "good.enc"},
         1,
         {"Verdict: Wrong File Type, Expect:0x06 Actual:0x02"}},
        {"Logo",
         {"image", "info", "--kind", "4", dir / "logo.gif"},
         0,
         {"Image length: 1002 bytes", "Pages: 1385 to 1401"}},
        {"Json", {"image", "info", "--json", dir / "bad.enc"}, 1, {"\"ok\":false,\"code\":-90"}},
        {"HeaderlessNeedsKind", {"image", "info", dir / "logo.gif"}, 2, {}},
        {"Missing", {"image", "info", dir / "none.enc"}, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {kCli};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = test::Run(argv);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        for (const auto& text : c.out) {
            EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
        }
    }
}

TEST(CodeUpdateSendCommand, UploadsToThePeerAndReportsFailures) {
    if (!test::IsRoot()) {
        GTEST_SKIP() << "binds UDP port 69 (needs root)";
    }
    test::LoopbackBlock addresses(1);
    test::TempDir dir;
    sim::CodeUpdatePeerConfig config;
    config.model = 2;
    config.password = "unit-pass";
    sim::CodeUpdatePeer peer(config);
    ASSERT_EQ(peer.Start(addresses[0]), 1);
    // Built for model 2, the model the peer is configured to report.
    const auto micro = test::Microcode(3000, 2);
    test::WriteFile(dir / "main.enc", AsText(micro));
    test::WriteFile(dir / "web.bin", AsText(test::Pattern(700)));
    // The file ends in a newline that the peer's password lacks, so the upload succeeds only if
    // the program strips it.
    test::WriteFile(dir / "pw", "unit-pass\n");
    const std::map<std::string, std::string> env = {{"FLEETDESK_TIME_SCALE", "0.02"}};

    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int exit_code;
        std::string text;    // on stdout (success) or stderr (failure)
        // A running total. The microcode upload leaves two images, idata and microcode, the web
        // pages make it three, and the failing cases must leave it at three.
        std::size_t images;  // images the peer holds afterwards
    };
    const std::vector<Case> cases = {
        {"Microcode",
         {"--kind", "2", "--encoded", "--password-file", dir / "pw", dir / "main.enc"},
         {},
         0,
         "Sent",
         2},
        {"WebPagesPasswordFromEnvironment",
         {"--kind", "6", dir / "web.bin"},
         {{"FLEETDESK_DEVICE_PASSWORD", "unit-pass"}},
         0,
         "Sent",
         3},
        {"WrongPassword",
         {"--kind", "6", dir / "web.bin"},
         {{"FLEETDESK_DEVICE_PASSWORD", "nope"}},
         1,
         "failed with -99: You entered the wrong Set Password",
         3},
        {"HeaderlessMicrocode",
         {"--kind", "2", "--password-file", dir / "pw", dir / "main.enc"},
         {},
         1,
         "failed with -85: Not support Hex file format",
         3},
        {"BadKind",
         {"--kind", "5", "--password-file", dir / "pw", dir / "web.bin"},
         {},
         2,
         "--kind must be 2, 4 or 6",
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {kCli, "codeupdate", "send", "--host", addresses[0]};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto e = env;
        // insert does not replace existing keys, so the time scale set for all cases would win
        // over one given in a case.
        e.insert(c.env.begin(), c.env.end());
        const auto r = test::Run(argv, "", e, std::chrono::seconds(30));
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
        // Success is reported on stdout and failure on stderr, so the text is looked for only
        // where it belongs.
        const std::string& where = c.exit_code == 0 ? r.out : r.err;
        EXPECT_NE(where.find(c.text), std::string::npos) << where;
        EXPECT_EQ(peer.device().Images().size(), c.images);
    }
    // The microcode the unit rebuilt is the file's data.
    const auto microcodes = peer.device().Microcodes();
    // The web page upload counts as an image but not as a microcode, so one is left.
    ASSERT_EQ(microcodes.size(), 1u);
    const auto& m = microcodes[0];
    // Only the first 3000 bytes are compared, because the stream is padded to whole pages; the 12
    // skipped in the file are its header.
    EXPECT_TRUE(std::equal(m.microcode.stream.begin(), m.microcode.stream.begin() + 3000,
                           micro.begin() + 12));
}

}  // namespace
}  // namespace fleetdesk
