// Time-stamped lines of the operation logs that a host keeps per operation.
//
// A line is the local time as "%H:%M:%S > " followed by the message, at most
// kLogLineLimit characters in all: a longer message is cut so that the line
// ends exactly at the limit. Messages normally carry their own "\n".
// Pure functions; callable from any thread.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <ctime>
#include <string>

namespace fleetdesk {

// Characters of one time-stamped line (a 128-byte buffer with its terminator).
inline constexpr std::size_t kLogLineLimit = 127;

// The line for `when` (local broken-down time) and a printf-style message.
std::string FormatLogLineAt(const std::tm& when, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The same with the arguments as a va_list.
std::string FormatLogLineV(const std::tm& when, const char* format, va_list args);

// The same for the current local time.
std::string FormatLogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The current local time as std::tm (thread-safe).
std::tm LocalTimeNow();

}  // namespace fleetdesk
