#include "fleetdesk/jobs/qorn_device.h"

#include "fleetdesk/device/http_session.h"
#include "fleetdesk/device/snmp_config.h"
#include "fleetdesk/storage/workspace_store.h"

namespace fleetdesk {

namespace {
constexpr auto kFirmwareLog = static_cast<std::size_t>(DeviceOp::SendFirmware);

// The index of an op's log text; nullopt for a value outside the four.
std::optional<std::size_t> LogIndex(DeviceOp op) {
    if (!ToDeviceOp(static_cast<int>(op))) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(op);
}

// The op whose running state `state` is; nullopt when no operation runs.
std::optional<DeviceOp> OpOfState(DeviceState state) {
    for (int n = 0; n < kDeviceOpCount; ++n) {
        const auto op = static_cast<DeviceOp>(n);
        if (StateOf(op) == state) {
            return op;
        }
    }
    return std::nullopt;
}

bool IsFinal(int value) {
    return value < 0 || value >= 100;
}
}  // namespace

std::string BaseFileName(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

CQornDevice::CQornDevice(HistoryWriter* registry, int id, std::string name, std::string password,
                         DeviceKind kind, NotifyCallback notify, const JobSettings& settings)
    : registry_(registry),
      id_(id),
      name_(std::move(name)),
      kind_(kind),
      settings_(settings),
      notify_(std::move(notify)),
      password_(std::move(password)) {}

CQornDevice::~CQornDevice() {
    RequestStop();
    WaitForJob();
}

std::vector<CQornDevice::Worker> CQornDevice::TakeWorkers(bool all) {
    std::vector<Worker> taken;
    std::lock_guard<std::mutex> lock(progress_lock_);
    for (auto it = retired_.begin(); it != retired_.end();) {
        if (all || it->job->Ended()) {
            taken.push_back(std::move(*it));
            it = retired_.erase(it);
        } else {
            ++it;
        }
    }
    if (current_.job && (all || current_.job->Ended())) {
        taken.push_back(std::move(current_));
        current_ = Worker{};
    }
    return taken;
}

void CQornDevice::Join(std::vector<Worker>& workers) {
    for (Worker& worker : workers) {
        if (worker.thread.joinable()) {
            worker.thread.join();
        }
    }
    workers.clear();
}

void CQornDevice::RequestStop() {
    {
        std::lock_guard<std::mutex> lock(progress_lock_);
        if (current_.job) {
            current_.job->RequestStop();
        }
        for (Worker& worker : retired_) {
            worker.job->RequestStop();
        }
    }
    std::lock_guard<std::mutex> lock(operation_lock_);
    stopping_ = true;
    fetch_stop_.request_stop();
}

void CQornDevice::WaitForJob() {
    auto workers = TakeWorkers(true);
    Join(workers);
    std::thread fetcher;
    {
        std::lock_guard<std::mutex> lock(operation_lock_);
        fetcher = std::move(fetch_thread_);
    }
    if (fetcher.joinable()) {
        fetcher.join();
    }
}

bool CQornDevice::HasJob() const {
    std::lock_guard<std::mutex> lock(progress_lock_);
    return current_.job != nullptr || !retired_.empty();
}

int CQornDevice::StartOperation(DeviceOp op, const std::optional<std::string>& file) {
    // Threads of jobs that have ended only return: reaping them waits for
    // nothing, and it happens before any lock that they could still need.
    auto ended = TakeWorkers(false);
    Join(ended);

    std::lock_guard<std::mutex> lock(operation_lock_);
    if (!CanStartOperation(state_.load())) {
        return err::kDeviceBusy;
    }
    const auto index = LogIndex(op);
    if (!index) {
        return err::kInvalidCommand;
    }
    logs_[*index].reset();
    ++log_runs_[*index];
    {
        std::lock_guard<std::mutex> texts(texts_lock_);
        file_ = file;
    }
    auto job = std::make_shared<CHttpThread>(
        op, name_, password(), file, kind_,
        [this](int value, int step) { OnProgress(value, step); }, settings_);
    job->SetLogCallback(
        [this, op](const std::string& text, int append) { AppendLog(op, text, append); });

    std::lock_guard<std::mutex> progress(progress_lock_);
    if (current_.job) {
        // The last operation is over (its state is idle) but its thread is
        // still announcing the end: it is joined once it has returned.
        retired_.push_back(std::move(current_));
    }
    // A new operation starts from 0: a result left from the last one must not
    // make Poll take the new job for a finished one.
    result_.store(0);
    operation_result_ = 0;
    record_result_ = 0;
    missing_objects_ = 0;
    step_ = 1;
    ending_ = false;
    WatchRestart(false);
    state_.store(StateOf(op));
    current_.job = job;
    current_.thread = std::thread([job] { job->Run(); });
    return 1;
}

void CQornDevice::OnProgress(int value, int step) {
    DeviceOp op{};
    std::string message = "-";
    std::string missing_text;
    std::string backup_file;
    int missing = 0;
    {
        std::lock_guard<std::mutex> lock(progress_lock_);
        const auto running = OpOfState(state_.load());
        if (!running || ending_) {
            return;
        }
        op = *running;
        if (!IsFinal(value)) {
            result_.store(value);
            if (op == DeviceOp::SendFirmware) {
                step_ = step;
            }
        } else {
            // This report ends the operation; any later one is ignored.
            ending_ = true;
            // A backup's file is the name it was published under, chosen by
            // the job at its end; every other file is the one it was given.
            const std::string published = op == DeviceOp::GetConfiguration && current_.job
                                              ? current_.job->PublishedFile()
                                              : std::string();
            std::lock_guard<std::mutex> texts(texts_lock_);
            if (!published.empty()) {
                file_ = published;
            }
            if (op != DeviceOp::RestoreDefaults) {
                message = BaseFileName(file_.value_or(""));
            }
            // A backup that lacks objects the unit refused is a backup (its
            // file is written), and its record says what it lacks.
            missing = op == DeviceOp::GetConfiguration && value >= 100 && current_.job
                          ? current_.job->MissingObjects()
                          : 0;
            if (missing > 0) {
                missing_text = " (" + MissingObjectsText(missing) + ")";
            }
            if (op == DeviceOp::GetConfiguration && value >= 100 && !published.empty()) {
                backup_file = published;
            }
        }
    }
    if (IsFinal(value)) {
        const Clock::time_point ended = Clock::now();
        const std::int32_t date = HistoryDateNow();
        // A published backup becomes a version of the unit's configuration
        // before its record is written, so that the record can say what the
        // history made of it; the note goes right after the file name.
        if (registry_ != nullptr && !backup_file.empty()) {
            message += registry_->RecordBackupVersion(id_, name_, backup_file, date);
        }
        message += missing_text;
        // Committed before the end becomes visible, and without a device
        // lock: the user-interface thread's getters never wait for the disk.
        // A device without a registry keeps no history (record 0).
        const int record =
            registry_ == nullptr
                ? 0
                : registry_->AddHistory(id_, name_, HistoryActionOf(op), value, date, message);
        const bool recorded = record > 0;
        // An operation whose record is lost is not reported as done: the
        // result becomes the store's error, which every reader of the
        // progress value (the console's row, the bulk run) shows as a
        // failure. The operation's own outcome stays readable.
        int shown = value;
        if (registry_ != nullptr && !recorded) {
            shown = record < 0 ? record : err::kDbInsertFailed;
        }
        {
            std::lock_guard<std::mutex> lock(progress_lock_);
            operation_result_ = value;
            record_result_ = registry_ == nullptr ? 0 : (recorded ? record : shown);
            missing_objects_ = missing;
            ended_at_ = ended;
            result_.store(shown);
            if (op == DeviceOp::SendFirmware) {
                step_ = step;
            }
            state_.store(shown < 0 ? DeviceState::Error : DeviceState::Ready);
        }
        if (recorded) {
            registry_->HistoryAdded(id_);
        }
    }
    if (notify_) {
        notify_(id_);
    }
}

int CQornDevice::Poll() {
    const int result = result_.load();
    auto ended = TakeWorkers(false);
    Join(ended);
    return result;
}

int CQornDevice::Cancel() {
    std::shared_ptr<CHttpThread> job;
    {
        std::lock_guard<std::mutex> lock(progress_lock_);
        if (ending_ || state_.load() != DeviceState::SendingFirmware) {
            return -1;
        }
        job = current_.job;
    }
    // Without the lock: the job may report (and so take it) while cancelling.
    return job ? job->Cancel() : -1;
}

void CQornDevice::AppendLog(DeviceOp op, const std::string& text, int append) {
    const auto index = LogIndex(op);
    if (!index) {
        return;
    }
    std::lock_guard<std::mutex> lock(operation_lock_);
    auto& log = logs_[*index];
    if (append != 0 && log) {
        *log += text;
    } else {
        log = text;
    }
}

std::string CQornDevice::LogText(DeviceOp op) const {
    const auto index = LogIndex(op);
    if (!index) {
        return "n/a";
    }
    std::lock_guard<std::mutex> lock(operation_lock_);
    return logs_[*index].value_or("n/a");
}

bool CQornDevice::UnitKeepsFirmwareLog() const {
    return kind_ == DeviceKind::TiriBox || kind_ == DeviceKind::KelmaBox;
}

int CQornDevice::RequestUnitLog() {
    if (!UnitKeepsFirmwareLog()) {
        return 0;
    }
    std::thread previous;
    {
        std::lock_guard<std::mutex> lock(operation_lock_);
        if (fetching_) {
            return 1;
        }
        previous = std::move(fetch_thread_);
    }
    // A fetch that is over at most still announces its text; joined without
    // the lock, which a receiver of that announcement may need.
    if (previous.joinable()) {
        previous.join();
    }
    std::lock_guard<std::mutex> lock(operation_lock_);
    if (fetching_) {
        return 1;
    }
    if (stopping_ || logs_[kFirmwareLog] || !CanStartOperation(state_.load())) {
        return 0;
    }
    fetching_ = true;
    fetch_stop_ = std::stop_source();
    fetch_thread_ = std::thread([this, run = log_runs_[kFirmwareLog],
                                 stop = fetch_stop_.get_token()] { FetchUnitLog(run, stop); });
    return 1;
}

void CQornDevice::FetchUnitLog(unsigned run, std::stop_token stop) {
    CHttpSession session({}, {}, *settings_.pacing);
    session.SetStopToken(stop);
    std::string text;
    const bool fetched =
        session.DetectMode(name_) == 1 && session.FetchUpgradeLog(name_, text) == 1;
    bool stored = false;
    {
        std::lock_guard<std::mutex> lock(operation_lock_);
        if (fetched && !stop.stop_requested() && log_runs_[kFirmwareLog] == run &&
            !logs_[kFirmwareLog]) {
            logs_[kFirmwareLog] = std::move(text);
            stored = true;
        }
        fetching_ = false;
    }
    fetch_done_.notify_all();
    if (stored && notify_) {
        notify_(id_);
    }
}

bool CQornDevice::WaitForUnitLog(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(operation_lock_);
    return fetch_done_.wait_until(lock, deadline, [this] { return !fetching_; });
}

void CQornDevice::ClearError() {
    std::lock_guard<std::mutex> lock(progress_lock_);
    DeviceState expected = DeviceState::Error;
    state_.compare_exchange_strong(expected, DeviceState::Ready);
}

void CQornDevice::SetTexts(std::optional<std::string> description,
                           std::optional<std::string> system_name,
                           std::optional<std::string> firmware_version) {
    std::lock_guard<std::mutex> lock(texts_lock_);
    description_ = std::move(description);
    system_name_ = std::move(system_name);
    firmware_version_ = std::move(firmware_version);
}

void CQornDevice::WatchRestart(bool on) {
    Clock::time_point since{};
    if (on) {
        std::lock_guard<std::mutex> lock(progress_lock_);
        since = ended_at_;
    }
    std::lock_guard<std::mutex> lock(texts_lock_);
    restart_watch_ = on ? std::optional<Clock::time_point>(since) : std::nullopt;
    restart_signs_ = {};
}

std::optional<CQornDevice::Clock::time_point> CQornDevice::RestartWatchSince() const {
    std::lock_guard<std::mutex> lock(texts_lock_);
    return restart_watch_;
}

void CQornDevice::NoteRestartSigns(RestartSigns signs) {
    std::lock_guard<std::mutex> lock(texts_lock_);
    if (restart_watch_) {
        restart_signs_.gone = restart_signs_.gone || signs.gone;
        restart_signs_.rebooted = restart_signs_.rebooted || signs.rebooted;
    }
}

CQornDevice::RestartSigns CQornDevice::restart_signs() const {
    std::lock_guard<std::mutex> lock(texts_lock_);
    return restart_signs_;
}

void CQornDevice::SetPasswordVerdict(std::optional<bool> accepted) {
    std::lock_guard<std::mutex> lock(texts_lock_);
    password_verdict_ = accepted;
}

std::optional<bool> CQornDevice::password_verdict() const {
    std::lock_guard<std::mutex> lock(texts_lock_);
    return password_verdict_;
}

void CQornDevice::SetPassword(const std::string& password) {
    std::lock_guard<std::mutex> lock(texts_lock_);
    if (password != password_) {
        password_verdict_.reset();
    }
    password_ = password;
}

std::string CQornDevice::password() const {
    std::lock_guard<std::mutex> lock(texts_lock_);
    return password_;
}

int CQornDevice::OperationResult() const {
    std::lock_guard<std::mutex> lock(progress_lock_);
    return operation_result_;
}

int CQornDevice::RecordResult() const {
    std::lock_guard<std::mutex> lock(progress_lock_);
    return record_result_;
}

int CQornDevice::MissingObjects() const {
    std::lock_guard<std::mutex> lock(progress_lock_);
    return missing_objects_;
}

int CQornDevice::UpgradeStep() const {
    std::lock_guard<std::mutex> lock(progress_lock_);
    return state_.load() == DeviceState::SendingFirmware ? step_ : 1;
}

std::optional<std::string> CQornDevice::description() const {
    std::lock_guard<std::mutex> lock(texts_lock_);
    return description_;
}

std::optional<std::string> CQornDevice::system_name() const {
    std::lock_guard<std::mutex> lock(texts_lock_);
    return system_name_;
}

std::optional<std::string> CQornDevice::firmware_version() const {
    std::lock_guard<std::mutex> lock(texts_lock_);
    return firmware_version_;
}

std::optional<std::string> CQornDevice::file() const {
    std::lock_guard<std::mutex> lock(texts_lock_);
    return file_;
}

}  // namespace fleetdesk
