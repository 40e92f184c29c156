// Any text as `ip route` output. Every route comes from a line of its own
// that does not start with white space, names a destination, and has a
// known route type; each field is one word of that line; the routing view
// shows one line per route under its two header lines.
#include <algorithm>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/tolvane/fuzz_check.h"
#include "tolvane/net/net_commands.h"

using namespace tolvane;
using tolvane::fuzz::Require;

namespace {

bool IsWord(const std::string& field) {
    return std::none_of(field.begin(), field.end(),
                        [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string output(reinterpret_cast<const char*>(data), size);
    const auto routes = ParseIpRoute(output);

    std::vector<std::string> words;  // every word of every line
    std::size_t route_lines = 0;     // lines that may hold a route
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        bool any = false;
        for (std::string w; in >> w;) {
            words.push_back(w);
            any = true;
        }
        if (any && line.front() != ' ' && line.front() != '\t') {
            ++route_lines;
        }
    }
    Require(routes.size() <= route_lines);

    static const std::set<std::string> kTypes{"unicast", "local",       "broadcast", "multicast",
                                              "throw",   "unreachable", "prohibit",  "blackhole",
                                              "nat",     "anycast"};
    const auto is_word_of_output = [&](const std::string& field) {
        return field.empty() ||
               (IsWord(field) && std::find(words.begin(), words.end(), field) != words.end());
    };
    for (const RouteEntry& r : routes) {
        Require(kTypes.contains(r.type));
        Require(!r.destination.empty() && is_word_of_output(r.destination));
        for (const std::string* field :
             {&r.gateway, &r.device, &r.source, &r.metric, &r.protocol, &r.scope}) {
            Require(is_word_of_output(*field));
        }
    }

    const std::string text = FormatRoutingTable(routes);
    Require(text.empty() == routes.empty());
    if (!routes.empty()) {
        Require(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) ==
                routes.size() + 2);
    }
    return 0;
}
