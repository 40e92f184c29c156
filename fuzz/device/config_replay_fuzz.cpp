// Replays arbitrary bytes as a VardaBox configuration file against a unit
// that accepts every write: the line splitter, field capacities and code
// handling must never read past a buffer or crash.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "fleetdesk/device/snmp_config.h"

namespace {

class AcceptingUnit : public fleetdesk::SnmpAccess {
  public:
    int GetInteger(const std::string&, int* out) override { return *out = 1, 1; }
    int GetUnsigned(const std::string&, int* out) override { return *out = 1, 1; }
    int GetString(const std::string&, std::string* out, std::size_t) override {
        return out->clear(), 1;
    }
    int GetIpAddress(const std::string&, std::string* out) override { return *out = "0.0.0.0", 1; }
    int Set(const std::string& oid, char, const std::string& value) override {
        // Touch every byte so that a bad string shows under the sanitizers.
        std::size_t sum = 0;
        for (char c : oid)
            sum += static_cast<unsigned char>(c);
        for (char c : value)
            sum += static_cast<unsigned char>(c);
        return sum == 0xFFFFFFFF ? 0 : 1;
    }
};

std::string TempPath() {
    return "/tmp/config_replay_fuzz." + std::to_string(getpid()) + ".cnf";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The parser alone, fed byte by byte.
    fleetdesk::ConfigLineParser parser;
    fleetdesk::ConfigLine line;
    for (std::size_t i = 0; i < size; ++i) {
        if (parser.Feed(static_cast<char>(data[i]), &line) &&
            (line.code.size() > fleetdesk::kConfigCodeCapacity ||
             line.oid.size() > fleetdesk::kConfigOidCapacity ||
             line.value.size() > fleetdesk::kConfigValueCapacity)) {
            __builtin_trap();
        }
    }
    parser.Finish(&line);

    // The whole replay from a file, header included.
    static const std::string path = TempPath();
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    int last_percent = -1;
    fleetdesk::CSnmpConfig config(
        [&](int percent, int) {
            if (percent < last_percent || percent > 100 || (last_percent == 100)) {
                __builtin_trap();
            }
            last_percent = percent;
        },
        [](const std::string&) {});
    config.SetSessionFactory(
        [](const std::string&, const std::string&) { return std::make_unique<AcceptingUnit>(); });
    config.RestoreFromFile(
        path, "fuzz",
        size % 2 == 0 ? fleetdesk::DeviceKind::VardaBox2 : fleetdesk::DeviceKind::VardaBox8,
        "fuzz");
    return 0;
}
