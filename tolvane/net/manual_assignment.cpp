/*
 * Gives a device an IP address by tying that address to the device's MAC address and pinging it
 * through one local adapter after another. The checks that change nothing come first, so a missing
 * adapter, ping socket or tool, or a bad field, ends the run before any neighbour entry or route
 * is touched. Next comes a ping to see whether the address is taken, and only if it stays silent
 * does the loop try the adapters, keeping the first one that gets an answer.
 */
#include "manual_assignment.h"

namespace tolvane {

namespace {

constexpr int kCheckAttempts = 3;
constexpr int kCheckDataSize = 32;
constexpr int kAssignAttempts = 3;
constexpr int kAssignDataSize = 89;

}  // namespace

AssignmentResult RunManualAssignment(const MacFields& mac_in, const IpFields& ip_in,
                                     AssignmentServices& s) {
    AssignmentResult result;
    // A null stop pointer means that the run cannot be cancelled, so it has to be tested before
    // the load.
    const auto stopped = [&] { return s.stop != nullptr && s.stop->load(); };
    MacFields mac;
    IpFields ip;
    for (std::size_t i = 0; i < mac.size(); ++i) {
        mac[i] = NormaliseMacByte(mac_in[i]);
    }
    for (std::size_t i = 0; i < ip.size(); ++i) {
        ip[i] = NormaliseIpOctet(ip_in[i]);
    }

    s.adapters.RefreshNicList();
    const auto adapters = s.adapters.Addresses();
    if (adapters.empty()) {
        s.log("> Error: No NIC found on this machine\r\n");
        result.outcome = AssignmentOutcome::NoAdapter;
        return result;
    }
    if (!s.ping.available()) {
        s.log("> Error: A usable ICMP socket not found\r\n");
        s.log("> Try using the automatic mode\r\n");
        result.outcome = AssignmentOutcome::PingUnavailable;
        return result;
    }
    // One tool serves both the neighbour and the route commands.
    if (s.commands.ToolPath().empty()) {
        s.log("> Error: ARP command not found\r\n");
        s.log("> Try using the automatic mode\r\n");
        result.outcome = AssignmentOutcome::NoTool;
        return result;
    }
    if (!ValidateMac(mac)) {
        s.log("> Error: Invalid MAC address\r\n");
        s.log("> Ready\r\n\r\n");
        result.outcome = AssignmentOutcome::InvalidMac;
        return result;
    }
    if (!ValidateIp(ip)) {
        s.log("> Error: Invalid IP address\r\n");
        s.log("> Ready\r\n\r\n");
        result.outcome = AssignmentOutcome::InvalidIp;
        return result;
    }

    // The earlier returns leave both texts empty; from here on each outcome carries them.
    result.address = IpText(ip);
    result.mac = MacText(mac);
    s.log("Checking for an existing IP at " + result.address + "\r\n");
    // An old neighbour entry could send the check to the wrong hardware address, so it is dropped
    // before the ping.
    s.commands.ArpDelete(result.address);
    if (s.ping.Ping(result.address, kCheckAttempts, kCheckDataSize, s.stop)) {
        s.log("> " + result.address + " is already in used\r\n");
        s.log("> Ready\r\n\r\n");
        result.outcome = AssignmentOutcome::InUse;
        return result;
    }
    s.commands.ArpDelete(result.address);

    bool assigned = false;
    for (const auto& local : adapters) {
        // Tested before anything is added for this adapter, so leaving here needs no undo.
        if (stopped()) {
            break;
        }
        s.log("> Using Ethernet adapter: " + local + "\r\n");
        s.commands.ArpAdd(result.address, result.mac, local);
        s.commands.RouteAdd(result.address, local);
        if (s.ping.Ping(result.address, kAssignAttempts, kAssignDataSize, s.stop)) {
            s.commands.ArpDelete("*");
            assigned = true;
            break;
        }
        // Also reached when a stop cuts the ping short, so the adapter being tried keeps neither
        // route nor entry.
        s.commands.RouteDelete(result.address);
        s.commands.ArpDelete(result.address);
    }
    // A stop that comes after the device has answered does not count: the result is still
    // Assigned.
    if (stopped() && !assigned) {
        result.outcome = AssignmentOutcome::Stopped;
        return result;
    }
    if (assigned) {
        s.log("> Successfully assigned the new address\r\n");
        s.log(">     MAC: " + result.mac + "\r\n");
        s.log(">     IP: " + result.address + "\r\n");
        result.outcome = AssignmentOutcome::Assigned;
    } else {
        s.log("> Error: Setting IP failed\r\n");
        result.outcome = AssignmentOutcome::Failed;
    }
    s.log("> Ready\r\n\r\n");
    return result;
}

}  // namespace tolvane
