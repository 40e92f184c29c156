// The firmware upgrade of a VardaBox unit (kinds 1 and 2): opens a firmware
// package, picks its main code (".enc"), web pages (".bin") and optional logo
// (".gif") members and sends them with Code Update in that order, with the
// pauses the unit needs to write its flash, turning the transfer's progress
// into the console's percentages and upgrade steps and writing a
// time-stamped log of the session.
//
// Threads: runs on the firmware job's worker thread, on the job's own
// CCodeUpdate (console profile); callbacks are called on that thread. The
// operator cannot cancel the sequence; only the job's stop token (a closing
// workspace, a removed host) ends it early, with -29 reported at step 1.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "codeupdate/code_update.h"
#include "common/pacing.h"
#include "fleetdesk/vocabulary/device_types.h"

namespace fleetdesk {

namespace vardabox {
inline constexpr int kErrOpenFile = -80;    // the package cannot be opened
inline constexpr int kErrNotPackage = -81;  // no archive, < 2 members, no main or web image
inline constexpr int kErrSocketLayer = -82;
inline constexpr int kErrNoHost = -83;
inline constexpr int kErrNoPassword = -84;

// Code Update image types of the three members.
inline constexpr int kTypeMainCode = 2;
inline constexpr int kTypeWebPages = 6;
inline constexpr int kTypeLogo = 4;
}  // namespace vardabox

// Which members of a firmware package the upgrade sends, by their names in
// archive order (-1: none). Names holding ".md5" are never taken; otherwise
// the first name holding ".enc" is the main code, the first other one holding
// ".bin" the web pages, the first remaining one holding ".gif" the logo.
struct PackageMembers {
    int main = -1;
    int web = -1;
    int logo = -1;
};
PackageMembers ChoosePackageMembers(const std::vector<std::string>& names);

class CVardaBoxUpgrade {
  public:
    // percent 0..100 or a negative code, and the upgrade step (1 to 9).
    using ProgressCallback = std::function<void(int value, int step)>;
    // One time-stamped line (appended to the host's firmware log).
    using LogCallback = std::function<void(const std::string& line)>;

    // `code_update` (console profile) and `pacing` must outlive this object.
    // The transfer's own progress and log lines are routed through this
    // object's callbacks.
    CVardaBoxUpgrade(CCodeUpdate& code_update, const Pacing& pacing);
    CVardaBoxUpgrade(const CVardaBoxUpgrade&) = delete;
    CVardaBoxUpgrade& operator=(const CVardaBoxUpgrade&) = delete;

    void SetProgressCallback(ProgressCallback progress) { progress_ = std::move(progress); }
    void SetLogCallback(LogCallback log) { log_ = std::move(log); }
    // The unit's address and its password (the Code Update "Set Password").
    void SetHost(const std::string& host) { code_update_.SetDeviceAddress(host); }
    void SetPassword(const std::string& password) { code_update_.SetPassword(password); }
    // The job's stop token, also handed to the transfer; set before work.
    void SetStopToken(std::stop_token stop) {
        code_update_.SetStopToken(stop);
        stop_ = std::move(stop);
    }

    // Installs the package at `path`. 1 installed; -80 the file cannot be
    // opened; -81 not a usable package, or one beyond the bounds of
    // CZipReader (both before any progress report); only the members sent
    // are held in memory;
    // otherwise the code that UpgradeImages reported.
    int UpgradePackage(const std::string& path);

    // Sends main code (type 2), web pages (type 6) and, when not empty, the
    // logo (type 4). 1, or a negative code already reported with step 1:
    // -82 to -84 (no socket layer, host, password), a Code Update code, or
    // -29 when the stop token stopped it.
    int UpgradeImages(std::span<const std::uint8_t> main_image,
                      std::span<const std::uint8_t> web_image, std::span<const std::uint8_t> logo);

    // Formats one time-stamped line and hands it to the log callback.
    void LogLine(const char* format, ...) __attribute__((format(printf, 2, 3)));

  private:
    // Sets the instance's step and percent, then calls the progress callback.
    void Report(int value, int step) { code_update_.Report(value, step); }
    int Fail(int code);

    // A transfer's failure after a stop is the stop's doing: -29.
    int FailUpload(int code) { return Fail(stop_.stop_requested() ? err::kCancelledByUser : code); }

    CCodeUpdate& code_update_;
    const Pacing& pacing_;
    ProgressCallback progress_;
    LogCallback log_;
    std::stop_token stop_;
};

}  // namespace fleetdesk
