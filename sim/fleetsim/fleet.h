// A running fleet of simulated units: the units, their SNMP agents and (for
// the VardaBox kinds) their Code Update endpoints, all served by one
// EventLoop thread; the units' web servers (WebService: the whole web
// interface of the Linux kinds, the login page of the VardaBox kinds); the
// event log; the configuration dump.
//
// Thread use: Start/Stop/destruction from one owning thread; Dump, Find and
// the units' own member functions from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/pacing.h"
#include "sim/fleetsim/event_log.h"
#include "sim/fleetsim/event_loop.h"
#include "sim/fleetsim/unit.h"

namespace fleetdesk::sim {

class SnmpAgentHost;
class CodeUpdateService;
class WebService;

struct FleetOptions {
    int snmp_port = 161;
    int codeupdate_port = 69;  // 0: no Code Update endpoints
    int http_port = 80;        // web servers of every unit; 0: none
    double time_scale = 1.0;   // scales every delay the units play
    Millis reboot{15000};      // nominal offline period of every restart
    Millis install{120000};    // nominal length of a Linux firmware installation
    std::string event_log;     // "" none, "-" standard output, else a file (appended)
    std::string dump_dir;      // where Dump() writes ADDRESS.cfg files
    Millis latency{0};         // reply delay of units without their own latency=
    Millis jitter{0};          // random extra reply delay, 0..jitter, every unit
};

class Fleet {
  public:
    explicit Fleet(FleetOptions options);
    ~Fleet();  // stops
    Fleet(const Fleet&) = delete;
    Fleet& operator=(const Fleet&) = delete;

    // Creates the units, opens every endpoint and starts serving. False with
    // a reason when an endpoint cannot be opened (nothing keeps running then).
    bool Start(const std::vector<UnitSetup>& setups, std::string* error);
    // Stops serving; idempotent.
    void Stop();

    const std::vector<std::unique_ptr<Unit>>& units() const { return units_; }
    Unit* Find(const std::string& address) const;
    const Pacing& pacing() const { return pacing_; }
    EventLog& log() { return log_; }
    // The units' web servers (null before Start).
    WebService* web() const { return web_.get(); }

    // Writes each unit's stored configuration to DIR/ADDRESS.cfg (written to
    // a temporary name and renamed, so a reader never sees half a file).
    // Returns the number of files written, or -1 with a reason.
    int Dump(std::string* error) const;
    // The text Dump() writes for one unit: "# " header lines, then one line
    // per stored object and view.
    static std::string DumpText(const Unit& unit);

  private:
    // Sends the unit's announcement (UnitSetup::announce_to) once.
    static void Announce(const UnitSetup& setup, const Unit& unit);

    FleetOptions options_;
    Pacing pacing_;
    EventLog log_;
    std::vector<std::unique_ptr<Unit>> units_;
    std::unique_ptr<EventLoop> loop_;
    std::unique_ptr<SnmpAgentHost> snmp_;
    std::unique_ptr<CodeUpdateService> codeupdate_;
    std::unique_ptr<WebService> web_;
};

}  // namespace fleetdesk::sim
