// The units' web servers: one HTTP listener per unit on its own
// address (TCP port 80 by default), carrying requests to the unit's WebUnit
// and logging every request in the event log ("http" protocol: method, path,
// a note on what was asked, the status or "dropped").
//
// A unit that is offline (restarting, silent, or gone for good) has no
// listener: connections are refused, as on a unit whose network is down.
// A supervisor thread closes a unit's listener as soon as the unit goes
// offline (within a second when another protocol restarted it) and opens it
// again when the unit is back, and ticks the units whose installation is
// under way.
//
// Cost and limits: each listening unit (every kind) holds one thread blocked
// in accept(); connection threads are started on demand (at most 8 per unit) and end after
// 2 seconds without work, and every connection serves one request. 500 Linux
// units in one process measured 503 threads and about 23 MB resident; the
// thread limit of the process is the bound.
//
// Threads: AddUnit/Start/Stop/destruction from the owning thread. Writes to
// a closed connection must not kill the process, so Start() ignores SIGPIPE
// process-wide.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/pacing.h"
#include "sim/fleetsim/event_log.h"
#include "sim/fleetsim/unit.h"
#include "sim/fleetsim/web_unit.h"

namespace fleetdesk::sim {

class WebService {
  public:
    // `log` (may be null), `pacing` and every unit must outlive the service.
    WebService(EventLog* log, const Pacing& pacing, int port, WebUnit::Timing timing);
    ~WebService();  // stops
    WebService(const WebService&) = delete;
    WebService& operator=(const WebService&) = delete;

    // Before Start(): a unit to serve.
    void AddUnit(Unit* unit);
    // Opens the listener of every online unit and starts the supervisor.
    // False with a reason when a listener cannot be opened (address in use,
    // port below 1024 without root); nothing keeps running then.
    bool Start(std::string* error);
    // Closes every listener; idempotent.
    void Stop();

    WebUnit* Find(const Unit* unit) const;
    // True while the unit's listener is open (tests wait on it).
    bool Listening(const Unit* unit) const;

    struct Endpoint;  // one unit's listener; defined in the .cpp

  private:
    bool Open(Endpoint& e, std::string* error);
    void Close(Endpoint& e);
    void Supervise();
    void Kick();

    EventLog* log_;
    const Pacing& pacing_;
    int port_;
    WebUnit::Timing timing_;
    std::vector<std::unique_ptr<Endpoint>> endpoints_;
    std::thread supervisor_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool kicked_ = false;
    bool stop_ = false;
};

}  // namespace fleetdesk::sim
