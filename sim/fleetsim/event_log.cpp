/*
 * Turns each event into one line of JSON and appends it to standard output or a file. Open picks
 * the stream, and until it has succeeded Write does nothing. Format touches no shared state, so
 * Write calls it before taking the mutex and threads wait for each other only during the write and
 * flush.
 */
#include "sim/fleetsim/event_log.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

namespace fleetdesk::sim {

EventLog::~EventLog() {
    if (owned_ && file_) {
        std::fclose(file_);
    }
}

bool EventLog::Open(const std::string& target, std::string* error) {
    std::lock_guard lock(mutex_);
    if (target == "-") {
        file_ = stdout;
        // The destructor closes only an owned stream, so standard output stays open for the rest
        // of the program.
        owned_ = false;
        return true;
    }
    std::FILE* f = std::fopen(target.c_str(), "a");
    if (!f) {
        *error = target + ": " + std::strerror(errno);
        return false;
    }
    file_ = f;
    owned_ = true;
    return true;
}

std::string EventLog::Format(const Event& e) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms));
    // Ordered: the fields keep the order above, which readers of the log see.
    nlohmann::ordered_json line = {{"time", stamp},          {"unit", e.unit},
                                   {"protocol", e.protocol}, {"operation", e.operation},
                                   {"object", e.object},     {"value", e.value}};
    if (!e.view.empty()) {
        line["view"] = e.view;
    }
    line["result"] = e.result;
    // Indent -1 keeps the object on one line. The library's default error handler would throw on
    // bytes that are not UTF-8.
    return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void EventLog::Write(const Event& event) {
    if (!file_) {
        return;
    }
    const std::string line = Format(event) + "\n";
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
}

}  // namespace fleetdesk::sim
