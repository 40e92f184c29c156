// CheckConfigurationFile on arbitrary bytes for every kind: only the
// documented results, no crash, nothing read past a buffer.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fleetdesk/device/snmp_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path =
        "/tmp/check_configuration_fuzz." + std::to_string(getpid()) + ".cnf";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return 0;
    }
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    for (int kind = 0; kind <= 5; ++kind) {
        const int result = fleetdesk::CSnmpConfig::CheckConfigurationFile(path, kind);
        const bool documented = result == 1 || result == 0 || (result <= -21 && result >= -25);
        if (!documented || ((kind < 1 || kind > 4) && result != 0)) {
            __builtin_trap();
        }
    }
    return 0;
}
