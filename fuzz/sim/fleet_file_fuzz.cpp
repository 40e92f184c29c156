// Any text as a fleet file. The file is taken exactly when each of its unit
// lines is taken alone (blank lines and "#" comments aside), and a refusal
// names the file and the line. A taken fleet resolves to units with a kind
// of 1 to 5 on distinct IPv4 addresses, or is refused with a reason.
#include <arpa/inet.h>

#include <cctype>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/common/fuzz_support.h"
#include "sim/fleetsim/fleet_config.h"

using namespace fleetdesk;
using fleetdesk::fuzz::Require;

namespace {

std::string Trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) {
        ++b;
    }
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) {
        --e;
    }
    return s.substr(b, e - b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = fleetdesk::fuzz::ScratchPath("fleet_file_fuzz", ".fleet");
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (text.find('\0') != std::string::npos || !fleetdesk::fuzz::WriteScratch(path, text)) {
        return 0;
    }
    sim::FleetConfig file;
    std::string error;
    const bool taken = file.AddFleetFile(path, &error);

    sim::FleetConfig lines;
    bool each = true;
    int refused_line = 0;
    int number = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        ++number;
        const std::string t = Trim(line);
        if (t.empty() || t[0] == '#') {
            continue;
        }
        std::string reason;
        if (!lines.AddUnitText(t, &reason)) {
            Require(!reason.empty());
            each = false;
            refused_line = number;
            break;
        }
    }
    Require(taken == each);
    if (!taken) {
        Require(error.rfind(path + ":" + std::to_string(refused_line) + ": ", 0) == 0);
        return 0;
    }

    std::vector<sim::UnitSetup> units;
    std::string why;
    if (!file.Resolve(&units, &why)) {
        Require(!why.empty());
        return 0;
    }
    std::set<std::string> addresses;
    for (const sim::UnitSetup& u : units) {
        in_addr a{};
        Require(u.kind >= 1 && u.kind <= 5);
        Require(inet_pton(AF_INET, u.address.c_str(), &a) == 1);
        Require(addresses.insert(u.address).second);
    }
    return 0;
}
