// Any bytes as what a client writes to a running fleet's control socket.
// Every line gets one reply line, "ok" or "error: " and a reason, the same
// over the socket as from the command reader; "ok" only for one of the four
// commands naming a unit, with exactly its effect (offline, online, the
// latency given, one restart); an error changes no unit.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/common/fuzz_support.h"
#include "sim/fleetsim/control_channel.h"
#include "sim/fleetsim/fleet.h"

using namespace fleetdesk;
using fleetdesk::fuzz::Require;

namespace {

// Two units on loopback addresses, their SNMP agents on ports the system
// picks, no other endpoints; a restart takes no time.
struct RunningFleet {
    sim::Fleet fleet{sim::FleetOptions{
        .snmp_port = 0, .codeupdate_port = 0, .http_port = 0, .reboot = Millis(0)}};
    sim::ControlChannel channel{&fleet, Millis(0)};
    std::string path = fleetdesk::fuzz::ScratchPath("control_command_fuzz", ".sock");
    std::vector<std::string> addresses;

    RunningFleet() {
        // Fixed addresses (the seeds name them): the agents' ports are the
        // system's choice, so fuzzers running side by side never collide.
        addresses = {"127.93.1.2", "127.93.1.3"};
        std::vector<sim::UnitSetup> setups = {sim::UnitSetup::Defaults(1, addresses[0]),
                                              sim::UnitSetup::Defaults(3, addresses[1])};
        std::string error;
        Require(fleet.Start(setups, &error));
        Require(channel.Start(path, &error));
    }
};

struct State {
    bool online;
    long long latency;
    int reboots;
    bool operator==(const State&) const = default;
};

State StateOf(sim::Unit* u) {
    return {u->Online(), static_cast<long long>(u->latency().count()), u->reboots()};
}

std::string Exchange(const std::string& path, const std::string& bytes) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Require(fd >= 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    Require(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            break;  // the channel hung up (a line too long)
        }
        sent += static_cast<std::size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    std::string replies;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
        replies.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return replies;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static RunningFleet f;
    if (size > 2048) {
        return 0;
    }
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    for (const auto& a : f.addresses) {
        f.fleet.Find(a)->SetHeldOffline(false);
        f.fleet.Find(a)->set_latency(Millis(0));
    }

    // The command reader, line by line as the channel splits them.
    std::vector<std::string> replies;
    std::string pending = bytes;
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        std::istringstream words(line);
        std::string command, address, argument;
        words >> command >> address >> argument;
        sim::Unit* unit = f.fleet.Find(address);
        const State before = unit ? StateOf(unit) : State{};
        const std::string reply = f.channel.Execute(line);
        Require(reply.find('\n') == std::string::npos);
        if (reply == "ok") {
            Require(unit != nullptr);
            const State after = StateOf(unit);
            if (command == "offline") {
                Require(!after.online && after.reboots == before.reboots);
            } else if (command == "online") {
                Require(after.online && after.reboots == before.reboots);
            } else if (command == "latency") {
                long long ms = -1;
                std::from_chars(argument.data(), argument.data() + argument.size(), ms);
                Require(after.latency == ms);
            } else {
                Require(command == "restart" && after.reboots == before.reboots + 1);
            }
        } else {
            Require(reply.rfind("error: ", 0) == 0 && reply.size() > 7);
            Require(unit == nullptr || StateOf(unit) == before);
        }
        replies.push_back(reply + "\n");
    }

    // The same bytes over the socket: the same replies, unless the last
    // piece without a line end grew too long.
    const std::string over_socket = Exchange(f.path, bytes);
    std::string expected;
    bool matched = over_socket == expected + "error: line too long\n";
    for (const auto& r : replies) {
        expected += r;
        matched = matched || over_socket == expected + "error: line too long\n";
    }
    Require(over_socket == expected || matched);
    return 0;
}
