// One HTTP conversation with one Linux-based unit (kinds 3, 4 and 5): its
// built-in web server answers PHP pages in normal mode and only CGI scripts in
// safe mode. A session owns one libcurl easy handle, which keeps the unit's
// session cookie between requests, and remembers the unit's mode, the phase
// of the work and its percentage.
//
// Threads: every request is issued by the single worker thread that owns the
// session (one job at a time). Any other thread may call GetMode, GetPhase,
// GetPercent and RequestCancel while a request runs; phase, mode and percent
// live under the session's lock, and the progress callback runs with that
// lock held (so it must not call back into the session).
//
// Results: 1 success; 0 the precondition does not hold or the answer does not
// show success; a negated libcurl result code (-CURLcode) when the transfer
// itself failed, kAnswerTooLarge among them (an answer body past its bound,
// HttpLimits); other negative values where stated.
//
// Time limits: the units sit on the operator's LAN, so a connection attempt
// that has not completed within 15 s means the unit is gone. Transfers have no
// overall limit (a large image over a slow link must still upload); instead a
// transfer is abandoned when it moves less than 1 byte per second for 120 s,
// which covers a unit that dies mid-request and a unit that is busy hashing
// the uploaded image before it answers. Installation polls are separate short
// requests, so the same stall guard keeps them from hanging while still
// allowing a unit to be slow.
//
// Stopping: a session may carry the stop token of the job that owns it. Once
// a stop is requested no new request starts (it fails at once with
// -CURLE_ABORTED_BY_CALLBACK), a request under way is abandoned at libcurl's
// next progress call (during a silent transfer about once a second), and the
// installation polls stop waiting and return -29.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/pacing.h"

namespace fleetdesk {

// Session phases: what the session is doing or did last.
namespace http_phase {
inline constexpr int kNone = 0;
inline constexpr int kLoginRunning = 1;
inline constexpr int kLoggedIn = 2;
inline constexpr int kBackup = 3;
inline constexpr int kRestore = 4;
inline constexpr int kSafeMode = 5;
inline constexpr int kRebootNormal = 6;
inline constexpr int kDetectMode = 7;
inline constexpr int kUpload = 8;
inline constexpr int kInstall = 9;
inline constexpr int kRestoreDefaults = 10;
}  // namespace http_phase

// Operating modes of a unit as learned by DetectMode.
namespace http_mode {
inline constexpr int kUnknown = 0;
inline constexpr int kNormal = 1;  // PHP pages answer
inline constexpr int kSafe = 2;    // CGI scripts only
}  // namespace http_mode

// The most the session takes of one answer body. A unit's backup file is a
// few hundred kilobytes, its pages and logs far less; a body beyond these is
// not a unit answering (a fault, or a peer that streams without end), and the
// transfer is abandoned at the bound instead of filling the disk or memory.
inline constexpr std::size_t kMaxBackupBytes = std::size_t{64} << 20;  // GetBackup's file
// Status, completion, login and maintenance pages, the upload's digest
// answer, and every answer the session reads only to discard.
inline constexpr std::size_t kMaxPageBytes = std::size_t{2} << 20;
// The unit's upgrade log and the output of commands run on the unit.
inline constexpr std::size_t kMaxLogBytes = std::size_t{4} << 20;

// The result of a request whose answer body went past its bound: the
// negated libcurl code CURLE_FILESIZE_EXCEEDED.
inline constexpr int kAnswerTooLarge = -63;

// The operator's text for an answer that went past `limit` bytes: "The
// unit's answer exceeds 64 MB: " followed by `consequence` and a full stop.
std::string AnswerTooLargeText(std::size_t limit, std::string_view consequence);

// Connection and transfer guards of every request of a session.
struct HttpLimits {
    std::chrono::milliseconds connect_timeout{15000};
    // A transfer slower than low_speed_bytes per second for low_speed_time is
    // abandoned (CURLE_OPERATION_TIMEDOUT). 0 disables the guard.
    long low_speed_bytes = 1;
    std::chrono::milliseconds low_speed_time{120000};
    // Bounds of answer bodies (see kMaxBackupBytes); a request whose body
    // would pass its bound ends with kAnswerTooLarge. A body announced
    // larger than its bound is refused before its first byte.
    std::size_t max_backup_bytes = kMaxBackupBytes;
    std::size_t max_page_bytes = kMaxPageBytes;
    std::size_t max_log_bytes = kMaxLogBytes;
};

// Installation polling of UpgradeFirmware: one poll every 10 s, at most 3600
// polls (10 hours) before giving up with -12. The period goes through Pacing.
struct UpgradePolling {
    std::chrono::milliseconds period{10000};
    int max_polls = 3600;
};

// Texts of the unit's web pages that the session looks for.
inline constexpr std::string_view kPercentMarker =
    "white-space:nowrap;text-align:center;font-waight:bold;color:#FFFFFF;background-color:#0000FF;"
    "'>";
inline constexpr std::string_view kErrorTextStart = "<tr><td class='ctrtext'><pre>\n";
inline constexpr std::string_view kErrorTextEnd = "</pre></td></tr>\n";
inline constexpr std::string_view kLegacyStatusMarker =
    "<td class='text' style='text-align:center;'>\n";
inline constexpr std::string_view kNoSupportText =
    "Firmware version of this device does not support";

// Pure parsers of unit answers. They never read outside `answer`.
//
// The percentage of the status page: the number right after kPercentMarker up
// to the next blank (leading sign and digits, as atoi reads them; saturated
// at the int range). 0 when the marker or the blank is missing.
int ParsePercentAnswer(std::string_view answer);
// The completion page: 1 it contains "COMPLETE"; 2 it contains "ERROR" (the
// text between kErrorTextStart and the following kErrorTextEnd is stored into
// error_text, but only while error_text is empty); 0 neither.
int ParseCompleteAnswer(std::string_view answer, std::string& error_text);
// The status line of an older unit's status page: the text after
// kLegacyStatusMarker up to and including the next newline; nullopt when
// there is no marker or no newline after it.
std::optional<std::string> ParseLegacyStatusLine(std::string_view answer);

// The answers of the upgrade steps, as the session reads them.
//
// Upload: true when the answer starts with the 32 hex digits of
// expected_md5, compared without regard to letter case (false when either is
// shorter than 32 characters).
bool UploadAnswerMatches(std::string_view answer, std::string_view expected_md5);
// Install: true when the install script's output shows its status page.
bool InstallStartedAnswer(std::string_view output);
// Whether an installation is running, from the output of "ls
// /tmp/installing": 1 the file is listed, 0 it is missing, -1 no output.
int InstallingAnswer(std::string_view output);
// Upgrade log: the page as the log text, or kNoSupportText when the unit
// answered its redirection page (a firmware without the log page).
std::string UpgradeLogAnswerText(std::string_view answer);

// Older units' upload to upgrade.cgi: 2 the answer reports an error
// ("ERROR"), else 1 it shows the installation's status page, else 0 (an
// empty answer included).
int ReadLegacyUploadAnswer(std::string_view answer);

// The password as it goes into the login form body: the characters that
// carry meaning in form encoding ('%', '&', '+', '=', ';') become %XX; every
// other byte is kept, so ordinary passwords travel exactly as typed.
std::string FormEncodeValue(std::string_view value);

class CHttpSession {
  public:
    // percent 0..99 with step 3 (uploading) or 4 (installing).
    using ProgressCallback = std::function<void(int percent, int step)>;
    // Each call replaces the job's log text for this operation.
    using LogCallback = std::function<void(const std::string& text)>;

    // Either callback may be empty. `pacing` must outlive the session.
    explicit CHttpSession(ProgressCallback progress = {}, LogCallback log = {},
                          const Pacing& pacing = Pacing::Production());
    ~CHttpSession();
    CHttpSession(const CHttpSession&) = delete;
    CHttpSession& operator=(const CHttpSession&) = delete;

    // Guards for later requests; call before starting work.
    void SetLimits(const HttpLimits& limits) { limits_ = limits; }
    const HttpLimits& Limits() const { return limits_; }
    void SetPolling(const UpgradePolling& polling) { polling_ = polling; }
    // The owner's stop token (see the top of this file); call before work.
    void SetStopToken(std::stop_token stop) { stop_ = std::move(stop); }
    bool StopRequested() const { return stop_.stop_requested(); }

    // Headers-only request (HEAD) of phpinfo.php; mode := 1 on status 200,
    // 2 on 501, else 0. 1 whenever a status was received.
    int DetectMode(const std::string& host);
    // Form post of the administrator login; phase 2 when the unit answers 302
    // (its redirect after a good login), else 0. 1 whenever a status arrived.
    int Login(const std::string& host, const std::string& password);
    // Only in mode 1 (else 0 without a request); the unit restarts into safe
    // mode, so mode is forgotten.
    int EnterSafeMode(const std::string& host);
    // Only in mode 2 (else 0 without a request); mode is forgotten.
    int RebootToNormal(const std::string& host);
    // Maintenance operations: need phase 2 (a login) and return 0 otherwise,
    // without a request. Percent 100 only on success.
    //
    // GetBackup writes the answer body to `file` (created or truncated). 1 the
    // unit answered its backup file (one that passes CheckLinuxBackupFile);
    // -1 the file cannot be created; -6 the unit answered an error status or
    // something that is not a backup file; kAnswerTooLarge the body went past
    // max_backup_bytes (the file never holds more than that); -CURLcode the
    // transfer failed. On every failure after the file was created, the file
    // is removed again.
    int GetBackup(const std::string& host, const std::string& file);
    // Factory settings; the unit restarts. 1 the unit answered below 400, or
    // ended the connection without an answer after the request had gone out
    // (it restarts before answering, which is its normal way of saying yes);
    // -7 it answered an error status; -CURLcode the request did not reach it.
    int RestoreDefaults(const std::string& host);
    // Multipart upload of a backup file. 1 the unit took it (a status below
    // 400); -1 the file cannot be read; -7 the unit refused it with an error
    // status (too large, not a backup, a damaged one); -CURLcode the transfer
    // failed, including a unit that dropped the connection mid-upload.
    int RestoreBackup(const std::string& host, const std::string& file);

    // Firmware requests (safe mode CGI scripts).
    int Retry(const std::string& host);
    // Streams the file; 1 when the unit's answer starts with expected_md5
    // (32 hex digits, either case), 0 when not, -1 file unreadable.
    int UploadFirmware(const std::string& host, const std::string& file,
                       const std::string& expected_md5);
    // Runs a shell command line on the unit; its output is appended to
    // `output`. 1 status other than 404; 0 status 404 (no command script);
    // -1 empty command.
    int RunCommand(const std::string& host, const std::string& command, std::string& output);
    // 1 installation started; 0 it did not (the unit's log goes to the log
    // callback); -1 the command failed or the script is missing.
    int StartInstall(const std::string& host);
    // Percentage shown by the unit; 0 when not shown; -1 transfer failure.
    int ReadPercent(const std::string& host);
    // 1 with text; 0 no answer; -CURLcode on failure.
    int ReadUpgradeLog(const std::string& host, std::string& text);
    // 1 an installation is running; 0 none; -1 command failed, missing or mute.
    int IsInstalling(const std::string& host);
    // 1 complete; 2 error (text into error_text while it is empty); 0 still
    // running; -1 transfer failure or empty answer.
    int CheckComplete(const std::string& host, std::string& error_text);
    // The unit's upgrade log by mode; 1 with text, -1 otherwise.
    int FetchUpgradeLog(const std::string& host, std::string& text);

    // Uploads and installs a firmware image on a unit in safe mode, current or
    // legacy procedure. 1 installed; -1 unit not reachable for the preparatory
    // commands; -8 installing already; -9 upload failed; -10 checksum differs;
    // -11 install script did not start; -12 polling limit reached; -13 the
    // unit reported an error (or a percentage request failed); -29 cancelled
    // before the installation started, or the owner's stop token stopped the
    // polling (the unit goes on installing on its own). Defined in
    // firmware_upgrade.cpp.
    int UpgradeFirmware(const std::string& host, const std::string& file);

    // Any thread.
    int GetMode() const;
    int GetPhase() const;
    int GetPercent() const;
    bool IsLegacy() const { return legacy_.load(); }
    // 1 the cancel request is recorded and will take effect; -1 refused: the
    // installation has started (or, on an older unit, the upload that starts
    // it is under way), so the upgrade can no longer be stopped.
    int RequestCancel();
    bool CancelRequested() const { return cancel_.load(); }

    // Under the lock: phase and percent; for percent 0..99 phase 8 reports
    // step 3 and phase 9 step 4 through the progress callback.
    void SetProgress(int percent, int phase);

  private:
    struct Transfer;
    int Perform(Transfer& transfer);
    void PrepareReset();
    void EnableCookies();
    void SetPhaseLocked(int phase, int percent);
    void SetMode(int mode);
    void Log(const std::string& text);
    int LegacyUpgrade(const std::string& host, const std::string& file);
    // Older units: multipart upload to upgrade.cgi (which also starts the
    // installation) and their status page; answers collected.
    int LegacyUploadRequest(const std::string& host, const std::string& file, std::string& answer);
    int ReadLegacyStatus(const std::string& host, std::string& answer);
    // Under the lock: closes the cancel window; when no cancel is pending,
    // enters the installation phase and reports (0, step 4). False when a
    // cancel is pending.
    bool CloseCancelWindow(bool enter_install);
    int PollInstallation(const std::string& host);
    int PollLegacyInstallation(const std::string& host);

    void* handle_ = nullptr;  // CURL*
    mutable std::mutex lock_;
    int phase_ = http_phase::kNone;
    int mode_ = http_mode::kUnknown;
    int percent_ = 0;
    bool cancel_closed_ = false;  // under lock_: a cancel can no longer take effect
    std::atomic<bool> legacy_{false};
    std::atomic<bool> cancel_{false};
    ProgressCallback progress_;
    LogCallback log_;
    const Pacing& pacing_;
    HttpLimits limits_;
    UpgradePolling polling_;
    std::stop_token stop_;
};

// Stateless reachability probe used when a host is added: GET phpinfo.php
// with an overall limit (10 s in production). 1 when the transfer completed,
// whatever the status; kAnswerTooLarge when the page went past
// kMaxPageBytes; otherwise -CURLcode. Any thread.
int CheckWebServer(const std::string& host,
                   std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace fleetdesk
