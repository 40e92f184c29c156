/*
 * Both variadic formatters pass their arguments to FormatLogLineV, which builds the line in a
 * stack buffer.
 */
#include "fleetdesk/device/operation_log.h"

#include <cstdarg>
#include <cstdio>

namespace fleetdesk {
std::string FormatLogLineV(const std::tm& when, const char* format, va_list args) {
    char line[kLogLineLimit + 1] = {};
    // The prefix takes 11 characters, so 116 of the 127 remain for the message.
    std::size_t used = std::strftime(line, sizeof line, "%H:%M:%S > ", &when);
    if (used < kLogLineLimit) {
        // vsnprintf cuts the message so that the terminator still fits.
        std::vsnprintf(line + used, sizeof line - used, format, args);
    }
    return std::string(line);
}

std::tm LocalTimeNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the caller's struct, whereas localtime shares one static result between
    // threads.
    localtime_r(&now, &local);
    return local;
}

std::string FormatLogLineAt(const std::tm& when, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The call consumes args; only va_end may follow.
    std::string line = FormatLogLineV(when, format, args);
    va_end(args);
    return line;
}

std::string FormatLogLine(const char* format, ...) {
    const std::tm now = LocalTimeNow();
    va_list args;
    va_start(args, format);
    std::string line = FormatLogLineV(now, format, args);
    va_end(args);
    return line;
}

}  // namespace fleetdesk
