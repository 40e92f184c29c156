/*
 * Carries one device operation through a list of hosts as a small state machine per host, advanced
 * by the caller's polling. Prepare fills the records, Check and CheckUnits test them without
 * changing them, and Start hands jobs to the library. From then on Poll moves a record from
 * Running, through RebootWait where the unit restarts, to Done: EndJob takes over the job's
 * result, CheckRestart watches the restart, and Fail turns a job that ended well into a failure.
 * hosts_ is the state they share.
 */
#include "fleetdesk/core/bulk_operation.h"

#include <algorithm>
#include <ctime>
#include <future>

#include "fleetdesk/core/backup_file_name.h"
#include "fleetdesk/core/unit_probe.h"
#include "fleetdesk/device/snmp_config.h"
#include "fleetdesk/jobs/device_library.h"
#include "fleetdesk/jobs/qorn_device.h"
#include "fleetdesk/storage/workspace_store.h"

namespace fleetdesk::core {

std::string MissingObjectsText(int count) {
    // The qualified name reaches the function of the outer namespace; without it the call would
    // find this one and recurse.
    return fleetdesk::MissingObjectsText(count);
}

bool RestartsAfter(DeviceKind kind, DeviceOp op, int operation) {
    if (kind != DeviceKind::TiriBox && kind != DeviceKind::KelmaBox) {
        return false;
    }
    switch (op) {
        case DeviceOp::SendConfiguration:
        case DeviceOp::RestoreDefaults:
            return operation >= 100;
        case DeviceOp::SendFirmware:
            // A cancelled upgrade counts although it is no success, while another negative result
            // means no restart to wait for: 100 and -29 wait, -1 does not.
            return operation >= 100 || operation == err::kCancelledByUser;
        case DeviceOp::GetConfiguration:
            break;
    }
    return false;
}

std::string NotBackText(std::chrono::milliseconds limit) {
    // Rounds up to whole seconds, so the text never names less than the limit: 1500 ms gives (1500
    // + 999) / 1000 = 2, and 0 ms is lifted to 1.
    const long long seconds = std::max<long long>(1, (limit.count() + 999) / 1000);
    return "did not come back within " + std::to_string(seconds) + " s";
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

// Shared by both ways to prepare. The list is all or nothing: one id without a usable kind empties
// hosts_ again, so a later Start finds no host to run. A repeated call replaces the earlier list.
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
    backup_dir_ = request_.backup_dir;
    if (request_.op == DeviceOp::GetConfiguration && backup_dir_.empty()) {
        library_.GetOption(option::kConfigurationDirectory, backup_dir_);
        if (backup_dir_.empty()) {
            backup_dir_ = ".";
        }
    }
    StartPending();
}

// Fills free places in list order, for Start and, when there is a limit, at the end of each Poll.
// The count is taken afresh from the phases, so a host in the reboot wait holds no place. With
// max_running 2 and five hosts, Start launches two; when one job ends the count is 1 and one more
// starts.
void BulkOperation::StartPending() {
    std::size_t running = 0;
    for (const HostRun& host : hosts_) {
        running += host.phase == HostPhase::Running ? 1 : 0;
    }
    for (HostRun& host : hosts_) {
        if (request_.max_running > 0 && running >= request_.max_running) {
            return;
        }
        if (host.phase != HostPhase::Pending) {
            continue;
        }
        if (request_.op == DeviceOp::SendFirmware) {
            // What the status passes knew before the upgrade: the version a
            // unit that did not take the new firmware comes back with.
            host.version_before = library_.FirmwareVersion(host.id).value_or("");
        }
        host.start = StartHost(host, backup_dir_);
        // A failed start is final at once and takes no place, so the loop goes on to the next
        // pending host in the same call.
        host.done = !host.Started();
        host.phase = host.done ? HostPhase::Done : HostPhase::Running;
        running += host.done ? 0 : 1;
    }
}

int BulkOperation::Withhold() {
    int withheld = 0;
    for (HostRun& host : hosts_) {
        if (host.phase == HostPhase::Pending) {
            // The negative start keeps Started() false, so FinalCode() yields the cancel code.
            // Leaving Pending is what keeps StartPending from picking the host up later.
            host.start = err::kCancelledByUser;
            host.done = true;
            host.phase = HostPhase::Done;
            ++withheld;
        }
    }
    return withheld;
}

// Works in two stages: the library is read on the calling thread, then one thread per host tests
// its unit from the collected copies and the pacing. Answers come back in list order, whichever
// unit replies first.
std::vector<UnitCheck> BulkOperation::CheckUnits() const {
    struct Asked {
        UnitCheck check;
        std::string password;
    };
    std::vector<Asked> asked;
    for (const HostRun& host : hosts_) {
        Asked one;
        one.check.id = host.id;
        one.check.address = host.address;
        one.check.kind = host.kind;
        std::vector<char> password(4096, '\0');
        library_.GetPassword(host.id, password.data(), password.size());
        one.password = password.data();
        std::fill(password.begin(), password.end(), '\0');
        asked.push_back(std::move(one));
    }
    const Pacing& pacing = library_.pacing();
    std::vector<std::future<UnitCheck>> answers;
    // asked is complete before a thread takes a reference into it, since a later push_back could
    // move its elements. answers is declared after it and so destroyed first; a future from
    // std::async waits for its thread, which keeps the references valid even when an exception
    // leaves the function.
    for (Asked& one : asked) {
        answers.push_back(std::async(std::launch::async, [&one, &pacing] {
            UnitCheck check = one.check;
            const NewHostResult tested = TestNewHost(check.address, one.password, pacing);
            check.reach = tested.status;
            if (!tested.ok()) {
                check.code = tested.status == NewHostStatus::Unreachable ? err::kCouldNotConnect
                                                                         : err::kLoginFailed;
                check.message = tested.message;
                return check;
            }
            check.reported = ReportedKind(check.address, one.password);
            if (check.reported && *check.reported != check.kind) {
                check.code = err::kUnknownDevice;
                check.message = std::string("the unit reports itself as a ") +
                                DeviceKindName(static_cast<int>(*check.reported)) +
                                ", the workspace holds it as a " +
                                DeviceKindName(static_cast<int>(check.kind));
            }
            return check;
        }));
    }
    std::vector<UnitCheck> out;
    for (auto& answer : answers) {
        out.push_back(answer.get());
    }
    return out;
}

std::chrono::milliseconds BulkOperation::RebootLimit() const {
    return library_.pacing().Scaled(
        std::chrono::duration_cast<std::chrono::milliseconds>(request_.reboot_limit));
}

void BulkOperation::EndJob(HostRun& host) {
    // The job may have made its final report after the last value was read;
    // once the host is idle and reaped the value is final.
    host.result = library_.PollProgress(host.id);
    // Without an end record operation stays 0, which RestartsAfter takes for no restart, and the
    // host is done with the polled result.
    if (const auto end = library_.LastOperationEnd(host.id)) {
        host.operation = end->result;
        host.record = end->record;
        if (request_.op == DeviceOp::GetConfiguration && end->file && !end->file->empty()) {
            host.file = *end->file;
        }
        if (request_.op == DeviceOp::GetConfiguration && end->result >= 100) {
            host.missing_objects = end->missing_objects;
        }
    }
    if (RestartsAfter(host.kind, request_.op, host.operation)) {
        host.phase = HostPhase::RebootWait;
        host.gone = false;
        host.reboot_deadline = std::chrono::steady_clock::now() + RebootLimit();
        // The watch switched on here is switched off in CheckRestart on both ways out of the wait.
        library_.WatchRestart(host.id, true);
        return;
    }
    host.phase = HostPhase::Done;
    host.done = true;
}

// Expects a host whose phase is already Done. The history message starts with the file's base name
// where there is one: unit.bin with a limit of 300 s reads "unit.bin: did not come back within 300
// s". Restoring defaults records the bare text.
void BulkOperation::Fail(HostRun& host, int code, std::string failure) {
    host.failure = std::move(failure);
    // A record that could not be stored keeps the store's error as result.
    if (host.result >= 0) {
        host.result = code;
    }
    const std::string base = BaseFileName(request_.file);
    const std::string message = request_.op == DeviceOp::RestoreDefaults || base.empty()
                                    ? host.failure
                                    : base + ": " + host.failure;
    host.failure_record =
        library_.AddHistory(host.id, host.address, static_cast<int>(HistoryActionOf(request_.op)),
                            code, HistoryDateNow(), message);
}

// One step of the reboot wait, run by each Poll until the host is done. It looks for the returned
// unit before the deadline, so a unit found back on a pass after the limit still counts as
// restarted.
void BulkOperation::CheckRestart(HostRun& host) {
    // The rule of the console's progress rows: a status pass without a system
    // name is the unit gone; a name again after that is the unit back. The
    // library's restart watch adds what polls in between could miss: a pass
    // that found the unit silent, and an uptime that began after the job
    // ended (a restart that fell between two passes).
    const auto signs = library_.RestartSigns(host.id);
    const bool known = library_.SystemName(host.id).has_value();
    // gone latches: once a pass saw the unit away it stays true, so a name read later ends the
    // wait. A name alone proves nothing, as the unit may still answer before it goes down.
    host.gone = host.gone || signs.gone || !known;
    if (known && (host.gone || signs.rebooted)) {
        library_.WatchRestart(host.id, false);
        host.restarted = true;
        host.phase = HostPhase::Done;
        host.done = true;
        // A cancelled upgrade is not compared and keeps its own result. With version 1.4 before
        // and after, the host fails; an empty version before means it was not known, and the
        // comparison is skipped.
        if (request_.op == DeviceOp::SendFirmware && host.operation >= 100) {
            host.version_after = library_.FirmwareVersion(host.id).value_or("");
            if (!host.version_before.empty() && host.version_after == host.version_before) {
                Fail(host, err::kUpgradeFailed,
                     "came back with the old firmware " + host.version_after);
            }
        }
        return;
    }
    if (std::chrono::steady_clock::now() >= host.reboot_deadline) {
        library_.WatchRestart(host.id, false);
        host.phase = HostPhase::Done;
        host.done = true;
        if (host.operation >= 100) {
            Fail(host,
                 request_.op == DeviceOp::SendFirmware ? err::kUpgradeTimeout
                                                       : err::kCouldNotConnect,
                 NotBackText(RebootLimit()));
        }
        // A cancelled upgrade stays cancelled: it had no success to undo.
    }
}

// Moves hosts on, then fills free places. Pending hosts are not done and so keep the result true.
// That matters because it is computed before StartPending runs: a pass that ends the last running
// job still returns true while others wait, and the caller polls again.
bool BulkOperation::Poll() {
    bool running = false;
    for (HostRun& host : hosts_) {
        if (host.phase == HostPhase::RebootWait) {
            CheckRestart(host);
        } else if (host.phase == HostPhase::Running) {
            host.result = library_.PollProgress(host.id);
            const int step = library_.GetUpgradeStep(host.id);
            host.step = step > 0 ? static_cast<UpgradeStep>(step) : UpgradeStep::Unknown;
            if (CanStartOperation(library_.GetState(host.id)) && !library_.HasRunningJob(host.id)) {
                EndJob(host);
            }
        }
        running = running || !host.done;
    }
    if (started_ && request_.max_running > 0) {
        StartPending();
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

// Judges a host by the step its last Poll recorded. Hosts still pending or in the reboot wait are
// neither done nor running, so they clear all_cancellable without a request.
CancelReport BulkOperation::Cancel(const std::vector<int>& ids) {
    CancelReport report;
    for (const HostRun& host : hosts_) {
        if (host.done || std::find(ids.begin(), ids.end(), host.id) == ids.end()) {
            continue;
        }
        if (request_.op == DeviceOp::SendFirmware && host.phase == HostPhase::Running &&
            IsCancellable(host.kind, host.step)) {
            library_.CancelUpgrade(host.id);
            ++report.requested;
        } else {
            report.all_cancellable = false;
        }
    }
    if (!report.all_cancellable && request_.op == DeviceOp::SendFirmware) {
        // all_cancellable turns false only inside the loop, so hosts_ has a first element here.
        // Its kind picks the text for the whole list.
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

// The pointer refers into hosts_, so it lasts only until the next Prepare or PrepareAll rebuilds
// the list.
const HostRun* BulkOperation::Host(int id) const {
    const auto it =
        std::find_if(hosts_.begin(), hosts_.end(), [id](const HostRun& h) { return h.id == id; });
    return it != hosts_.end() ? &*it : nullptr;
}

BulkSummary BulkOperation::Summary() const {
    BulkSummary summary;
    // Succeeded() needs done, so a host still pending, running or restarting counts as failed; the
    // split is final once Poll has returned false.
    for (const HostRun& host : hosts_) {
        (host.Succeeded() ? summary.succeeded : summary.failed)++;
    }
    return summary;
}

}  // namespace fleetdesk::core
