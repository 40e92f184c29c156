// Any text as the settings of a configuration backup restored onto a
// simulated Linux unit (system.php, command 7). The input is the payload; a
// header with the backup magic and the payload's digest is put in front, so
// every line reaches the line reader (the first input byte chooses a raw
// file instead, header and all, and whether the network lines are kept).
//
// Guarantees: the answer is 200 (restored) or 400 (refused, with its
// reason); a refused file changes nothing; a restored one reports one
// result for every settings line; and afterwards the unit's own backup
// restores onto it without changing anything (its backup stays the same).
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>

#include "fleetdesk/device/firmware_check.h"
#include "fuzz/sim/web_unit_fixture.h"
#include "sim/fleetsim/web_unit.h"

using namespace fleetdesk;
using fleetdesk::fuzz::FuzzBytes;
using fleetdesk::fuzz::Require;

namespace {

constexpr std::size_t kHeaderSize = 4096;

std::string BackupOf(fleetdesk::fuzz::WebUnitFixture& f, const std::string& cookie) {
    sim::WebRequest r;
    r.cookie = cookie;
    r.form = {{"formType", "maintenance"}, {"maintenance_cmd", "6"}};
    const sim::WebResponse res = f.Post("/system.php", r);
    Require(res.status == 200 && res.body.size() >= kHeaderSize);
    return res.body;
}

sim::WebResponse Restore(fleetdesk::fuzz::WebUnitFixture& f, const std::string& cookie,
                         const std::string& file, bool keep_network) {
    sim::WebRequest r;
    r.cookie = cookie;
    r.form = {{"formType", "maintenance"},
              {"maintenance_cmd", "7"},
              {"keep_network3", keep_network ? "1" : "0"}};
    r.files = {{"restore_file", file}};
    return f.Post("/system.php", r);
}

// The settings lines the unit reads: not empty, not a comment, not a
// network line.
int SettingsLines(const std::string& payload) {
    int n = 0;
    std::istringstream lines(payload);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        if (!line.empty() && line[0] != '#' && first.rfind("network.", 0) != 0) {
            ++n;
        }
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzBytes in(data, size);
    const std::uint8_t flags = in.Byte();
    const std::string payload = in.Rest();

    fleetdesk::fuzz::WebUnitFixture unit(3 + flags % 3);
    std::string cookie = unit.Login();
    Require(!cookie.empty());
    const std::string before = BackupOf(unit, cookie);

    std::string file;
    if ((flags & 8) != 0) {
        file = payload;  // header and all from the input
    } else {
        // The unit's own header with the digest of this payload.
        file = before.substr(0, kHeaderSize);
        file.replace(16, 32,
                     Md5Hex(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
        file += payload;
    }
    // A TiriBox or KelmaBox restarts after a restore it took (at once here:
    // the fixture's restart takes no time) and forgets its logins.
    const auto relogin = [&] {
        cookie = unit.Login();
        Require(!cookie.empty());
    };
    const sim::WebResponse res = Restore(unit, cookie, file, (flags & 4) != 0);
    Require(res.status == 200 || res.status == 400);
    if (res.status == 200) {
        relogin();
    }
    if (res.status == 400) {
        Require(res.note.rfind("maintenance_cmd=7 refused: ", 0) == 0);
        Require(BackupOf(unit, cookie) == before);
    } else if ((flags & 8) == 0) {
        int applied = -1, failed = -1;
        Require(std::sscanf(res.note.c_str(), "maintenance_cmd=7 restored %d settings, %d failed",
                            &applied, &failed) == 2);
        Require(applied >= 0 && failed >= 0 && applied + failed == SettingsLines(payload));
    }
    const std::string after = BackupOf(unit, cookie);
    const sim::WebResponse again = Restore(unit, cookie, after, false);
    Require(again.status == 200);
    relogin();
    Require(BackupOf(unit, cookie) == after);
    return 0;
}
