#include "fleetdesk/jobs/http_thread.h"

#include "codeupdate/code_update.h"
#include "fleetdesk/vocabulary/device_types.h"
#include "fleetdesk/device/http_session.h"
#include "fleetdesk/device/snmp_config.h"
#include "fleetdesk/device/vardabox_upgrade.h"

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
}  // namespace

CHttpThread::CHttpThread(int op, std::string host, std::string password,
                         std::optional<std::string> file, int kind, ProgressCallback progress,
                         const JobSettings& settings)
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
        if (op_ == device_op::kSendFirmware) {
            code_update_ =
                std::make_unique<CCodeUpdate>(CodeUpdateProfile::Console, *settings_.pacing);
            code_update_->SetDevicePort(settings_.code_update_port);
            if (settings_.receive_pacing != nullptr) {
                code_update_->SetReceivePacing(*settings_.receive_pacing);
            }
            upgrader_ = std::make_unique<CVardaBoxUpgrade>(*code_update_, *settings_.pacing);
            upgrader_->SetProgressCallback(report);
            upgrader_->SetLogCallback([this](const std::string& line) { Log(line, 1); });
        }
    } else {
        http_ = std::make_unique<CHttpSession>(
            report, [this](const std::string& text) { Log(text, 0); }, *settings_.pacing);
    }
}

CHttpThread::~CHttpThread() = default;

void CHttpThread::Log(const std::string& text, int append) {
    if (log_) {
        log_(text, append);
    }
}

void CHttpThread::Report(int value, int step) {
    if (cancel_.load()) {
        step = kStepCancelling;
    }
    step_.store(step);
    if (value < 0 || value >= 100) {
        finished_.store(true);
    }
    if (progress_) {
        progress_(value, step);
    }
}

int CHttpThread::Cancel() {
    if (op_ != device_op::kSendFirmware || !http_) {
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
    const bool needs_file = op_ != device_op::kRestoreDefaults;
    if (op_ < 0 || op_ >= device_op::kCount) {
        Report(err::kInvalidCommand, kStepUnknown);
    } else if (needs_file && (!file_ || file_->empty())) {
        Report(err::kFileNotFound, kStepUnknown);
    } else if (IsVardaBoxFamily(kind_)) {
        RunVardaBox();
    } else {
        RunHttp();
    }
    if (!finished_.load()) {
        // A worker that returned without a final report must not leave the
        // host busy for ever.
        Report(err::kInvalidCommand, kStepUnknown);
    }
}

void CHttpThread::RunVardaBox() {
    int rc = 0;
    switch (op_) {
        case device_op::kGetConfiguration:
            rc = snmp_config_->BackupToFile(host_, password_, kind_, *file_);
            break;
        case device_op::kSendConfiguration:
            rc = snmp_config_->RestoreFromFile(*file_, host_, kind_, password_);
            break;
        case device_op::kSendFirmware:
            upgrader_->SetHost(host_);
            upgrader_->SetPassword(password_);
            rc = upgrader_->UpgradePackage(*file_);
            break;
        case device_op::kRestoreDefaults:
            rc = snmp_config_->RestoreDefaultConfiguration(kind_, host_, password_);
            break;
    }
    if (rc < 0 && !finished_.load()) {
        Report(rc, kStepUnknown);
    }
}

int CHttpThread::WaitForUnit(int attempts, Millis gap) {
    const Pacing& pacing = *settings_.pacing;
    for (int i = 0; i < attempts; ++i) {
        if (i > 0) {
            pacing.Sleep(gap);
        }
        if (http_->DetectMode(host_) == 1) {
            return http_->GetMode() == http_mode::kUnknown ? err::kNoWorkingDevice : 1;
        }
    }
    return err::kCouldNotConnect;
}

int CHttpThread::LoginWithRetries() {
    for (int i = 0; i < kQuickAttempts; ++i) {
        if (i > 0) {
            settings_.pacing->Sleep(kRetryGap);
        }
        if (http_->Login(host_, password_) == 1) {
            return http_->GetPhase() == http_phase::kLoggedIn ? 1 : err::kLoginFailed;
        }
    }
    return err::kCouldNotConnect;
}

void CHttpThread::RunHttp() {
    const Pacing& pacing = *settings_.pacing;
    step_.store(kStepUnknown);

    // 1. The unit must answer and tell its mode.
    int rc = WaitForUnit(kQuickAttempts, kRetryGap);
    if (rc < 0) {
        Report(rc, kStepUnknown);
        return;
    }
    // 2. Normal mode needs a login first.
    if (http_->GetMode() == http_mode::kNormal) {
        rc = LoginWithRetries();
        if (rc < 0) {
            Report(rc, kStepUnknown);
            return;
        }
    }

    if (op_ == device_op::kSendFirmware && http_->GetMode() == http_mode::kNormal) {
        // 3. Firmware is installed from safe mode.
        Report(0, kStepSafeMode);
        bool switched = false;
        for (int i = 0; i < kQuickAttempts && !switched; ++i) {
            if (i > 0) {
                pacing.Sleep(kRetryGap);
            }
            switched = http_->EnterSafeMode(host_) > 0;
        }
        if (!switched) {
            Report(err::kCouldNotConnect, kStepUnknown);
            return;
        }
        pacing.Sleep(kSafeModeReboot);
        rc = WaitForUnit(kRestartAttempts, kRestartPoll);
        if (rc < 0) {
            Report(rc, kStepUnknown);
            return;
        }
        if (http_->GetMode() != http_mode::kSafe) {
            Report(err::kCannotSwitchSafeMode, kStepUnknown);
            return;
        }
    } else if (op_ != device_op::kSendFirmware && http_->GetMode() == http_mode::kSafe) {
        // 4. Configuration work needs the normal pages.
        bool switched = false;
        for (int i = 0; i < kQuickAttempts && !switched; ++i) {
            if (i > 0) {
                pacing.Sleep(kRetryGap);
            }
            switched = http_->RebootToNormal(host_) > 0;
        }
        if (!switched) {
            Report(err::kCouldNotConnect, kStepUnknown);
            return;
        }
        pacing.Sleep(kNormalReboot);
        rc = WaitForUnit(kRestartAttempts, kRestartPoll);
        if (rc < 0) {
            Report(rc, kStepUnknown);
            return;
        }
        if (http_->GetMode() != http_mode::kNormal) {
            Report(err::kCannotSwitchNormalMode, kStepUnknown);
            return;
        }
        rc = LoginWithRetries();
        if (rc < 0) {
            Report(rc, kStepUnknown);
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
        case device_op::kGetConfiguration:
            Report(0, kStepUnknown);
            rc = http_->GetBackup(host_, *file_);
            Report(rc > 0 ? 100 : err::kBackupFailed, kStepUnknown);
            return;
        case device_op::kSendConfiguration:
            Report(0, kStepUnknown);
            rc = http_->RestoreBackup(host_, *file_);
            Report(rc > 0 ? 100 : err::kRestoreFailed, kStepUnknown);
            return;
        case device_op::kRestoreDefaults:
            Report(0, kStepUnknown);
            http_->RestoreDefaults(host_);
            // A unit drops the connection while it resets: counts as done.
            Report(100, kStepUnknown);
            return;
        case device_op::kSendFirmware:
            break;
    }
    rc = http_->UpgradeFirmware(host_, *file_);
    if (rc > 0) {
        Report(100, kStepUnknown);
        return;
    }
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
    // An upgrade that neither succeeded nor named a failure still failed.
    Report(rc < 0 ? rc : err::kUpgradeFailed, kStepUnknown);
}

}  // namespace fleetdesk
