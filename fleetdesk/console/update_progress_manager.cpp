/*
 * Draws the progress of runs over hosts into list rows and tells the parent when a run has ended.
 * Each row's item reads the model's run and writes columns 1 (state) and 2 (progress); on
 * finishing it queues an event to its manager, which drops the item, counts remaining_ down and
 * notifies the parent at zero. Prepare may come before the jobs start, Start comes after them, and
 * UpdateHosts and PollRebootWaiters then redraw the rows. A row whose host is held by another run
 * follows that run instead.
 */
#include "fleetdesk/console/update_progress_manager.h"

#include <algorithm>

#include "fleetdesk/console/device_data.h"
#include "fleetdesk/console/fleetdesk_model.h"
#include "fleetdesk/core/bulk_operation.h"
#include "fleetdesk/vocabulary/device_types.h"

namespace fleetdesk {
namespace {

using RunSlot = FleetDeskModel::RunSlot;

wxString Text(const std::string& utf8) {
    return wxString::FromUTF8(utf8.data(), utf8.size());
}

wxString StateName(int state) {
    return wxString::FromUTF8(DeviceStateName(state));
}

// A tracker draws the model's run of the slot with its own kind's number.
static_assert(static_cast<int>(RunSlot::GetConfiguration) ==
              static_cast<int>(TrackerKind::GetConfiguration));
static_assert(static_cast<int>(RunSlot::SendConfiguration) ==
              static_cast<int>(TrackerKind::SendConfiguration));
static_assert(static_cast<int>(RunSlot::Firmware) == static_cast<int>(TrackerKind::Firmware));

// The cast goes by number and holds only because of the asserts above; a new tracker kind needs
// its own assert.
RunSlot SlotOf(TrackerKind kind) {
    return static_cast<RunSlot>(static_cast<int>(kind));
}

// While the unit goes to upgrade mode, uploads or cancels, a percentage
// would mean nothing: the row shows a dash.
bool IsSilentStep(UpgradeStep step) {
    return step == UpgradeStep::GoToUpgradeMode || step == UpgradeStep::UploadingFirmware ||
           step == UpgradeStep::Cancelling;
}

wxString Percent(int value) {
    return wxString::Format("%d %%", value);
}

}  // namespace

// --- OneDeviceProgress -----------------------------------------------------------

OneDeviceProgress::OneDeviceProgress(UpdateProgressManager& tracker, int row, int hostId)
    : tracker_(tracker), row_(row), hostId_(hostId) {}

// Looked up afresh on every call and null when the slot has no run, so callers test the pointer
// and do not keep it.
const core::HostRun* OneDeviceProgress::Host() const {
    const core::BulkOperation* run = tracker_.model_.Run(SlotOf(tracker_.kind_));
    return run != nullptr ? run->Host(hostId_) : nullptr;
}

DeviceData* OneDeviceProgress::Record() const {
    DeviceDataTable* table = tracker_.model_.GetDeviceTable();
    return table != nullptr ? table->Find(hostId_) : nullptr;
}

// A host without a record counts as Error, which also makes ProgressText show a dash for it.
int OneDeviceProgress::State() const {
    const DeviceData* record = Record();
    return record != nullptr ? record->GetState() : static_cast<int>(DeviceState::Error);
}

void OneDeviceProgress::SetColumn(int column, const wxString& text) {
    tracker_.rows_.SetRowText(hostId_, column, text);
}

wxString OneDeviceProgress::ProgressText(int result) const {
    if (State() == static_cast<int>(DeviceState::Error)) {
        return "-";
    }
    return Percent(result);
}

// Either sign is enough: a host with result 100 and a failure text has failed, and so has one with
// a negative result and no text.
bool OneDeviceProgress::Failed(const core::HostRun& host) {
    return host.result < 0 || !host.failure.empty();
}

// The run's own text wins; the error code is put into words only when there is none.
wxString OneDeviceProgress::FailureText(const core::HostRun& host) {
    return !host.failure.empty() ? Text(host.failure) : Text(DeviceErrorText(host.result));
}

void OneDeviceProgress::Finish() {
    // remaining_ drops once per event, so a second event for the same host must not be posted.
    if (finished_) {
        return;
    }
    finished_ = true;
    auto* event = new FleetDeskEvent(EVT_DEVICE_FINISHED, kDeviceFinishedId);
    event->SetInt(hostId_);
    // Queued, not handled at once: the handler erases this item, which would destroy it inside its
    // own Update and break the loops over items_. The queue takes ownership of the event.
    wxQueueEvent(&tracker_, event);
}

void OneDeviceProgress::UpdateFollower() {
    // Reads the run in the slot that Start stored in followSlot_, not the run of this tracker's
    // kind.
    const core::BulkOperation* run = tracker_.model_.Run(static_cast<RunSlot>(followSlot_));
    const core::HostRun* host = run != nullptr ? run->Host(hostId_) : nullptr;
    if (host == nullptr) {
        Finish();  // the run that kept the host busy is gone
        return;
    }
    wxString progress = ProgressText(host->result);
    // True during the restart wait as well, when the job is over but the host is not yet done.
    const bool jobEnded = host->phase != core::HostPhase::Running;
    if (host->done && Failed(*host)) {
        progress = FailureText(*host);
    }
    int state = State();
    if (host->done) {
        Finish();
    } else if (jobEnded && tracker_.kind_ == TrackerKind::GetConfiguration) {
        // A backup row waits for the job only: once it has ended the host
        // is free for this page, whatever restart the other page waits for.
        state = static_cast<int>(Failed(*host) ? DeviceState::Error : DeviceState::Ready);
        Finish();
    }
    SetColumn(1, StateName(state));
    SetColumn(2, progress);
}

void OneDeviceProgress::Update() {
    if (IsFollowing()) {
        UpdateFollower();
        return;
    }
    const core::HostRun* host = Host();
    // Without a started job the row is left as it is; Start decides whether such a host follows
    // another run or finishes.
    if (host == nullptr || !host->Started()) {
        return;
    }
    wxString progress = ProgressText(host->result);
    if (host->done) {
        if (Failed(*host)) {
            progress = FailureText(*host);
        } else if (host->missing_objects > 0) {
            progress = Percent(host->result) + " (" +
                       Text(core::MissingObjectsText(host->missing_objects)) + ")";
        }
        // Finish only queues an event, so the item still exists for the two column writes below.
        Finish();
    }
    SetColumn(1, StateName(State()));
    SetColumn(2, progress);
}

// --- OneSetConfigProgress ----------------------------------------------------------

OneSetConfigProgress::OneSetConfigProgress(UpdateProgressManager& tracker, int row, int hostId)
    : OneDeviceProgress(tracker, row, hostId) {
    phase_ = kPhaseSendConfiguration;
}

void OneSetConfigProgress::Update() {
    if (IsFollowing()) {
        UpdateFollower();
        return;
    }
    const core::HostRun* host = Host();
    if (host == nullptr || !host->Started()) {
        return;
    }
    wxString progress = ProgressText(host->result);
    // phase_ remembers the wait between calls: a row drawn during RebootWait and later done
    // without failure moves to kPhaseRebooted, while a job that ends with no wait seen keeps
    // kPhaseSendConfiguration.
    if (host->phase == core::HostPhase::RebootWait) {
        phase_ = kPhaseRebootWait;
    } else if (host->done) {
        if (Failed(*host)) {
            progress = FailureText(*host);
        } else if (phase_ == kPhaseRebootWait) {
            phase_ = kPhaseRebooted;
        }
        Finish();
    }
    SetColumn(1, StateName(State()));
    SetColumn(2, progress);
}

// --- OneUpFirmwareProgress ---------------------------------------------------------

OneUpFirmwareProgress::OneUpFirmwareProgress(UpdateProgressManager& tracker, int row, int hostId)
    : OneDeviceProgress(tracker, row, hostId) {
    phase_ = kPhaseFirmware;
}

void OneUpFirmwareProgress::Update() {
    if (IsFollowing()) {
        UpdateFollower();
        return;
    }
    const core::HostRun* host = Host();
    if (host == nullptr || !host->Started()) {
        return;
    }
    // Here the upgrade step decides about the dash; unlike ProgressText, the Error state of the
    // host's record does not hide the percentage.
    wxString progress = IsSilentStep(host->step) ? wxString("-") : Percent(host->result);
    if (host->result == err::kCancelledByUser) {
        progress = "Cancelled";
    }
    const bool running = host->phase == core::HostPhase::Running;
    if (host->phase == core::HostPhase::RebootWait) {
        phase_ = kPhaseRebootWait;
    } else if (host->done) {
        // A cancelled host is kept out of this branch so that "Cancelled" is not overwritten by a
        // failure text.
        if (host->result != err::kCancelledByUser && Failed(*host)) {
            progress = FailureText(*host);
        } else if (phase_ == kPhaseRebootWait) {
            phase_ = kPhaseRebooted;
        }
        Finish();
    }
    // While the job runs the row names its upgrade step; once it has ended
    // (waiting for the restart, or final) the host's state.
    SetColumn(1, running ? wxString::FromUTF8(UpgradeStepName(static_cast<int>(host->step)))
                         : StateName(State()));
    SetColumn(2, progress);
}

// --- UpdateProgressManager ---------------------------------------------------------

UpdateProgressManager::UpdateProgressManager(wxEvtHandler* parent, FleetDeskModel& model,
                                             ProgressRows& rows, TrackerKind kind)
    : parent_(parent), model_(model), rows_(rows), kind_(kind) {
    // Items post to the manager itself; the parent hears only of the whole operation, through
    // PostOperationFinished.
    Bind(EVT_DEVICE_FINISHED, &UpdateProgressManager::OnDeviceFinished, this, kDeviceFinishedId);
}

UpdateProgressManager::~UpdateProgressManager() {
    // Pending EVT_DEVICE_FINISHED posts go with the handler (wxEvtHandler).
    items_.clear();
}

// Adds to items_ and remaining_ without clearing them, so leftovers of an earlier run must be gone
// before the call.
void UpdateProgressManager::CreateItems() {
    int row = 0;
    for (const int hostId : rows_.RowHostIds()) {
        std::unique_ptr<OneDeviceProgress> item;
        switch (kind_) {
            case TrackerKind::GetConfiguration:
                item = std::make_unique<OneDeviceProgress>(*this, row, hostId);
                break;
            case TrackerKind::SendConfiguration:
                item = std::make_unique<OneSetConfigProgress>(*this, row, hostId);
                break;
            case TrackerKind::Firmware:
                item = std::make_unique<OneUpFirmwareProgress>(*this, row, hostId);
                break;
        }
        // A host listed twice cannot happen (the lists refuse duplicates);
        // should it, the second item replaces the first and both count.
        items_[hostId] = std::move(item);
        ++remaining_;
        ++row;
    }
}

// Creates the rows' items ahead of the run, so that reports arriving while jobs are still being
// started can be drawn.
void UpdateProgressManager::Prepare() {
    if (preparing_) {
        // The command that prepared them ended without a run.
        items_.clear();
        remaining_ = 0;
        // A finish event left from the dropped items would otherwise erase a new item with the
        // same host id and lower the new count.
        DeletePendingEvents();
    }
    preparing_ = true;
    started_ = true;
    CreateItems();
}

// Means that the job is over, not that the host is done: a host waiting for its restart counts,
// one whose job never started does not.
bool UpdateProgressManager::HasEnded(const OneDeviceProgress& item) const {
    const core::HostRun* host = item.Host();
    return host != nullptr && host->Started() && host->phase != core::HostPhase::Running;
}

// Sorts the unfinished rows by what became of their start: a running job is left to its reports,
// an ended one is drawn, a host busy with another run follows it, and a host without a job
// finishes at once. Call it after the run's jobs were started.
void UpdateProgressManager::Start() {
    if (!preparing_) {
        CreateItems();
    }
    preparing_ = false;
    started_ = true;
    // Brings the runs up to date first, since the sorting below relies on their phases.
    model_.PollRuns();
    const RunSlot slot = SlotOf(kind_);
    std::vector<OneDeviceProgress*> withoutJob;
    std::vector<OneDeviceProgress*> ended;
    for (const int hostId : rows_.RowHostIds()) {
        const auto it = items_.find(hostId);
        // An item can be missing here because it finished after Prepare and its event was already
        // handled.
        if (it == items_.end() || it->second->IsFinished() || it->second->IsFollowing()) {
            continue;
        }
        OneDeviceProgress* item = it->second.get();
        const core::HostRun* host = item->Host();
        if (host != nullptr && host->Started()) {
            // Drawn already when reports came in meanwhile; a job that has
            // ended before is drawn now, or the run would wait for a report
            // that never comes.
            if (HasEnded(*item)) {
                ended.push_back(item);
            }
            continue;
        }
        // Only a busy refusal leads to following; any other start error, or no slot found, leaves
        // the host without a job.
        const auto busyWith = host != nullptr && host->start == err::kDeviceBusy
                                  ? model_.SlotRunning(hostId, slot)
                                  : std::nullopt;
        if (busyWith) {
            item->followSlot_ = static_cast<int>(*busyWith);
            rows_.SetRowText(hostId, 1, "Host busy");
        } else {
            // No job runs for the host: no report will ever come for it.
            withoutJob.push_back(item);
        }
    }
    for (OneDeviceProgress* item : withoutJob) {
        rows_.SetRowText(item->GetHostId(), 1, StateName(item->State()));
        rows_.SetRowText(item->GetHostId(), 2, "-");
        item->Finish();
    }
    for (OneDeviceProgress* item : ended) {
        item->Update();
    }
    // Covers an empty list and prepared rows whose finish events were all handled before this
    // call, as no further event would end the run. Rows finished just above still count: with 3
    // rows and none started, remaining_ is 3 here and OnDeviceFinished ends the run at the third
    // event.
    if (remaining_ <= 0) {
        remaining_ = 0;
        PostOperationFinished();
    }
}

void UpdateProgressManager::UpdateHosts(const std::set<int>& hostIds) {
    // Spares the poll when no reported host has an unfinished row in this tracker.
    const bool any = std::any_of(hostIds.begin(), hostIds.end(), [this](int id) {
        const auto it = items_.find(id);
        return it != items_.end() && !it->second->IsFinished();
    });
    if (!any) {
        return;
    }
    model_.PollRuns();
    // Update never adds or removes items (removal is a posted event).
    for (auto& [id, item] : items_) {
        if (item->IsFinished()) {
            continue;
        }
        // The poll may have moved other hosts on too, so rows whose job has ended are redrawn
        // without a report of their own; a follower waits for its host's report or the next
        // PollRebootWaiters.
        if (hostIds.count(id) > 0 || (!item->IsFollowing() && HasEnded(*item))) {
            item->Update();
        }
    }
}

std::vector<int> UpdateProgressManager::RunningHostIds() const {
    std::vector<int> ids;
    for (const auto& [hostId, item] : items_) {
        // An item that has finished but whose event is still queued is left out already.
        if (!item->IsFinished()) {
            ids.push_back(hostId);
        }
    }
    return ids;
}

void UpdateProgressManager::PollRebootWaiters() {
    if (items_.empty()) {
        return;
    }
    model_.PollRuns();
    for (auto& [hostId, item] : items_) {
        // Rows with a running job are skipped, as their own reports draw them; followers are
        // included so that they notice when the other run ends or goes away.
        if (!item->IsFinished() && (item->IsFollowing() || HasEnded(*item))) {
            item->Update();
        }
    }
}

void UpdateProgressManager::Reset() {
    items_.clear();
    remaining_ = 0;
    preparing_ = false;
    // Keeps late finish events from counting against the next run. An operation event already
    // queued to the parent is not removed by this.
    DeletePendingEvents();
}

// Null once the host's finish event was handled, so the pointer must not be kept across event
// processing.
const OneDeviceProgress* UpdateProgressManager::Item(int hostId) const {
    const auto it = items_.find(hostId);
    return it != items_.end() ? it->second.get() : nullptr;
}

void UpdateProgressManager::OnDeviceFinished(FleetDeskEvent& event) {
    const auto it = items_.find(event.GetInt());
    if (it == items_.end()) {
        return;  // dropped by Reset
    }
    // The item is destroyed here, outside any Update or loop over items_.
    items_.erase(it);
    --remaining_;
    if (remaining_ <= 0) {
        remaining_ = 0;
        // A run still being started ends in Start, once the page is locked.
        if (!preparing_) {
            PostOperationFinished();
        }
    }
}

void UpdateProgressManager::PostOperationFinished() {
    if (parent_ == nullptr) {
        return;
    }
    auto* event = new FleetDeskEvent(EVT_OPERATION_FINISHED, kOperationFinishedId);
    // The kind tells the parent which of the trackers reporting to it has ended.
    event->SetInt(static_cast<int>(kind_));
    wxQueueEvent(parent_, event);
}

// --- OperationTrackers -----------------------------------------------------------

OperationTrackers::OperationTrackers(wxEvtHandler* parent, FleetDeskModel& model,
                                     ProgressRows& configRows, ProgressRows& firmwareRows)
    : send(parent, model, configRows, TrackerKind::SendConfiguration),
      get(parent, model, configRows, TrackerKind::GetConfiguration),
      firmware(parent, model, firmwareRows, TrackerKind::Firmware) {}

void OperationTrackers::OnStatusPass() {
    for (UpdateProgressManager* tracker : {&send, &get, &firmware}) {
        if (tracker->HasItems()) {
            tracker->PollRebootWaiters();
        }
    }
}

void OperationTrackers::OnProgress(const std::set<int>& hostIds) {
    // A report goes to every started tracker, because a job of one run may be followed by a row in
    // another.
    for (UpdateProgressManager* tracker : {&send, &get, &firmware}) {
        if (tracker->IsStarted()) {
            tracker->UpdateHosts(hostIds);
        }
    }
}

void OperationTrackers::Reset() {
    send.Reset();
    get.Reset();
    firmware.Reset();
}

}  // namespace fleetdesk
