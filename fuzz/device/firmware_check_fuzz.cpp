// Feeds arbitrary bytes to the firmware checks as a Linux image and as a
// VardaBox package (the ZIP reader, the checksum list and the image header).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fleetdesk/device/firmware_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = "/tmp/fleetdesk-fuzz-firmware-" + std::to_string(getpid());
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    for (int kind = 1; kind <= 4; ++kind) {
        (void)fleetdesk::CheckFirmwareFile(path, kind, "0123456789abcdef0123456789ABCDEF");
    }
    return 0;
}
