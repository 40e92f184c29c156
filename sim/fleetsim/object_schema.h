// The SNMP objects that a simulated unit of one kind answers: identifiers,
// value types, access and the "views" of the VardaBox sensor ports. One schema
// per kind is built once and shared, read only, by every unit of that kind;
// the values live in the unit (see Unit).
//
// Views: a VardaBox shows different settings under one identifier depending
// on how a sensor port is configured. Objects that the configuration table
// walks under "[tN]" codes are stored once per switch port type (the integer
// in unit branch 18.1.9.port), those under "[dN]" codes once per temperature
// port mode (16.1.12.port); every port type or mode the table does not name
// shares one further "other" view. So a restore that forgets to switch the
// port first stores into whatever view is active, and it shows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fleetdesk::sim {

using Oid = std::vector<std::uint32_t>;

// Parses ".1.3.6..." (leading dot optional); empty on any malformed text.
Oid ParseOid(std::string_view text);
// ".1.3.6..." form.
std::string OidText(const Oid& oid);

// Value types, by the type letters the console's set requests use:
// 'i' INTEGER, 'u' Gauge32/Unsigned32, 's' OCTET STRING, 'a' IpAddress;
// the simulator adds 't' TimeTicks (sysUpTime, read only).
struct SimValue {
    char type = 's';
    std::int64_t number = 0;  // 'i', 'u', 't'; 'a' as the host-order 32-bit address
    std::string text;         // 's'

    // As the dump and the event log write it: decimal, dotted quad or the raw text.
    std::string ToText() const;
    // Parses `text` as a value of `type`; false if it does not fit the type.
    static bool FromText(char type, std::string_view text, SimValue* out);
    bool operator==(const SimValue&) const = default;
};

// Where an object's value comes from.
enum class ObjectSource : std::uint8_t {
    Stored,         // a per-unit value slot (one per view)
    SysDescr,       // the unit's description
    UpTime,         // hundredths of a second since the unit (re)started
    Firmware,       // the unit's firmware version text
    Model,          // the vendor model number; hidden on units that report none
    Load,           // the UCD load average texts (Linux kinds)
    Reading,        // a sensor reading (temperature port column 4)
    SiblingWriter,  // "[o]" object: reads 0, a write stores into the sibling's slot
};

enum class ObjectAccess : std::uint8_t { ReadOnly, ReadWrite };

enum class ViewSelector : std::uint8_t { None, PortType, PortMode };

struct ObjectDef {
    Oid oid;
    char type = 'i';
    ObjectAccess access = ObjectAccess::ReadWrite;
    ObjectSource source = ObjectSource::Stored;
    ViewSelector view = ViewSelector::None;
    int port = -1;  // last sub-identifier, for view-dependent objects and readings
    // For view-dependent objects: the type or mode numbers that have their own
    // slot, in slot order; slot first_slot + view_keys.size() is "other".
    std::vector<int> view_keys;
    std::uint32_t first_slot = 0;  // meaningful for Stored/SysName objects
    int selector_object = -1;      // object index of the port type/mode object
    int sibling_object = -1;       // SiblingWriter: the object that stores the value
};

struct SlotDef {
    char type = 'i';
    SimValue initial;
    int object = -1;
    // The view of this slot as a configuration-file code ("[t4]", "[d0]", "[t*]"
    // for the "other" view), empty for plain objects.
    std::string code;
};

// Which schema: the two VardaBox kinds walk their configuration table; the
// Linux kinds (3, 4, 5) share the small identification set.
class ObjectSchema {
  public:
    // Shared, immutable schema of a kind 1..5; built on first use, thread-safe.
    static const ObjectSchema& ForKind(int kind);

    const std::vector<ObjectDef>& objects() const { return objects_; }
    const std::vector<SlotDef>& slots() const { return slots_; }

    // Index of the object with exactly this identifier, or -1.
    int Find(const Oid& oid) const;
    // Index of the first object whose identifier sorts after `oid`, or -1.
    int FindNext(const Oid& oid) const;
    // Index by text identifier (tests, the dump); -1 if unknown.
    int Find(std::string_view oid_text) const { return Find(ParseOid(oid_text)); }

    // The slot an object stores into when its selector object holds `selector`.
    std::uint32_t SlotFor(const ObjectDef& def, std::int64_t selector) const;

  private:
    std::vector<ObjectDef> objects_;  // sorted by identifier
    std::vector<SlotDef> slots_;

    friend class SchemaBuilder;
};

}  // namespace fleetdesk::sim
