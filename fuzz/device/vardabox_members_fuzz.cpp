// Any list of member names (one per line) as the contents of a VardaBox
// firmware package: the members the upgrade sends are three different
// members, each the first name of its kind in archive order that no earlier
// choice took and that is no checksum list; without a main code or web pages
// member nothing is sent.
#include <cstdint>
#include <string>
#include <vector>

#include "fleetdesk/device/vardabox_upgrade.h"
#include "fuzz/common/fuzz_support.h"

using namespace fleetdesk;
using fleetdesk::fuzz::FuzzBytes;
using fleetdesk::fuzz::Require;

namespace {

bool Has(const std::string& name, const char* part) {
    return name.find(part) != std::string::npos;
}

// The first index whose name holds `part`, is no checksum list and is none
// of `taken`; -1 when there is none.
int First(const std::vector<std::string>& names, const char* part, int taken1, int taken2) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        const int index = static_cast<int>(i);
        if (index != taken1 && index != taken2 && Has(names[i], part) && !Has(names[i], ".md5")) {
            return index;
        }
    }
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzBytes in(data, size);
    std::vector<std::string> names;
    while (!in.empty() && names.size() < 256) {
        names.push_back(in.Until('\n'));
    }
    const PackageMembers m = ChoosePackageMembers(names);
    const int count = static_cast<int>(names.size());
    for (int index : {m.main, m.web, m.logo}) {
        Require(index >= -1 && index < count);
        Require(index < 0 || !Has(names[static_cast<std::size_t>(index)], ".md5"));
    }
    Require(m.main < 0 || (m.main != m.web && m.main != m.logo));
    Require(m.web < 0 || m.web != m.logo);
    Require(m.main == First(names, ".enc", -1, -1));
    Require(m.web == First(names, ".bin", m.main, -1));
    Require(m.logo == First(names, ".gif", m.main, m.web));
    return 0;
}
