#include "net_commands.h"

#include <unistd.h>

#include <cctype>
#include <sstream>

#include "adapters.h"
#include "common/udp_socket.h"
#include "process_runner.h"

namespace tolvane {

namespace {

bool IsDotted(const std::string& text) {
    return fleetdesk::Endpoint::Parse(text).has_value();
}

}  // namespace

std::vector<std::string> DefaultToolDirectories() {
    return {"/usr/sbin", "/sbin", "/usr/bin", "/bin"};
}

std::string FindTool(const std::vector<std::string>& directories) {
    for (const auto& dir : directories) {
        const std::string path = dir + "/ip";
        if (access(path.c_str(), X_OK) == 0) {
            return path;
        }
    }
    return {};
}

std::optional<std::string> LinkLayerAddress(const std::string& mac_text) {
    if (mac_text.size() != 17) {
        return std::nullopt;
    }
    std::string out = mac_text;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i % 3 == 2) {
            if (out[i] != '-') {
                return std::nullopt;
            }
            out[i] = ':';
        } else if (!std::isxdigit(static_cast<unsigned char>(out[i]))) {
            return std::nullopt;
        }
    }
    return out;
}

NetCommands::NetCommands(const fleetdesk::Pacing& pacing, std::vector<std::string> directories)
    : pacing_(pacing), directories_(std::move(directories)) {}

NetCommands::~NetCommands() {
    RemoveLeftovers();
}

bool NetCommands::RunIp(std::vector<std::string> arguments) {
    const std::string tool = ToolPath();
    if (tool.empty()) {
        return false;
    }
    arguments.insert(arguments.begin(), tool);
    std::string output;
    CProcessRunner runner(std::move(arguments), output, pacing_);
    runner.Run();
    last_output_ = std::move(output);
    return true;
}

bool NetCommands::RouteAdd(const std::string& destination, const std::string& gateway) {
    std::lock_guard lock(runner_mutex_);
    if (ToolPath().empty()) {
        return false;
    }
    if (!IsDotted(destination) || !IsDotted(gateway)) {
        return true;  // nothing a route could be made of; like a failing command
    }
    const std::string device = InterfaceOfAddress(gateway);
    std::vector<std::string> args{"-4", "route", "replace", destination + "/32"};
    if (!device.empty()) {
        args.insert(args.end(), {"dev", device});
    }
    args.insert(args.end(), {"src", gateway});
    RunIp(std::move(args));
    routes_.insert(destination);
    return true;
}

bool NetCommands::RouteDelete(const std::string& destination) {
    std::lock_guard lock(runner_mutex_);
    if (ToolPath().empty()) {
        return false;
    }
    if (!IsDotted(destination)) {
        return true;
    }
    RunIp({"-4", "route", "del", destination + "/32"});
    routes_.erase(destination);
    return true;
}

bool NetCommands::ArpAdd(const std::string& address, const std::string& mac_text,
                         const std::string& interface_address) {
    std::lock_guard lock(runner_mutex_);
    if (ToolPath().empty()) {
        return false;
    }
    const auto lladdr = LinkLayerAddress(mac_text);
    const std::string device = InterfaceOfAddress(interface_address);
    if (!IsDotted(address) || !lladdr || device.empty()) {
        return true;
    }
    RunIp(
        {"-4", "neigh", "replace", address, "lladdr", *lladdr, "dev", device, "nud", "permanent"});
    static_entries_.insert({address, device});
    return true;
}

bool NetCommands::ArpDelete(const std::string& address) {
    std::lock_guard lock(runner_mutex_);
    if (ToolPath().empty()) {
        return false;
    }
    if (address == "*") {
        RunIp({"-4", "neigh", "flush", "all"});
        for (const auto& [entry, device] : static_entries_) {
            RunIp({"-4", "neigh", "del", entry, "dev", device});
        }
        static_entries_.clear();
        return true;
    }
    if (!IsDotted(address)) {
        return true;
    }
    RunIp({"-4", "neigh", "flush", "to", address, "nud", "all"});
    std::erase_if(static_entries_, [&](const auto& e) { return e.first == address; });
    return true;
}

std::optional<std::string> NetCommands::RoutingTableOutput() {
    std::lock_guard lock(runner_mutex_);
    if (!RunIp({"-4", "route", "show", "table", "main"})) {
        return std::nullopt;
    }
    return last_output_;
}

void NetCommands::RemoveLeftovers() {
    std::lock_guard lock(runner_mutex_);
    if (ToolPath().empty()) {
        return;
    }
    for (const auto& [entry, device] : static_entries_) {
        RunIp({"-4", "neigh", "del", entry, "dev", device});
    }
    static_entries_.clear();
    for (const auto& destination : routes_) {
        RunIp({"-4", "route", "del", destination + "/32"});
    }
    routes_.clear();
}

std::string NetCommands::last_output() const {
    std::lock_guard lock(runner_mutex_);
    return last_output_;
}

std::vector<RouteEntry> ParseIpRoute(const std::string& output) {
    static const std::set<std::string> kTypes{"unicast", "local",       "broadcast", "multicast",
                                              "throw",   "unreachable", "prohibit",  "blackhole",
                                              "nat",     "anycast"};
    std::vector<RouteEntry> routes;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> tokens;
        for (std::string w; words >> w;) {
            tokens.push_back(w);
        }
        if (tokens.empty() || line.front() == ' ' || line.front() == '\t') {
            continue;  // empty, or a nexthop continuation line
        }
        RouteEntry entry;
        entry.type = "unicast";
        std::size_t i = 0;
        if (kTypes.contains(tokens[0])) {
            entry.type = tokens[0];
            ++i;
        }
        if (i >= tokens.size()) {
            continue;
        }
        entry.destination = tokens[i++];
        for (; i < tokens.size(); ++i) {
            const std::string& key = tokens[i];
            const bool has_value = i + 1 < tokens.size();
            std::string* field = nullptr;
            if (key == "via") {
                field = &entry.gateway;
            } else if (key == "dev") {
                field = &entry.device;
            } else if (key == "src") {
                field = &entry.source;
            } else if (key == "metric") {
                field = &entry.metric;
            } else if (key == "proto") {
                field = &entry.protocol;
            } else if (key == "scope") {
                field = &entry.scope;
            }
            if (field != nullptr && has_value) {
                *field = tokens[++i];
            }
        }
        routes.push_back(std::move(entry));
    }
    return routes;
}

std::string FormatRoutingTable(const std::vector<RouteEntry>& routes) {
    if (routes.empty()) {
        return {};
    }
    std::string text = "Active Routes:\nDestination\tGateway\tInterface\tSource\tMetric\n";
    for (const auto& r : routes) {
        std::string destination = r.destination;
        if (r.type != "unicast") {
            destination = r.type + " " + destination;
        }
        text += destination + "\t" + (r.gateway.empty() ? "On-link" : r.gateway) + "\t" +
                (r.device.empty() ? "-" : r.device) + "\t" + (r.source.empty() ? "-" : r.source) +
                "\t" + (r.metric.empty() ? "0" : r.metric) + "\n";
    }
    return text;
}

}  // namespace tolvane
