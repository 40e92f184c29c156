// SNMPv1 agents of the simulated units: one UDP endpoint per unit (its
// address, port 161 by default), all served by one EventLoop thread, so that
// hundreds of units cost one thread and little memory.
// Packets are received, parsed, built and sent by net-snmp's own transport and
// PDU code (the single-session API, as net-snmp's agent uses it).
//
// Behaviour of each agent, as a real unit's:
// - only SNMPv1 requests whose community equals the unit's password (a SET:
//   its write password, when it has one) are answered; any other request is dropped without an
//   answer (and logged);
// - nothing is answered while the unit is offline (rebooting) or silent;
// - GET, GETNEXT and SET, with the v1 error statuses noSuchName, badValue
//   and readOnly and the 1-based error index; a SET is all or nothing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/fleetsim/event_log.h"
#include "sim/fleetsim/event_loop.h"
#include "sim/fleetsim/unit.h"

struct variable_list;

namespace fleetdesk::sim {

class SnmpAgentHost {
  public:
    // `log` may be null or disabled; it, the loop and every unit must outlive
    // the host. Every endpoint is served on `loop`'s thread.
    SnmpAgentHost(EventLog* log, EventLoop* loop);
    ~SnmpAgentHost();  // closes every endpoint; the loop must have stopped
    SnmpAgentHost(const SnmpAgentHost&) = delete;
    SnmpAgentHost& operator=(const SnmpAgentHost&) = delete;

    // Opens the unit's endpoint on its address and `port` (161 needs root)
    // and registers it with the loop. Call before the loop starts, from the
    // owning thread. False with a reason in *error when the endpoint cannot
    // be opened (address in use, no permission).
    bool AddUnit(Unit* unit, int port, std::string* error);

    std::size_t size() const { return agents_.size(); }

    struct Agent;  // one unit's endpoint; defined in the .cpp

  private:
    void Read(Agent* agent);

    EventLog* log_;
    EventLoop* loop_;
    std::vector<std::unique_ptr<Agent>> agents_;
    struct FdSet;
    std::unique_ptr<FdSet> fds_;
};

// The value a SET varbind carries, as the unit stores it: INTEGER 'i'
// (signed), Gauge32 'u' and TimeTicks 't' (unsigned 32-bit), OCTET STRING 's'
// (every byte, zeros included), IpAddress 'a' (exactly four bytes, in host
// order); type 'x' for anything no unit object has.
SimValue FromVar(const variable_list* vb);
// Puts a value into a varbind with its ASN.1 type (the inverse of FromVar
// for the five types).
void SetVarValue(variable_list* vb, const SimValue& v);

// Initialises the net-snmp library for serving, once per process: no MIB
// loading, no configuration or persistent files read or written.
void InitSnmpLibraryForAgents();

}  // namespace fleetdesk::sim
