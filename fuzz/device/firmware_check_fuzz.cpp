// Feeds arbitrary bytes to the firmware checks as a Linux image and as a
// VardaBox package, with and without an expected digest (the ZIP reader, the checksum list and the
// image header). Only the documented results come back, for no kind outside 1 to 4 a check exists,
// and what passes is what the rest of the console can use: an image has the magic, the architecture
// of its kind and the digest of its data in its header; a package holds the main code and web pages
// members that the upgrade picks, and its main code loads in the console's loader for its type.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "codeupdate/microcode_image.h"
#include "fleetdesk/device/firmware_check.h"
#include "fleetdesk/device/vardabox_upgrade.h"
#include "fleetdesk/device/zip_reader.h"
#include "fuzz/common/fuzz_support.h"

using namespace fleetdesk;
using fleetdesk::fuzz::Require;

namespace {

bool SameNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

void CheckImage(const std::uint8_t* data, std::size_t size, int kind) {
    Require(size >= kLinuxImageHeaderSize);
    const std::string_view header(reinterpret_cast<const char*>(data), kLinuxImageHeaderSize);
    Require(header.substr(0, kLinuxImageMagic.size()) == kLinuxImageMagic);
    Require(header[55] == (kind == 3 ? '1' : '2'));
    const std::string md5 = Md5Hex(data + kLinuxImageHeaderSize, size - kLinuxImageHeaderSize);
    Require(SameNoCase(header.substr(20, 32), md5));
}

void CheckPackage(const std::string& path) {
    static MicrocodeImage image;
    CZipReader zip;
    Require(zip.Open(path) >= 2);
    std::vector<std::string> names;
    for (int i = 0; i < zip.Count(); ++i) {
        names.push_back(zip.Name(i));
    }
    const PackageMembers m = ChoosePackageMembers(names);
    Require(m.main >= 0 && m.web >= 0);
    std::vector<std::uint8_t> main;
    Require(zip.Data(m.main, main) > 12);
    Require(image.LoadConsole(main, codeupdate::kTypeMicrocode, true, {}) > 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = "/tmp/fleetdesk-fuzz-firmware-" + std::to_string(getpid());
    if (!fleetdesk::fuzz::WriteScratch(
            path, std::string_view(reinterpret_cast<const char*>(data), size))) {
        return 0;
    }
    // With the package's own checksum list, and with a digest that the
    // operator typed (which a package must match as a whole).
    for (const char* expected : {"", "0123456789abcdef0123456789ABCDEF"}) {
        for (int kind = 0; kind <= 5; ++kind) {
            const int rc = CheckFirmwareFile(path, kind, expected);
            if (kind < 1 || kind > 4) {
                Require(rc == 0);
                continue;
            }
            Require(rc == 1 || (rc <= -21 && rc >= -25) || rc == -80);
            if (rc != 1) {
                continue;
            }
            if (kind >= 3) {
                CheckImage(data, size, kind);
            } else {
                CheckPackage(path);
            }
        }
    }
    return 0;
}
