// DeviceData: the console's copy of one host's state, which the windows show
// (they keep pointers to these records as list item data). DeviceDataTable:
// every record of the open workspace, grouped by kind.
//
// Threads: records are read by the GUI thread (rows, progress items,
// dialogs) and written by the status refresher's thread (the model's
// OnStatusRefreshed) and the GUI thread. Every field access goes through one
// mutex owned by the table the record belongs to (a record outside a table
// uses its own), held only while values are copied in or out, never across a
// network call. Structural changes (Add, Remove, destruction) happen on the
// GUI thread only, so a record pointer that the GUI thread holds stays valid
// until the GUI thread itself removes the record or drops the table.
#pragma once

#include <wx/string.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fleetdesk {

// The values of one record, copied out together (one lock for a whole row).
struct DeviceFields {
    wxString ipAddress;            // the host text the operator entered
    wxString name;                 // the unit's system name; empty when unknown
    wxString description;          // empty when unknown
    wxString firmwareVersion;      // empty when unknown
    wxString password;             // the plain host password
    int kind = 0;                  // DeviceKind number
    int state = 1;                 // DeviceState number (1 Ready)
    int upgradeStep = 1;           // UpgradeStep number
    bool connected = true;         // the unit answered the last status pass
    bool passwordAccepted = true;  // the last SNMP write test with the password succeeded
};

class DeviceData {
  public:
    explicit DeviceData(int hostId, int kind = 0);
    DeviceData(const DeviceData&) = delete;
    DeviceData& operator=(const DeviceData&) = delete;

    // The workspace's host id; fixed for the record's life (no lock needed).
    int GetHostId() const { return hostId_; }

    // Consistent copy of every field.
    DeviceFields Snapshot() const;
    wxString GetIpAddress() const;
    wxString GetName() const;
    wxString GetDescription() const;
    wxString GetFirmwareVersion() const;
    wxString GetPassword() const;
    int GetKind() const;
    int GetState() const;
    int GetUpgradeStep() const;
    bool IsConnected() const;
    bool IsPasswordAccepted() const;

    void SetState(int state);
    void SetUpgradeStep(int step);
    // Changes several fields under one lock. `change` must not call back
    // into this record or its table.
    void Modify(const std::function<void(DeviceFields&)>& change);

  private:
    friend class DeviceDataTable;
    std::mutex& Guard() const { return *guard_; }
    template <class T>
    T Read(T DeviceFields::*field) const {
        std::lock_guard lock(Guard());
        return fields_.*field;
    }

    const int hostId_;
    mutable std::mutex ownGuard_;
    std::mutex* guard_ = &ownGuard_;  // the owning table's mutex once added
    DeviceFields fields_;
};

// Host id -> record, ascending by id; the table owns the records.
using DeviceMap = std::map<int, std::unique_ptr<DeviceData>>;

class DeviceDataTable {
  public:
    DeviceDataTable() = default;
    DeviceDataTable(const DeviceDataTable&) = delete;
    DeviceDataTable& operator=(const DeviceDataTable&) = delete;
    ~DeviceDataTable();

    // GUI thread. Takes ownership; the record is filed under the display
    // text of its kind. Throws FleetDeskException "Duplicate device in
    // DeviceMap!" when that kind already holds the host id (the record is
    // then freed).
    DeviceData* Add(std::unique_ptr<DeviceData> record);
    // GUI thread. Removes and frees the record with this host id (under
    // whatever kind it is filed); nothing happens when there is none.
    void Remove(int hostId);
    // Applies `change` to the record of this host id under the table's
    // mutex, atomically with finding it (any thread). False when there is
    // no such record. `change` must not call back into the table.
    bool Update(int hostId, const std::function<void(DeviceFields&)>& change);
    // The first record with this host id in iteration order, or null.
    DeviceData* Find(int hostId) const;
    // True when a record's IP address equals the text exactly.
    bool ContainsHost(const wxString& address) const;
    // Every record in iteration order: TiriBox, KelmaBox, VardaBox2,
    // VardaBox8, Unknown device; within a kind ascending host id.
    std::vector<DeviceData*> Records() const;
    std::vector<int> HostIds() const;
    std::size_t Size() const;

  private:
    // Orders the kinds' display texts in the table's fixed iteration order.
    struct KindOrder {
        bool operator()(const std::string& a, const std::string& b) const;
    };

    mutable std::mutex mutex_;
    std::map<std::string, DeviceMap, KindOrder> kinds_;
};

}  // namespace fleetdesk
