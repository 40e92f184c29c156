// `fleetdesk-cli web upgrade` checks the image before the unit is touched:
// a file that fits no Linux unit is refused without a single request, and
// an image for the other Linux kind is refused once the unit has told its
// kind over SNMP - never after a switch to safe mode.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/fleetdesk/core/core_test_files.h"
#include "tests/support/device_test_support.h"
#include "tests/support/fleetsim_fleet.h"
#include "tests/support/http_canned_server.h"

namespace fleetdesk {
namespace {

const std::string kCli = std::string(FLEETDESK_BINARY_DIR) + "/fleetdesk/cli/fleetdesk-cli";
const std::map<std::string, std::string> kEnv = {{"FLEETDESK_TIME_SCALE", "0.0001"},
                                                 {"FLEETDESK_DEVICE_PASSWORD", "pw"}};

class WebUpgradeCli : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::IsRoot()) {
            GTEST_SKIP() << "the unit URLs use port 80, which needs root";
        }
    }
    test::TempDir dir_;
};

TEST_F(WebUpgradeCli, RefusesAFileThatFitsNoLinuxUnitBeforeAnyRequest) {
    test::LoopbackBlock net(1);
    test::CannedHttpServer server(net[0]);
    ASSERT_TRUE(server.Listening());
    const std::string text = dir_ / "notes.bin";
    test::WriteFile(text, std::string(5000, 'x'));
    const struct {
        const char* name;
        std::string file;
        std::string message;
    } bad[] = {
        {"a VardaBox package",
         test::MakePackage(
             dir_, "fw",
             {{"main.enc", test::Microcode(3000, 2)}, {"web.bin", test::Pattern(900, 2)}}),
         "Firmware file validation failed.\nError message: " + DeviceErrorText(-24)},
        {"a Linux image changed after its digest", test::LinuxImage(dir_, "bad.bin", '2', false),
         "MD5 checksum failure."},
        {"an image for no known hardware", test::LinuxImage(dir_, "arch9.bin", '9'),
         "Selected firmware file is not compatible with hardware of selected host(s)"},
        {"not an image", text,
         "Firmware file validation failed.\nError message: " + DeviceErrorText(-23)},
    };
    for (const auto& row : bad) {
        SCOPED_TRACE(row.name);
        const auto r = test::Run({kCli, "web", "upgrade", net[0], row.file, "--json"}, {}, kEnv);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "fleetdesk-cli: " + row.message + "\n");
        // --json: the error is the one document on standard output.
        std::string text = row.message;
        for (std::size_t at; (at = text.find('\n')) != std::string::npos;) {
            text.replace(at, 1, "\\n");
        }
        EXPECT_EQ(r.out, "{\"error\":true,\"result\":1,\"text\":\"" + text + "\"}\n");
    }
    EXPECT_EQ(server.Lines(), std::vector<std::string>{});
    EXPECT_EQ(server.Unexpected(), std::vector<std::string>{});
}

TEST_F(WebUpgradeCli, RefusesAnImageForTheOtherKindThatTheUnitReports) {
    test::LoopbackBlock net(1);
    test::FleetsimFleet fleet({"--time-scale", "0.01", "kelmabox@" + net[0] + ",password=pw"});
    ASSERT_TRUE(fleet.ready()) << fleet.output();
    const std::string tiri = test::LinuxImage(dir_, "tiri.bin", '1');
    const auto r = test::Run({kCli, "web", "upgrade", net[0], tiri}, {}, kEnv);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err,
              "fleetdesk-cli: Selected firmware file is not compatible with hardware of selected "
              "host(s)\n");
    // The unit was asked its model number and nothing else.
    std::istringstream events(test::ReadFile(fleet.events_path()));
    int http = 0;
    for (std::string line; std::getline(events, line);) {
        http += line.find("\"protocol\":\"http\"") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(http, 0);
    EXPECT_EQ(fleet.Requests(net[0], "set"), std::vector<std::string>{});
    ASSERT_EQ(fleet.Requests(net[0], "get").size(), 1u);
}

}  // namespace
}  // namespace fleetdesk
