// Any datagram as a unit's SNMP answer: every variable net-snmp decodes from
// it is copied as the console's reads copy it. An integer or gauge is its
// low 32 bits; an address needs exactly four bytes and keeps them in order;
// a string is the bytes up to its first zero (never past the value, never
// holding a zero); any other type, or an address of another length, is -50
// and leaves the caller's value alone.
#include <cstdint>
#include <cstring>
#include <string>

#include "fleetdesk/device/snmp_session.h"
#include "fleetdesk/vocabulary/device_types.h"
#include "fuzz/common/fuzz_support.h"
#include "fuzz/common/snmp_message.h"

using namespace fleetdesk;
using fleetdesk::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto pdu = fleetdesk::fuzz::DecodeSnmpMessage(data, size);
    if (!pdu) {
        return 0;
    }
    for (const netsnmp_variable_list* var = pdu->variables; var != nullptr;
         var = var->next_variable) {
        SnmpValue value;
        value.type = -1;
        value.octets = "kept";
        const int rc = CopySnmpValue(var, &value);
        Require(rc == 1 || rc == err::kSnmpUnknown);
        if (rc != 1) {
            Require(value.type == -1 && value.octets == "kept");
            const bool known = var->type == ASN_INTEGER || var->type == ASN_GAUGE ||
                               var->type == ASN_OCTET_STR || var->type == ASN_IPADDRESS;
            Require(!known || var->type == ASN_IPADDRESS || var->val.integer == nullptr);
            Require(var->type != ASN_IPADDRESS || var->val_len != 4);
            continue;
        }
        Require(value.type == var->type);
        switch (var->type) {
            case ASN_INTEGER:
            case ASN_GAUGE:
                Require(value.integer == static_cast<std::int32_t>(*var->val.integer));
                Require(value.octets.empty());
                break;
            case ASN_IPADDRESS:
                Require(var->val_len == 4 && std::memcmp(&value.integer, var->val.string, 4) == 0);
                break;
            case ASN_OCTET_STR: {
                const std::string& s = value.octets;
                Require(s.size() <= var->val_len && s.find('\0') == std::string::npos);
                Require(s.empty() || std::memcmp(s.data(), var->val.string, s.size()) == 0);
                Require(s.size() == var->val_len || var->val.string[s.size()] == 0);
                break;
            }
            default:
                Require(false);  // no other type is ever taken
        }
    }
    return 0;
}
