// Progress tracking of a bulk operation on the rows of an operation page's
// Selected Hosts list: column 1 the host's state (during a firmware upgrade
// its upgrade step), column 2 a percentage, "-", "Cancelled" or the error
// text. One UpdateProgressManager per page operation (send configuration,
// get configuration, firmware); one progress item per listed host while a
// run is going on.
//
// An item re-reads its host from the device library whenever the library
// reports progress for it (EVT_UPDATE_PROGRESS, routed by UpdateHost). When
// its job is over the item posts EVT_DEVICE_FINISHED (805, integer = host id)
// to its tracker, which deletes it in a later turn of the event loop (never
// inside its own Update); when every item of the run has finished, the
// tracker posts EVT_OPERATION_FINISHED (806, integer = its kind) to its
// parent. After a configuration send or a firmware upgrade of a Linux-based
// unit (TiriBox, KelmaBox) the item waits for the reboot: the row turns
// "Ready" only once the unit has been seen gone from the status passes
// (no system name) and then back (PollRebootWaiters, on EVT_UPDATE_DEVICE).
//
// The rows are written through ProgressRows, so the logic runs without a
// display; the window adapts it to its list control.
//
// Threads: GUI thread only (the events it handles were posted by library
// threads and are delivered here by the toolkit).
//
// Ownership: the tracker owns its items; the model and the rows are not
// owned and must outlive the tracker. The library is taken from the model at
// every read, so a workspace closed mid-run is seen (no library: the items
// are dropped by Reset, which the window calls when the workspace goes).
#pragma once

#include <wx/event.h>
#include <wx/string.h>

#include <map>
#include <memory>
#include <vector>

#include "fleetdesk/console/fleetdesk_events.h"

namespace fleetdesk {

class CDeviceLibrary;
class DeviceData;
class FleetDeskModel;

// The list a tracker writes: the hosts of its rows and two text columns.
class ProgressRows {
  public:
    // The host id of every row, in row order.
    virtual std::vector<int> RowHostIds() const = 0;
    // Column 1 (status) or 2 (progress) of the row showing `hostId`; nothing
    // when no row shows it (any more).
    virtual void SetRowText(int hostId, int column, const wxString& text) = 0;

  protected:
    ~ProgressRows() = default;
};

// The tracker's operation, also the integer of its EVT_OPERATION_FINISHED.
enum class TrackerKind : int {
    GetConfiguration = 0,
    SendConfiguration = 1,  // and restore default configuration
    Firmware = 2,
};

class UpdateProgressManager;

// Item phases.
inline constexpr int kPhaseSendConfiguration = 0;
inline constexpr int kPhaseGetConfiguration = 1;
inline constexpr int kPhaseFirmware = 2;
inline constexpr int kPhaseRebootWait = 3;
inline constexpr int kPhaseRebooted = 4;

// The item of a get-configuration run (and the base of the other two).
class OneDeviceProgress {
  public:
    OneDeviceProgress(UpdateProgressManager& tracker, int row, int hostId);
    virtual ~OneDeviceProgress() = default;
    OneDeviceProgress(const OneDeviceProgress&) = delete;
    OneDeviceProgress& operator=(const OneDeviceProgress&) = delete;

    // Re-reads the host and rewrites its row.
    virtual void Update();

    int GetHostId() const { return hostId_; }
    int GetRow() const { return row_; }
    int GetPhase() const { return phase_; }
    bool IsFinished() const { return finished_; }

  protected:
    friend class UpdateProgressManager;
    // The reading step: the job's last value (PollProgress; reaps a finished
    // job) and the record's state re-read from the library.
    int ReadProgress();
    // "-" when the record shows Error, otherwise "N %".
    wxString ProgressText(int result) const;
    // The reboot wait: gone once without a system name, then back -> Ready.
    void CheckReboot();
    // Posts EVT_DEVICE_FINISHED to the tracker, once.
    void Finish();
    void SetState(int state);
    int State() const;
    void SetColumn(int column, const wxString& text);
    CDeviceLibrary* Library() const;
    DeviceData* Record() const;

    UpdateProgressManager& tracker_;
    const int row_;
    const int hostId_;
    int phase_ = kPhaseGetConfiguration;
    bool gone_ = false;
    bool finished_ = false;
    // The item has read its host's job at least once.
    bool followed_ = false;
};

// Send configuration and restore default configuration.
class OneSetConfigProgress : public OneDeviceProgress {
  public:
    OneSetConfigProgress(UpdateProgressManager& tracker, int row, int hostId);
    void Update() override;
};

class OneUpFirmwareProgress : public OneDeviceProgress {
  public:
    OneUpFirmwareProgress(UpdateProgressManager& tracker, int row, int hostId);
    void Update() override;
};

class UpdateProgressManager : public wxEvtHandler {
  public:
    // `parent` receives EVT_OPERATION_FINISHED (not owned).
    UpdateProgressManager(wxEvtHandler* parent, FleetDeskModel& model, ProgressRows& rows,
                          TrackerKind kind);
    ~UpdateProgressManager() override;

    // Creates the items of a run over every row before its jobs start, so
    // that nothing a job reports is lost while the jobs are being started
    // (a per-host failure box holds the loop meanwhile): from here on the
    // items follow their hosts' reports and the status passes, but the run
    // cannot end before Start. A report for a host that has no job yet is
    // ignored until Start. Preparing again before Start drops the earlier
    // preparation (its command ended without a run).
    void Prepare();
    // Begins tracking a run over every row (the jobs were started just
    // before; Prepare first when the run was not prepared). A row whose host
    // shows neither Ready nor Getting configuration reads "Host busy". A row
    // whose host has no job at all (its start failed for another reason than
    // a running job) finishes at once, showing its state. A row whose job has
    // ended before its item saw the end is read now, so a run always ends
    // once every host's job has ended. A run whose items have all finished
    // (also a list without rows) posts EVT_OPERATION_FINISHED at once.
    void Start();
    // Update of the host's item, if this tracker has one.
    void UpdateHost(int hostId);
    // Update of every item waiting for its unit's reboot.
    void PollRebootWaiters();
    // Drops every item without posting anything (the workspace is going).
    void Reset();

    bool IsStarted() const { return started_; }
    // Between Prepare and Start.
    bool IsPreparing() const { return preparing_; }
    bool HasItems() const { return !items_.empty(); }
    // The hosts of the items that have not finished yet, ascending.
    std::vector<int> RunningHostIds() const;
    // Items of the current run not yet finished.
    int Remaining() const { return remaining_; }
    TrackerKind Kind() const { return kind_; }
    const OneDeviceProgress* Item(int hostId) const;

  private:
    friend class OneDeviceProgress;
    void OnDeviceFinished(FleetDeskEvent& event);
    void PostOperationFinished();
    void CreateItems();

    wxEvtHandler* parent_;
    FleetDeskModel& model_;
    ProgressRows& rows_;
    const TrackerKind kind_;
    bool started_ = false;
    bool preparing_ = false;
    std::map<int, std::unique_ptr<OneDeviceProgress>> items_;
    int remaining_ = 0;
};

// The three trackers of the main window and how the model's events reach
// them: send configuration and get configuration on the Configuration page's
// rows, firmware on the Firmware page's.
class OperationTrackers {
  public:
    OperationTrackers(wxEvtHandler* parent, FleetDeskModel& model, ProgressRows& configRows,
                      ProgressRows& firmwareRows);

    // EVT_UPDATE_DEVICE: reboot waiters of the send and firmware trackers
    // (the get tracker has none).
    void OnStatusPass();
    // EVT_UPDATE_PROGRESS: the host id to every started tracker, in the
    // order send, get, firmware.
    void OnProgress(int hostId);
    void Reset();

    UpdateProgressManager send;
    UpdateProgressManager get;
    UpdateProgressManager firmware;
};

}  // namespace fleetdesk
