// net-snmp's own agent, started by a test on a loopback address with a
// configuration the test writes: a real Linux agent (it answers the UCD load
// object) to check the console's SNMP access against.
#pragma once

#include <cstdio>
#include <string>

#include "fleetdesk/device/snmp_session.h"
#include "tests/support/test_support.h"

namespace fleetdesk::test {

class SnmpdAgent {
  public:
    static constexpr const char* kReadCommunity = "probe-read";
    static constexpr const char* kWriteCommunity = "probe-write";
    static constexpr const char* kSysName = "probe-agent";
    static constexpr const char* kSysDescr = "Linux probe unit, kernel of the test";
    // A 300-character string object (the output of an "extend" command).
    static constexpr const char* kLongTextOid = ".1.3.6.1.4.1.8072.1.3.2.3.1.2.4.108.111.110.103";

    // Starts snmpd on UDP 161 of `address` and waits until it answers.
    explicit SnmpdAgent(const std::string& address) : address_(address) {
        WriteFile(dir_ / "snmpd.conf", std::string("rocommunity ") + kReadCommunity +
                                           " 127.0.0.0/8\n" + "rwcommunity " + kWriteCommunity +
                                           " 127.0.0.0/8\n" + "sysName " + kSysName + "\n" +
                                           "sysDescr " + kSysDescr + "\n" + "sysServices 72\n" +
                                           "extend long /bin/echo " + std::string(300, 'k') + "\n");
        process_ = std::make_unique<Process>(
            std::vector<std::string>{FindProgram("snmpd"), "-f", "-C", "-c", dir_ / "snmpd.conf",
                                     "-Lo", "-I", "-smux", "udp:" + address + ":161"},
            std::map<std::string, std::string>{{"MIBS", ""},
                                               {"SNMP_PERSISTENT_DIR", dir_ / "persist"}});
        // First wait until the agent has bound its socket, so that the probe
        // below does not spend a time-out on an agent still starting.
        WaitFor([&] { return UdpPortBound(address_, 161); }, std::chrono::seconds(10),
                std::chrono::milliseconds(5));
        ready_ = WaitFor(
            [&] {
                std::string name;
                return SnmpGetString(address_, kReadCommunity, ".1.3.6.1.2.1.1.5.0", &name) == 1;
            },
            std::chrono::seconds(10), std::chrono::milliseconds(20));
    }

    bool ready() const { return ready_; }
    const std::string& address() const { return address_; }
    std::string log() const { return process_->Stdout() + process_->Stderr(); }

    // True when some socket is bound to UDP `port` of IPv4 `address`.
    static bool UdpPortBound(const std::string& address, int port) {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (std::sscanf(address.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) {
            return false;
        }
        char needle[32];
        std::snprintf(needle, sizeof needle, "%02X%02X%02X%02X:%04X", d, c, b, a, port);
        return ReadFile("/proc/net/udp").find(needle) != std::string::npos;
    }

  private:
    std::string address_;
    TempDir dir_;
    std::unique_ptr<Process> process_;
    bool ready_ = false;
};

}  // namespace fleetdesk::test
