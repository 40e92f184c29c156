// One simulated Linux unit with its web server, driven request by request
// without a network, for the fuzz targets of the simulator's web side.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "common/pacing.h"
#include "fuzz/common/fuzz_support.h"
#include "sim/fleetsim/unit.h"
#include "sim/fleetsim/web_unit.h"

namespace fleetdesk::fuzz {

class WebUnitFixture {
  public:
    // kind 3, 4 or 5 (Linux kinds); the unit answers as soon as it is made
    // and a restart takes no time.
    explicit WebUnitFixture(int kind, bool old_generation = false)
        : pacing_(0),
          unit_(std::make_unique<sim::Unit>(Setup(kind, old_generation), pacing_)),
          web_(std::make_unique<sim::WebUnit>(unit_.get(), pacing_, sim::WebUnit::Timing{})) {}

    sim::Unit& unit() { return *unit_; }
    sim::WebUnit& web() { return *web_; }

    // Logs in as the console does; the session cookie, empty when refused.
    std::string Login() {
        sim::WebRequest r;
        r.method = "POST";
        r.path = "/login.php";
        r.form = {{"userLogin", "2"}, {"pass", unit_->password()}};
        const sim::WebResponse res = web_->Handle(r);
        for (const auto& [name, value] : res.headers) {
            if (name == "Set-Cookie") {
                return value.substr(0, value.find(';'));
            }
        }
        return {};
    }

    sim::WebResponse Post(const std::string& path, sim::WebRequest r) {
        r.method = "POST";
        r.path = path;
        return web_->Handle(r);
    }

  private:
    static sim::UnitSetup Setup(int kind, bool old_generation) {
        sim::UnitSetup s = sim::UnitSetup::Defaults(kind, "127.0.0.2");
        s.web.old_generation = old_generation;
        return s;
    }

    Pacing pacing_;
    std::unique_ptr<sim::Unit> unit_;
    std::unique_ptr<sim::WebUnit> web_;
};

}  // namespace fleetdesk::fuzz
