// Any datagram as an SNMP request to a simulated unit: the value of every
// variable net-snmp decodes from it, as the agent takes it for a SET. A
// string keeps every byte, an address needs four, an unknown type is 'x';
// putting a value back into a variable gives the same value, and its text
// form (the dump's and the event log's) reads back as it. The values are
// then set on a fresh unit of the kind the first identifier byte picks,
// under the request's identifiers and under identifiers of the unit's own
// objects: a SET is all or nothing (a refused one changes no value and names
// a variable of the request), and a value set alone on a stored object
// reads back.
#include <cstdint>
#include <string>
#include <vector>

#include "common/pacing.h"
#include "fuzz/common/fuzz_support.h"
#include "fuzz/common/snmp_message.h"
#include "sim/fleetsim/object_schema.h"
#include "sim/fleetsim/snmp_agent.h"
#include "sim/fleetsim/unit.h"

using namespace fleetdesk;
using fleetdesk::fuzz::Require;

namespace {

void CheckSet(sim::Unit& unit, const std::vector<sim::Unit::SetItem>& items) {
    const std::string before = unit.DumpConfiguration();
    int index = 0;
    std::vector<std::string> views;
    const sim::SnmpStatus status = unit.Set(items, &index, &views);
    if (status != sim::SnmpStatus::NoError) {
        Require(status == sim::SnmpStatus::NoSuchName || status == sim::SnmpStatus::BadValue ||
                status == sim::SnmpStatus::ReadOnly || status == sim::SnmpStatus::GenErr ||
                status == sim::SnmpStatus::TooBig);
        Require(index >= 1 && index <= static_cast<int>(items.size()));
        Require(unit.DumpConfiguration() == before);
        return;
    }
    Require(views.size() == items.size());
    if (items.size() == 1) {
        const sim::ObjectSchema& schema = sim::ObjectSchema::ForKind(unit.kind());
        const int object = schema.Find(items[0].oid);
        if (object >= 0 && schema.objects()[static_cast<std::size_t>(object)].source ==
                               sim::ObjectSource::Stored) {
            sim::SimValue read;
            Require(unit.Get(items[0].oid, &read) == sim::SnmpStatus::NoError);
            Require(read == items[0].value);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Pacing no_wait(0);
    const auto pdu = fleetdesk::fuzz::DecodeSnmpMessage(data, size);
    if (!pdu) {
        return 0;
    }
    std::vector<sim::Unit::SetItem> as_sent, on_objects;
    const int kind = 1 + (size > 0 ? data[size - 1] % 5 : 0);
    const sim::ObjectSchema& schema = sim::ObjectSchema::ForKind(kind);
    int count = 0;
    for (netsnmp_variable_list* var = pdu->variables; var != nullptr && count < 8;
         var = var->next_variable, ++count) {
        const sim::SimValue v = sim::FromVar(var);
        switch (var->type) {
            case ASN_INTEGER:
                Require(v.type == 'i');
                break;
            case ASN_GAUGE:
                Require(v.type == 'u' && v.number >= 0 && v.number <= 0xFFFFFFFFLL);
                break;
            case ASN_TIMETICKS:
                Require(v.type == 't' && v.number >= 0 && v.number <= 0xFFFFFFFFLL);
                break;
            case ASN_OCTET_STR:
                Require(v.type == 's' && v.text.size() == var->val_len);
                Require(v.text.empty() ||
                        v.text.compare(0, v.text.size(),
                                       reinterpret_cast<const char*>(var->val.string),
                                       var->val_len) == 0);
                break;
            case ASN_IPADDRESS:
                Require(v.type == (var->val_len == 4 ? 'a' : 'x'));
                break;
            default:
                Require(v.type == 'x');
        }
        if (v.type == 'x') {
            continue;
        }
        // Back into a variable, and through the text form.
        netsnmp_variable_list* copy = nullptr;
        const oid name[] = {1, 3, 6, 1};
        snmp_varlist_add_variable(&copy, name, 4, ASN_NULL, nullptr, 0);
        Require(copy != nullptr);
        sim::SetVarValue(copy, v);
        Require(sim::FromVar(copy) == v);
        snmp_free_varbind(copy);
        if (v.type != 't') {
            sim::SimValue back;
            Require(sim::SimValue::FromText(v.type, v.ToText(), &back) && back == v);
        }

        sim::Oid oid(var->name, var->name + var->name_length);
        as_sent.push_back({oid, v});
        const auto& objects = schema.objects();
        const std::uint32_t pick = oid.empty() ? 0 : oid.back();
        on_objects.push_back({objects[pick % objects.size()].oid, v});
    }
    for (const auto* items : {&as_sent, &on_objects}) {
        if (items->empty()) {
            continue;
        }
        sim::Unit unit(sim::UnitSetup::Defaults(kind, "127.0.0.2"), no_wait);
        CheckSet(unit, *items);
        for (std::size_t i = 0; i < items->size() && i < 3; ++i) {
            sim::Unit alone(sim::UnitSetup::Defaults(kind, "127.0.0.2"), no_wait);
            CheckSet(alone, {(*items)[i]});
        }
    }
    return 0;
}
