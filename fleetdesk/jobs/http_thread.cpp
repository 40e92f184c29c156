#include "fleetdesk/jobs/http_thread.h"

#include <cstring>

#include "codeupdate/code_update.h"
#include "common/staged_file.h"
#include "fleetdesk/device/http_session.h"
#include "fleetdesk/device/operation_log.h"
#include "fleetdesk/device/snmp_config.h"
#include "fleetdesk/device/vardabox_upgrade.h"
#include "fleetdesk/jobs/unit_lock.h"

namespace fleetdesk {

namespace {
constexpr Millis kRetryGap{1000};         // between attempts of one request
constexpr Millis kSafeModeReboot{60000};  // a unit restarting into safe mode
constexpr Millis kNormalReboot{180000};   // a unit restarting into normal mode
constexpr Millis kRestartPoll{10000};     // between mode probes of a restarting unit
constexpr int kQuickAttempts = 3;
constexpr int kRestartAttempts = 30;
constexpr int kStepUnknown = static_cast<int>(UpgradeStep::Unknown);
constexpr int kStepSafeMode = static_cast<int>(UpgradeStep::GoToUpgradeMode);
constexpr int kStepCancelling = static_cast<int>(UpgradeStep::Cancelling);

bool IsFinal(int value) {
    return value < 0 || value >= 100;
}

// Whether a Linux upgrade that failed with `rc` after the job had put the
// unit into safe mode brings the unit back to normal mode. Not while an
// installation may still be running on the unit (one was running already,
// or the polls ran out), which a restart would cut short; a cancel has
// restarted the unit itself.
bool LeavesSafeModeAfter(int rc) {
    return rc != err::kUpgradingAlready && rc != err::kUpgradeTimeout &&
           rc != err::kCancelledByUser;
}
}  // namespace

CHttpThread::CHttpThread(DeviceOp op, std::string host, std::string password,
                         std::optional<std::string> file, DeviceKind kind,
                         ProgressCallback progress, const JobSettings& settings)
    : op_(op),
      host_(std::move(host)),
      password_(std::move(password)),
      file_(std::move(file)),
      kind_(kind),
      progress_(std::move(progress)),
      settings_(settings) {
    auto report = [this](int value, int step) { Report(value, step); };
    if (IsVardaBoxFamily(kind_)) {
        snmp_config_ = std::make_unique<CSnmpConfig>(
            report, [this](const std::string& text) { Log(text, 1); });
        snmp_config_->SetStopToken(stop_.get_token());
        if (op_ == DeviceOp::SendFirmware) {
            code_update_ =
                std::make_unique<CCodeUpdate>(CodeUpdateProfile::Console, *settings_.pacing);
            code_update_->SetDevicePort(settings_.code_update_port);
            if (settings_.receive_pacing != nullptr) {
                code_update_->SetReceivePacing(*settings_.receive_pacing);
            }
            upgrader_ = std::make_unique<CVardaBoxUpgrade>(*code_update_, *settings_.pacing);
            upgrader_->SetProgressCallback(report);
            upgrader_->SetLogCallback([this](const std::string& line) { Log(line, 1); });
            upgrader_->SetStopToken(stop_.get_token());
        }
    } else {
        http_ = std::make_unique<CHttpSession>(
            report, [this](const std::string& text) { Log(text, 0); }, *settings_.pacing);
        http_->SetStopToken(stop_.get_token());
    }
}

CHttpThread::~CHttpThread() = default;

void CHttpThread::Log(const std::string& text, int append) {
    if (log_) {
        log_(text, append);
    }
}

void CHttpThread::Report(int value, int step) {
    if (holding_backup_ && value >= 100) {
        // The backup is whole, but it is not a backup before it has its
        // name: RunJob publishes it and makes the final report.
        backup_complete_ = true;
        value = 99;
    }
    if (cancel_.load()) {
        step = kStepCancelling;
    }
    step_.store(step);
    if (progress_) {
        progress_(value, step);
    }
    // Only now: the device has recorded the outcome, so whoever sees the job
    // finished may join its thread without waiting for a history record.
    if (IsFinal(value)) {
        finished_.store(true);
    }
}

int CHttpThread::Cancel() {
    if (op_ != DeviceOp::SendFirmware || !http_) {
        return -1;
    }
    if (step_.load() == kStepSafeMode) {
        // Still switching to safe mode: the job stops after the switch.
        cancel_.store(true);
        step_.store(kStepCancelling);
        if (progress_) {
            progress_(0, kStepCancelling);
        }
        return 1;
    }
    if (http_->RequestCancel() != 1) {
        return -1;
    }
    cancel_.store(true);
    Report(0, kStepCancelling);
    return 1;
}

void CHttpThread::Run() {
    RunJob();
    ended_.store(true);
}

std::string CHttpThread::PublishedFile() const {
    std::lock_guard<std::mutex> hold(published_lock_);
    return published_;
}

const std::string& CHttpThread::WorkFile() const {
    return op_ == DeviceOp::GetConfiguration ? work_file_ : *file_;
}

void CHttpThread::RunJob() {
    const bool needs_file = op_ != DeviceOp::RestoreDefaults;
    std::unique_ptr<StagedFile> staged;
    if (!ToDeviceOp(static_cast<int>(op_))) {
        Report(err::kInvalidCommand, kStepUnknown);
    } else if (needs_file && (!file_ || file_->empty())) {
        Report(err::kFileNotFound, kStepUnknown);
    } else {
        int error = 0;
        if (op_ == DeviceOp::GetConfiguration) {
            staged = StagedFile::Create(*file_, error);
            if (!staged) {
                Log("Cannot create " + *file_ + ": " + std::strerror(error) + "\n", 1);
                Report(err::kFileError, kStepUnknown);
            } else {
                work_file_ = staged->temp_path();
                holding_backup_ = true;
            }
        }
        if (!finished_.load()) {
            if (IsVardaBoxFamily(kind_)) {
                RunVardaBox();
            } else {
                RunHttp();
            }
        }
        holding_backup_ = false;
        if (staged && backup_complete_ && !finished_.load()) {
            const std::string name = staged->Publish(error);
            if (name.empty()) {
                Log("Cannot save the backup as " + *file_ + ": " + std::strerror(error) + "\n", 1);
                Report(err::kFileError, kStepUnknown);
            } else {
                {
                    std::lock_guard<std::mutex> hold(published_lock_);
                    published_ = name;
                }
                if (snmp_config_ && snmp_config_->MissingObjects() > 0) {
                    missing_objects_.store(snmp_config_->MissingObjects());
                    Log("Backup written, " + MissingObjectsText(missing_objects_.load()) +
                            ": the unit refused the objects listed above\n",
                        1);
                }
                Report(100, kStepUnknown);
            }
        }
        staged.reset();  // an unpublished temporary file goes
    }
    if (!finished_.load()) {
        // A worker that returned without a final report must not leave the
        // host busy for ever.
        Report(StopRequested() ? err::kCancelledByUser : err::kInvalidCommand, kStepUnknown);
    }
}

void CHttpThread::RunVardaBox() {
    UnitLock unit_lock;
    if (op_ != DeviceOp::SendFirmware) {
        switch (unit_lock.Acquire(host_, settings_.pacing->Scaled(settings_.unit_lock_wait),
                                  stop_.get_token())) {
            case UnitLock::Outcome::Locked:
                break;
            case UnitLock::Outcome::Busy:
                Log("Another configuration operation on " + host_ + " did not end in time\n", 1);
                Report(err::kDeviceBusy, kStepUnknown);
                return;
            case UnitLock::Outcome::Stopped:
                Report(err::kCancelledByUser, kStepUnknown);
                return;
            case UnitLock::Outcome::NoFolder:
                Log(std::string("Cannot make the unit's lock file: ") +
                        std::strerror(unit_lock.error()) + "\n",
                    1);
                Report(err::kFileError, kStepUnknown);
                return;
        }
    }
    int rc = 0;
    switch (op_) {
        case DeviceOp::GetConfiguration:
            rc = snmp_config_->BackupToFile(host_, password_, kind_, WorkFile());
            break;
        case DeviceOp::SendConfiguration:
            rc = snmp_config_->RestoreFromFile(*file_, host_, kind_, password_);
            break;
        case DeviceOp::SendFirmware:
            upgrader_->SetHost(host_);
            upgrader_->SetPassword(password_);
            rc = upgrader_->UpgradePackage(*file_);
            break;
        case DeviceOp::RestoreDefaults:
            rc = snmp_config_->RestoreDefaultConfiguration(kind_, host_, password_);
            break;
    }
    if (rc < 0 && !finished_.load()) {
        Report(rc, kStepUnknown);
    }
}

bool CHttpThread::Pause(Millis nominal) const {
    return settings_.pacing->Sleep(nominal, stop_.get_token());
}

int CHttpThread::WaitForUnit(int attempts, Millis gap) {
    for (int i = 0; i < attempts; ++i) {
        if (i > 0 && !Pause(gap)) {
            return err::kCancelledByUser;
        }
        if (http_->DetectMode(host_) == 1) {
            return http_->GetMode() == http_mode::kUnknown ? err::kNoWorkingDevice : 1;
        }
    }
    return StopRequested() ? err::kCancelledByUser : err::kCouldNotConnect;
}

int CHttpThread::LoginWithRetries() {
    for (int i = 0; i < kQuickAttempts; ++i) {
        if (i > 0 && !Pause(kRetryGap)) {
            return err::kCancelledByUser;
        }
        if (http_->Login(host_, password_) == 1) {
            return http_->GetPhase() == http_phase::kLoggedIn ? 1 : err::kLoginFailed;
        }
    }
    return StopRequested() ? err::kCancelledByUser : err::kCouldNotConnect;
}

int CHttpThread::SwitchMode(const std::function<int()>& restart, Millis pause, int wanted,
                            int wrong_mode) {
    const int rc = TryThreeTimes(restart);
    if (rc < 0) {
        return rc;
    }
    if (!Pause(pause)) {
        return err::kCancelledByUser;
    }
    const int back = WaitForUnit(kRestartAttempts, kRestartPoll);
    if (back < 0) {
        return back;
    }
    return http_->GetMode() == wanted ? 1 : wrong_mode;
}

int CHttpThread::TryThreeTimes(const std::function<int()>& request) {
    for (int i = 0; i < kQuickAttempts; ++i) {
        if (i > 0 && !Pause(kRetryGap)) {
            return err::kCancelledByUser;
        }
        if (request() > 0) {
            return 1;
        }
    }
    return StopRequested() ? err::kCancelledByUser : err::kCouldNotConnect;
}

void CHttpThread::Finish(int value) {
    Report(value < 100 && StopRequested() ? err::kCancelledByUser : value, kStepUnknown);
}

void CHttpThread::RunHttp() {
    step_.store(kStepUnknown);

    // 1. The unit must answer and tell its mode.
    int rc = WaitForUnit(kQuickAttempts, kRetryGap);
    if (rc < 0) {
        Finish(rc);
        return;
    }
    // 2. Normal mode needs a login first.
    if (http_->GetMode() == http_mode::kNormal) {
        rc = LoginWithRetries();
        if (rc < 0) {
            Finish(rc);
            return;
        }
    }

    bool entered_safe_mode = false;
    if (op_ == DeviceOp::SendFirmware && http_->GetMode() == http_mode::kNormal) {
        // 3. Firmware is installed from safe mode.
        Report(0, kStepSafeMode);
        rc = SwitchMode([this] { return http_->EnterSafeMode(host_); }, kSafeModeReboot,
                        http_mode::kSafe, err::kCannotSwitchSafeMode);
        if (rc < 0) {
            Finish(rc);
            return;
        }
        entered_safe_mode = true;
    } else if (op_ != DeviceOp::SendFirmware && http_->GetMode() == http_mode::kSafe) {
        // 4. Configuration work needs the normal pages.
        rc = SwitchMode([this] { return http_->RebootToNormal(host_); }, kNormalReboot,
                        http_mode::kNormal, err::kCannotSwitchNormalMode);
        if (rc < 0) {
            Finish(rc);
            return;
        }
        rc = LoginWithRetries();
        if (rc < 0) {
            Finish(rc);
            return;
        }
    }

    // 5. A cancel accepted while switching ends the job here.
    if (cancel_.load()) {
        http_->RebootToNormal(host_);
        Report(err::kCancelledByUser, kStepUnknown);
        return;
    }

    // 6. The operation itself.
    switch (op_) {
        case DeviceOp::GetConfiguration:
            Report(0, kStepUnknown);
            rc = http_->GetBackup(host_, WorkFile());
            if (rc == kAnswerTooLarge) {
                // The session stopped at the bound and removed the file.
                Log(AnswerTooLargeText(http_->Limits().max_backup_bytes, "the backup was stopped") +
                        "\n",
                    1);
            }
            Finish(rc > 0 ? 100 : err::kBackupFailed);
            return;
        case DeviceOp::SendConfiguration:
            Report(0, kStepUnknown);
            rc = http_->RestoreBackup(host_, *file_);
            Finish(rc > 0 ? 100 : err::kRestoreFailed);
            return;
        case DeviceOp::RestoreDefaults:
            Report(0, kStepUnknown);
            rc = http_->RestoreDefaults(host_);
            // The session counts a connection the resetting unit drops as
            // done (1); a refusal, a request that never went out or one a
            // stop cut off is a failure, never a reset the operator trusts.
            Finish(rc > 0 ? 100 : err::kRestoreFailed);
            return;
        case DeviceOp::SendFirmware:
            break;
    }
    rc = http_->UpgradeFirmware(host_, *file_);
    if (rc > 0) {
        Report(100, kStepUnknown);
        return;
    }
    if (!StopRequested()) {
        switch (rc) {
            case err::kUpgradingAlready:
                Log("Error: already upgrading\n", 0);
                break;
            case err::kFirmwareUploadFailed:
                Log("Error: upload firmware failed\n", 0);
                break;
            case err::kChecksumFailed:
                Log("Error: check sum firmware failed\n", 0);
                break;
            default:
                break;
        }
        if (entered_safe_mode && LeavesSafeModeAfter(rc)) {
            // As after an installation, the unit ends in normal mode. Noted
            // behind whatever the failure left in the log, which stays
            // readable above.
            Log(FormatLogLine("The upgrade failed: the unit is brought back to normal mode\n"), 1);
            const int back =
                SwitchMode([this] { return http_->RebootToNormal(host_); }, kNormalReboot,
                           http_mode::kNormal, err::kCannotSwitchNormalMode);
            if (back > 0) {
                Log(FormatLogLine("The unit is back in normal mode\n"), 1);
            } else if (!StopRequested()) {
                Log(FormatLogLine("The unit did not come back in normal mode: %s\n",
                                  DeviceErrorText(back).c_str()),
                    1);
            }
        }
    }
    // An upgrade that neither succeeded nor named a failure still failed.
    Finish(rc < 0 ? rc : err::kUpgradeFailed);
}

}  // namespace fleetdesk
