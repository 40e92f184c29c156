// A `fleetsim` process playing the units of one test on that test's own
// loopback addresses, with its event log, for tests of the device library.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace fleetdesk::test {

class FleetsimFleet {
  public:
    // `units` are fleetsim unit arguments (KIND@ADDRESS,KEY=VALUE...).
    explicit FleetsimFleet(const std::vector<std::string>& units) {
        std::vector<std::string> argv = {
            std::string(FLEETDESK_BINARY_DIR) + "/sim/fleetsim/fleetsim", "--event-log",
            events_path()};
        argv.insert(argv.end(), units.begin(), units.end());
        process_ = std::make_unique<Process>(argv);
        ready_ = WaitFor(
                     [&] {
                         return process_->Stdout().find("fleetsim: ready") != std::string::npos ||
                                !process_->Running();
                     },
                     std::chrono::seconds(15), std::chrono::milliseconds(10)) &&
                 process_->Running();
    }

    bool ready() const { return ready_; }
    // The simulator's process (to stop and continue it: every unit falls
    // silent while it is stopped).
    int pid() const { return process_->pid(); }
    std::string output() const { return process_->Stdout() + process_->Stderr(); }
    std::string events_path() const { return dir_ / "events.jsonl"; }

    // The event log lines of one unit and operation ("get" / "set"), in order,
    // each reduced to "OBJECT VALUE".
    std::vector<std::string> Requests(const std::string& unit, const std::string& operation) const {
        std::vector<std::string> out;
        std::istringstream in(ReadFile(events_path()));
        const std::string unit_field = "\"unit\":\"" + unit + "\"";
        const std::string op_field = "\"operation\":\"" + operation + "\"";
        for (std::string line; std::getline(in, line);) {
            if (line.find(unit_field) == std::string::npos ||
                line.find(op_field) == std::string::npos) {
                continue;
            }
            out.push_back(Field(line, "object") + " " + Field(line, "value"));
        }
        return out;
    }

  private:
    // The text of a JSON string field (escapes kept as they are).
    static std::string Field(const std::string& line, const std::string& name) {
        const std::string key = "\"" + name + "\":\"";
        const auto at = line.find(key);
        if (at == std::string::npos) {
            return {};
        }
        std::string value;
        for (std::size_t i = at + key.size(); i < line.size() && line[i] != '"'; ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) {
                value += line[i];
                ++i;
            }
            value += line[i];
        }
        return value;
    }

    TempDir dir_;
    std::unique_ptr<Process> process_;
    bool ready_ = false;
};

}  // namespace fleetdesk::test
