// Any file as a firmware image uploaded to a simulated Linux unit in safe
// mode (upload-firmware.cgi, then the install script through the command
// script; on an older unit upgrade.cgi, which installs at once).
//
// Guarantees: the upload answers the MD5 of every byte received; the
// installation starts exactly for an image whose header holds the magic,
// the digest of the data after the 4096-byte header and the architecture of
// the unit's kind; and every image the console's firmware check passes for
// that kind installs.
//
// Input: the kind (first byte: TiriBox or KelmaBox, current or older
// generation), then the image.
#include <cctype>
#include <cstdint>
#include <string>

#include "fleetdesk/device/firmware_check.h"
#include "fuzz/sim/web_unit_fixture.h"

using namespace fleetdesk;
using fleetdesk::fuzz::FuzzBytes;
using fleetdesk::fuzz::Require;

namespace {

bool SameNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = fleetdesk::fuzz::ScratchPath("image_header_fuzz", ".bin");
    FuzzBytes in(data, size);
    const std::uint8_t flags = in.Byte();
    const int kind = 3 + (flags & 1);
    const bool old_generation = (flags & 2) != 0;
    const std::string image = in.Rest();

    const std::string_view header = std::string_view(image).substr(0, kLinuxImageHeaderSize);
    const std::string data_md5 = Md5Hex(
        reinterpret_cast<const std::uint8_t*>(image.data()) +
            (image.size() > kLinuxImageHeaderSize ? kLinuxImageHeaderSize : 0),
        image.size() > kLinuxImageHeaderSize ? image.size() - kLinuxImageHeaderSize : image.size());
    const bool sound =
        header.size() >= 56 && header.substr(0, kLinuxImageMagic.size()) == kLinuxImageMagic &&
        SameNoCase(header.substr(20, 32), data_md5) && header[55] == (kind == 3 ? '1' : '2');

    fleetdesk::fuzz::WebUnitFixture unit(kind, old_generation);
    unit.unit().set_mode(2);  // safe mode: only the CGI scripts answer
    bool installs = false;
    if (!old_generation) {
        sim::WebRequest upload;
        upload.body = image;
        const sim::WebResponse answer = unit.Post("/cgi-bin/upload-firmware.cgi", upload);
        const std::string md5 =
            Md5Hex(reinterpret_cast<const std::uint8_t*>(image.data()), image.size());
        Require(answer.status == 200 && answer.body.size() >= 32 &&
                SameNoCase(std::string_view(answer.body).substr(0, 32), md5));
        sim::WebRequest command;
        command.body = "/var/www/cgi-script/upgrade.cgi /tmp/firmware.bin";
        const sim::WebResponse ran = unit.Post("/cgi-bin/command-firmware.cgi", command);
        Require(ran.status == 200);
        installs = ran.body.find(">Upgrade status<") != std::string::npos;
        Require(installs || ran.body.find("ERROR: ") != std::string::npos);
    } else {
        sim::WebRequest upload;
        upload.files = {{"filename", image}};
        const sim::WebResponse ran = unit.Post("/cgi-bin/upgrade.cgi", upload);
        Require(ran.status == 200);
        installs = ran.body.find("Upgrade status") != std::string::npos;
        Require(installs != (ran.body.find("ERROR") != std::string::npos));
    }
    Require(installs == sound);

    // What the console passes, the unit installs.
    if (fleetdesk::fuzz::WriteScratch(path, image) && CheckFirmwareFile(path, kind) == 1) {
        Require(installs);
    }
    return 0;
}
