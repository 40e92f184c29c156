#include "fleetdesk/device/http_session.h"

#include <curl/curl.h>
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1  // MD5 is the backup format's digest
#include <cryptopp/md5.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdio>
#include <filesystem>

#include "common/private_file.h"
#include "fleetdesk/device/snmp_config.h"
#include "fleetdesk/vocabulary/device_types.h"

namespace fleetdesk {
namespace {

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURL* H(void* handle) {
    return static_cast<CURL*>(handle);
}

std::string Url(const std::string& host, std::string_view path) {
    return "http://" + host + std::string(path);
}

// A client or server error status: the unit did not do what it was asked.
bool IsRefusal(long status) {
    return status >= 400;
}

static_assert(kAnswerTooLarge == -static_cast<int>(CURLE_FILESIZE_EXCEEDED));

// The file check of a Linux backup (CheckLinuxBackupFile) made on the body as
// it streams into the file, so that the file is not read back: the magic at
// offset 0, and at offset 16 the MD5 of every byte after the first 4096 (of
// the whole file when it is shorter), as hexadecimal digits of either case.
class BackupStreamCheck {
  public:
    static constexpr std::string_view kMagic = "ABAK0001QORNCP8";
    static constexpr std::size_t kDigestOffset = 16;
    static constexpr std::size_t kHeaderRead = 48;
    static constexpr std::size_t kSkip = 4096;

    void Update(const char* data, std::size_t size) {
        if (head_.size() < kSkip) {
            const std::size_t take = std::min(size, kSkip - head_.size());
            head_.append(data, take);
            data += take;
            size -= take;
        }
        if (size > 0) {
            rest_.Update(reinterpret_cast<const CryptoPP::byte*>(data), size);
        }
    }

    bool Valid() {
        if (head_.size() < kHeaderRead || head_.compare(0, kMagic.size(), kMagic) != 0) {
            return false;
        }
        std::array<CryptoPP::byte, CryptoPP::Weak::MD5::DIGESTSIZE> digest{};
        if (head_.size() < kSkip) {
            CryptoPP::Weak::MD5 whole;
            whole.CalculateDigest(
                digest.data(), reinterpret_cast<const CryptoPP::byte*>(head_.data()), head_.size());
        } else {
            rest_.Final(digest.data());
        }
        static constexpr char kHex[] = "0123456789abcdef";
        for (std::size_t i = 0; i < digest.size(); ++i) {
            const auto stored = [&](std::size_t at) {
                return static_cast<char>(
                    std::tolower(static_cast<unsigned char>(head_[kDigestOffset + at])));
            };
            if (stored(2 * i) != kHex[digest[i] >> 4] ||
                stored(2 * i + 1) != kHex[digest[i] & 15]) {
                return false;
            }
        }
        return true;
    }

  private:
    std::string head_;
    CryptoPP::Weak::MD5 rest_;
};

}  // namespace

std::string AnswerTooLargeText(std::size_t limit, std::string_view consequence) {
    constexpr std::size_t kMega = std::size_t{1} << 20;
    constexpr std::size_t kKilo = std::size_t{1} << 10;
    const std::string size =
        limit >= kMega && limit % kMega == 0   ? std::to_string(limit / kMega) + " MB"
        : limit >= kKilo && limit % kKilo == 0 ? std::to_string(limit / kKilo) + " KB"
                                               : std::to_string(limit) + " bytes";
    return "The unit's answer exceeds " + size + ": " + std::string(consequence) + ".";
}

// ---------------------------------------------------------------------------
// Answer parsers

int ParsePercentAnswer(std::string_view answer) {
    const auto at = answer.find(kPercentMarker);
    if (at == std::string_view::npos) {
        return 0;
    }
    const std::string_view rest = answer.substr(at + kPercentMarker.size());
    const auto blank = rest.find(' ');
    if (blank == std::string_view::npos) {
        return 0;
    }
    const std::string_view text = rest.substr(0, blank);
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > INT_MAX) {
            value = INT_MAX;
        }
    }
    return static_cast<int>(negative ? -value : value);
}

int ParseCompleteAnswer(std::string_view answer, std::string& error_text) {
    // A page that shows both counts as completed.
    if (answer.find("COMPLETE") != std::string_view::npos) {
        return 1;
    }
    if (answer.find("ERROR") == std::string_view::npos) {
        return 0;
    }
    if (error_text.empty()) {
        const auto start = answer.find(kErrorTextStart);
        if (start != std::string_view::npos) {
            const auto from = start + kErrorTextStart.size();
            const auto end = answer.find(kErrorTextEnd, from);
            if (end != std::string_view::npos) {
                error_text.assign(answer.substr(from, end - from));
            }
        }
    }
    return 2;
}

std::optional<std::string> ParseLegacyStatusLine(std::string_view answer) {
    const auto at = answer.find(kLegacyStatusMarker);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    const auto from = at + kLegacyStatusMarker.size();
    const auto nl = answer.find('\n', from);
    if (nl == std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(answer.substr(from, nl + 1 - from));
}

std::string FormEncodeValue(std::string_view value) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        if (c == '%' || c == '&' || c == '+' || c == '=' || c == ';') {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Transfers

struct CHttpSession::Transfer {
    enum class Method { Get, Head, Post };
    // Which bound of HttpLimits the answer body gets.
    enum class Bound { Page, Log, Backup };

    std::string url;
    Method method = Method::Get;
    bool reset = false;      // reinitialise the handle's options first
    bool cookies = false;    // enable the cookie engine (in-memory jar)
    bool no_expect = false;  // empty "Expect:" header: no 100-continue
    std::string body;        // form or text body of a POST
    FILE* upload = nullptr;  // streamed POST body instead of `body`
    curl_off_t upload_size = 0;
    bool report_upload = false;          // upload percent through SetProgress(…, 8)
    curl_mime* mime = nullptr;           // multipart POST instead of `body`
    std::string* collect = nullptr;      // answer appended here
    FILE* sink = nullptr;                // answer written here
    BackupStreamCheck* check = nullptr;  // sees what goes to the sink
    Bound bound = Bound::Page;
    long timeout_ms = 0;

    // Set by Perform: the bound in bytes, and what of it is taken.
    std::size_t max_body = 0;
    std::size_t received = 0;

    // Results.
    long status = 0;
    bool overflow = false;  // the body went past max_body; nothing more was kept
    int last_upload_percent = -1;
    CHttpSession* session = nullptr;

    static size_t Write(char* data, size_t size, size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        const size_t n = size * count;
        // Every body counts, the discarded ones too: a peer that never stops
        // must not keep the job busy for ever either.
        if (n > t->max_body - t->received) {
            t->overflow = true;
            return 0;  // any count other than n abandons the transfer
        }
        t->received += n;
        if (t->sink != nullptr) {
            if (t->check != nullptr) {
                t->check->Update(data, n);
            }
            return std::fwrite(data, 1, n, t->sink);
        }
        if (t->collect != nullptr) {
            t->collect->append(data, n);
        }
        return n;
    }

    static size_t Read(char* buffer, size_t size, size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        const size_t n = std::fread(buffer, 1, size * count, t->upload);
        if (n == 0 && std::ferror(t->upload)) {
            return CURL_READFUNC_ABORT;
        }
        return n;
    }

    static int Progress(void* user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
        auto* t = static_cast<Transfer*>(user);
        if (t->session->StopRequested()) {
            return 1;  // abandons the transfer (CURLE_ABORTED_BY_CALLBACK)
        }
        if (t->report_upload && ultotal > 0) {
            int pct = static_cast<int>(ulnow * 100 / ultotal);
            pct = pct > 99 ? 99 : pct < 0 ? 0 : pct;
            if (pct != t->last_upload_percent) {
                t->last_upload_percent = pct;
                t->session->SetProgress(pct, http_phase::kUpload);
            }
        }
        return 0;
    }
};

CHttpSession::CHttpSession(ProgressCallback progress, LogCallback log, const Pacing& pacing)
    : progress_(std::move(progress)), log_(std::move(log)), pacing_(pacing) {
    GlobalInit();
    handle_ = curl_easy_init();
}

CHttpSession::~CHttpSession() {
    if (handle_ != nullptr) {
        curl_easy_cleanup(H(handle_));
    }
}

int CHttpSession::Perform(Transfer& t) {
    CURL* h = H(handle_);
    if (h == nullptr) {
        return -static_cast<int>(CURLE_FAILED_INIT);
    }
    if (StopRequested()) {
        return -static_cast<int>(CURLE_ABORTED_BY_CALLBACK);
    }
    if (t.reset) {
        curl_easy_reset(h);
    }
    t.session = this;
    // The guards of every request; reapplied because a reset clears them.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(limits_.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits_.low_speed_bytes);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>((limits_.low_speed_time.count() + 999) / 1000));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, t.timeout_ms);
    // Units are on the local network; a proxy from the environment would
    // only get in the way (and would see the login password).
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_URL, t.url.c_str());
    if (t.cookies) {
        // An unparsable line switches the cookie engine on without naming a
        // cookie file; a file name (even "") would be leaked by the reset of
        // a later request.
        curl_easy_setopt(h, CURLOPT_COOKIELIST, "");
    }
    switch (t.method) {
        case Transfer::Method::Head:
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
            break;
        case Transfer::Method::Get:
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
            break;
        case Transfer::Method::Post:
            // A headers-only request before this one would otherwise turn
            // the post into a HEAD on the reused handle.
            curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
            if (t.mime != nullptr) {
                curl_easy_setopt(h, CURLOPT_MIMEPOST, t.mime);
            } else if (t.upload != nullptr) {
                curl_easy_setopt(h, CURLOPT_POST, 1L);
                curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
                curl_easy_setopt(h, CURLOPT_READFUNCTION, &Transfer::Read);
                curl_easy_setopt(h, CURLOPT_READDATA, &t);
                curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, t.upload_size);
            } else {
                curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(t.body.size()));
                curl_easy_setopt(h, CURLOPT_POSTFIELDS, t.body.c_str());
            }
            break;
    }
    curl_slist* headers = nullptr;
    if (t.no_expect) {
        headers = curl_slist_append(headers, "Expect:");
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    t.max_body = t.bound == Transfer::Bound::Backup ? limits_.max_backup_bytes
                 : t.bound == Transfer::Bound::Log  ? limits_.max_log_bytes
                                                    : limits_.max_page_bytes;
    t.received = 0;
    t.overflow = false;
    // A body announced larger than its bound is refused before it starts;
    // one without a length (chunked, or ended by the close) is counted by
    // the write function. A headers-only answer's length announces no body.
    curl_easy_setopt(
        h, CURLOPT_MAXFILESIZE_LARGE,
        t.method == Transfer::Method::Head ? curl_off_t{0} : static_cast<curl_off_t>(t.max_body));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::Write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    // The progress function also watches the stop token.
    const bool watch = t.report_upload || stop_.stop_possible();
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, watch ? 0L : 1L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::Progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

    const CURLcode rc = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.status);

    // Nothing of this request may leak into the next one on this handle.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    curl_easy_setopt(h, CURLOPT_MIMEPOST, nullptr);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(h, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
    if (t.overflow || rc == CURLE_FILESIZE_EXCEEDED) {
        return kAnswerTooLarge;
    }
    return rc == CURLE_OK ? 1 : -static_cast<int>(rc);
}

void CHttpSession::SetPhaseLocked(int phase, int percent) {
    std::lock_guard guard(lock_);
    phase_ = phase;
    percent_ = percent;
}

void CHttpSession::SetMode(int mode) {
    std::lock_guard guard(lock_);
    mode_ = mode;
}

void CHttpSession::Log(const std::string& text) {
    if (log_) {
        log_(text);
    }
}

void CHttpSession::SetProgress(int percent, int phase) {
    std::lock_guard guard(lock_);
    phase_ = phase;
    percent_ = percent;
    // Only percentages go up: a negative c is the end of the installation,
    // which the job reports itself with the procedure's result code.
    if (progress_ && percent >= 0 && percent <= 99) {
        if (phase == http_phase::kUpload) {
            progress_(percent, static_cast<int>(UpgradeStep::UploadingFirmware));
        } else if (phase == http_phase::kInstall) {
            progress_(percent, static_cast<int>(UpgradeStep::InstallingFirmware));
        }
    }
}

int CHttpSession::GetMode() const {
    std::lock_guard guard(lock_);
    return mode_;
}

int CHttpSession::GetPhase() const {
    std::lock_guard guard(lock_);
    return phase_;
}

int CHttpSession::GetPercent() const {
    std::lock_guard guard(lock_);
    return percent_;
}

int CHttpSession::RequestCancel() {
    std::lock_guard guard(lock_);
    if (cancel_closed_ || phase_ == http_phase::kInstall ||
        (legacy_.load() && phase_ != http_phase::kUpload)) {
        return -1;
    }
    cancel_ = true;
    return 1;
}

// ---------------------------------------------------------------------------
// Operations

int CHttpSession::DetectMode(const std::string& host) {
    SetPhaseLocked(http_phase::kDetectMode, 0);
    Transfer t;
    t.url = Url(host, "/phpinfo.php");
    t.method = Transfer::Method::Head;
    const int rc = Perform(t);
    const int mode = rc <= 0           ? http_mode::kUnknown
                     : t.status == 200 ? http_mode::kNormal
                     : t.status == 501 ? http_mode::kSafe
                                       : http_mode::kUnknown;
    SetMode(mode);
    return rc;
}

int CHttpSession::Login(const std::string& host, const std::string& password) {
    SetPhaseLocked(http_phase::kLoginRunning, 0);
    Transfer t;
    t.url = Url(host, "/login.php");
    t.method = Transfer::Method::Post;
    t.cookies = true;
    t.body = "userLogin=2&pass=" + FormEncodeValue(password);
    const int rc = Perform(t);
    std::lock_guard guard(lock_);
    phase_ = rc > 0 && t.status == 302 ? http_phase::kLoggedIn : http_phase::kNone;
    return rc;
}

int CHttpSession::EnterSafeMode(const std::string& host) {
    {
        std::lock_guard guard(lock_);
        if (mode_ != http_mode::kNormal) {
            return 0;
        }
        phase_ = http_phase::kSafeMode;
        percent_ = 0;
        mode_ = http_mode::kUnknown;
    }
    Transfer t;
    t.url = Url(host, "/safemode.php");
    t.cookies = true;
    return Perform(t);
}

int CHttpSession::RebootToNormal(const std::string& host) {
    {
        std::lock_guard guard(lock_);
        if (mode_ != http_mode::kSafe) {
            return 0;
        }
        phase_ = http_phase::kRebootNormal;
        percent_ = 0;
        mode_ = http_mode::kUnknown;
    }
    Transfer t;
    // The unit's own links carry the double slash; keep it byte for byte.
    t.url = Url(host, "//cgi-bin/reboot.cgi");
    t.method = Transfer::Method::Post;
    t.body = "AutoCancelUpgrade=";
    return Perform(t);
}

int CHttpSession::GetBackup(const std::string& host, const std::string& file) {
    if (GetPhase() != http_phase::kLoggedIn) {
        return 0;
    }
    FILE* out = OpenPrivateForWriting(file);
    if (out == nullptr) {
        return -1;
    }
    SetPhaseLocked(http_phase::kBackup, 0);
    Transfer t;
    t.url = Url(host, "/system.php");
    t.method = Transfer::Method::Post;
    t.cookies = true;
    t.body = "formType=maintenance&maintenance_cmd=6";
    t.sink = out;
    t.bound = Transfer::Bound::Backup;
    BackupStreamCheck check;
    t.check = &check;
    const int rc = Perform(t);
    const bool closed = std::fclose(out) == 0;
    int result = 1;
    if (rc <= 0 || !closed) {
        result = rc <= 0 ? rc : -static_cast<int>(CURLE_WRITE_ERROR);
    } else if (IsRefusal(t.status) || !check.Valid()) {
        // An error page, a login page after a lost session, a backup cut
        // short: whatever the unit sent is not its backup.
        result = err::kBackupFailed;
    }
    if (result != 1) {
        // A failed backup must not pass for a good one later.
        std::error_code ec;
        std::filesystem::remove(file, ec);
        return result;
    }
    SetProgress(100, http_phase::kBackup);
    return 1;
}

int CHttpSession::RestoreDefaults(const std::string& host) {
    if (GetPhase() != http_phase::kLoggedIn) {
        return 0;
    }
    SetPhaseLocked(http_phase::kRestoreDefaults, 0);
    Transfer t;
    t.url = Url(host, "/system.php");
    t.method = Transfer::Method::Post;
    t.cookies = true;
    t.body = "formType=maintenance&maintenance_cmd=4&keep_network1=1";
    const int rc = Perform(t);
    // The unit restarts as soon as it has the command, before it answers: a
    // connection that ends without an answer once the request has gone out
    // is its yes. A connection that could not be made, or broke while the
    // request was still being sent, is not.
    const bool restarting =
        rc == -static_cast<int>(CURLE_GOT_NOTHING) || rc == -static_cast<int>(CURLE_RECV_ERROR);
    if (rc <= 0 && !restarting) {
        return rc;
    }
    if (rc > 0 && IsRefusal(t.status)) {
        return err::kRestoreFailed;
    }
    SetPhaseLocked(http_phase::kRestoreDefaults, 100);
    return 1;
}

int CHttpSession::RestoreBackup(const std::string& host, const std::string& file) {
    if (GetPhase() != http_phase::kLoggedIn) {
        return 0;
    }
    if (FILE* probe = std::fopen(file.c_str(), "rb")) {
        std::fclose(probe);
    } else {
        return -1;
    }
    SetPhaseLocked(http_phase::kRestore, 0);
    curl_mime* mime = curl_mime_init(H(handle_));
    auto add_field = [mime](const char* name, const char* value) {
        curl_mimepart* part = curl_mime_addpart(mime);
        curl_mime_name(part, name);
        curl_mime_data(part, value, CURL_ZERO_TERMINATED);
    };
    add_field("formType", "maintenance");
    add_field("maintenance_cmd", "7");
    add_field("keep_network3", "1");
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, "restore_file");
    curl_mime_filedata(part, file.c_str());
    curl_mime_type(part, "application/octet-stream");

    Transfer t;
    t.url = Url(host, "/system.php");
    t.method = Transfer::Method::Post;
    t.cookies = true;
    t.no_expect = true;
    t.mime = mime;
    const int rc = Perform(t);
    curl_mime_free(mime);
    if (rc <= 0) {
        return rc;  // dropped or never reached: the unit did not take the file
    }
    if (IsRefusal(t.status)) {
        // A file too large, not a backup, not for this unit, or a unit in
        // trouble: the unit said no.
        return err::kRestoreFailed;
    }
    SetPhaseLocked(http_phase::kRestore, 100);
    return 1;
}

int CHttpSession::Retry(const std::string& host) {
    Transfer t;
    t.reset = true;
    t.url = Url(host, "//cgi-bin/retry.cgi");
    t.no_expect = true;
    return Perform(t);
}

bool UploadAnswerMatches(std::string_view answer, std::string_view expected_md5) {
    if (answer.size() < 32 || expected_md5.size() < 32) {
        return false;
    }
    for (std::size_t i = 0; i < 32; ++i) {
        if (std::toupper(static_cast<unsigned char>(answer[i])) !=
            std::toupper(static_cast<unsigned char>(expected_md5[i]))) {
            return false;
        }
    }
    return true;
}

bool InstallStartedAnswer(std::string_view output) {
    return output.find(">Upgrade status<") != std::string_view::npos;
}

int InstallingAnswer(std::string_view output) {
    if (output.empty()) {
        return -1;
    }
    return output.find("No such file or directory") == std::string_view::npos ? 1 : 0;
}

std::string UpgradeLogAnswerText(std::string_view answer) {
    // The unit answers a redirect page when it has no such page.
    return std::string(answer.find("Redirection") != std::string_view::npos ? kNoSupportText
                                                                            : answer);
}

int CHttpSession::UploadFirmware(const std::string& host, const std::string& file,
                                 const std::string& expected_md5) {
    FILE* in = std::fopen(file.c_str(), "rb");
    if (in == nullptr) {
        return -1;
    }
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec) {
        std::fclose(in);
        return -1;
    }
    std::string answer;
    Transfer t;
    t.reset = true;
    t.url = Url(host, "/cgi-bin/upload-firmware.cgi");
    t.method = Transfer::Method::Post;
    t.no_expect = true;
    t.upload = in;
    t.upload_size = static_cast<curl_off_t>(size);
    t.report_upload = true;
    t.collect = &answer;
    const int rc = Perform(t);
    std::fclose(in);
    if (rc <= 0) {
        return rc;
    }
    return UploadAnswerMatches(answer, expected_md5) ? 1 : 0;
}

int CHttpSession::RunCommand(const std::string& host, const std::string& command,
                             std::string& output) {
    if (command.empty()) {
        return -1;
    }
    Transfer t;
    t.reset = true;
    t.url = Url(host, "/cgi-bin/command-firmware.cgi");
    t.method = Transfer::Method::Post;
    t.no_expect = true;
    t.body = command;
    t.collect = &output;
    t.bound = Transfer::Bound::Log;
    const int rc = Perform(t);
    if (rc <= 0) {
        return rc;
    }
    return t.status == 404 ? 0 : 1;
}

int CHttpSession::StartInstall(const std::string& host) {
    std::string output;
    if (RunCommand(host, "/var/www/cgi-script/upgrade.cgi /tmp/firmware.bin", output) <= 0) {
        return -1;
    }
    if (InstallStartedAnswer(output)) {
        std::string ignored;
        RunCommand(host, "touch /tmp/.dirty &>/dev/null; /opt/dedezav -w3600 &>/dev/null;",
                   ignored);
        return 1;
    }
    std::string log;
    if (RunCommand(host, "cat /tmp/upgrade.log 2>/dev/null", log) > 0 && !log.empty()) {
        Log(log);
    }
    std::string ignored;
    RunCommand(host, "rm -rf /tmp/*", ignored);
    return 0;
}

int CHttpSession::LegacyUploadRequest(const std::string& host, const std::string& file,
                                      std::string& answer) {
    if (FILE* probe = std::fopen(file.c_str(), "rb")) {
        std::fclose(probe);
    } else {
        return -1;
    }
    curl_mime* mime = curl_mime_init(H(handle_));
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, "filename");
    curl_mime_filedata(part, file.c_str());
    Transfer t;
    t.reset = true;
    t.url = Url(host, "/cgi-bin/upgrade.cgi");
    t.method = Transfer::Method::Post;
    t.no_expect = true;
    t.mime = mime;
    t.report_upload = true;
    t.collect = &answer;
    const int rc = Perform(t);
    curl_mime_free(mime);
    return rc;
}

int CHttpSession::ReadLegacyStatus(const std::string& host, std::string& answer) {
    Transfer t;
    t.reset = true;
    t.url = Url(host, "/cgi-bin/status.cgi");
    t.collect = &answer;
    return Perform(t);
}

int CHttpSession::ReadPercent(const std::string& host) {
    std::string answer;
    Transfer t;
    t.reset = true;
    t.url = Url(host, "/cgi-bin/status2.cgi");
    t.collect = &answer;
    if (Perform(t) <= 0) {
        return -1;
    }
    return ParsePercentAnswer(answer);
}

int CHttpSession::ReadUpgradeLog(const std::string& host, std::string& text) {
    std::string answer;
    Transfer t;
    t.reset = true;
    t.url = Url(host, "/upgradelog.php");
    t.collect = &answer;
    t.bound = Transfer::Bound::Log;
    const int rc = Perform(t);
    if (rc <= 0) {
        return rc;
    }
    if (answer.empty()) {
        return 0;
    }
    text = UpgradeLogAnswerText(answer);
    return 1;
}

int CHttpSession::IsInstalling(const std::string& host) {
    std::string output;
    const int rc = RunCommand(
        host, "if [ -f  /tmp/install_failed ] ; then rm -rf /tmp/*; fi; ls /tmp/installing",
        output);
    if (rc <= 0) {
        return -1;
    }
    return InstallingAnswer(output);
}

int CHttpSession::CheckComplete(const std::string& host, std::string& error_text) {
    std::string answer;
    Transfer t;
    t.reset = true;
    t.url = Url(host, "/cgi-bin/complete.cgi");
    t.collect = &answer;
    if (Perform(t) <= 0 || answer.empty()) {
        return -1;
    }
    return ParseCompleteAnswer(answer, error_text);
}

int CHttpSession::FetchUpgradeLog(const std::string& host, std::string& text) {
    const int mode = GetMode();
    if (mode == http_mode::kNormal) {
        return ReadUpgradeLog(host, text) > 0 ? 1 : -1;
    }
    if (mode == http_mode::kSafe) {
        std::string output;
        const int rc = RunCommand(host, "cat /flash/user/upgrade.log 2>/dev/null", output);
        if (rc == 0) {
            text = std::string(kNoSupportText);
            return 1;
        }
        if (rc > 0 && !output.empty()) {
            text = output;
            return 1;
        }
    }
    return -1;
}

int CheckWebServer(const std::string& host, std::chrono::milliseconds limit) {
    GlobalInit();
    CURL* h = curl_easy_init();
    if (h == nullptr) {
        return -static_cast<int>(CURLE_FAILED_INIT);
    }
    const std::string url = Url(host, "/phpinfo.php");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    // The page is discarded, but only up to the bound of a page.
    std::size_t received = 0;
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxPageBytes));
    curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void* user) -> size_t {
            auto* got = static_cast<std::size_t*>(user);
            const size_t n = size * count;
            if (n > kMaxPageBytes - *got) {
                return 0;
            }
            *got += n;
            return n;
        });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &received);
    const CURLcode rc = curl_easy_perform(h);
    curl_easy_cleanup(h);
    if (rc == CURLE_WRITE_ERROR || rc == CURLE_FILESIZE_EXCEEDED) {
        return kAnswerTooLarge;
    }
    return rc == CURLE_OK ? 1 : -static_cast<int>(rc);
}

}  // namespace fleetdesk
