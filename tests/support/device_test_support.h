// Shared pieces of the device job and registry tests: a workspace made by
// the test, scaled pacing, firmware packages built with the real `zip` tool,
// and waiting for a host's job to end.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "build_constants.h"
#include "fleetdesk/device/snmp_session.h"
#include "fleetdesk/jobs/device_library.h"
#include "fleetdesk/vocabulary/device_types.h"
#include "tests/codeupdate/image_builder.h"
#include "tests/support/device_library_test_access.h"
#include "tests/support/test_support.h"

namespace fleetdesk::test {

// Jobs: a 60 s reboot wait becomes 60 ms, the 20 s flash pause 200 ms.
inline const Pacing& JobPacing() {
    static const Pacing pacing(0.001);
    return pacing;
}

// Code Update receive periods of 50 ms: loopback answers always fit.
inline const Pacing& ReceivePacing() {
    static const Pacing pacing(0.1);
    return pacing;
}

// SNMP time-outs of 200 ms keep silent units cheap.
inline const Pacing& SnmpTestPacing() {
    static const Pacing pacing(0.2);
    return pacing;
}

inline constexpr const char* kMaster = "Master#1";

// The registry behind a facade (test-only access).
inline CDeviceManager& Registry(CDeviceLibrary& lib) {
    return DeviceLibraryTestAccess::Registry(lib);
}

// A workspace file with its data root in a temp directory.
class TestWorkspace {
  public:
    TestWorkspace() { std::filesystem::create_directories(dir_.path()); }

    std::string path() const { return dir_ / "fleet.fdw"; }
    std::string root() const { return dir_ / "root/"; }
    std::string file(const std::string& name) const { return dir_ / name; }

    // A library on the workspace file, opened, with `master` set (new) or
    // verified (existing).
    std::unique_ptr<CDeviceLibrary> Open(bool create, const std::string& master = kMaster,
                                         int* verify_result = nullptr) {
        auto lib = std::make_unique<CDeviceLibrary>(path(), root(), JobPacing());
        Registry(*lib).job_settings().receive_pacing = &ReceivePacing();
        EXPECT_GE(lib->Open(), 0);
        const int rc = create ? lib->SetMasterPassword(master) : lib->VerifyMasterPassword(master);
        if (verify_result != nullptr) {
            *verify_result = rc;
        } else {
            EXPECT_EQ(rc, 1);
        }
        return lib;
    }

  private:
    TempDir dir_;
};

// Polls the host until its job has ended and been reaped.
inline bool WaitIdle(CDeviceLibrary& lib, int id,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return WaitFor(
        [&] {
            lib.PollProgress(id);
            auto device = Registry(lib).Find(id);
            return device && CanStartOperation(device->state()) && !device->HasJob();
        },
        timeout);
}

// A firmware package: members zipped with the firmware archive password.
inline std::string MakePackage(
    const TempDir& dir, const std::string& name,
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& members) {
    const auto src = dir.path() / (name + ".d");
    std::filesystem::create_directories(src);
    std::vector<std::string> argv = {"zip",
                                     "-q",
                                     "-j",
                                     "-P",
                                     std::string(build::kFirmwareArchivePassword),
                                     dir / (name + ".zip")};
    for (const auto& [member, bytes] : members) {
        WriteFile((src / member).string(), std::string(bytes.begin(), bytes.end()));
        argv.push_back((src / member).string());
    }
    const auto r = Run(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return dir / (name + ".zip");
}

}  // namespace fleetdesk::test
