// The simulator's event log: one JSON object per line for every request a
// unit receives, so that a test (or a person) can see what a client asked,
// in which order, and what the unit answered.
//
//   {"time":"12:00:01.234","unit":"127.0.0.2","protocol":"snmp",
//    "operation":"set","object":".1.3.6...","value":"Leak","view":"[t4]",
//    "result":"ok"}
//
// "view" is present only for objects stored per sensor-port view. Results:
// an SNMP error status name ("ok", "noSuchName", "readOnly", ...) for
// answered requests; "badCommunity", "badVersion" or "offline" for requests
// that got no answer. Texts are written as UTF-8; a byte that starts no
// well-formed UTF-8 character becomes U+FFFD, so every line is valid JSON
// whatever a client sent. Thread-safe; every line is flushed when written.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace fleetdesk::sim {

struct Event {
    std::string_view unit;
    std::string_view protocol;
    std::string_view operation;
    std::string_view object;
    std::string_view value;
    std::string_view result;
    std::string_view view;  // omitted when empty
};

class EventLog {
  public:
    EventLog() = default;
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // "-" writes to standard output; anything else is a file, appended to.
    // Returns false (with the reason in *error) when the file cannot be opened.
    bool Open(const std::string& target, std::string* error);
    bool enabled() const { return file_ != nullptr; }

    void Write(const Event& event);
    // The line Write() would write, without its newline.
    static std::string Format(const Event& event);

  private:
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
    bool owned_ = false;
};

}  // namespace fleetdesk::sim
