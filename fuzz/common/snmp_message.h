// Decodes one SNMP message (SNMPv1 or v2c) with net-snmp's own parser, as an
// agent and a manager receive it: the community header, then the PDU and
// its variables. For the fuzz targets of the value readers on both sides.
#pragma once

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/snmp_impl.h>
// clang-format on

#include <cstdint>
#include <memory>
#include <vector>

namespace fleetdesk::fuzz {

struct PduDeleter {
    void operator()(netsnmp_pdu* pdu) const { snmp_free_pdu(pdu); }
};
using PduPtr = std::unique_ptr<netsnmp_pdu, PduDeleter>;

// The decoded PDU; null when the bytes are not a community message. A PDU
// whose variable list ends early keeps the variables read before.
inline PduPtr DecodeSnmpMessage(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        snmp_disable_log();
        return true;
    }();
    (void)quiet;
    std::vector<u_char> copy(data, data + size);
    std::size_t length = copy.size();
    u_char community[256];
    std::size_t community_length = sizeof community;
    long version = 0;
    u_char* body = snmp_comstr_parse(copy.data(), &length, community, &community_length, &version);
    if (body == nullptr) {
        return nullptr;
    }
    PduPtr pdu(snmp_pdu_create(0));
    pdu->version = version;
    snmp_pdu_parse(pdu.get(), body, &length);
    return pdu;
}

}  // namespace fleetdesk::fuzz
