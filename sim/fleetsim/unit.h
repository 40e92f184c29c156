// One simulated unit: its identity, its stored objects and its life (online,
// rebooting, new firmware). The state is shared by every protocol server that
// plays the unit (the SNMP agent, the Code Update peer, a web server of the
// Linux kinds), so every member function locks the unit and may be called
// from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/pacing.h"
#include "sim/fleetsim/object_schema.h"

namespace fleetdesk::sim {

// What a unit is, as the command line or a fleet file describes it.
struct UnitSetup {
    int kind = 1;  // DeviceKind 1..5
    std::string address;
    std::string password = "public";  // also the SNMP community
    // The community that SET requests must carry; empty: `password`. A unit
    // whose write community was changed answers reads with the host's
    // password but drops its writes (the console's write test then fails).
    std::string write_password;
    std::string name;
    std::string description;
    std::string firmware;
    std::string next_firmware;   // version after an upgrade; empty: the last number + 1
    std::optional<int> model;    // model object value; none: the object is not answered
    bool silent = false;         // answers nothing on any protocol
    bool never_returns = false;  // goes offline for good at its first reboot
    // An upgrade that reports success but leaves the firmware as it was:
    // the unit restarts and comes back with its old version.
    bool keeps_firmware = false;
    // A VardaBox unit that refuses to read this many of its plain
    // configuration objects (the last ones of its table answer noSuchName to
    // a get), as a unit with a damaged object store does; 0 none.
    int refused_objects = 0;
    // Where the unit announces itself once it serves, as a unit does after
    // its reset button was pressed and released (82 bytes to UDP 1810: its
    // MAC, the vendor prefix and its address's last three bytes, its address
    // and its name); empty: no announcement. 255.255.255.255 broadcasts it.
    std::string announce_to;
    // Reply delay of every protocol: each reply leaves `latency` plus a
    // random 0..`jitter` after its request arrived (real time, not scaled).
    Millis latency{0};
    Millis jitter{0};
    bool latency_given = false;  // latency set for this unit (not the fleet's)

    // The unit's web server: the whole interface of the Linux kinds (3, 4,
    // 5), the login page of the VardaBox kinds. The faults are the Linux
    // kinds' only.
    struct Web {
        bool enabled = true;          // false: TCP 80 refuses connections
        std::string password;         // login password; empty: the unit's password
        bool old_generation = false;  // no command script: upgrade.cgi + status.cgi
        bool busy = false;            // /tmp/installing exists at start
        bool bad_upload = false;      // answers a wrong digest for every upload
        bool drop_upload = false;     // drops the connection in the middle of an upload
        std::string install_error;    // the installation fails half-way with this text
    } web;

    // Fills every empty field with the kind's defaults (model number by kind,
    // name, description, firmware). `old_firmware` makes a VardaBox8 that has
    // no model object yet (identified only by its port-2 attribute).
    static UnitSetup Defaults(int kind, std::string address, bool old_firmware = false);
};

// SNMPv1 error status values (RFC 1157).
enum class SnmpStatus : int {
    NoError = 0,
    TooBig = 1,
    NoSuchName = 2,
    BadValue = 3,
    ReadOnly = 4,
    GenErr = 5,
};
const char* SnmpStatusName(SnmpStatus status);

class Unit {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `pacing` scales the reboot period; it must outlive the unit.
    Unit(UnitSetup setup, const Pacing& pacing, Clock clock = {});

    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;

    // Kind and address never change.
    int kind() const { return kind_; }
    const std::string& address() const { return address_; }

    // --- life -----------------------------------------------------------
    // False while silent or inside an offline period. Coming back applies a
    // firmware version waiting for the reboot.
    bool Online();
    // Goes offline for the nominal period (scaled by the pacing) and comes
    // back with `new_firmware` when given, in web mode `mode` (1 normal, 2
    // safe). A reboot during a reboot extends it. A unit that never returns
    // stays offline.
    void Reboot(Millis nominal_offline, std::optional<std::string> new_firmware = {}, int mode = 1);
    // Taken offline (true) or back online (false) by the operator of a
    // running fleet; independent of reboots.
    void SetHeldOffline(bool held);
    // When a reply to a request arriving now may leave: now + latency +
    // jitter, never before a reply given earlier (replies keep their order).
    std::chrono::steady_clock::time_point ReplyDue();
    void set_latency(Millis latency);
    Millis latency() const;
    // The firmware version a complete microcode transfer installs.
    std::string NextFirmware() const;
    int reboots() const;

    // --- state shared with other protocol servers -----------------------
    std::string password() const;
    void set_password(std::string password);
    std::string firmware() const;
    std::string name() const;
    std::string description() const;
    const UnitSetup::Web& web() const { return setup_.web; }  // constant after construction
    // The Linux kinds' web server keeps its mode here (1 normal, 2 safe).
    int mode() const;
    void set_mode(int mode);
    // Model number the code-transfer protocol reports (0 when none).
    int model_number() const;

    // --- SNMP -------------------------------------------------------------
    // `write`: the request is a SET (checked against the write community).
    bool CommunityMatches(std::string_view community, bool write = false) const;

    // `view` (may be null) receives the configuration code of the view that
    // answered (e.g. "[t4]"), empty for plain objects.
    SnmpStatus Get(const Oid& oid, SimValue* out, std::string* view = nullptr);
    SnmpStatus GetNext(const Oid& after, Oid* next, SimValue* out);

    struct SetItem {
        Oid oid;
        SimValue value;
    };
    // All or nothing, in order: every item is checked before any is stored.
    // On failure *error_index is the 1-based index of the failing item.
    // `views` (may be null) receives the view each item was stored into.
    SnmpStatus Set(std::span<const SetItem> items, int* error_index,
                   std::vector<std::string>* views = nullptr);

    // The stored value of a configuration object in the view of `code`
    // ("[t4]", "[d0]", "[t*]"; empty: the current view); none if unknown.
    std::optional<SimValue> Stored(std::string_view oid, std::string_view code = {}) const;

    // Puts every stored configuration object back to its initial value
    // (factory defaults; sysName becomes the unit's name again).
    void ResetConfiguration();

    // Every stored configuration object, one line per view slot in the
    // configuration-file line format: [code] oid type value, strings quoted.
    std::string DumpConfiguration() const;

  private:
    SnmpStatus CheckVisible(int index) const;
    bool Refused(int index) const;
    SimValue ValueOf(int index, std::string* view) const;
    std::uint32_t CurrentSlot(const ObjectDef& def) const;
    SimValue SlotValue(std::uint32_t slot) const;
    void StoreSlot(std::uint32_t slot, const SimValue& value);
    void ComeBackIfDue();
    void ResetLocked();

    const int kind_;
    const std::string address_;
    const ObjectSchema& schema_;
    const Pacing& pacing_;
    Clock clock_;

    mutable std::mutex mutex_;
    UnitSetup setup_;
    int mode_ = 1;
    int reboots_ = 0;
    std::chrono::steady_clock::time_point boot_time_;
    std::chrono::steady_clock::time_point offline_until_{};
    std::optional<std::string> pending_firmware_;
    bool held_offline_ = false;
    std::chrono::steady_clock::time_point last_reply_due_{};
    std::uint64_t jitter_state_ = 0;
    std::vector<std::int64_t> numbers_;  // per slot
    std::unordered_map<std::uint32_t, std::string>
        texts_;                 // string slots that differ from the initial
    std::vector<int> refused_;  // object indexes a get refuses (sorted)
};

}  // namespace fleetdesk::sim
