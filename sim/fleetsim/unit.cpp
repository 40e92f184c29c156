/*
 * Answers SNMP reads and writes for one simulated unit and tracks its reboots, reply delays and
 * firmware version. The schema turns an OID into an object index; the object's value is either
 * worked out on demand or kept in a slot, numbers in numbers_ and strings in texts_. Get and
 * GetNext read through ValueOf, while Set checks its whole request before it writes through
 * StoreSlot. Reboot moves offline_until_ ahead and parks a new version, which a later Online call
 * installs. Methods that touch changing state lock mutex_; the private helpers expect it to be
 * held already, because it cannot be locked twice.
 */
#include "sim/fleetsim/unit.h"

#include <algorithm>
#include <cctype>

namespace fleetdesk::sim {

namespace {

// In bytes, for strings that arrive in a SET: 255 bytes are stored, 256 are answered with
// badValue.
constexpr std::size_t kMaxStringLength = 255;

struct KindDefaults {
    const char* name;
    const char* description;
    const char* firmware;
    std::optional<int> model;
};

// The model number is not the kind number: kind 4 has model 5. A kind outside 1 to 4 gets the last
// entry, which has no model, so its model object is answered with noSuchName.
KindDefaults DefaultsOf(int kind) {
    switch (kind) {
        case 1:
            return {"VardaBox2", "VardaBox2 environmental monitoring unit", "v3.12.4", 1};
        case 2:
            return {"VardaBox8", "VardaBox8 environmental monitoring unit", "v3.12.4", 2};
        case 3:
            return {"TiriBox", "TiriBox environmental monitoring unit", "1.6.2", 3};
        case 4:
            return {"KelmaBox", "KelmaBox environmental monitoring unit", "2.3.0", 5};
        default:
            return {"LinuxUnit", "Linux environmental monitoring unit", "1.0.7", std::nullopt};
    }
}

// "v3.12.4" -> "v3.12.5": the last run of digits counts up, keeping its width.
std::string BumpVersion(const std::string& version) {
    std::string out = version;
    // Text after the last digit run stays in place: "1.2-b" becomes "1.3-b".
    std::size_t end = out.size();
    while (end > 0 && !std::isdigit(static_cast<unsigned char>(out[end - 1]))) {
        --end;
    }
    // No digit at all: "beta" becomes "beta.1".
    if (end == 0) {
        return out + ".1";
    }
    std::size_t i = end;
    while (i > 0) {
        char& c = out[i - 1];
        if (c == '9') {
            c = '0';
            --i;
            // The carry has run out of digits, so the run grows by one: in "1.9" the 9 turns to 0,
            // the dot stops the carry, and the inserted 1 gives "1.10".
            if (i == 0 || !std::isdigit(static_cast<unsigned char>(out[i - 1]))) {
                out.insert(i, "1");
                break;
            }
        } else {
            ++c;
            break;
        }
    }
    return out;
}

std::string LastOctet(const std::string& address) {
    const auto dot = address.rfind('.');
    return dot == std::string::npos ? address : address.substr(dot + 1);
}

}  // namespace

const char* SnmpStatusName(SnmpStatus status) {
    switch (status) {
        case SnmpStatus::NoError:
            return "ok";
        case SnmpStatus::TooBig:
            return "tooBig";
        case SnmpStatus::NoSuchName:
            return "noSuchName";
        case SnmpStatus::BadValue:
            return "badValue";
        case SnmpStatus::ReadOnly:
            return "readOnly";
        case SnmpStatus::GenErr:
            return "genErr";
    }
    // Reached only by a number cast to SnmpStatus that matches no enumerator.
    return "genErr";
}

UnitSetup UnitSetup::Defaults(int kind, std::string address, bool old_firmware) {
    const KindDefaults d = DefaultsOf(kind);
    UnitSetup setup;
    setup.kind = kind;
    // Must come before the address is moved from on the next line.
    setup.name = std::string(d.name) + "-" + LastOctet(address);
    setup.address = std::move(address);
    setup.description = d.description;
    setup.firmware = d.firmware;
    setup.model = d.model;
    // Other kinds ignore old_firmware. Without a model number CheckVisible hides the model object.
    if (old_firmware && kind == 2) {
        setup.model.reset();
        setup.firmware = "v2.08.1";
    }
    return setup;
}

// kind_, address_ and schema_ are declared before setup_, so they read `setup` before it is moved
// from; keep that order in the class. ResetLocked runs without the lock here because no other
// thread can know the unit yet.
Unit::Unit(UnitSetup setup, const Pacing& pacing, Clock clock)
    : kind_(setup.kind),
      address_(setup.address),
      schema_(ObjectSchema::ForKind(setup.kind)),
      pacing_(pacing),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      setup_(std::move(setup)) {
    boot_time_ = clock_();
    // Seeding from the address gives units different delay sequences, and the same address the
    // same sequence when the library's hash is stable between runs.
    jitter_state_ = std::hash<std::string>{}(address_);
    ResetLocked();
    // The refused objects are plain stored settings from the end of the
    // table: never the port type or mode that other rows depend on, never
    // sysName (the status passes read it).
    const auto& objects = schema_.objects();
    // Marks the objects whose value picks the view of another object; CurrentSlot depends on them.
    std::vector<bool> selector(objects.size(), false);
    for (const ObjectDef& def : objects) {
        if (def.selector_object >= 0) {
            selector[static_cast<std::size_t>(def.selector_object)] = true;
        }
    }
    const int sys_name = schema_.Find(Oid{1, 3, 6, 1, 2, 1, 1, 5, 0});
    // Stops early when the table has too few suitable objects, so fewer than refused_objects may
    // be refused.
    for (int i = static_cast<int>(objects.size()) - 1;
         i >= 0 && static_cast<int>(refused_.size()) < setup_.refused_objects; --i) {
        const ObjectDef& def = objects[static_cast<std::size_t>(i)];
        if (def.source == ObjectSource::Stored && def.view == ViewSelector::None &&
            def.access == ObjectAccess::ReadWrite && !selector[static_cast<std::size_t>(i)] &&
            i != sys_name) {
            refused_.push_back(i);
        }
    }
    // Collected from the end, thus in descending order; the binary search in Refused needs them
    // ascending.
    std::sort(refused_.begin(), refused_.end());
}

bool Unit::Refused(int index) const {
    return std::binary_search(refused_.begin(), refused_.end(), index);
}

void Unit::ResetConfiguration() {
    std::lock_guard lock(mutex_);
    ResetLocked();
}

// Caller holds mutex_, except in the constructor. Selector objects return to their initial values
// too, so the current views change with them. Password, firmware, mode and offline state live
// elsewhere and are kept.
void Unit::ResetLocked() {
    const auto& slots = schema_.slots();
    numbers_.assign(slots.size(), 0);
    for (std::size_t i = 0; i < slots.size(); ++i) {
        numbers_[i] = slots[i].initial.number;
    }
    // With no entry in texts_, SlotValue falls back to the schema's initial text.
    texts_.clear();
    // sysName is a stored, writable object that starts as the unit's name.
    const int sys_name = schema_.Find(Oid{1, 3, 6, 1, 2, 1, 1, 5, 0});
    // A SET of sysName changes only texts_, never setup_.name, which is why the configured name is
    // still there to restore. An empty name leaves the schema's initial text.
    if (sys_name >= 0 && !setup_.name.empty()) {
        texts_[schema_.objects()[sys_name].first_slot] = setup_.name;
    }
}

bool Unit::Online() {
    std::lock_guard lock(mutex_);
    if (setup_.silent || held_offline_) {
        return false;
    }
    // Skipped while the unit is silent or held, so a parked firmware version waits until neither
    // applies.
    ComeBackIfDue();
    return clock_() >= offline_until_;
}

// Separate from offline_until_: releasing a unit in the middle of a reboot leaves it offline until
// that reboot ends.
void Unit::SetHeldOffline(bool held) {
    std::lock_guard lock(mutex_);
    held_offline_ = held;
}

void Unit::set_latency(Millis latency) {
    std::lock_guard lock(mutex_);
    setup_.latency = latency;
}

Millis Unit::latency() const {
    std::lock_guard lock(mutex_);
    return setup_.latency;
}

// Uses the real steady clock, not clock_, because its callers sleep or wait until the returned
// time.
std::chrono::steady_clock::time_point Unit::ReplyDue() {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    Millis delay = setup_.latency;
    if (setup_.jitter.count() > 0) {
        // splitmix64: a cheap, well-spread sequence per unit.
        std::uint64_t z = (jitter_state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        // The modulus is jitter + 1 so that the upper bound can occur: a jitter of 20 ms gives 0
        // to 20.
        delay += Millis(
            static_cast<long long>(z % static_cast<std::uint64_t>(setup_.jitter.count() + 1)));
    }
    // Keeps replies in order. With latency 50 and jitter 20, a request at 0 ms may get 70; one at
    // 5 ms that draws 0 would get 55 and is raised to 70.
    last_reply_due_ = std::max(last_reply_due_, now + delay);
    return last_reply_due_;
}

// Caller holds mutex_. Only Online calls this, so firmware() reports the old version until someone
// asks whether the unit is online.
void Unit::ComeBackIfDue() {
    const auto now = clock_();
    if (now >= offline_until_ && pending_firmware_) {
        setup_.firmware = *pending_firmware_;
        pending_firmware_.reset();
    }
}

void Unit::Reboot(Millis nominal_offline, std::optional<std::string> new_firmware, int mode) {
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    if (setup_.never_returns) {
        offline_until_ = std::chrono::steady_clock::time_point::max();
    } else {
        // The later end wins: unscaled, a 30 s reboot at 0 s followed by a 10 s one at 5 s still
        // ends at 30 s.
        offline_until_ = std::max(offline_until_, now + pacing_.Scaled(nominal_offline));
    }
    // Uptime counts from the moment the unit returns, so this lies in the future while it is
    // offline.
    boot_time_ = offline_until_;
    // Takes effect at once, not on return, and replaces whatever set_mode stored.
    mode_ = mode;
    ++reboots_;
    // A reboot without a new version leaves one parked by an earlier reboot in place.
    if (new_firmware && !setup_.keeps_firmware) {
        pending_firmware_ = std::move(new_firmware);
    }
}

std::string Unit::NextFirmware() const {
    std::lock_guard lock(mutex_);
    return setup_.next_firmware.empty() ? BumpVersion(setup_.firmware) : setup_.next_firmware;
}

int Unit::reboots() const {
    std::lock_guard lock(mutex_);
    return reboots_;
}

std::string Unit::password() const {
    std::lock_guard lock(mutex_);
    return setup_.password;
}

void Unit::set_password(std::string password) {
    std::lock_guard lock(mutex_);
    setup_.password = std::move(password);
}

std::string Unit::firmware() const {
    std::lock_guard lock(mutex_);
    return setup_.firmware;
}

std::string Unit::name() const {
    std::lock_guard lock(mutex_);
    return setup_.name;
}

std::string Unit::description() const {
    std::lock_guard lock(mutex_);
    return setup_.description;
}

int Unit::mode() const {
    std::lock_guard lock(mutex_);
    return mode_;
}

void Unit::set_mode(int mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
}

int Unit::model_number() const {
    std::lock_guard lock(mutex_);
    return setup_.model.value_or(0);
}

bool Unit::CommunityMatches(std::string_view community, bool write) const {
    std::lock_guard lock(mutex_);
    // Once a write password is set, the ordinary password no longer opens a SET.
    if (write && !setup_.write_password.empty()) {
        return community == setup_.write_password;
    }
    return community == setup_.password;
}

// Accepts the -1 of a failed lookup, so callers can pass the result of Find straight in; the test
// must precede the table access.
SnmpStatus Unit::CheckVisible(int index) const {
    if (index < 0) {
        return SnmpStatus::NoSuchName;
    }
    if (schema_.objects()[index].source == ObjectSource::Model && !setup_.model) {
        return SnmpStatus::NoSuchName;
    }
    return SnmpStatus::NoError;
}

// The selector's present number decides which of the object's slots is read or written. Values in
// the other slots stay and show again when the selector changes back.
std::uint32_t Unit::CurrentSlot(const ObjectDef& def) const {
    if (def.view == ViewSelector::None || def.selector_object < 0) {
        return def.first_slot;
    }
    const ObjectDef& selector = schema_.objects()[def.selector_object];
    return schema_.SlotFor(def, numbers_[selector.first_slot]);
}

SimValue Unit::SlotValue(std::uint32_t slot) const {
    const SlotDef& def = schema_.slots()[slot];
    SimValue v;
    v.type = def.type;
    if (def.type == 's') {
        auto it = texts_.find(slot);
        v.text = it != texts_.end() ? it->second : def.initial.text;
    } else {
        v.number = numbers_[slot];
    }
    return v;
}

// The value's type picks the store, while SlotValue goes by the slot's type; the two must agree or
// the value is never read back.
void Unit::StoreSlot(std::uint32_t slot, const SimValue& value) {
    if (value.type == 's') {
        texts_[slot] = value.text;
    } else {
        numbers_[slot] = value.number;
    }
}

SimValue Unit::ValueOf(int index, std::string* view) const {
    const ObjectDef& def = schema_.objects()[index];
    SimValue v;
    v.type = def.type;
    switch (def.source) {
        case ObjectSource::Stored: {
            const std::uint32_t slot = CurrentSlot(def);
            if (view) {
                *view = schema_.slots()[slot].code;
            }
            return SlotValue(slot);
        }
        case ObjectSource::SysDescr:
            v.text = setup_.description;
            break;
        case ObjectSource::UpTime: {
            const auto since = clock_() - boot_time_;
            // TimeTicks are hundredths of a second: 12345 ms gives 1234. During a reboot
            // boot_time_ is still ahead, and the negative difference becomes 0.
            v.number = std::max<std::int64_t>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count() / 10);
            // Wraps like a 32-bit counter, after about 497 days.
            v.number &= 0xFFFFFFFF;
            break;
        }
        case ObjectSource::Firmware:
            v.text = setup_.firmware;
            break;
        case ObjectSource::Model:
            v.number = setup_.model.value_or(0);
            break;
        case ObjectSource::Load: {
            static const char* kLoads[] = {"0.08", "0.05", "0.01"};
            // Ports 1, 2 and 3 take the texts in order and port 4 starts again; the port must be
            // at least 1.
            v.text = kLoads[(def.port - 1) % 3];
            break;
        }
        case ObjectSource::Reading:
            v.number = 21 + def.port;  // degrees of a quiet room
            break;
        case ObjectSource::SiblingWriter:
            v.number = 0;  // a command object: the setting shows in its sibling
            break;
    }
    return v;
}

SnmpStatus Unit::Get(const Oid& oid, SimValue* out, std::string* view) {
    std::lock_guard lock(mutex_);
    const int index = schema_.Find(oid);
    // On any failure *out is left untouched.
    if (auto s = CheckVisible(index); s != SnmpStatus::NoError) {
        return s;
    }
    if (Refused(index)) {
        return SnmpStatus::NoSuchName;
    }
    *out = ValueOf(index, view);
    return SnmpStatus::NoError;
}

SnmpStatus Unit::GetNext(const Oid& after, Oid* next, SimValue* out) {
    std::lock_guard lock(mutex_);
    int index = schema_.FindNext(after);
    // Steps over a hidden model object so that a walk continues past it; this relies on the table
    // being in OID order. The refused list is not consulted, so a walk still returns those
    // objects.
    while (index >= 0 && CheckVisible(index) != SnmpStatus::NoError) {
        index = index + 1 < static_cast<int>(schema_.objects().size()) ? index + 1 : -1;
    }
    if (index < 0) {
        return SnmpStatus::NoSuchName;
    }
    *next = schema_.objects()[index].oid;
    *out = ValueOf(index, nullptr);
    return SnmpStatus::NoError;
}

// Works in two passes under one lock, so no other thread sees half a request. The first pass sets
// *error_index before checking each item, so an early return leaves it at the failing one.
SnmpStatus Unit::Set(std::span<const SetItem> items, int* error_index,
                     std::vector<std::string>* views) {
    std::lock_guard lock(mutex_);
    std::vector<int> indexes;
    indexes.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        *error_index = static_cast<int>(i + 1);
        const int index = schema_.Find(items[i].oid);
        if (auto s = CheckVisible(index); s != SnmpStatus::NoError) {
            return s;
        }
        const ObjectDef& def = schema_.objects()[index];
        if (def.access == ObjectAccess::ReadOnly) {
            return SnmpStatus::ReadOnly;
        }
        const SimValue& v = items[i].value;
        if (v.type != def.type) {
            return SnmpStatus::BadValue;  // SNMPv1 has no wrongType
        }
        if (v.type == 's' && v.text.size() > kMaxStringLength) {
            return SnmpStatus::BadValue;
        }
        // SimValue numbers are 64 bits wide, while an INTEGER here must fit 32 signed bits.
        if (v.type == 'i' && (v.number < INT32_MIN || v.number > INT32_MAX)) {
            return SnmpStatus::BadValue;
        }
        indexes.push_back(index);
    }
    *error_index = 0;
    if (views) {
        views->clear();
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        const ObjectDef* def = &schema_.objects()[indexes[i]];
        // A command object passes its value on to its sibling, whose slot is the one that changes;
        // reading the command object itself gives 0.
        if (def->source == ObjectSource::SiblingWriter && def->sibling_object >= 0) {
            def = &schema_.objects()[def->sibling_object];
        }
        // Looked up as each item is stored, not in the first pass: a selector set earlier in the
        // same request sends later items to the new view, and one set after them does not.
        const std::uint32_t slot = CurrentSlot(*def);
        if (views) {
            views->push_back(schema_.slots()[slot].code);
        }
        StoreSlot(slot, items[i].value);
    }
    return SnmpStatus::NoError;
}

std::optional<SimValue> Unit::Stored(std::string_view oid, std::string_view code) const {
    std::lock_guard lock(mutex_);
    const int index = schema_.Find(oid);
    if (index < 0 || schema_.objects()[index].source != ObjectSource::Stored) {
        return std::nullopt;
    }
    const ObjectDef& def = schema_.objects()[index];
    if (code.empty()) {
        return SlotValue(CurrentSlot(def));
    }
    // An object with views owns consecutive slots, one more than it has keys: with 3 keys and
    // first slot 10, slots 10 to 13 are searched.
    const std::size_t views = def.view == ViewSelector::None ? 1 : def.view_keys.size() + 1;
    for (std::size_t i = 0; i < views; ++i) {
        if (schema_.slots()[def.first_slot + i].code == code) {
            return SlotValue(def.first_slot + static_cast<std::uint32_t>(i));
        }
    }
    return std::nullopt;
}

// Goes through SlotValue, so strings never set appear with their initial text. The lock is held
// throughout, so the dump shows a single moment.
std::string Unit::DumpConfiguration() const {
    std::lock_guard lock(mutex_);
    std::string out;
    const auto& slots = schema_.slots();
    for (std::uint32_t slot = 0; slot < slots.size(); ++slot) {
        const SlotDef& s = slots[slot];
        const SimValue v = SlotValue(slot);
        if (!s.code.empty()) {
            out += s.code;
            out.push_back(' ');
        }
        out += OidText(schema_.objects()[s.object].oid);
        out.push_back(' ');
        out.push_back(s.type);
        out.push_back(' ');
        if (s.type == 's') {
            out += "\"" + v.text + "\"";
        } else {
            out += v.ToText();
        }
        out.push_back('\n');
    }
    return out;
}

}  // namespace fleetdesk::sim
