// The Code Update side of the VardaBox units: one UDP endpoint per unit (its
// address, port 69 by default) served on the fleet's EventLoop thread. The
// protocol itself is the Code Update device of sim/codeupdate; this service
// feeds it datagrams while the unit is online, logs every request, and after
// a complete microcode transfer reboots the unit so that it comes back with
// its next firmware version.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/pacing.h"
#include "common/udp_socket.h"
#include "sim/codeupdate/codeupdate_peer.h"
#include "sim/fleetsim/event_log.h"
#include "sim/fleetsim/event_loop.h"
#include "sim/fleetsim/unit.h"

namespace fleetdesk::sim {

class CodeUpdateService {
  public:
    // `reboot` is the nominal offline period after a microcode transfer (the
    // unit's pacing scales it). Log, loop and units must outlive the service.
    CodeUpdateService(EventLog* log, EventLoop* loop, Millis reboot);
    ~CodeUpdateService();  // closes every endpoint; the loop must have stopped

    // Binds the unit's address and `port` and registers it with the loop;
    // before the loop starts. False with a reason when the port cannot be bound.
    bool AddUnit(Unit* unit, int port, std::string* error);

    // The protocol state of a unit (its record of packets), or null.
    CodeUpdateDevice* DeviceOf(const Unit* unit);

  private:
    struct Endpoint;
    void Read(Endpoint* e);

    EventLog* log_;
    EventLoop* loop_;
    Millis reboot_;
    std::vector<std::unique_ptr<Endpoint>> endpoints_;
};

}  // namespace fleetdesk::sim
