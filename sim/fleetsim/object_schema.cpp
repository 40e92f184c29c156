/*
 * Turns configuration tables into sorted lists of SNMP objects, one schema per group of unit
 * kinds, and gives stored objects their value slots. Table rows that share an identifier are
 * folded into one Draft; SchemaBuilder::Build then fixes the order, resolves references between
 * objects to indexes and lays out the slots. Lookups use binary search, and SlotFor picks the slot
 * for the current port type or mode. Every draft must be added before Build, since indexes and
 * slot numbers depend on the full set.
 */
#include "sim/fleetsim/object_schema.h"

#include <arpa/inet.h>
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>

#include "fleetdesk/device/config_tables.h"

namespace fleetdesk::sim {

// Each pass parses one part and cuts it off with its dot, so ".1.3.6" gives {1, 3, 6}. The result
// is all or nothing: "1..3", "1.3." and a part above 4294967295 give an empty Oid, not a shortened
// one.
Oid ParseOid(std::string_view text) {
    Oid out;
    if (!text.empty() && text.front() == '.') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return {};
    }
    while (true) {
        const auto dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        std::uint32_t value = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        // from_chars stops at the first character it cannot use and still reports success, so the
        // end check is what rejects "12x".
        if (part.empty() || ec != std::errc() || end != part.data() + part.size()) {
            return {};
        }
        out.push_back(value);
        if (dot == std::string_view::npos) {
            break;
        }
        text.remove_prefix(dot + 1);
    }
    return out;
}

std::string OidText(const Oid& oid) {
    std::string out;
    for (auto part : oid) {
        out.push_back('.');
        out += std::to_string(part);
    }
    return out;
}

std::string SimValue::ToText() const {
    switch (type) {
        case 's':
            return text;
        case 'a': {
            const auto v = static_cast<std::uint32_t>(number);
            return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xFF) + "." +
                   std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF);
        }
        default:
            return std::to_string(number);
    }
}

// Writes *out only on success, so the caller's old value survives a rejected text. Any text, even
// an empty one, is valid for 's'.
bool SimValue::FromText(char type, std::string_view text, SimValue* out) {
    SimValue v;
    v.type = type;
    switch (type) {
        case 's':
            v.text.assign(text);
            break;
        case 'a': {
            in_addr addr{};
            if (inet_pton(AF_INET, std::string(text).c_str(), &addr) != 1) {
                return false;
            }
            v.number = ntohl(addr.s_addr);
            break;
        }
        case 'i':
        case 'u':
        case 't': {
            // Parsing into 64 bits lets the range check see values too big for the type:
            // 4294967295 fits 'u' and 't' but is refused for 'i'.
            std::int64_t n = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
            if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
                return false;
            }
            const bool fits =
                type == 'i' ? (n >= INT32_MIN && n <= INT32_MAX) : (n >= 0 && n <= UINT32_MAX);
            if (!fits) {
                return false;
            }
            v.number = n;
            break;
        }
        default:
            return false;
    }
    *out = std::move(v);
    return true;
}

namespace {

// Working form of one object while a schema is assembled.
struct Draft {
    char type = 'i';
    ObjectAccess access = ObjectAccess::ReadWrite;
    ObjectSource source = ObjectSource::Stored;
    ViewSelector view = ViewSelector::None;
    int port = -1;
    // The value of an object without views, or of the "other" view. The flag below tells an empty
    // default from a missing one.
    std::string plain_default;
    bool has_plain_default = false;
    std::vector<std::pair<int, std::string>> view_defaults;  // in table order
    Oid sibling;
};

}  // namespace

// Collects drafts in any order. The map compares identifiers part by part as numbers, so 9 sorts
// before 10, the order that Find, FindNext and an SNMP walk rely on.
class SchemaBuilder {
  public:
    void Add(const Oid& oid, Draft draft) { drafts_[oid] = std::move(draft); }
    // Creates a default draft for a new identifier, while Add replaces an existing one. std::map
    // keeps references valid across insertions, so a caller may hold one draft while adding
    // others.
    Draft& At(const Oid& oid) { return drafts_[oid]; }
    bool Has(const Oid& oid) const { return drafts_.count(oid) != 0; }

    // Needs two passes because an object may refer to one that sorts after it: Find works only
    // once objects_ is complete.
    ObjectSchema Build() {
        ObjectSchema schema;
        for (auto& [oid, d] : drafts_) {
            ObjectDef def;
            def.oid = oid;
            def.type = d.type;
            def.access = d.access;
            def.source = d.source;
            def.view = d.view;
            def.port = d.port;
            schema.objects_.push_back(std::move(def));
        }
        std::size_t i = 0;
        for (auto& [oid, d] : drafts_) {
            ObjectDef& def = schema.objects_[i];
            const int index = static_cast<int>(i++);
            if (def.view == ViewSelector::PortType) {
                def.selector_object = schema.Find(ParseOid(PortTypeOid(def.port)));
            } else if (def.view == ViewSelector::PortMode) {
                def.selector_object = schema.Find(ParseOid(PortModeOid(def.port)));
            }
            if (def.source == ObjectSource::SiblingWriter) {
                def.sibling_object = schema.Find(d.sibling);
            }
            if (def.source != ObjectSource::Stored) {
                continue;
            }
            // An object's slots lie side by side, keyed views first and "other" last. With keys 4
            // and 7 and ten slots already laid out, [t4] is slot 10, [t7] is 11 and [t*] is 12.
            def.first_slot = static_cast<std::uint32_t>(schema.slots_.size());
            const char letter = def.view == ViewSelector::PortType ? 't' : 'd';
            for (const auto& [key, text] : d.view_defaults) {
                def.view_keys.push_back(key);
                schema.slots_.push_back(
                    MakeSlot(def.type, text, index,
                             "[" + std::string(1, letter) + std::to_string(key) + "]"));
            }
            // The "other" view (or the only slot of a plain object).
            schema.slots_.push_back(
                MakeSlot(def.type, d.has_plain_default ? d.plain_default : std::string(), index,
                         def.view == ViewSelector::None ? std::string()
                                                        : "[" + std::string(1, letter) + "*]"));
        }
        return schema;
    }

  private:
    static SlotDef MakeSlot(char type, const std::string& text, int object, std::string code) {
        SlotDef slot;
        slot.type = type;
        slot.object = object;
        slot.code = std::move(code);
        // A default that does not parse, such as empty text for an integer, becomes a zero value,
        // so the slot still starts with its object's type.
        if (!SimValue::FromText(type, text, &slot.initial)) {
            slot.initial = SimValue{type, 0, {}};
        }
        return slot;
    }

    std::map<Oid, Draft> drafts_;
};

namespace {

// A read-only object whose value the unit computes.
Draft Computed(char type, ObjectSource source, int port = -1) {
    Draft d;
    d.type = type;
    d.access = ObjectAccess::ReadOnly;
    d.source = source;
    d.port = port;
    return d;
}

Oid SystemOid(int column) {
    return {1, 3, 6, 1, 2, 1, 1, static_cast<std::uint32_t>(column), 0};
}

Oid UnitObject(std::string_view suffix) {
    return ParseOid(UnitOid(suffix));
}

void AddIdentification(SchemaBuilder& b) {
    b.Add(SystemOid(1), Computed('s', ObjectSource::SysDescr));
    b.Add(SystemOid(3), Computed('t', ObjectSource::UpTime));
    b.Add(UnitObject("108.0"), Computed('s', ObjectSource::Firmware));
    b.Add(UnitObject("109.0"), Computed('i', ObjectSource::Model));
}

Draft StoredDraft(char type, std::string def) {
    Draft d;
    d.type = type;
    d.plain_default = std::move(def);
    d.has_plain_default = true;
    return d;
}

ObjectSchema BuildVardaBox(int kind) {
    SchemaBuilder b;
    for (const ConfigRow& row : ConfigTable(kind)) {
        const Oid oid = ParseOid(row.oid);
        const ConfigCode code = ParseConfigCode(row.code);
        Draft& d = b.At(oid);
        d.type = row.type;
        switch (code.kind) {
            case ConfigCodeKind::Plain:
                // The first plain default wins. A selector that an earlier view row had to create
                // therefore keeps that row's number, even if its own plain row follows.
                if (!d.has_plain_default) {
                    d.plain_default = row.default_value;
                    d.has_plain_default = true;
                }
                break;
            case ConfigCodeKind::BackupOnly:
                d.access = ObjectAccess::ReadOnly;
                d.plain_default = row.default_value;
                d.has_plain_default = true;
                break;
            case ConfigCodeKind::Sibling: {
                const Oid sibling = ParseOid(SiblingOid(row.oid));
                // A row that is its own sibling becomes an ordinary stored object.
                if (sibling == oid) {
                    d.plain_default = row.default_value;
                    d.has_plain_default = true;
                    break;
                }
                // The written object stays ReadWrite but gets no slot of its own. Build turns the
                // sibling's identifier into an index later.
                d.source = ObjectSource::SiblingWriter;
                d.sibling = sibling;
                // The readable status that a write of the row changes.
                Draft& s = b.At(sibling);
                s.type = row.type;
                s.access = ObjectAccess::ReadOnly;
                s.plain_default = row.default_value;
                s.has_plain_default = true;
                break;
            }
            case ConfigCodeKind::PortType:
            case ConfigCodeKind::PortMode: {
                const bool type_view = code.kind == ConfigCodeKind::PortType;
                d.view = type_view ? ViewSelector::PortType : ViewSelector::PortMode;
                d.port = PortOfOid(row.oid);
                // Each row adds one keyed view, in table order. The "other" view starts at zero or
                // empty unless another row for the same identifier sets a plain default.
                d.view_defaults.emplace_back(code.number, row.default_value);
                const Oid selector =
                    ParseOid(type_view ? PortTypeOid(d.port) : PortModeOid(d.port));
                if (!b.Has(selector)) {
                    // A port the table never lists a type/mode row for starts in
                    // the first view the table uses for it.
                    b.Add(selector, StoredDraft('i', std::to_string(code.number)));
                }
                break;
            }
            case ConfigCodeKind::Invalid:
                std::abort();  // the tables are constant data; never happens
        }
    }
    // Runs after the table walk because Add replaces: a table row with one of these identifiers
    // gives way to the computed object.
    AddIdentification(b);
    // sysDescr is the unit's description, not a stored value.
    b.At(SystemOid(1)) = Computed('s', ObjectSource::SysDescr);
    const int ports = kind == 1 ? 2 : 8;
    for (int p = 0; p < ports; ++p) {
        b.Add(UnitObject("16.1.4." + std::to_string(p)), Computed('i', ObjectSource::Reading, p));
    }
    return b.Build();
}

ObjectSchema BuildLinux() {
    SchemaBuilder b;
    AddIdentification(b);
    b.Add(SystemOid(4), StoredDraft('s', "Sys Contact"));
    b.Add(SystemOid(5), StoredDraft('s', "Sys Name"));
    b.Add(SystemOid(6), StoredDraft('s', "Sys Location"));
    b.Add(UnitObject("22.0"), StoredDraft('i', "1"));
    for (std::uint32_t i = 1; i <= 3; ++i) {
        // Here port carries the load index 1 to 3, not a sensor port.
        b.Add(Oid{1, 3, 6, 1, 4, 1, 2021, 10, 1, 3, i},
              Computed('s', ObjectSource::Load, static_cast<int>(i)));
    }
    return b.Build();
}

}  // namespace

// The first call builds all three schemas, whichever kind it asks for, while other threads wait. A
// kind other than 1 or 2 gets the Linux set; there is no range check.
const ObjectSchema& ObjectSchema::ForKind(int kind) {
    static const ObjectSchema vb2 = BuildVardaBox(1);
    static const ObjectSchema vb8 = BuildVardaBox(2);
    static const ObjectSchema linux_units = BuildLinux();
    return kind == 1 ? vb2 : kind == 2 ? vb8 : linux_units;
}

// lower_bound may land on a later object when oid is absent, hence the equality test.
int ObjectSchema::Find(const Oid& oid) const {
    auto it = std::lower_bound(objects_.begin(), objects_.end(), oid,
                               [](const ObjectDef& d, const Oid& o) { return d.oid < o; });
    if (it == objects_.end() || it->oid != oid) {
        return -1;
    }
    return static_cast<int>(it - objects_.begin());
}

// The identifier need not exist: an empty one leads to the first object of all. A result of -1
// marks the end of a walk.
int ObjectSchema::FindNext(const Oid& oid) const {
    auto it = std::upper_bound(objects_.begin(), objects_.end(), oid,
                               [](const Oid& o, const ObjectDef& d) { return o < d.oid; });
    return it == objects_.end() ? -1 : static_cast<int>(it - objects_.begin());
}

// Returns an index into slots(), and makes sense only for Stored objects. With first_slot 10 and
// keys 4 and 7, selector 7 gives 11, while selector 5 has no key and gives 12. If a key occurs
// twice, the first is used.
std::uint32_t ObjectSchema::SlotFor(const ObjectDef& def, std::int64_t selector) const {
    if (def.view == ViewSelector::None) {
        return def.first_slot;
    }
    for (std::size_t i = 0; i < def.view_keys.size(); ++i) {
        if (def.view_keys[i] == selector) {
            return def.first_slot + static_cast<std::uint32_t>(i);
        }
    }
    return def.first_slot + static_cast<std::uint32_t>(def.view_keys.size());
}

}  // namespace fleetdesk::sim
