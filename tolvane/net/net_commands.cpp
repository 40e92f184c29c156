/*
 * Changes and reads the IPv4 routes and neighbour entries through the `ip` command, and turns its
 * JSON output into entries and display text. A command method takes runner_mutex_, checks that the
 * tool exists and hands an argument list to RunIp, which leaves the printed text in last_output_.
 * The sets static_entries_ and routes_ record what was added, so that the destructor can take it
 * away again. The reading half keeps no state: ReadIpArray parses and checks the whole output,
 * ReadIpRoutes and ReadIpNeighbours handle one object each, and RoutingViewOf joins reading and
 * formatting.
 */
#include "net_commands.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <initializer_list>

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

// Checks and rewrites in one pass over a copy. Of the 17 characters, those at indexes 2, 5, 8, 11
// and 14 (i % 3 == 2) must be '-' and become ':'; the other twelve must be hex digits. Letter case
// is kept, and text already written with ':' is refused.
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

// The caller must hold runner_mutex_, as last_output_ is written here without locking. True means
// that the tool was found, not that the command worked: the result of Run is dropped, and a
// failure shows just in the text, which holds standard error as well as standard output.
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
    // Remembered whether or not the command worked; deleting a route that is not there later costs
    // one failed `ip` run.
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
    // With any of the three parts missing no command runs and nothing is remembered. The result is
    // still true, because false is kept for a missing tool.
    if (!IsDotted(address) || !lladdr || device.empty()) {
        return true;
    }
    RunIp(
        {"-4", "neigh", "replace", address, "lladdr", *lladdr, "dev", device, "nud", "permanent"});
    // The pair is the key: one address on two adapters makes two entries, each deleted later with
    // its own `dev`.
    static_entries_.insert({address, device});
    return true;
}

bool NetCommands::ArpDelete(const std::string& address) {
    std::lock_guard lock(runner_mutex_);
    if (ToolPath().empty()) {
        return false;
    }
    if (address == "*") {
        // A plain flush leaves permanent entries alone, so the ones added here are deleted one by
        // one after it. RunIp does not touch static_entries_, which keeps the loop's iterators
        // valid.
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
    // `nud all` widens the flush to permanent entries. No device is named, so the address goes
    // from every adapter, and the records of all its devices are dropped to match.
    RunIp({"-4", "neigh", "flush", "to", address, "nud", "all"});
    std::erase_if(static_entries_, [&](const auto& e) { return e.first == address; });
    return true;
}

std::optional<std::string> NetCommands::RoutingTableOutput() {
    std::lock_guard lock(runner_mutex_);
    if (!RunIp({"-4", "-json", "route", "show", "table", "main"})) {
        return std::nullopt;
    }
    return last_output_;
}

IpReading<NeighbourEntry> NetCommands::StaticNeighbours() {
    std::lock_guard lock(runner_mutex_);
    return StaticNeighboursLocked();
}

// Split from StaticNeighbours because std::mutex is not recursive: RemoveLeftovers calls this with
// runner_mutex_ already held, and locking again would deadlock.
IpReading<NeighbourEntry> NetCommands::StaticNeighboursLocked() {
    if (!RunIp({"-4", "-json", "neigh", "show", "nud", "permanent"})) {
        return {{}, "ip not found"};
    }
    return ReadIpNeighbours(last_output_);
}

// After a pass both sets are empty, so a second call, such as the one from the destructor, starts
// no command. With the tool missing the sets stay as they are.
void NetCommands::RemoveLeftovers() {
    std::lock_guard lock(runner_mutex_);
    if (ToolPath().empty()) {
        return;
    }
    for (const auto& [entry, device] : static_entries_) {
        RunIp({"-4", "neigh", "del", entry, "dev", device});
    }
    if (!static_entries_.empty()) {
        const IpReading<NeighbourEntry> left = StaticNeighboursLocked();
        for (const NeighbourEntry& n : left.entries) {
            // The listing covers the permanent entries of the whole machine; the lookup by address
            // and device picks out those added here. This is why the set is cleared after the
            // check and not in the loop above.
            if (static_entries_.contains({n.address, n.device})) {
                std::fprintf(stderr,
                             "tolvane: the static neighbour entry of %s on %s could not be "
                             "removed\n",
                             n.address.c_str(), n.device.c_str());
            }
        }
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

namespace {

using nlohmann::json;

// A field value of `ip -json` output: one word of printable characters, as
// every address, device name and keyword is; an unsigned number is taken as
// its decimal text.
bool FieldText(const json& value, std::string* out) {
    if (value.is_number_unsigned()) {
        *out = std::to_string(value.get<std::uint64_t>());
        return true;
    }
    if (!value.is_string()) {
        return false;
    }
    const auto& text = value.get_ref<const std::string&>();
    constexpr std::size_t kLongestWord = 255;
    // Spaces, tabs and line ends are refused because a tab inside a word would shift the columns
    // that FormatRoutingTable separates with tabs. The comparison is unsigned, so bytes from 0x80
    // up, as in UTF-8 text, pass.
    if (text.empty() || text.size() > kLongestWord ||
        !std::all_of(text.begin(), text.end(), [](char c) {
            return static_cast<unsigned char>(c) > ' ' && static_cast<unsigned char>(c) != 0x7F;
        })) {
        return false;
    }
    *out = text;
    return true;
}

// Takes the named fields of one object into their places. An absent field
// (or a JSON null) leaves its place as it is; `required` fields must be
// there. The reason of a refusal goes to `error`.
struct FieldPlace {
    const char* key;
    std::string* place;
    bool required = false;
};
bool TakeFields(const json& object, std::initializer_list<FieldPlace> fields, std::string* error) {
    // Places are filled one by one, so a refusal can leave the earlier ones written; ReadIpArray
    // then drops the whole entry.
    for (const FieldPlace& f : fields) {
        const auto it = object.find(f.key);
        if (it == object.end() || it->is_null()) {
            if (f.required) {
                *error = std::string("no \"") + f.key + "\"";
                return false;
            }
            continue;
        }
        if (!FieldText(*it, f.place)) {
            *error = std::string("\"") + f.key + "\" is not a single word";
            return false;
        }
    }
    return true;
}

// The start of the output's first line, in printable characters, for the
// reason shown (`ip` tells its own errors there).
std::string Excerpt(std::string_view output) {
    constexpr std::size_t kLongest = 80;
    std::string line(output.substr(0, std::min(output.find('\n'), kLongest)));
    for (char& c : line) {
        if (static_cast<unsigned char>(c) < ' ' || static_cast<unsigned char>(c) >= 0x7F) {
            c = '?';
        }
    }
    return line;
}

// Parses `ip -json` output as an array of objects and reads each with
// `read_one` (false with a reason refuses the whole output).
template <typename Entry, typename ReadOne>
IpReading<Entry> ReadIpArray(std::string_view output, const char* what, ReadOne read_one) {
    IpReading<Entry> reading;
    // Clears what was read so far before setting the reason, so a result holds entries or an
    // error, not both. If entry 3 of 5 is bad, the first two are thrown away as well.
    const auto refuse = [&](const std::string& why) {
        reading.entries.clear();
        reading.error = std::string("the output of `ip -json ") + what + "` cannot be read: " + why;
        return reading;
    };
    json parsed;
    try {
        parsed = json::parse(output.begin(), output.end());
    } catch (const json::parse_error& e) {
        // Empty output is not valid JSON and ends here too; its excerpt is empty, so the ": " part
        // is left out.
        const std::string excerpt = Excerpt(output);
        return refuse("it is not JSON (at byte " + std::to_string(e.byte) + ")" +
                      (excerpt.empty() ? "" : ": " + excerpt));
    } catch (const json::exception& e) {
        return refuse(std::string("it is not JSON (") + e.what() + ")");
    }
    if (!parsed.is_array()) {
        return refuse("it is not a list");
    }
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        // This reason stands when the element is no object and read_one is not called. The message
        // counts from 1: index 0 is "entry 1".
        std::string why = "not an object";
        Entry entry;
        if (!parsed[i].is_object() || !read_one(parsed[i], &entry, &why)) {
            return refuse("entry " + std::to_string(i + 1) + ": " + why);
        }
        reading.entries.push_back(std::move(entry));
    }
    return reading;
}

}  // namespace

IpReading<RouteEntry> ReadIpRoutes(std::string_view output) {
    return ReadIpArray<RouteEntry>(
        output, "route", [](const json& route, RouteEntry* r, std::string* why) {
            // Set before the fields are taken, because an absent "type" leaves the value in place.
            r->type = "unicast";
            if (!TakeFields(route,
                            {{"type", &r->type},
                             {"dst", &r->destination, true},
                             {"gateway", &r->gateway},
                             {"dev", &r->device},
                             {"prefsrc", &r->source},
                             {"metric", &r->metric},
                             {"protocol", &r->protocol},
                             {"scope", &r->scope}},
                            why)) {
                return false;
            }
            // A route over several next hops names them in a list of its
            // own: the first one stands for the route.
            if (const auto hops = route.find("nexthops"); hops != route.end()) {
                if (!hops->is_array() || (!hops->empty() && !hops->front().is_object())) {
                    *why = "\"nexthops\" is not a list of objects";
                    return false;
                }
                // The hop list is used when the route itself has neither gateway nor device, so
                // the two sources are not mixed. An empty list is accepted and leaves both fields
                // empty.
                if (!hops->empty() && r->gateway.empty() && r->device.empty() &&
                    !TakeFields(hops->front(), {{"gateway", &r->gateway}, {"dev", &r->device}},
                                why)) {
                    *why = "next hop: " + *why;
                    return false;
                }
            }
            return true;
        });
}

IpReading<NeighbourEntry> ReadIpNeighbours(std::string_view output) {
    return ReadIpArray<NeighbourEntry>(
        output, "neigh", [](const json& neigh, NeighbourEntry* n, std::string* why) {
            if (!TakeFields(
                    neigh,
                    {{"dst", &n->address, true}, {"dev", &n->device}, {"lladdr", &n->link_address}},
                    why)) {
                return false;
            }
            const auto states = neigh.find("state");
            if (states == neigh.end() || states->is_null()) {
                return true;
            }
            if (!states->is_array()) {
                *why = "\"state\" is not a list";
                return false;
            }
            for (const json& state : *states) {
                std::string word;
                if (!FieldText(state, &word)) {
                    *why = "\"state\" holds something that is not a single word";
                    return false;
                }
                n->states.push_back(std::move(word));
            }
            return true;
        });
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

RoutingView RoutingViewOf(const std::optional<std::string>& output) {
    RoutingView view;
    if (output) {
        const IpReading<RouteEntry> routes = ReadIpRoutes(*output);
        if (!routes.error.empty()) {
            // Returns at once, since the assignment at the end would replace the reason. Output
            // that was read but holds no route does reach that assignment and shows the plain
            // not-found text.
            view.text = std::string(kRoutingTableNotFound) + "\n" + routes.error;
            return view;
        }
        view.text = FormatRoutingTable(routes.entries);
        view.found = !view.text.empty();
    }
    if (!view.found) {
        view.text = kRoutingTableNotFound;
    }
    return view;
}

}  // namespace tolvane
