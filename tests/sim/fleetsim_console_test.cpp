// The console's own HTTP session (CHttpSession) against fleetsim's Linux
// units: mode detection, login, backup and restore, the switch to safe mode
// and whole firmware upgrades of both generations, and the faults that the
// upgrade must report.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "fleetdesk/device/firmware_check.h"
#include "fleetdesk/device/http_session.h"
#include "fleetdesk/device/snmp_config.h"
#include "fleetdesk/vocabulary/device_types.h"
#include "tests/support/test_support.h"

namespace fleetdesk::test {
namespace {

// Runs CHttpSession against a live fleetsim process on loopback addresses. A test hands Fleetsim
// one text per simulated unit, checks ready(), and gives the session the address built by Host,
// which carries the port the program was started with. The upgrade tests write an image with
// WriteImage, bring the unit into safe mode through PrepareUpgrade, and only then call
// UpgradeFirmware. Results come back as return codes, as session state such as phase and mode, and
// through the progress and log callbacks. The units of one test share a single process, and the
// upgrade tests open a new session for each unit.
const std::string kFleetsim = FLEETDESK_BINARY_DIR "/sim/fleetsim/fleetsim";

// Ports below 1024 normally need root on Linux, so other users get a high one. The program's
// options and Host both read it here and so stay in step.
int HttpPort() {
    return IsRoot() ? 80 : 18080;
}
int SnmpPort() {
    return IsRoot() ? 161 : 16161;
}
std::string Host(const std::string& address) {
    return IsRoot() ? address : address + ":" + std::to_string(HttpPort());
}

// Units restart in 0.5 s and install in 1 s; the session's 10 s polls take 10 ms.
const Pacing kFast(0.001);

// Owns one running simulator. The constructor waits for the ready line but cannot use ASSERT
// itself, since that macro returns from a void function, so each test must assert ready() before
// it talks to a unit.
class Fleetsim {
  public:
    explicit Fleetsim(const std::vector<std::string>& units) {
        // The periods are scaled: 20 s of reboot times 0.025 gives 0.5 s, and 40 s of install
        // gives 1 s.
        std::vector<std::string> argv = {kFleetsim,
                                         "--snmp-port",
                                         std::to_string(SnmpPort()),
                                         "--http-port",
                                         std::to_string(HttpPort()),
                                         "--codeupdate-port",
                                         "0",
                                         "--time-scale",
                                         "0.025",
                                         "--reboot-seconds",
                                         "20",
                                         "--install-seconds",
                                         "40"};
        argv.insert(argv.end(), units.begin(), units.end());
        process_ = std::make_unique<Process>(argv);
        ready_ = WaitFor(
            [&] { return process_->Stdout().find("fleetsim: ready") != std::string::npos; });
    }
    bool ready() const { return ready_; }
    std::string Log() const { return ReadFile(dir_ / "events.jsonl"); }

  private:
    TempDir dir_;
    std::unique_ptr<Process> process_;
    bool ready_ = false;
};

// Builds a 34096-byte file: a 4096-byte header, then 30000 bytes of patterned data. Returns the
// path so that the call can stand as an argument.
std::string WriteImage(const std::string& path, char arch) {
    std::string data(30000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 17 + 5);
    }
    std::string header(4096, '\0');
    // Each replacement is as long as the range it covers (15 characters here, 32 hex digits
    // below), so the header keeps its size and the later offsets hold.
    header.replace(0, 15, "PCKA0002QORN000");
    // The digest covers the data only, not the header that carries it.
    header.replace(20, 32, Md5Hex(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    header[55] = arch;
    WriteFile(path, header + data);
    return path;
}

// Waits until the unit answers in `mode` (its restart takes 0.5 s; the
// deadline leaves room for a loaded sanitizer build).
bool WaitForMode(CHttpSession& s, const std::string& host, int mode) {
    // DetectMode must run first, as GetMode is read only after a probe that succeeded. A failed
    // probe or an answer in the old mode just means another try.
    return WaitFor([&] { return s.DetectMode(host) > 0 && s.GetMode() == mode; },
                   std::chrono::seconds(15), std::chrono::milliseconds(20));
}

// What the job does before an upgrade: probe, log in, switch to safe mode.
void PrepareUpgrade(CHttpSession& s, const std::string& host, const std::string& password) {
    // A failed ASSERT leaves this helper only; the calling test goes on with its next statement.
    ASSERT_GT(s.DetectMode(host), 0);
    ASSERT_EQ(s.GetMode(), http_mode::kNormal);
    ASSERT_GT(s.Login(host, password), 0);
    ASSERT_EQ(s.GetPhase(), http_phase::kLoggedIn);
    ASSERT_EQ(s.EnterSafeMode(host), 1);
    ASSERT_TRUE(WaitForMode(s, host, http_mode::kSafe));
}

TEST(FleetsimConsole, SessionDetectsLogsInBacksUpAndRestores) {
    LoopbackBlock a(1);
    Fleetsim sim({"kelmabox@" + a[0] + ",password=pw"});
    ASSERT_TRUE(sim.ready());
    const std::string host = Host(a[0]);
    TempDir dir;
    const std::string file = dir / "backup.cnf";

    CHttpSession s({}, {}, kFast);
    ASSERT_GT(s.DetectMode(host), 0);
    EXPECT_EQ(s.GetMode(), http_mode::kNormal);
    EXPECT_EQ(s.GetBackup(host, file), 0);  // not logged in: nothing sent
    // Login also returns a positive value for a refused password; the phase is what tells whether
    // the session is logged in.
    ASSERT_GT(s.Login(host, "wrong"), 0);
    EXPECT_EQ(s.GetPhase(), http_phase::kNone);
    ASSERT_GT(s.Login(host, "pw"), 0);
    ASSERT_EQ(s.GetPhase(), http_phase::kLoggedIn);
    ASSERT_EQ(s.GetBackup(host, file), 1);
    EXPECT_EQ(CSnmpConfig::CheckConfigurationFile(file, 4), 1);

    // A second session shares no login with the first, so it must log in itself before it restores
    // the file.
    CHttpSession r({}, {}, kFast);
    ASSERT_GT(r.Login(host, "pw"), 0);
    EXPECT_EQ(r.RestoreBackup(host, file), 1);
    EXPECT_EQ(r.GetPercent(), 100);
}

TEST(FleetsimConsole, SessionUpgradesBothGenerations) {
    LoopbackBlock a(2);
    Fleetsim sim({"kelmabox@" + a[0] + ",password=pw",
                  "tiribox@" + a[1] + ",password=pw,variant=old-firmware"});
    ASSERT_TRUE(sim.ready());
    TempDir dir;
    // One row for each generation: the architecture byte for the image header and the answer
    // expected from IsLegacy after the upgrade.
    const struct {
        std::string address;
        char arch;
        bool legacy;
    } units[] = {{a[0], '2', false}, {a[1], '1', true}};
    for (const auto& u : units) {
        SCOPED_TRACE(u.address);
        const std::string host = Host(u.address);
        // The callbacks capture these three by reference, so they are declared before the session
        // and outlive it.
        std::mutex m;
        std::vector<std::pair<int, int>> reports;
        std::string log;
        CHttpSession s(
            [&](int percent, int step) {
                std::lock_guard lock(m);
                reports.emplace_back(percent, step);
            },
            [&](const std::string& text) {
                std::lock_guard lock(m);
                log = text;
            },
            kFast);
        PrepareUpgrade(s, host, "pw");
        EXPECT_EQ(s.UpgradeFirmware(host, WriteImage(dir / "fw.bin", u.arch)), 1) << log;
        EXPECT_EQ(s.IsLegacy(), u.legacy);
        {
            // The session's lock is taken around the callback: never hold `m`
            // while calling into the session.
            std::lock_guard lock(m);
            bool installing = false;
            int last = 0;
            for (const auto& [percent, step] : reports) {
                // Percentages are compared within the install step only: 10, 10, 40 passes, while
                // 40, 10 fails.
                if (step == static_cast<int>(UpgradeStep::InstallingFirmware)) {
                    installing = true;
                    EXPECT_GE(percent, last);
                    last = percent;
                }
            }
            EXPECT_TRUE(installing);
            EXPECT_GT(last, 0);  // the unit's percentages came through
            EXPECT_FALSE(log.empty());
        }
        // The unit restarts into normal mode with the new firmware.
        EXPECT_TRUE(WaitForMode(s, host, http_mode::kNormal)) << sim.Log();
    }
}

struct UpgradeFault {
    // Starts with a comma because it is appended straight to the password option.
    const char* unit;  // unit text after the address
    int expected;
    const char* log_contains;
};

TEST(FleetsimConsole, UpgradeReportsTheUnitsFaults) {
    const UpgradeFault faults[] = {
        {",fault=busy", err::kUpgradingAlready, ""},
        {",fault=bad-upload", err::kChecksumFailed, ""},
        {",fault=drop-upload", err::kFirmwareUploadFailed, ""},
        {",install-error=flash write error", err::kUpgradeFailed, "flash write error"},
    };
    LoopbackBlock a(std::size(faults));
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < std::size(faults); ++i) {
        // Unit i gets fault i, and the loop below relies on this pairing. The last text ends in
        // "password=pw,install-error=flash write error", spaces included, as a single argument.
        texts.push_back("kelmabox@" + a[i] + ",password=pw" + faults[i].unit);
    }
    Fleetsim sim(texts);
    ASSERT_TRUE(sim.ready());
    TempDir dir;
    const std::string image = WriteImage(dir / "fw.bin", '2');
    for (std::size_t i = 0; i < std::size(faults); ++i) {
        SCOPED_TRACE(faults[i].unit);
        const std::string host = Host(a[i]);
        std::string log;
        CHttpSession s(
            {}, [&](const std::string& text) { log = text; }, kFast);
        // Probe, login and safe mode must work on these units too, so the fault shows up in
        // UpgradeFirmware and not before it.
        PrepareUpgrade(s, host, "pw");
        EXPECT_EQ(s.UpgradeFirmware(host, image), faults[i].expected);
        EXPECT_NE(log.find(faults[i].log_contains), std::string::npos) << log;
    }
}

}  // namespace
}  // namespace fleetdesk::test
