// Progress tracking of a bulk operation on the rows of an operation page's
// Selected Hosts list: column 1 the host's state (during a firmware upgrade
// its upgrade step), column 2 a percentage, "-", "Cancelled" or the error
// text. One UpdateProgressManager per page operation (send configuration,
// get configuration, firmware); one progress item per listed host while a
// run is going on.
//
// The tracker is a view of the model's run of its kind (a
// core::BulkOperation that the controller made and started): on every
// progress report (EVT_UPDATE_PROGRESS, routed by UpdateHost) and status
// pass (PollRebootWaiters, on EVT_UPDATE_DEVICE) it has the model poll the
// runs and draws the per-host records. The run decides what a host's end is,
// the reboot wait of a Linux-based unit included (its row says "Rebooting"
// until the run has seen the unit gone and back). When a host's record is
// final its item posts EVT_DEVICE_FINISHED (805, integer = host id) to its
// tracker, which deletes it in a later turn of the event loop (never inside
// its own Update); when every item of the run has finished, the tracker
// posts EVT_OPERATION_FINISHED (806, integer = its kind) to its parent.
//
// A host whose start the run refused because another job keeps it busy
// shows "Host busy" and follows that job's record in the other run: a
// get-configuration row ends with that job, the other rows also wait for
// the unit's restart that follows it.
//
// The rows are written through ProgressRows, so the logic runs without a
// display; the window adapts it to its list control.
//
// Threads: GUI thread only (the events it handles were posted by library
// threads and are delivered here by the toolkit).
//
// Ownership: the tracker owns its items; the model and the rows are not
// owned and must outlive the tracker. The run is looked up in the model at
// every draw, so a workspace closed mid-run is seen (no run: the items are
// dropped by Reset, which the window calls when the workspace goes).
#pragma once

#include <wx/event.h>
#include <wx/string.h>

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "fleetdesk/console/fleetdesk_events.h"

namespace fleetdesk {

namespace core {
struct HostRun;
}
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

    // Draws the host's record of the run into its row (the runs were
    // polled just before).
    virtual void Update();

    int GetHostId() const { return hostId_; }
    int GetRow() const { return row_; }
    int GetPhase() const { return phase_; }
    bool IsFinished() const { return finished_; }
    // The row follows a job of another run that keeps its host busy.
    bool IsFollowing() const { return followSlot_ >= 0; }

  protected:
    friend class UpdateProgressManager;
    // The host's record in the tracker's run; null when the run (or the
    // host in it) is gone.
    const core::HostRun* Host() const;
    // "-" when the record shows Error, otherwise "N %".
    wxString ProgressText(int result) const;
    // The text of a host whose run found it failed: the run's own failure,
    // else the error text of its result.
    static wxString FailureText(const core::HostRun& host);
    static bool Failed(const core::HostRun& host);
    // Draws a host kept busy by the other run's job, and finishes the row
    // once that job has ended (for a get-configuration row) or its run is
    // done with the host (the other rows).
    void UpdateFollower();
    // Posts EVT_DEVICE_FINISHED to the tracker, once.
    void Finish();
    int State() const;
    void SetColumn(int column, const wxString& text);
    DeviceData* Record() const;

    UpdateProgressManager& tracker_;
    const int row_;
    const int hostId_;
    int phase_ = kPhaseGetConfiguration;
    bool finished_ = false;
    // The run slot (TrackerKind) of the job this row follows; -1: none.
    int followSlot_ = -1;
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
    // that the rows follow their hosts' reports while a per-host failure box
    // holds the start loop; the run cannot end before Start. A host whose
    // job has not started yet is not drawn. Preparing again before Start
    // drops the earlier preparation (its command ended without a run).
    void Prepare();
    // Begins tracking the model's run of this kind over every row (its jobs
    // were started just before; Prepare first when the run was not
    // prepared). A row whose host the run refused as busy reads "Host busy"
    // and follows the job of the other run that keeps it busy; a row whose
    // start failed otherwise (or that has no record in the run) finishes at
    // once, showing its state and "-". A row whose host's job has ended
    // before is drawn now, so a run always ends once every host's record is
    // final. A run whose items have all finished (also a list without rows)
    // posts EVT_OPERATION_FINISHED at once.
    void Start();
    // Progress reports for the hosts: if this tracker has an unfinished item
    // for one of them, the model polls its runs once, and those items are
    // drawn, with every other item whose job has ended meanwhile.
    void UpdateHosts(const std::set<int>& hostIds);
    // A status pass: the model polls its runs, and every item whose job has
    // ended (a reboot wait among them) or that follows another run's job is
    // drawn.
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
    // Whether the item's host has left the running part of its run (its job
    // ended), so that a draw cannot be left for the next report.
    bool HasEnded(const OneDeviceProgress& item) const;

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

    // EVT_UPDATE_DEVICE: PollRebootWaiters of every tracker holding items.
    void OnStatusPass();
    // EVT_UPDATE_PROGRESS, for the hosts of the announcements taken
    // together: the ids to every started tracker, in the order send, get,
    // firmware.
    void OnProgress(const std::set<int>& hostIds);
    void Reset();

    UpdateProgressManager send;
    UpdateProgressManager get;
    UpdateProgressManager firmware;
};

}  // namespace fleetdesk
