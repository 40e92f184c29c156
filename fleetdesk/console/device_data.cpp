/*
 * Keeps the console's host records and the table that owns them, with one mutex guarding both. A
 * record starts with its own mutex; Add files it by kind and points its guard at the table's
 * mutex, so record getters and table searches then exclude each other. That mutex is not
 * recursive: code that already holds it must touch a record's fields directly and not through the
 * record's methods. The status thread takes a list of ids and then updates each by id, so it needs
 * no record pointer that the GUI thread could free meanwhile.
 */
#include "fleetdesk/console/device_data.h"

#include "fleetdesk/vocabulary/device_types.h"
#include "fleetdesk/vocabulary/fleetdesk_exception.h"

namespace fleetdesk {

// The other fields keep their defaults. The model creates a record from the id alone and fills it
// before Add, because Add files it by the kind it has at that moment.
DeviceData::DeviceData(int hostId, int kind) : hostId_(hostId) {
    fields_.kind = kind;
}

// The copy is complete before the lock is released. Separate getter calls lock one by one, so an
// update can fall between them.
DeviceFields DeviceData::Snapshot() const {
    std::lock_guard lock(Guard());
    return fields_;
}

wxString DeviceData::GetIpAddress() const {
    return Read(&DeviceFields::ipAddress);
}
wxString DeviceData::GetName() const {
    return Read(&DeviceFields::name);
}
wxString DeviceData::GetDescription() const {
    return Read(&DeviceFields::description);
}
wxString DeviceData::GetFirmwareVersion() const {
    return Read(&DeviceFields::firmwareVersion);
}
wxString DeviceData::GetPassword() const {
    return Read(&DeviceFields::password);
}
int DeviceData::GetKind() const {
    return Read(&DeviceFields::kind);
}
int DeviceData::GetState() const {
    return Read(&DeviceFields::state);
}
int DeviceData::GetUpgradeStep() const {
    return Read(&DeviceFields::upgradeStep);
}
bool DeviceData::IsConnected() const {
    return Read(&DeviceFields::connected);
}
bool DeviceData::IsPasswordAccepted() const {
    return Read(&DeviceFields::passwordAccepted);
}

void DeviceData::SetState(int state) {
    std::lock_guard lock(Guard());
    fields_.state = state;
}

void DeviceData::SetUpgradeStep(int step) {
    std::lock_guard lock(Guard());
    fields_.upgradeStep = step;
}

// `change` runs with the mutex held, so a getter called from inside it would wait for itself.
void DeviceData::Modify(const std::function<void(DeviceFields&)>& change) {
    std::lock_guard lock(Guard());
    change(fields_);
}

bool DeviceDataTable::KindOrder::operator()(const std::string& a, const std::string& b) const {
    // The host list shows the Linux-based kinds first; any other text sorts
    // with "Unknown device" at the end.
    static const char* const kOrder[] = {"TiriBox", "KelmaBox", "VardaBox2", "VardaBox8"};
    // Gives 0 to 3 for the listed kinds and 4 for any other text.
    auto rank = [](const std::string& text) {
        for (int i = 0; i < 4; ++i) {
            if (text == kOrder[i]) {
                return i;
            }
        }
        return 4;
    };
    const int ra = rank(a);
    const int rb = rank(b);
    // Equal ranks fall back to the text itself. Without that, two different unlisted kinds, both
    // rank 4, would count as the same map key and share one entry.
    return ra != rb ? ra < rb : a < b;
}

DeviceDataTable::~DeviceDataTable() {
    // A call that already holds the mutex finishes before the records are freed.
    std::lock_guard lock(mutex_);
    kinds_.clear();
}

DeviceData* DeviceDataTable::Add(std::unique_ptr<DeviceData> record) {
    std::lock_guard lock(mutex_);
    // The kind is read under the record's own guard (not yet this table's).
    int kind = 0;
    {
        std::lock_guard own(record->Guard());
        kind = record->fields_.kind;
    }
    // Creates the kind's map on first use. The duplicate test below covers this map alone, not the
    // other kinds.
    DeviceMap& map = kinds_[DeviceKindName(kind)];
    const int id = record->GetHostId();
    if (map.count(id) != 0) {
        throw FleetDeskException("Duplicate device in DeviceMap!");
    }
    // Switched only after the duplicate test, and after the record's own mutex has been released
    // above.
    record->guard_ = &mutex_;
    // Taken before the move, which leaves `record` null.
    DeviceData* raw = record.get();
    map.emplace(id, std::move(record));
    return raw;
}

void DeviceDataTable::Remove(int hostId) {
    // Freed outside the lock: the record's destructor needs no guard, and
    // nothing else can reach it once it is out of the map.
    std::unique_ptr<DeviceData> gone;
    // Locked after `gone` is declared: locals are destroyed in reverse order, so the mutex is
    // released before the record is freed.
    std::lock_guard lock(mutex_);
    for (auto& [kind, map] : kinds_) {
        auto it = map.find(hostId);
        if (it != map.end()) {
            gone = std::move(it->second);
            map.erase(it);
            return;
        }
    }
}

bool DeviceDataTable::Update(int hostId, const std::function<void(DeviceFields&)>& change) {
    std::lock_guard lock(mutex_);
    for (auto& [kind, map] : kinds_) {
        auto it = map.find(hostId);
        if (it != map.end()) {
            // A changed kind does not move the record to another map, which is why lookups by id
            // go through all the kinds.
            change(it->second->fields_);
            return true;
        }
    }
    // A normal outcome for the status thread: the host may have been removed after its id was
    // listed.
    return false;
}

DeviceData* DeviceDataTable::Find(int hostId) const {
    std::lock_guard lock(mutex_);
    for (const auto& [kind, map] : kinds_) {
        auto it = map.find(hostId);
        if (it != map.end()) {
            return it->second.get();
        }
    }
    return nullptr;
}

bool DeviceDataTable::ContainsHost(const wxString& address) const {
    std::lock_guard lock(mutex_);
    for (const auto& [kind, map] : kinds_) {
        for (const auto& [id, record] : map) {
            // Reads the field directly, since GetIpAddress would lock the mutex held here a second
            // time.
            if (record->fields_.ipAddress == address) {
                return true;
            }
        }
    }
    return false;
}

std::vector<DeviceData*> DeviceDataTable::Records() const {
    std::lock_guard lock(mutex_);
    std::vector<DeviceData*> out;
    for (const auto& [kind, map] : kinds_) {
        for (const auto& [id, record] : map) {
            out.push_back(record.get());
        }
    }
    return out;
}

std::vector<int> DeviceDataTable::HostIds() const {
    std::lock_guard lock(mutex_);
    std::vector<int> out;
    for (const auto& [kind, map] : kinds_) {
        for (const auto& [id, record] : map) {
            out.push_back(id);
        }
    }
    return out;
}

std::size_t DeviceDataTable::Size() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [kind, map] : kinds_) {
        n += map.size();
    }
    return n;
}

}  // namespace fleetdesk
