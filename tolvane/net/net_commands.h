// The system's routing and neighbour (ARP) tables, changed through iproute2's
// `ip` run with an argument vector (never a shell), and the routing view.
// No wx.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/pacing.h"

namespace tolvane {

// The standard places of `ip`, searched in this order.
std::vector<std::string> DefaultToolDirectories();

// Full path of `ip` in `directories` (first that exists and is executable),
// or empty when it is not found.
std::string FindTool(const std::vector<std::string>& directories = DefaultToolDirectories());

// One route of `ip route` output.
struct RouteEntry {
    std::string type;         // "unicast" unless the line names another (unreachable, ...)
    std::string destination;  // "default" or a prefix / host address
    std::string gateway;      // empty: on-link
    std::string device;
    std::string source;
    std::string metric;
    std::string protocol;
    std::string scope;
    friend bool operator==(const RouteEntry&, const RouteEntry&) = default;
};

// Parses `ip route` output; lines that name no destination are skipped.
std::vector<RouteEntry> ParseIpRoute(const std::string& output);

// The text the routing view shows: a header and one tab-separated line per
// route; empty when there is no route.
std::string FormatRoutingTable(const std::vector<RouteEntry>& routes);

inline constexpr const char* kRoutingTableNotFound = "Routing table not found on this machine";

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

    // The output of `ip route` (main table, IPv4); nullopt when `ip` is not
    // found.
    std::optional<std::string> RoutingTableOutput();

    void RemoveLeftovers();

    std::string last_output() const;

  private:
    bool RunIp(std::vector<std::string> arguments);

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
