#include "fleetdesk/jobs/qorn_device.h"

#include <cstring>

#include "fleetdesk/vocabulary/device_types.h"
#include "fleetdesk/device/http_session.h"
#include "fleetdesk/storage/workspace_store.h"

namespace fleetdesk {

namespace {
constexpr int kStateReady = static_cast<int>(DeviceState::Ready);
constexpr int kStateError = static_cast<int>(DeviceState::Error);
constexpr int kStateFirmware = static_cast<int>(DeviceState::SendingFirmware);

bool ValidOp(int op) {
    return op >= 0 && op < device_op::kCount;
}

void CopyOut(const std::string& text, char* buffer, std::size_t capacity) {
    if (buffer == nullptr || capacity == 0) {
        return;
    }
    std::memset(buffer, 0, capacity);
    std::memcpy(buffer, text.data(), std::min(text.size(), capacity - 1));
}
}  // namespace

int HistoryActionForOp(int op) {
    switch (op) {
        case device_op::kGetConfiguration:
            return 3;
        case device_op::kSendConfiguration:
            return 4;
        case device_op::kSendFirmware:
            return 2;
        case device_op::kRestoreDefaults:
            return 5;
        default:
            return 0;
    }
}

int StateForOp(int op) {
    switch (op) {
        case device_op::kGetConfiguration:
            return static_cast<int>(DeviceState::GettingConfiguration);
        case device_op::kSendConfiguration:
            return static_cast<int>(DeviceState::SendingConfiguration);
        case device_op::kSendFirmware:
            return static_cast<int>(DeviceState::SendingFirmware);
        case device_op::kRestoreDefaults:
            return static_cast<int>(DeviceState::RestoringConfiguration);
        default:
            return 0;
    }
}

namespace {
// The op whose state `state` is; -1 when no operation runs.
int OpForState(int state) {
    for (int op = 0; op < device_op::kCount; ++op) {
        if (StateForOp(op) == state) {
            return op;
        }
    }
    return -1;
}
}  // namespace

std::string BaseFileName(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

CQornDevice::CQornDevice(HistoryWriter* registry, int id, std::string name, std::string password,
                         int kind, NotifyCallback notify, const JobSettings& settings)
    : registry_(registry),
      id_(id),
      name_(std::move(name)),
      kind_(kind),
      settings_(settings),
      notify_(std::move(notify)),
      password_(std::move(password)) {}

CQornDevice::~CQornDevice() {
    WaitForJob();
}

std::thread CQornDevice::TakeThread(bool always) {
    std::lock_guard<std::mutex> lock(progress_lock_);
    std::thread taken;
    if (job_ && (always || job_->Finished())) {
        taken = std::move(thread_);
        job_.reset();
    }
    return taken;
}

void CQornDevice::WaitForJob() {
    std::thread running = TakeThread(true);
    if (running.joinable()) {
        running.join();
    }
}

bool CQornDevice::HasJob() const {
    std::lock_guard<std::mutex> lock(progress_lock_);
    return thread_.joinable();
}

int CQornDevice::StartOperation(int op, const std::optional<std::string>& file) {
    // A finished job that nobody polled yet: its thread has made its final
    // report and only returns, so this join is short. It happens before the
    // operation lock is taken, so that the thread is never waited for while
    // it could still need that lock.
    if (std::thread old = TakeThread(false); old.joinable()) {
        old.join();
    }
    std::lock_guard<std::mutex> lock(operation_lock_);
    if (!CanStartOperation(state_.load())) {
        return err::kDeviceBusy;
    }
    if (!ValidOp(op)) {
        return err::kInvalidCommand;
    }
    logs_[op].reset();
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
    // A new operation starts from 0: a result left from the last one must not
    // make Poll take the new job for a finished one.
    result_.store(0);
    step_ = 1;
    state_.store(StateForOp(op));
    job_ = job;
    thread_ = std::thread([job] { job->Run(); });
    return 1;
}

void CQornDevice::OnProgress(int value, int step) {
    NotifyCallback notify;
    bool recorded = false;
    {
        std::lock_guard<std::mutex> lock(progress_lock_);
        const int state = state_.load();
        const int op = OpForState(state);
        if (op < 0) {
            return;
        }
        result_.store(value);
        if (state == kStateFirmware) {
            step_ = step;
        }
        if (value < 0 || value >= 100) {
            std::string message = "-";
            if (op != device_op::kRestoreDefaults) {
                std::lock_guard<std::mutex> texts(texts_lock_);
                message = BaseFileName(file_.value_or(""));
            }
            if (registry_ != nullptr) {
                registry_->AddHistory(id_, name_, HistoryActionForOp(op), value, HistoryDateNow(),
                                      message);
                recorded = true;
            }
            state_.store(value < 0 ? kStateError : kStateReady);
        }
        notify = notify_;
    }
    if (recorded) {
        registry_->HistoryAdded(id_);
    }
    if (notify) {
        notify(id_);
    }
}

int CQornDevice::Poll() {
    const int result = result_.load();
    if (std::thread finished = TakeThread(false); finished.joinable()) {
        finished.join();
    }
    return result;
}

int CQornDevice::Cancel() {
    std::shared_ptr<CHttpThread> job;
    {
        std::lock_guard<std::mutex> lock(progress_lock_);
        job = job_;
    }
    if (!job || state_.load() != kStateFirmware) {
        return -1;
    }
    return job->Cancel();
}

void CQornDevice::AppendLog(int op, const std::string& text, int append) {
    if (!ValidOp(op)) {
        return;
    }
    std::lock_guard<std::mutex> lock(operation_lock_);
    if (append != 0 && logs_[op]) {
        *logs_[op] += text;
    } else {
        logs_[op] = text;
    }
}

std::optional<std::string> CQornDevice::LogText(int op) {
    if (!ValidOp(op)) {
        return std::nullopt;
    }
    {
        std::lock_guard<std::mutex> lock(operation_lock_);
        if (logs_[op]) {
            return logs_[op];
        }
    }
    if (op == device_op::kSendFirmware && (kind_ == static_cast<int>(DeviceKind::TiriBox) ||
                                           kind_ == static_cast<int>(DeviceKind::KelmaBox))) {
        // The unit keeps the log of its last installation itself. Asked
        // without holding the lock: the request may take seconds.
        CHttpSession session({}, {}, *settings_.pacing);
        std::string text;
        if (session.DetectMode(name_) == 1 && session.FetchUpgradeLog(name_, text) == 1) {
            return text;
        }
    }
    return std::string("n/a");
}

int CQornDevice::GetLogText(int op, char* buffer, std::size_t capacity) {
    const auto text = LogText(op);
    if (!text) {
        return -1;
    }
    CopyOut(*text, buffer, capacity);
    return 1;
}

void CQornDevice::ClearError() {
    std::lock_guard<std::mutex> lock(progress_lock_);
    int expected = kStateError;
    state_.compare_exchange_strong(expected, kStateReady);
}

void CQornDevice::SetTexts(std::optional<std::string> description,
                           std::optional<std::string> system_name,
                           std::optional<std::string> firmware_version) {
    std::lock_guard<std::mutex> lock(texts_lock_);
    description_ = std::move(description);
    system_name_ = std::move(system_name);
    firmware_version_ = std::move(firmware_version);
}

void CQornDevice::SetPassword(const std::string& password) {
    std::lock_guard<std::mutex> lock(texts_lock_);
    password_ = password;
}

void CQornDevice::ClearNotify() {
    std::lock_guard<std::mutex> lock(progress_lock_);
    notify_ = nullptr;
}

std::string CQornDevice::password() const {
    std::lock_guard<std::mutex> lock(texts_lock_);
    return password_;
}

int CQornDevice::UpgradeStep() const {
    std::lock_guard<std::mutex> lock(progress_lock_);
    return state_.load() == kStateFirmware ? step_ : 1;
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
