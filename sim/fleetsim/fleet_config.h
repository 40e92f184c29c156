// How a fleet is described: unit texts on the command line or in a fleet
// file, and the ready-made demo fleet.
//
// A unit text is   KIND[@ADDRESS][,KEY=VALUE]...
//   KIND     vardabox2 | vardabox8 | tiribox | kelmabox | linux  (or 1..5)
//   ADDRESS  dotted IPv4; omitted: the next free address from the first
//            address (127.0.0.2 by default) upward
//   KEYS     password, name, description, firmware, next-firmware,
//            model (a number, or "none": the model object is not answered),
//            variant (old-firmware: a VardaBox8 without the model object, or
//            a Linux unit of the older web generation; silent: answers
//            nothing), count (that many units of this text on consecutive
//            addresses), web (on, the default, or off: no web server, TCP 80
//            refuses connections), write-password (the community SET requests
//            must carry, differing from password); web faults of the Linux
//            kinds: web-password (login password differing from the
//            community), install-error (text of
//            an installation that fails half-way), fault (repeatable: busy,
//            bad-upload, drop-upload, no-return)
// A "," or "\" inside a value is written "\," or "\\".
// A fleet file holds one unit text per line; blank lines and lines starting
// with "#" are ignored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sim/fleetsim/unit.h"

namespace fleetdesk::sim {

class FleetConfig {
  public:
    explicit FleetConfig(std::string first_address = "127.0.0.2")
        : first_address_(std::move(first_address)) {}

    // Adds the units of one unit text; false with a reason on a bad text.
    bool AddUnitText(std::string_view text, std::string* error);
    // Adds every line of a fleet file; the reason names the line.
    bool AddFleetFile(const std::string& path, std::string* error);
    // Adds the demo fleet: two units of each kind, the older VardaBox8, a
    // TiriBox reporting model number 4 and a unit that answers nothing.
    void AddDemo();

    // The units with every address assigned (auto addresses skip the ones
    // given explicitly). False when an address repeats or the first address
    // is not IPv4.
    bool Resolve(std::vector<UnitSetup>* out, std::string* error) const;

    // The demo fleet's unit texts, as --help shows them.
    static const std::vector<std::string>& DemoTexts();

  private:
    struct Entry {
        UnitSetup setup;
        bool auto_address = true;
        bool name_given = false;
        int count = 1;
    };
    std::string first_address_;
    std::vector<Entry> entries_;
};

// 1..5 for a kind name or number, 0 for anything else.
int ParseKindName(std::string_view name);

}  // namespace fleetdesk::sim
