/*
 * Multiplies nominal waits by a scale and sleeps for the result. The sleeps all take their length
 * from Scaled; two can end early, one woken by a stop token and one polling an atomic flag.
 * Production reads its scale from the environment and falls back to 1 on a malformed value, so a
 * program that wants to refuse such a value has to call TimeScaleEnvironmentError itself.
 */
#include "pacing.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace fleetdesk {

Millis Pacing::Scaled(Millis nominal) const {
    if (nominal.count() <= 0 || scale_ == 0) {
        return Millis(0);
    }
    // Rounding up keeps a positive wait from vanishing: 10 ms at 0.02 is 0.2 ms and becomes 1 ms.
    const double ms = std::ceil(static_cast<double>(nominal.count()) * scale_);
    return Millis(static_cast<Millis::rep>(ms));
}

void Pacing::Sleep(Millis nominal) const {
    std::this_thread::sleep_for(Scaled(nominal));
}

bool Pacing::Sleep(Millis nominal, std::stop_token stop) const {
    const auto deadline = std::chrono::steady_clock::now() + Scaled(nominal);
    // The wait's own mutex and condition: the stop request notifies exactly
    // this sleeper, and the Pacing object stays free of shared state.
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The predicate is never true, so a spurious wake-up goes back to waiting; only the deadline
    // or a stop request ends it.
    wake.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
}

bool Pacing::SleepUnless(const std::atomic<bool>& stop, Millis nominal) const {
    const auto deadline = std::chrono::steady_clock::now() + Scaled(nominal);
    while (!stop.load()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return true;
        }
        // The last slice is cut to the time left: 120 ms sleeps about 50, 50 and 20.
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(deadline - now, Millis(50)));
    }
    return false;
}

std::optional<double> ParseTimeScale(std::string_view text) {
    const std::string copy(text);
    // strtod would skip leading white space, so it is refused here.
    if (copy.empty() || std::isspace(static_cast<unsigned char>(copy.front()))) {
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(copy.c_str(), &end);
    // The end check refuses trailing text such as "1x"; ERANGE catches values too large or too
    // small for a double.
    if (end != copy.c_str() + copy.size() || errno == ERANGE || !std::isfinite(value) ||
        value <= 0) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> TimeScaleEnvironmentError() {
    const char* env = std::getenv(kTimeScaleVariable);
    // A variable that is set but empty is an error; an unset one is not.
    if (env == nullptr || ParseTimeScale(env)) {
        return std::nullopt;
    }
    return std::string(kTimeScaleVariable) + "='" + env +
           "' is not a positive number (the factor that multiplies every wait: 1 is a real "
           "site, 0.02 makes the waits 50 times shorter)";
}

const Pacing& Pacing::Production() {
    // Initialised once, on the first call and safely across threads; later changes to the
    // environment have no effect.
    static const Pacing production([] {
        // An operator-facing override, used by the demo and by whole-program
        // tests that run the real binaries against the simulator. Programs
        // refuse a malformed value at start (TimeScaleEnvironmentError).
        if (const char* env = std::getenv(kTimeScaleVariable)) {
            if (auto scale = ParseTimeScale(env)) {
                return *scale;
            }
        }
        return 1.0;
    }());
    return production;
}

}  // namespace fleetdesk
