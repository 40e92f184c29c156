// Firmware files for the simulated kinds, so that an upgrade can be tried
// end to end without real firmware: each file passes the console's firmware
// checks for its kind and is taken by a simulated unit of that kind.
//
//   TiriBox, KelmaBox   an image file: a 4096-byte header (magic, the MD5 of
//                       the data after the header as hex text, the target
//                       architecture digit '1' or '2' at offset 55), then data.
//   VardaBox2, -8       a ZIP package (written with libzip) whose members are
//                       deflated and encrypted with the traditional PKWARE
//                       encryption under the firmware archive password, as
//                       Info-ZIP's `zip -P` writes them: the main code image
//                       ("KIND.enc": 12-byte header with the Code Update model
//                       of the kind and the image CRC, data, the idata block),
//                       the web pages image ("KIND-web.bin") and the checksum
//                       list ("KIND.md5") holding the MD5 of both, so no
//                       package digest needs to be given.
//
// The contents are patterns; what a simulated unit installs is its
// next-firmware version, whatever the image holds.
#pragma once

#include <string>

namespace fleetdesk::sim {

struct FirmwareWritten {
    std::string kind_name;  // "vardabox2", ...
    std::string format;     // "firmware package" or "firmware image"
    std::string md5;        // of the whole file, 32 upper-case hex digits
};

// Writes the firmware file of `kind` (1 to 4) to `path`: through a staged
// file in the same directory renamed into place, replacing a regular file
// there (for a symbolic link, the regular file it names). False with a
// reason, and nothing written, for kind 5 (the console has no check for it),
// another kind, a path that holds or links to anything but a regular file (a
// device node, FIFO, socket or directory), or a file that cannot be written.
bool WriteFirmware(int kind, const std::string& path, FirmwareWritten* written, std::string* error);

}  // namespace fleetdesk::sim
