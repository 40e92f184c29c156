#include "fleetdesk/console/update_progress_manager.h"

#include <array>

#include "fleetdesk/console/device_data.h"
#include "fleetdesk/console/fleetdesk_model.h"
#include "fleetdesk/jobs/device_library.h"
#include "fleetdesk/vocabulary/device_types.h"

namespace fleetdesk {
namespace {

constexpr int kUnknownHost = err::kDeviceNotFound;

wxString Text(const std::string& utf8) {
    return wxString::FromUTF8(utf8.data(), utf8.size());
}

wxString StateName(int state) {
    return wxString::FromUTF8(DeviceStateName(state));
}

bool IsLinuxBased(int kind) {
    return kind == static_cast<int>(DeviceKind::TiriBox) ||
           kind == static_cast<int>(DeviceKind::KelmaBox);
}

}  // namespace

// --- OneDeviceProgress -----------------------------------------------------------

OneDeviceProgress::OneDeviceProgress(UpdateProgressManager& tracker, int row, int hostId)
    : tracker_(tracker), row_(row), hostId_(hostId) {}

CDeviceLibrary* OneDeviceProgress::Library() const {
    return tracker_.model_.GetLibrary();
}

DeviceData* OneDeviceProgress::Record() const {
    DeviceDataTable* table = tracker_.model_.GetDeviceTable();
    return table != nullptr ? table->Find(hostId_) : nullptr;
}

void OneDeviceProgress::SetState(int state) {
    if (DeviceData* record = Record()) {
        record->SetState(state);
    }
}

int OneDeviceProgress::State() const {
    const DeviceData* record = Record();
    return record != nullptr ? record->GetState() : static_cast<int>(DeviceState::Error);
}

void OneDeviceProgress::SetColumn(int column, const wxString& text) {
    tracker_.rows_.SetRowText(hostId_, column, text);
}

int OneDeviceProgress::ReadProgress() {
    CDeviceLibrary* library = Library();
    if (library == nullptr) {
        return kUnknownHost;
    }
    followed_ = true;
    const int result = library->PollProgress(hostId_);
    SetState(library->GetState(hostId_));
    return result;
}

wxString OneDeviceProgress::ProgressText(int result) const {
    if (State() == static_cast<int>(DeviceState::Error)) {
        return "-";
    }
    return wxString::Format("%d %%", result);
}

void OneDeviceProgress::Finish() {
    if (finished_) {
        return;
    }
    finished_ = true;
    auto* event = new FleetDeskEvent(EVT_DEVICE_FINISHED, kDeviceFinishedId);
    event->SetInt(hostId_);
    wxQueueEvent(&tracker_, event);
}

void OneDeviceProgress::CheckReboot() {
    CDeviceLibrary* library = Library();
    std::array<char, 256> name{};
    const bool known =
        library != nullptr && library->GetSystemName(hostId_, name.data(), name.size()) > 0;
    if (!known) {
        gone_ = true;
        if (library == nullptr) {
            Finish();  // nothing left to wait for
        }
        return;
    }
    if (gone_) {
        SetState(static_cast<int>(DeviceState::Ready));
        SetColumn(1, StateName(static_cast<int>(DeviceState::Ready)));
        phase_ = kPhaseRebooted;
        Finish();
    }
}

void OneDeviceProgress::Update() {
    const int result = ReadProgress();
    wxString progress = ProgressText(result);
    if (result < 0) {
        progress = Text(DeviceErrorText(result));
        Finish();
    } else if (result == 100) {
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
    if (phase_ == kPhaseRebootWait) {
        CheckReboot();
        return;
    }
    if (phase_ != kPhaseSendConfiguration) {
        return;
    }
    const int result = ReadProgress();
    wxString progress = ProgressText(result);
    if (result < 0) {
        progress = Text(DeviceErrorText(result));
        Finish();
    } else if (result == 100) {
        const DeviceData* record = Record();
        if (record != nullptr && IsLinuxBased(record->GetKind())) {
            phase_ = kPhaseRebootWait;
            SetState(static_cast<int>(DeviceState::Rebooting));
        } else {
            Finish();
        }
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
    if (phase_ == kPhaseRebootWait) {
        CheckReboot();
        return;
    }
    if (phase_ != kPhaseFirmware) {
        return;
    }
    const int result = ReadProgress();
    CDeviceLibrary* library = Library();
    const int step = library != nullptr ? library->GetUpgradeStep(hostId_)
                                        : static_cast<int>(UpgradeStep::Unknown);
    if (DeviceData* record = Record()) {
        record->SetUpgradeStep(step);
    }
    const bool silentStep = step == static_cast<int>(UpgradeStep::GoToUpgradeMode) ||
                            step == static_cast<int>(UpgradeStep::UploadingFirmware) ||
                            step == static_cast<int>(UpgradeStep::Cancelling);
    wxString progress = silentStep ? wxString("-") : wxString::Format("%d %%", result);
    const bool wasFinished = finished_;
    if (result == err::kCancelledByUser) {
        phase_ = kPhaseRebootWait;
        SetState(static_cast<int>(DeviceState::Rebooting));
        progress = "Cancelled";
    } else if (result < 0) {
        progress = Text(DeviceErrorText(result));
        Finish();
    } else if (result == 100) {
        // A Linux-based unit restarts into its new firmware. The job's last
        // report (100) no longer carries the installing step, so the kind
        // decides as well.
        const DeviceData* record = Record();
        if (step == static_cast<int>(UpgradeStep::InstallingFirmware) ||
            (record != nullptr && IsLinuxBased(record->GetKind()))) {
            phase_ = kPhaseRebootWait;
            SetState(static_cast<int>(DeviceState::Rebooting));
        } else {
            Finish();
        }
    }
    const bool finishedNow = finished_ && !wasFinished;
    SetColumn(1, phase_ == kPhaseRebootWait || finishedNow
                     ? StateName(State())
                     : wxString::FromUTF8(UpgradeStepName(step)));
    SetColumn(2, progress);
}

// --- UpdateProgressManager ---------------------------------------------------------

UpdateProgressManager::UpdateProgressManager(wxEvtHandler* parent, FleetDeskModel& model,
                                             ProgressRows& rows, TrackerKind kind)
    : parent_(parent), model_(model), rows_(rows), kind_(kind) {
    Bind(EVT_DEVICE_FINISHED, &UpdateProgressManager::OnDeviceFinished, this, kDeviceFinishedId);
}

UpdateProgressManager::~UpdateProgressManager() {
    // Pending EVT_DEVICE_FINISHED posts go with the handler (wxEvtHandler).
    items_.clear();
}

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

void UpdateProgressManager::Prepare() {
    if (preparing_) {
        // The command that prepared them ended without a run.
        items_.clear();
        remaining_ = 0;
        DeletePendingEvents();
    }
    preparing_ = true;
    started_ = true;
    CreateItems();
}

void UpdateProgressManager::Start() {
    if (!preparing_) {
        CreateItems();
    }
    preparing_ = false;
    started_ = true;
    CDeviceLibrary* library = model_.GetLibrary();
    std::vector<OneDeviceProgress*> withoutJob;
    std::vector<OneDeviceProgress*> endedUnseen;
    for (const int hostId : rows_.RowHostIds()) {
        const auto it = items_.find(hostId);
        // Finished while the jobs were being started, or already following
        // its job (reports came in meanwhile): its row shows what it does.
        if (it == items_.end() || it->second->IsFinished() || it->second->followed_) {
            continue;
        }
        OneDeviceProgress* item = it->second.get();
        const DeviceData* record = item->Record();
        const int state = record != nullptr ? record->GetState() : 0;
        if (state != static_cast<int>(DeviceState::Ready) &&
            state != static_cast<int>(DeviceState::GettingConfiguration)) {
            rows_.SetRowText(hostId, 1, "Host busy");
        }
        if (library == nullptr || !library->HasRunningJob(hostId)) {
            // No job runs for the host (its start failed and nothing keeps
            // it busy): no progress report will ever come for it.
            withoutJob.push_back(item);
        } else if (CanStartOperation(library->GetState(hostId))) {
            // Its job is over, but no report of it reached the item: read
            // its end now (this also reaps the job), or the run would wait
            // for a report that never comes.
            endedUnseen.push_back(item);
        }
    }
    for (OneDeviceProgress* item : withoutJob) {
        rows_.SetRowText(item->GetHostId(), 1, StateName(item->State()));
        rows_.SetRowText(item->GetHostId(), 2, "-");
        item->Finish();
    }
    for (OneDeviceProgress* item : endedUnseen) {
        item->Update();
    }
    if (remaining_ <= 0) {
        remaining_ = 0;
        PostOperationFinished();
    }
}

void UpdateProgressManager::UpdateHost(int hostId) {
    const auto it = items_.find(hostId);
    if (it == items_.end() || it->second->IsFinished()) {
        return;
    }
    if (preparing_ && !it->second->followed_) {
        // Before Start only a job's reports count: a host whose job has not
        // been started yet may report other things (a fetched unit log),
        // and its last value belongs to an earlier job.
        CDeviceLibrary* library = model_.GetLibrary();
        if (library == nullptr || !library->HasRunningJob(hostId)) {
            return;
        }
    }
    it->second->Update();
}

std::vector<int> UpdateProgressManager::RunningHostIds() const {
    std::vector<int> ids;
    for (const auto& [hostId, item] : items_) {
        if (!item->IsFinished()) {
            ids.push_back(hostId);
        }
    }
    return ids;
}

void UpdateProgressManager::PollRebootWaiters() {
    // Update never adds or removes items (removal is a posted event).
    for (auto& [hostId, item] : items_) {
        if (item->GetPhase() == kPhaseRebootWait && !item->IsFinished()) {
            item->Update();
        }
    }
}

void UpdateProgressManager::Reset() {
    items_.clear();
    remaining_ = 0;
    preparing_ = false;
    DeletePendingEvents();
}

const OneDeviceProgress* UpdateProgressManager::Item(int hostId) const {
    const auto it = items_.find(hostId);
    return it != items_.end() ? it->second.get() : nullptr;
}

void UpdateProgressManager::OnDeviceFinished(FleetDeskEvent& event) {
    const auto it = items_.find(event.GetInt());
    if (it == items_.end()) {
        return;  // dropped by Reset
    }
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
    if (send.HasItems()) {
        send.PollRebootWaiters();
    }
    if (firmware.HasItems()) {
        firmware.PollRebootWaiters();
    }
}

void OperationTrackers::OnProgress(int hostId) {
    for (UpdateProgressManager* tracker : {&send, &get, &firmware}) {
        if (tracker->IsStarted()) {
            tracker->UpdateHost(hostId);
        }
    }
}

void OperationTrackers::Reset() {
    send.Reset();
    get.Reset();
    firmware.Reset();
}

}  // namespace fleetdesk
