// The system's routing and neighbour (ARP) tables, changed through iproute2's
// `ip` run with an argument vector (never a shell), and the routing view.
// No wx.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/pacing.h"

namespace tolvane {

// The standard places of `ip`, searched in this order.
std::vector<std::string> DefaultToolDirectories();

// Full path of `ip` in `directories` (first that exists and is executable),
// or empty when it is not found.
std::string FindTool(const std::vector<std::string>& directories = DefaultToolDirectories());

// One route of `ip -json route` output.
struct RouteEntry {
    std::string type;         // "unicast" unless the route names another (unreachable, ...)
    std::string destination;  // "default" or a prefix / host address
    std::string gateway;      // empty: on-link
    std::string device;
    std::string source;  // the preferred source address
    std::string metric;
    std::string protocol;
    std::string scope;
    friend bool operator==(const RouteEntry&, const RouteEntry&) = default;
};

// One entry of `ip -json neigh` output.
struct NeighbourEntry {
    std::string address;
    std::string device;
    std::string link_address;         // empty when the entry has none (FAILED, INCOMPLETE)
    std::vector<std::string> states;  // "PERMANENT", "REACHABLE", "STALE", ...
    friend bool operator==(const NeighbourEntry&, const NeighbourEntry&) = default;
};

// What a reading of `ip -json` output gave: the entries, or (with no
// entries) why the output could not be read.
template <typename Entry>
struct IpReading {
    std::vector<Entry> entries;
    std::string error;  // empty: the output was read
};

// Reads `ip -json route` output: a JSON array with one object per route.
// Every route names its destination ("dst"); the fields taken are single
// words (or unsigned numbers, as the metric is). Anything else - no JSON,
// another shape, a field of another type, text that is not one word - is
// refused as a whole with the reason; nothing of such output is shown.
IpReading<RouteEntry> ReadIpRoutes(std::string_view output);

// Reads `ip -json neigh` output under the same rules ("dst" required; "dev",
// "lladdr" and the "state" list of words optional).
IpReading<NeighbourEntry> ReadIpNeighbours(std::string_view output);

// The text the routing view shows: a header and one tab-separated line per
// route; empty when there is no route.
std::string FormatRoutingTable(const std::vector<RouteEntry>& routes);

inline constexpr const char* kRoutingTableNotFound = "Routing table not found on this machine";

// What the routing view shows for the output of `ip -json route` (nullopt:
// `ip` was not found): the table, or the not-found text - followed by the
// reason on a line of its own when the output could not be read. `found`
// tells which.
struct RoutingView {
    bool found = false;
    std::string text;
};
RoutingView RoutingViewOf(const std::optional<std::string>& output);

// RouteAdd, RouteDelete, ArpAdd and ArpDelete return false only when `ip` is
// not found; the command's own output and exit status are not examined (its
// output is kept in last_output for diagnosis). Every command holds the
// command-runner lock while it runs, so callers on several threads are
// serialised. Thread-safe.
//
// The object remembers the static neighbour entries and host routes it added
// and has not removed; RemoveLeftovers takes them away again (called when the
// tool ends), so no static entry or route outlives the tool.
class NetCommands {
  public:
    explicit NetCommands(const fleetdesk::Pacing& pacing = fleetdesk::Pacing::Production(),
                         std::vector<std::string> directories = DefaultToolDirectories());
    ~NetCommands();
    NetCommands(const NetCommands&) = delete;
    NetCommands& operator=(const NetCommands&) = delete;

    std::string ToolPath() const { return FindTool(directories_); }

    // A host route to `destination` over the adapter that holds `gateway` (a
    // local address): the destination is on that adapter's link.
    bool RouteAdd(const std::string& destination, const std::string& gateway);
    bool RouteDelete(const std::string& destination);
    // A static neighbour entry: `address` is at `mac_text` (XX-XX-XX-XX-XX-XX)
    // on the adapter that holds `interface_address`.
    bool ArpAdd(const std::string& address, const std::string& mac_text,
                const std::string& interface_address);
    // Removes every neighbour entry of `address`, static ones included; "*"
    // clears the dynamic entries of every adapter and the static entries this
    // object added (static entries that somebody else configured stay).
    bool ArpDelete(const std::string& address);

    // The output of `ip -json route` (main table, IPv4); nullopt when `ip`
    // is not found.
    std::optional<std::string> RoutingTableOutput();

    // The permanent (static) IPv4 neighbour entries, read from
    // `ip -json neigh`; the reason when `ip` is missing or its output cannot
    // be read.
    IpReading<NeighbourEntry> StaticNeighbours();

    // Deletes the static entries and host routes this object added; a static
    // entry that the neighbour table still lists afterwards is reported on
    // standard error (the tool may lack the right to change the table).
    void RemoveLeftovers();

    std::string last_output() const;

  private:
    bool RunIp(std::vector<std::string> arguments);
    IpReading<NeighbourEntry> StaticNeighboursLocked();

    fleetdesk::Pacing pacing_;
    std::vector<std::string> directories_;
    mutable std::mutex runner_mutex_;  // the command-runner lock
    std::string last_output_;
    std::set<std::pair<std::string, std::string>> static_entries_;  // address, device
    std::set<std::string> routes_;                                  // destination
};

// "AA-BB-CC-DD-EE-FF" -> "AA:BB:CC:DD:EE:FF"; nullopt for anything else.
std::optional<std::string> LinkLayerAddress(const std::string& mac_text);

}  // namespace tolvane
