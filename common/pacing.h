// Every fixed wait of the device procedures goes through one Pacing object, so
// that production uses the documented values and tests scale them down.
#pragma once

#include <atomic>
#include <chrono>
#include <stop_token>

namespace fleetdesk {

using Millis = std::chrono::milliseconds;

// Scales nominal durations. Immutable after construction, so one object may
// be shared by any number of threads; every wait keeps its own state.
class Pacing {
  public:
    // scale 1.0 is production; 0.001 turns a 60 s reboot wait into 60 ms.
    // A scale of 0 makes every wait zero (receive periods become polls).
    explicit Pacing(double scale = 1.0) : scale_(scale < 0 ? 0 : scale) {}

    double scale() const { return scale_; }

    // The nominal duration scaled; never negative.
    Millis Scaled(Millis nominal) const;

    // Sleeps for the scaled duration.
    void Sleep(Millis nominal) const;

    // Sleeps for the scaled duration unless a stop is requested through
    // `stop`; the request wakes the sleeper at once (no polling). True when
    // the whole time passed; false when stopped, also when the stop was
    // requested before the call (which then does not sleep at all).
    bool Sleep(Millis nominal, std::stop_token stop) const;

    // Sleeps for the scaled duration or until `stop` becomes true, which is
    // looked at every 50 ms. True when the whole time passed.
    bool SleepUnless(const std::atomic<bool>& stop, Millis nominal) const;

    // The process-wide production pacing (scale 1, or FLEETDESK_TIME_SCALE).
    static const Pacing& Production();

  private:
    double scale_;  // never changed after construction
};

}  // namespace fleetdesk
