// Firmware upgrade of a Linux-based unit that is already in safe mode: upload
// the image, start the unit's install script and poll until the unit reports
// completion or an error. Two generations of unit firmware exist: current
// units run shell commands through command-firmware.cgi, older ones only offer
// upgrade.cgi, which takes the image and installs it in one request.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>

#include <cstdio>

#include "fleetdesk/device/http_session.h"
#include "fleetdesk/vocabulary/device_types.h"

namespace fleetdesk {
namespace {

constexpr const char* kUpgradeLogCommand = "cat /tmp/upgrade.log 2>/dev/null";

// MD5 of a whole file as 32 upper-case hex digits; empty when unreadable.
std::string FileMd5Upper(const std::string& path) {
    FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) {
        return {};
    }
    CryptoPP::Weak::MD5 md5;
    unsigned char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
        md5.Update(buffer, n);
    }
    const bool failed = std::ferror(in) != 0;
    std::fclose(in);
    if (failed) {
        return {};
    }
    unsigned char digest[CryptoPP::Weak::MD5::DIGESTSIZE];
    md5.Final(digest);
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : digest) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

// Result of a poll loop once the percentage has left 0..99 or the polls are
// used up. A completion seen on the very last poll still counts as success.
int PollResult(int percent, bool limit_reached) {
    if (percent == 100) {
        return 1;
    }
    return limit_reached ? err::kUpgradeTimeout : err::kUpgradeFailed;
}

}  // namespace

bool CHttpSession::CloseCancelWindow(bool enter_install) {
    std::lock_guard guard(lock_);
    cancel_closed_ = true;
    if (cancel_.load()) {
        return false;
    }
    if (enter_install) {
        phase_ = http_phase::kInstall;
        percent_ = 0;
        if (progress_) {
            progress_(0, static_cast<int>(UpgradeStep::InstallingFirmware));
        }
    }
    return true;
}

int CHttpSession::UpgradeFirmware(const std::string& host, const std::string& file) {
    {
        std::lock_guard guard(lock_);
        cancel_closed_ = false;
    }
    std::string ignored;
    if (RunCommand(host, "ls -l /", ignored) == 0) {
        // Status 404: the unit has no command script.
        legacy_ = true;
        return LegacyUpgrade(host, file);
    }
    legacy_ = false;

    const std::string md5 = FileMd5Upper(file);
    const int installing = IsInstalling(host);
    if (installing < 0) {
        return err::kCouldNotConnect;
    }
    if (installing > 0) {
        return err::kUpgradingAlready;
    }

    SetProgress(0, http_phase::kUpload);
    Retry(host);
    const int uploaded = UploadFirmware(host, file, md5);
    if (uploaded < 0) {
        return err::kFirmwareUploadFailed;
    }
    if (uploaded == 0) {
        return err::kChecksumFailed;
    }
    // The last point at which a cancel takes effect: the image sits in the
    // unit's /tmp, which the reboot discards.
    if (!CloseCancelWindow(true)) {
        RebootToNormal(host);
        return err::kCancelledByUser;
    }
    if (StartInstall(host) <= 0) {
        return err::kScriptUpgradeFailed;
    }
    return PollInstallation(host);
}

int CHttpSession::PollInstallation(const std::string& host) {
    int c = 0;
    for (int i = 1;; ++i) {
        if (!pacing_.Sleep(polling_.period, stop_)) {
            return err::kCancelledByUser;
        }
        std::string error_text;
        bool read_log = true;
        switch (CheckComplete(host, error_text)) {
            case 1:
                c = 100;
                break;
            case 2:
                if (!error_text.empty()) {
                    Log(error_text);
                }
                c = -1;
                read_log = false;
                break;
            case 0:
                c = ReadPercent(host);
                break;
            default:  // the completion page could not be fetched: keep c
                read_log = false;
                break;
        }
        if (read_log) {
            std::string log;
            if (RunCommand(host, kUpgradeLogCommand, log) > 0 && !log.empty()) {
                Log(log);
            }
        }
        SetProgress(c, http_phase::kInstall);
        const bool limit_reached = i >= polling_.max_polls;
        if (c >= 100 || c < 0 || limit_reached) {
            return PollResult(c, limit_reached);
        }
    }
}

int ReadLegacyUploadAnswer(std::string_view answer) {
    if (answer.find("ERROR") != std::string_view::npos) {
        return 2;
    }
    return answer.find("Upgrade status") != std::string_view::npos ? 1 : 0;
}

int CHttpSession::LegacyUpgrade(const std::string& host, const std::string& file) {
    SetProgress(0, http_phase::kUpload);
    Retry(host);
    // upgrade.cgi installs as soon as it has the image, so a cancel can only
    // be honoured before the upload begins.
    if (!CloseCancelWindow(false)) {
        RebootToNormal(host);
        return err::kCancelledByUser;
    }
    std::string answer;
    if (LegacyUploadRequest(host, file, answer) <= 0) {
        return err::kFirmwareUploadFailed;
    }
    const int taken = ReadLegacyUploadAnswer(answer);
    if (taken == 2) {
        std::string error_text;
        if (CheckComplete(host, error_text) > 0 && !error_text.empty()) {
            Log(error_text);
        }
        return err::kUpgradeFailed;
    }
    if (taken != 1) {
        return err::kFirmwareUploadFailed;
    }
    {
        std::lock_guard guard(lock_);
        phase_ = http_phase::kInstall;
        percent_ = 0;
        if (progress_) {
            progress_(0, static_cast<int>(UpgradeStep::InstallingFirmware));
        }
    }
    return PollLegacyInstallation(host);
}

int CHttpSession::PollLegacyInstallation(const std::string& host) {
    int c = 0;
    std::string accumulated;
    std::string last_line;
    for (int i = 1;; ++i) {
        if (!pacing_.Sleep(polling_.period, stop_)) {
            return err::kCancelledByUser;
        }
        std::string error_text;
        switch (CheckComplete(host, error_text)) {
            case 1:
                c = 100;
                break;
            case 2:
                if (!error_text.empty()) {
                    Log(error_text);
                }
                c = -1;
                break;
            case 0: {
                c = ReadPercent(host);
                std::string page;
                if (ReadLegacyStatus(host, page) > 0) {
                    if (auto line = ParseLegacyStatusLine(page); line && *line != last_line) {
                        accumulated += *line;
                        Log(accumulated);
                        last_line = *line;
                    }
                }
                break;
            }
            default:
                break;
        }
        SetProgress(c, http_phase::kInstall);
        const bool limit_reached = i >= polling_.max_polls;
        if (c >= 100 || c < 0 || limit_reached) {
            return PollResult(c, limit_reached);
        }
    }
}

}  // namespace fleetdesk
