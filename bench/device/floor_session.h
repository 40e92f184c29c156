// The floor the SNMP benchmarks compare with: a bare net-snmp session opened
// once, SNMPv1, no retries, 1 s time-out, as a hand-written client would use it.
#pragma once

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <string>

namespace fleetdesk::bench {

// An open single session to `host` with `community`; null on failure.
// Close it with snmp_sess_close.
inline void* OpenFloorSession(const std::string& host, const std::string& community) {
    netsnmp_session session;
    snmp_sess_init(&session);
    session.version = SNMP_VERSION_1;
    session.retries = 0;
    session.timeout = 1000000;
    // The library copies both texts into the session it opens.
    std::string peer = host;
    std::string secret = community;
    session.peername = peer.data();
    session.community = reinterpret_cast<u_char*>(secret.data());
    session.community_len = secret.size();
    return snmp_sess_open(&session);
}

}  // namespace fleetdesk::bench
