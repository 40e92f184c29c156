// Control of a running fleet over a Unix-domain stream socket: one command
// per line, one reply line per command ("ok" or "error: REASON"). Tests and
// benchmarks play outages and slow links with it without restarting the
// fleet:
//   offline ADDRESS        the unit stops answering on every protocol
//   online ADDRESS         it answers again (a restart still under way goes on)
//   latency ADDRESS MS     every reply of the unit leaves MS milliseconds late
//   restart ADDRESS        the unit restarts (offline for the restart period)
// Every connection is served as its lines come, by one poll loop on the
// channel's own thread (so commands are carried out one at a time there): a
// client that stays connected without sending holds up nobody. A line longer
// than 4096 bytes is answered "error: line too long ..." and the connection
// closed; at most 64 connections are served at once.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <thread>

#include "common/pacing.h"

namespace fleetdesk::sim {

class Fleet;
class EventLog;

class ControlChannel {
  public:
    // `fleet` must outlive the channel; `restart` is the nominal offline
    // period of a restart.
    ControlChannel(Fleet* fleet, Millis restart);
    ~ControlChannel();  // stops
    ControlChannel(const ControlChannel&) = delete;
    ControlChannel& operator=(const ControlChannel&) = delete;

    // Listens on `path` (an existing socket file there is replaced) and
    // starts serving. False with a reason when it cannot.
    bool Start(const std::string& path, std::string* error);
    // Stops serving and removes the socket file; idempotent.
    void Stop();

    // Carries out one command line; returns its reply line.
    std::string Execute(std::string_view line);

  private:
    void Serve();
    // Adds `data` received on one connection to its unfinished line
    // `pending` and appends the reply to every line it completes to
    // `outbox`. False, with the refusal in `outbox`, for a line that grows
    // past the limit: the connection is then closed.
    bool Take(std::string* pending, std::string* outbox, std::string_view data);

    Fleet* fleet_;
    Millis restart_;
    std::string path_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace fleetdesk::sim
