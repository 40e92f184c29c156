#include "fleetdesk/core/bulk_operation.h"

#include <algorithm>
#include <ctime>

#include "fleetdesk/core/backup_file_name.h"
#include "fleetdesk/jobs/device_library.h"
#include "fleetdesk/storage/workspace_store.h"

namespace fleetdesk::core {

std::string MissingObjectsText(int count) {
    return std::to_string(count) + (count == 1 ? " object missing" : " objects missing");
}

bool IsCancellable(DeviceKind kind, UpgradeStep step) {
    switch (kind) {
        case DeviceKind::TiriBox:
        case DeviceKind::KelmaBox:
            return step == UpgradeStep::GoToUpgradeMode || step == UpgradeStep::UploadingFirmware;
        case DeviceKind::LinuxUnit:
            return step == UpgradeStep::GoToUpgradeMode;
        case DeviceKind::VardaBox2:
        case DeviceKind::VardaBox8:
            break;
    }
    return false;
}

BulkOperation::BulkOperation(CDeviceLibrary& library, BulkRequest request)
    : library_(library), request_(std::move(request)) {}

PrepareResult BulkOperation::Take(const std::vector<int>& ids) {
    hosts_.clear();
    for (int id : ids) {
        const int model = library_.GetModel(id);
        const auto kind = ToDeviceKind(model);
        if (!kind) {
            hosts_.clear();
            const int code = model < 0 ? model : err::kUnknownDevice;
            return {PrepareOutcome::UnknownHost,
                    "host " + std::to_string(id) + ": " + DeviceErrorText(code)};
        }
        HostRun host;
        host.id = id;
        host.kind = *kind;
        host.address = library_.HostName(id).value_or("");
        hosts_.push_back(std::move(host));
    }
    if (hosts_.empty()) {
        return {PrepareOutcome::NoHosts, "the workspace has no hosts"};
    }
    return {};
}

PrepareResult BulkOperation::Prepare(const std::vector<int>& ids) {
    return Take(ids);
}

PrepareResult BulkOperation::PrepareAll() {
    std::vector<int> ids;
    for (int id = library_.FirstHost(); id > 0; id = library_.NextHost()) {
        ids.push_back(id);
    }
    return Take(ids);
}

CheckResult BulkOperation::Check() const {
    std::vector<DeviceKind> kinds;
    for (const HostRun& host : hosts_) {
        kinds.push_back(host.kind);
    }
    switch (request_.op) {
        case DeviceOp::SendConfiguration:
            return CheckConfigurationFile(request_.file, kinds);
        case DeviceOp::SendFirmware:
            return CheckFirmwareFile(request_.file, kinds, request_.md5);
        case DeviceOp::GetConfiguration:
        case DeviceOp::RestoreDefaults:
            break;
    }
    return {};
}

int BulkOperation::StartHost(HostRun& host, const std::string& backup_dir) {
    switch (request_.op) {
        case DeviceOp::GetConfiguration:
            host.file = BackupFileName(backup_dir, host.address, std::time(nullptr));
            if (host.file.empty()) {
                return err::kFileError;  // the name would leave the backup folder
            }
            return library_.StartGetConfiguration(host.id, host.file);
        case DeviceOp::SendConfiguration:
            return library_.StartSendConfiguration(host.id, request_.file);
        case DeviceOp::SendFirmware:
            return library_.StartSendFirmware(host.id, request_.file);
        case DeviceOp::RestoreDefaults:
            break;
    }
    return library_.StartRestoreDefaults(host.id);
}

void BulkOperation::Start() {
    if (started_) {
        return;
    }
    started_ = true;
    std::string backup_dir = request_.backup_dir;
    if (request_.op == DeviceOp::GetConfiguration && backup_dir.empty()) {
        library_.GetOption(option::kConfigurationDirectory, backup_dir);
        if (backup_dir.empty()) {
            backup_dir = ".";
        }
    }
    for (HostRun& host : hosts_) {
        host.start = StartHost(host, backup_dir);
        host.done = !host.Started();
        host.phase = host.done ? HostPhase::Done : HostPhase::Running;
    }
}

bool BulkOperation::Poll() {
    bool running = false;
    for (HostRun& host : hosts_) {
        if (host.done) {
            continue;
        }
        host.result = library_.PollProgress(host.id);
        const int step = library_.GetUpgradeStep(host.id);
        host.step = step > 0 ? static_cast<UpgradeStep>(step) : UpgradeStep::Unknown;
        host.done =
            CanStartOperation(library_.GetState(host.id)) && !library_.HasRunningJob(host.id);
        if (host.done) {
            host.phase = HostPhase::Done;
            // The job may have made its final report after the value above
            // was read; once the host is idle and reaped the value is final.
            host.result = library_.PollProgress(host.id);
            if (const auto end = library_.LastOperationEnd(host.id)) {
                host.operation = end->result;
                host.record = end->record;
                if (request_.op == DeviceOp::GetConfiguration && end->file && !end->file->empty()) {
                    host.file = *end->file;
                }
            }
        }
        running = running || !host.done;
    }
    return running;
}

CancelReport BulkOperation::Cancel() {
    std::vector<int> ids;
    for (const HostRun& host : hosts_) {
        ids.push_back(host.id);
    }
    return Cancel(ids);
}

CancelReport BulkOperation::Cancel(const std::vector<int>& ids) {
    CancelReport report;
    for (const HostRun& host : hosts_) {
        if (host.done || std::find(ids.begin(), ids.end(), host.id) == ids.end()) {
            continue;
        }
        if (request_.op == DeviceOp::SendFirmware && IsCancellable(host.kind, host.step)) {
            library_.CancelUpgrade(host.id);
            ++report.requested;
        } else {
            report.all_cancellable = false;
        }
    }
    if (!report.all_cancellable && request_.op == DeviceOp::SendFirmware) {
        report.message =
            std::string(IsVardaBoxFamily(hosts_.front().kind) ? kVardaBoxNotCancellableText
                                                              : kNotAllCancelledText);
    }
    return report;
}

std::string BulkOperation::LogText(const HostRun& host, std::chrono::milliseconds wait) const {
    const int op = static_cast<int>(request_.op);
    const auto text =
        wait.count() > 0 ? library_.FetchLogText(host.id, op, wait) : library_.LogText(host.id, op);
    return text.value_or("n/a");
}

const HostRun* BulkOperation::Host(int id) const {
    const auto it =
        std::find_if(hosts_.begin(), hosts_.end(), [id](const HostRun& h) { return h.id == id; });
    return it != hosts_.end() ? &*it : nullptr;
}

BulkSummary BulkOperation::Summary() const {
    BulkSummary summary;
    for (const HostRun& host : hosts_) {
        (host.Succeeded() ? summary.succeeded : summary.failed)++;
    }
    return summary;
}

}  // namespace fleetdesk::core
