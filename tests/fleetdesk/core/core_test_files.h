// Files the core tests make themselves: VardaBox configuration files and
// Linux configuration backups with their digests computed by `md5sum`, Linux
// firmware images, and a workspace whose library the test owns.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <string>

#include "common/pacing.h"
#include "fleetdesk/jobs/device_library.h"
#include "tests/support/test_support.h"

namespace fleetdesk::test {

// Upper-case MD5 of `data`, from the system's md5sum.
inline std::string Md5Of(const TempDir& dir, const std::string& data) {
    const std::string tmp = dir / "md5.tmp";
    WriteFile(tmp, data);
    std::string hex = Run({FindProgram("md5sum"), tmp}).out.substr(0, 32);
    std::transform(hex.begin(), hex.end(), hex.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return hex;
}

// A VardaBox configuration file of `kind`: the 80-byte header (magic, the
// digest of everything after the header at 40, the kind at 72) and lines.
inline std::string VardaConfig(const TempDir& dir, const std::string& name, int kind) {
    const std::string body = "[b] .1.3.6.1.2.1.1.5.0 s \"unit\"\n";
    std::string header(80, '\0');
    header.replace(0, 8, "PCKAPCKA");
    header.replace(40, 32, Md5Of(dir, body));
    header[72] = static_cast<char>(kind);
    const std::string path = dir / name;
    WriteFile(path, header + body);
    return path;
}

// A Linux unit's configuration backup: magic, at 16 the digest of the bytes
// after 4096. `intact` false flips one covered byte after the digest was made.
inline std::string LinuxBackup(const TempDir& dir, const std::string& name, bool intact = true) {
    std::string data(6000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>('a' + i % 23);
    }
    data.replace(0, 16, "ABAK0001QORNCP8 ");
    data.replace(16, 32, Md5Of(dir, data.substr(4096)));
    if (!intact) {
        data[5000] ^= 1;
    }
    const std::string path = dir / name;
    WriteFile(path, data);
    return path;
}

// A Linux firmware image for architecture digit `arch` ('1' TiriBox, '2'
// KelmaBox) with a right or wrong data digest.
inline std::string LinuxImage(const TempDir& dir, const std::string& name, char arch,
                              bool good_digest = true) {
    std::string data;
    for (int i = 0; i < 50000; ++i) {
        data += static_cast<char>((i * 13) & 0xff);
    }
    std::string md5 = Md5Of(dir, data);
    if (!good_digest) {
        md5[0] = md5[0] == '0' ? '1' : '0';
    }
    std::string header = "PCKA0002QORN000" + std::string("00000") + md5 + "000" + arch;
    header.resize(4096, '\0');
    const std::string path = dir / name;
    WriteFile(path, header + data);
    return path;
}

// A new workspace in a temp directory (data root inside it), unlocked, its
// library on `pacing`.
class CoreWorkspace {
  public:
    explicit CoreWorkspace(const Pacing& pacing) {
        lib_ = std::make_unique<CDeviceLibrary>(dir_ / "fleet.fdw", dir_ / "root/", pacing);
        EXPECT_GE(lib_->Open(), 0);
        EXPECT_EQ(lib_->SetMasterPassword("Master#1"), 1);
    }
    CDeviceLibrary& lib() { return *lib_; }
    const TempDir& dir() const { return dir_; }

  private:
    TempDir dir_;
    std::unique_ptr<CDeviceLibrary> lib_;
};

}  // namespace fleetdesk::test
