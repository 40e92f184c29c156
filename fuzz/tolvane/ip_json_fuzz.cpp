// Any text as the output of `ip -json route` and of `ip -json neigh`. A
// reading either takes the whole output or refuses it with a reason; what it
// takes is one entry per object of a JSON list, every field one word (or
// empty), every entry with its destination; the routing view shows one line
// per route under its two header lines, or the not-found text (with the
// reason of a refusal on the next line).
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/tolvane/fuzz_check.h"
#include "tolvane/net/net_commands.h"

using namespace tolvane;
using tolvane::fuzz::Require;

namespace {

bool IsWordOrEmpty(const std::string& field) {
    return std::all_of(field.begin(), field.end(), [](char c) {
        return static_cast<unsigned char>(c) > ' ' && static_cast<unsigned char>(c) != 0x7F;
    });
}

// The number of objects of the list the output is, or -1 when it is none.
long ListedObjects(const std::string& output) {
    const auto parsed = nlohmann::json::parse(output, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) {
        return -1;
    }
    if (!std::all_of(parsed.begin(), parsed.end(), [](const auto& e) { return e.is_object(); })) {
        return -1;
    }
    return static_cast<long>(parsed.size());
}

template <typename Entry>
void CheckReading(const IpReading<Entry>& reading, long objects) {
    if (!reading.error.empty()) {
        Require(reading.entries.empty());
        Require(reading.error.find('\n') == std::string::npos);
        return;
    }
    Require(static_cast<long>(reading.entries.size()) == objects);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string output(reinterpret_cast<const char*>(data), size);
    const long objects = ListedObjects(output);

    const auto routes = ReadIpRoutes(output);
    CheckReading(routes, objects);
    for (const RouteEntry& r : routes.entries) {
        Require(!r.type.empty() && !r.destination.empty());
        for (const std::string* field : {&r.type, &r.destination, &r.gateway, &r.device, &r.source,
                                         &r.metric, &r.protocol, &r.scope}) {
            Require(IsWordOrEmpty(*field));
        }
    }
    const std::string text = FormatRoutingTable(routes.entries);
    Require(text.empty() == routes.entries.empty());
    if (!routes.entries.empty()) {
        Require(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) ==
                routes.entries.size() + 2);
    }
    const RoutingView view = RoutingViewOf(output);
    Require(view.found == !routes.entries.empty());
    Require(view.found
                ? view.text == text
                : view.text.rfind(kRoutingTableNotFound, 0) == 0 &&
                      (routes.error.empty() ? view.text == kRoutingTableNotFound
                                            : view.text == std::string(kRoutingTableNotFound) +
                                                               "\n" + routes.error));

    const auto neighbours = ReadIpNeighbours(output);
    CheckReading(neighbours, objects);
    for (const NeighbourEntry& n : neighbours.entries) {
        Require(!n.address.empty() && IsWordOrEmpty(n.address) && IsWordOrEmpty(n.device) &&
                IsWordOrEmpty(n.link_address));
        Require(std::all_of(n.states.begin(), n.states.end(),
                            [](const std::string& s) { return !s.empty() && IsWordOrEmpty(s); }));
    }
    return 0;
}
