// Every fixed wait of the device procedures goes through one Pacing object, so
// that production uses the documented values and tests scale them down.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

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

// The environment variable that multiplies every production wait: 1 is a
// real site; 0.02 makes each wait 50 times shorter (the demo's setting);
// values above 1 make them longer.
inline constexpr const char* kTimeScaleVariable = "FLEETDESK_TIME_SCALE";

// A time-scale factor: a positive finite decimal number and nothing else;
// nullopt otherwise ("abc", "", "0", "-1", "inf", "nan", "1x").
std::optional<double> ParseTimeScale(std::string_view text);

// The message a program prints before refusing to start when the variable
// is set to something ParseTimeScale refuses; nullopt when it is unset or
// valid.
std::optional<std::string> TimeScaleEnvironmentError();

}  // namespace fleetdesk
