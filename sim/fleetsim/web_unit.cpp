/*
 * Plays the web interface of a simulated unit: requests turn into pages, login sessions,
 * configuration backups and firmware installations on the Unit it wraps. Handle takes mutex_,
 * brings the state up to date with AdvanceLocked, and Route then picks the page by the unit's
 * kind, mode and generation. An upload has to be recorded before an installation can start, either
 * from the shell's install script or from the legacy upgrade page. Nothing here runs in the
 * background: progress, log lines, completion and the closing restart are worked out from the
 * clock at the next call. Apart from the constructor, callers of the methods ending in Locked must
 * hold mutex_.
 */
#include "sim/fleetsim/web_unit.h"

#include "fleetdesk/vocabulary/device_types.h"

// Has to stand before the md5.h include: Crypto++ declares the Weak namespace used below only when
// this macro is set.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>
#include <utility>
#include <vector>

namespace fleetdesk::sim {

namespace {

// Layout of a backup file: this magic at byte 0, the hex MD5 of the payload in bytes 16 to 47,
// descriptive text from byte 48, zero padding, and the payload from byte 4096. BackupFileLocked
// writes it and Restore reads it, so the two must change together.
constexpr std::string_view kBackupMagic = "ABAK0001QORNCP8";
constexpr std::size_t kBackupHeaderSize = 4096;
// An image carries this magic at byte 0, the hex MD5 of everything behind the header in bytes 20
// to 51, and a hardware digit in byte 55; ImageProblemLocked checks all three.
constexpr std::string_view kImageMagic = "PCKA0002QORN000";
constexpr std::size_t kImageHeaderSize = 4096;
constexpr std::size_t kMaxSessions = 16;
constexpr int kFailPercent = 50;  // where an install-error fault strikes

constexpr const char* kFirmwarePath = "/tmp/firmware.bin";
// The two flag files mirror install_ for scripts that test for them through the shell: this one
// exists while an installation runs, the next one after it has failed. Both lie below /tmp and so
// vanish at a restart.
constexpr const char* kInstallingFlag = "/tmp/installing";
constexpr const char* kFailedFlag = "/tmp/install_failed";
constexpr const char* kTmpLog = "/tmp/upgrade.log";
// Lies outside /tmp, so this copy of the log outlives the restart that empties /tmp. It is written
// when an installation completes or fails.
constexpr const char* kFlashLog = "/flash/user/upgrade.log";
constexpr const char* kInstallScript = "/var/www/cgi-script/upgrade.cgi";
constexpr const char* kWatchdog = "/opt/dedezav";

// Texts that the console looks for in the unit's pages.
constexpr std::string_view kPercentMarker =
    "white-space:nowrap;text-align:center;font-waight:bold;color:#FFFFFF;background-color:#0000FF;"
    "'>";
// The error text stands between these two markers on lines of its own; Complete and the refusals
// of LegacyUpgrade build the same block.
constexpr std::string_view kErrorBlockStart = "<tr><td class='ctrtext'><pre>\n";
constexpr std::string_view kErrorBlockEnd = "</pre></td></tr>\n";
constexpr std::string_view kLegacyStatusMarker = "<td class='text' style='text-align:center;'>\n";

// A log line and the percentage at which AdvanceLocked writes it.
struct Stage {
    int percent;
    const char* line;
};
// Must stay in ascending order of percent, because AdvanceLocked stops at the first stage not yet
// reached. At 40 percent the first four lines are in the log. The entry at 0 puts a line there as
// soon as an installation starts.
constexpr Stage kStages[] = {
    {0, "Upgrade started"},     {5, "Checking firmware image... OK"},
    {15, "Erasing flash"},      {30, "Writing flash 25%"},
    {50, "Writing flash 50%"},  {70, "Writing flash 75%"},
    {90, "Writing flash 100%"}, {95, "Verifying flash... OK"},
};

// Gives two lowercase digits per byte, high half first: the byte 0xA7 becomes "a7", and a 16-byte
// MD5 becomes 32 characters, the width that both file headers reserve.
std::string Hex(const unsigned char* bytes, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

std::string Md5Hex(std::string_view data) {
    CryptoPP::Weak::MD5 md5;
    unsigned char digest[CryptoPP::Weak::MD5::DIGESTSIZE];
    md5.CalculateDigest(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return Hex(digest, sizeof digest);
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Works in a single pass over the input, so the ampersands of the entities it inserts are not
// escaped again.
std::string HtmlEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// Inserts title and rows exactly as given, since rows is markup. Callers that show the unit's
// name, description or firmware pass those through HtmlEscape first.
std::string Page(std::string_view title, std::string_view rows) {
    std::string out = "<html><head><title>";
    out += title;
    out += "</title></head>\n<body>\n<table>\n";
    out += rows;
    out += "</table>\n</body></html>\n";
    return out;
}

WebResponse Html(int status, std::string body, std::string note = {}) {
    WebResponse r;
    r.status = status;
    r.body = std::move(body);
    r.note = std::move(note);
    return r;
}

WebResponse Redirect(const std::string& location, std::string note = {}) {
    WebResponse r = Html(302,
                         "<html><head><title>Redirection</title></head>\n<body>Redirection to <a "
                         "href='" +
                             location + "'>" + location + "</a></body></html>\n",
                         std::move(note));
    r.headers.emplace_back("Location", location);
    return r;
}

WebResponse NotFound() {
    return Html(404, Page("404 Not Found", "<tr><td>Not Found</td></tr>\n"));
}

WebResponse Text(std::string body, std::string note = {}) {
    WebResponse r = Html(200, std::move(body), std::move(note));
    r.content_type = "text/plain";
    return r;
}

// Puts 1 in place of whatever follows the last dot, so an address ending in .40 yields the same
// prefix ending in .1. Text without a dot comes back unchanged.
std::string DefaultGateway(const std::string& address) {
    const auto dot = address.rfind('.');
    return dot == std::string::npos ? address : address.substr(0, dot) + ".1";
}

// The names of the login form's fields: a VardaBox2 takes "user" and
// "passwd", every other kind "userLogin" and "pass" (the console's browser
// form of Configure Host posts the same names for each kind).
struct LoginFields {
    const char* user;
    const char* password;
};

LoginFields LoginFieldsOf(int kind) {
    return kind == 1 ? LoginFields{"user", "passwd"} : LoginFields{"userLogin", "pass"};
}

// The message row appears only when message is not empty, so the same form serves a first visit
// and a refused login. The option value 2, Administrator, is the one user type that Login accepts.
std::string LoginPage(std::string_view message, LoginFields fields) {
    std::string rows = "<tr><td class='tophead' colspan='2'>Log In</td></tr>\n";
    if (!message.empty()) {
        rows += "<tr><td colspan='2' class='errtext'>" + std::string(message) + "</td></tr>\n";
    }
    rows +=
        "<tr><td colspan='2'><form name='formLogin' method='post' action='/login.php'>\n"
        "<select class='drpdwn' name='" +
        std::string(fields.user) +
        "'><option value='1'>User</option>"
        "<option value='2' selected>Administrator</option></select>\n"
        "<input class='stxt' type='password' name='" +
        std::string(fields.password) +
        "' size='20' maxlength='15' value=''>\n"
        "<input type='submit' value='Log In'>\n</form></td></tr>\n";
    return Page("Log In", rows);
}

}  // namespace

// --- UploadHasher -----------------------------------------------------------

struct UploadHasher::Impl {
    // Two digests run side by side because the uploader is told the MD5 of the whole file, while
    // the image header names the MD5 of only what follows the header. Hashing as the bytes arrive
    // means the image itself need not be kept.
    CryptoPP::Weak::MD5 whole;
    CryptoPP::Weak::MD5 data;
    std::string header;
};

UploadHasher::UploadHasher() : impl_(std::make_unique<Impl>()) {}
// Defined here rather than in the class because destroying the owned Impl needs its complete type.
UploadHasher::~UploadHasher() = default;

// Takes the upload in pieces of any size and splits them at byte 4096: what lies before goes to
// header, the rest to the data digest. With two pieces of 3000 bytes, the second gives 1096 bytes
// to header and 1904 to data.
void UploadHasher::Feed(const char* bytes, std::size_t size) {
    const auto* u = reinterpret_cast<const unsigned char*>(bytes);
    impl_->whole.Update(u, size);
    if (size_ < kImageHeaderSize) {
        const std::size_t take = std::min(size, kImageHeaderSize - size_);
        impl_->header.append(bytes, take);
        u += take;
        size -= take;
        size_ += take;
    }
    // By now u and size describe only what lies behind the header; size is 0 when the piece ended
    // inside it, and the update then adds nothing.
    impl_->data.Update(u, size);
    size_ += size;
}

// Call it once, after the last Feed: it moves the header out and finalises the digests but leaves
// size_ as it was, so the object is not ready for another upload.
UploadDigest UploadHasher::Finish() {
    UploadDigest d;
    d.present = true;
    d.size = size_;
    unsigned char digest[CryptoPP::Weak::MD5::DIGESTSIZE];
    impl_->whole.Final(digest);
    d.md5 = Hex(digest, sizeof digest);
    // A file of exactly 4096 bytes has nothing behind its header and takes the other branch.
    if (size_ > kImageHeaderSize) {
        impl_->data.Final(digest);
        d.data_md5 = Hex(digest, sizeof digest);
    } else {
        d.data_md5 = d.md5;  // a short file is hashed whole
    }
    d.header = std::move(impl_->header);
    return d;
}

// --- helpers ----------------------------------------------------------------

std::map<std::string, std::string> ParseForm(std::string_view body) {
    auto hex = [](char c) {
        return std::isdigit(static_cast<unsigned char>(c))
                   ? c - '0'
                   : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    };
    auto is_hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    auto decode = [&](std::string_view s) {
        std::string out;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '+') {
                out.push_back(' ');
            } else if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
                out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
                i += 2;
            } else {
                out.push_back(s[i]);
            }
        }
        return out;
    };
    std::map<std::string, std::string> out;
    while (!body.empty()) {
        const auto amp = body.find('&');
        const std::string_view pair = body.substr(0, amp);
        body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
        if (pair.empty()) {
            continue;
        }
        const auto eq = pair.find('=');
        out.emplace(decode(pair.substr(0, eq)),
                    eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1)));
    }
    return out;
}

// Folds runs of slashes into one, so "//cgi-bin//status.cgi" matches "/cgi-bin/status.cgi"; an
// empty path becomes "/". Handle, StreamsBody and StreamsPart all use it, so they agree on which
// page a request means. A trailing slash is kept.
std::string WebUnit::NormalPath(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (c == '/' && !out.empty() && out.back() == '/') {
            continue;
        }
        out.push_back(c);
    }
    return out.empty() ? "/" : out;
}

// Names the page whose entire body is the firmware image. Upload takes a digest that is already
// present in the request and hashes the body itself only when there is none.
bool WebUnit::StreamsBody(const std::string& path) {
    return NormalPath(path) == "/cgi-bin/upload-firmware.cgi";
}

// The legacy page receives its image as one part of a form, so only the part called "filename"
// qualifies; LegacyUpgrade reads the result.
bool WebUnit::StreamsPart(const std::string& path, const std::string& part) {
    return NormalPath(path) == "/cgi-bin/upgrade.cgi" && part == "filename";
}

// --- WebUnit ----------------------------------------------------------------

WebUnit::WebUnit(Unit* unit, const Pacing& pacing, Timing timing, Clock clock)
    : unit_(unit),
      pacing_(pacing),
      timing_(timing),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      random_(std::random_device{}()),
      gateway_(DefaultGateway(unit->address())) {
    // Reboots made before this object existed are not news to it; without this line the first
    // AdvanceLocked could take them for a fresh restart.
    seen_reboots_ = unit_->reboots();
    // The install script and the watchdog it is paired with.
    shell_.AddProgram(kInstallScript, [this](const std::vector<std::string>& args, std::string* out,
                                             std::string* err) {
        if (args.empty()) {
            *err += "usage: upgrade.cgi IMAGE\n";
            return 1;
        }
        if (install_ == InstallState::Running) {
            *out += "ERROR: an upgrade is already running\n";
            return 1;
        }
        std::string error;
        // A file anywhere but at kFirmwarePath is refused as a location. The second test wants
        // both the file and a recorded upload, because shell commands such as rm and touch can
        // remove or create the file without changing upload_.
        if (shell_.IsFile(args[0]) && args[0] != kFirmwarePath) {
            error = "unsupported image location " + args[0];
        } else if (!shell_.IsFile(args[0]) || !upload_.present) {
            error = "cannot open " + args[0];
        }
        if (error.empty() && StartInstallLocked(&error)) {
            *out += Page("Upgrade",
                         "<tr><td class='tophead'>Upgrade status</td></tr>\n"
                         "<tr><td class='ctrtext'>Installing firmware, please wait</td></tr>\n");
            return 0;
        }
        // A refused start still leaves a full trace: a fresh log, the failed flag and the flash
        // copy, so a caller that polls the files sees the failure as well as one that reads the
        // output.
        shell_.Write(kTmpLog, "Upgrade started\n");
        FailInstallLocked(error);
        *out += "ERROR: " + error + "\n";
        return 1;
    });
    shell_.AddProgram(kWatchdog, [](const std::vector<std::string>&, std::string*, std::string*) {
        return 0;  // keeps the unit's watchdog quiet during the installation
    });
    ForgetVolatileLocked();
}

// An empty web password means that the unit's own password applies to the web login too.
std::string WebUnit::WebPasswordLocked() const {
    return unit_->web().password.empty() ? unit_->password() : unit_->web().password;
}

// Puts everything a restart loses back to its starting state: sessions, /tmp, the upload and the
// progress of an installation. The flash log, netmask_ and gateway_ are left alone. The busy flag
// file is written last, since Clear would otherwise take it away again.
void WebUnit::ForgetVolatileLocked() {
    sessions_.clear();
    shell_.Clear("/tmp");
    upload_ = {};
    install_ = InstallState::Idle;
    complete_shown_.reset();
    logged_stage_ = -1;
    if (unit_->web().busy) {
        // An installation nobody can finish: its flag is back after every start.
        shell_.Write(kInstallingFlag, {});
    }
}

void WebUnit::OnReboot(std::function<void(const std::string&)> observer) {
    std::lock_guard lock(mutex_);
    reboot_observer_ = std::move(observer);
}

// The observer hears of the restart before the unit is told, and is called with mutex_ held, so it
// must not call back into methods that lock. It also reads firmware before the value is moved
// away.
void WebUnit::RebootLocked(int mode, std::optional<std::string> firmware, const char* why) {
    if (reboot_observer_) {
        reboot_observer_(std::string(why) + (firmware ? " firmware " + *firmware : ""));
    }
    unit_->Reboot(timing_.reboot, std::move(firmware), mode);
    // Marks this restart as already handled; otherwise the next AdvanceLocked would see a changed
    // count and clear the volatile state a second time.
    seen_reboots_ = unit_->reboots();
    ForgetVolatileLocked();
}

// Running never shows more than 99, so 100 always means Complete. With a scaled duration of 40 s,
// 10 s of elapsed time give 25.
int WebUnit::PercentLocked() const {
    switch (install_) {
        case InstallState::Idle:
            return 0;
        case InstallState::Complete:
            return 100;
        case InstallState::Failed:
            // A failed installation stays at the last stage it logged: a fault noticed at 60
            // percent shows 50. The test for a negative index covers a failure before the first
            // stage was logged.
            return std::clamp(logged_stage_ < 0 ? 0 : kStages[logged_stage_].percent, 0, 99);
        case InstallState::Running:
            break;
    }
    const auto total = pacing_.Scaled(timing_.install);
    const auto elapsed = std::chrono::duration_cast<Millis>(clock_() - install_start_);
    // A zero duration would divide by zero; 99 lets AdvanceLocked log all the stages and complete
    // the installation in one call.
    if (total.count() <= 0) {
        return 99;
    }
    return static_cast<int>(std::min<long long>(99, elapsed.count() * 100 / total.count()));
}

// Moves the simulation on to the present: it notices restarts made elsewhere, logs the stages now
// due, ends the installation in failure or success, and restarts the unit when its time has come.
// One late call can do several of these steps, so their order matters.
void WebUnit::AdvanceLocked() {
    if (unit_->reboots() != seen_reboots_) {
        seen_reboots_ = unit_->reboots();
        ForgetVolatileLocked();
    }
    const auto now = clock_();
    if (install_ == InstallState::Running) {
        const int percent = PercentLocked();
        const int stages = static_cast<int>(std::size(kStages));
        // Catches up on all stages passed since the last call, each logged once. If the previous
        // call was at 10 percent and this one is at 55, the lines for 15, 30 and 50 are added in
        // order.
        while (logged_stage_ + 1 < stages && kStages[logged_stage_ + 1].percent <= percent) {
            ++logged_stage_;
            shell_.Append(kTmpLog, std::string(kStages[logged_stage_].line) + "\n");
        }
        const std::string& fault = unit_->web().install_error;
        // Tested before completion, so an installation with a configured fault cannot succeed even
        // if nobody called until its time was over: the percentage is then 99, past the threshold.
        if (!fault.empty() && percent >= kFailPercent) {
            FailInstallLocked(fault);
        } else if (now - install_start_ >= pacing_.Scaled(timing_.install)) {
            install_ = InstallState::Complete;
            finished_at_ = now;
            shell_.Remove(kInstallingFlag);
            shell_.Append(kTmpLog, "Upgrade completed successfully\n");
            // The copy has to be made now, because the restart that follows empties /tmp.
            shell_.Write(kFlashLog, shell_.Read(kTmpLog));
        }
    }
    if (install_ == InstallState::Complete) {
        // Two deadlines lead to the restart, and the earlier one counts: a delay after Complete
        // first showed the result, and a delay after the end of the installation for the case that
        // nobody asks.
        const bool shown = complete_shown_ &&
                           now >= *complete_shown_ + pacing_.Scaled(timing_.restart_after_complete);
        if (shown || now >= finished_at_ + pacing_.Scaled(timing_.unasked_restart)) {
            // Only here does the new firmware take effect: the unit comes up in normal mode with
            // the version NextFirmware names.
            RebootLocked(1, unit_->NextFirmware(), "firmware installed");
        }
    }
}

// Returns true as long as time alone can still change something. Complete counts as well, because
// the restart is yet to come; once it has happened the state is Idle and the answer false.
bool WebUnit::Tick() {
    std::lock_guard lock(mutex_);
    AdvanceLocked();
    return install_ == InstallState::Running || install_ == InstallState::Complete;
}

int WebUnit::InstallPercent() {
    std::lock_guard lock(mutex_);
    AdvanceLocked();
    return PercentLocked();
}

std::string WebUnit::ReadFile(const std::string& path) {
    std::lock_guard lock(mutex_);
    // Advancing first makes the log hold the lines due by now, even when no request has come in.
    AdvanceLocked();
    return shell_.Read(path);
}

int WebUnit::sessions() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(sessions_.size());
}

// Returns nothing when the fault is off, otherwise half the length: 1000 gives 500. Lengths of 0
// and 1 give 1, so the result is never zero.
std::optional<std::size_t> WebUnit::DropUploadAfter(std::size_t content_length) const {
    if (!unit_->web().drop_upload) {
        return std::nullopt;
    }
    return content_length > 1 ? content_length / 2 : 1;
}

std::string WebUnit::ImageProblemLocked() const {
    const std::string& h = upload_.header;
    // The length test comes first because byte 55 and the 32 characters from byte 20 are read
    // below.
    if (h.size() < 56 || h.compare(0, kImageMagic.size(), kImageMagic) != 0) {
        return "invalid firmware image (bad header)";
    }
    if (!EqualNoCase(std::string_view(h).substr(20, 32), upload_.data_md5)) {
        return "invalid firmware image (checksum mismatch)";
    }
    const int kind = unit_->kind();
    // Only kinds 3 and 4 are tied to a hardware digit, '1' and '2' in that order; other kinds
    // accept whatever byte 55 holds.
    if ((kind == 3 && h[55] != '1') || (kind == 4 && h[55] != '2')) {
        return "firmware image is not for this hardware";
    }
    return {};
}

// Makes all its checks before it changes any state, so a false return leaves install_ untouched
// and the caller records the refusal with FailInstallLocked. Both callers make sure beforehand
// that no installation is running.
bool WebUnit::StartInstallLocked(std::string* error) {
    if (unit_->mode() != 2) {
        *error = "firmware can only be installed in safe mode";
        return false;
    }
    if (std::string problem = ImageProblemLocked(); !problem.empty()) {
        *error = problem;
        return false;
    }
    install_ = InstallState::Running;
    install_start_ = clock_();
    logged_stage_ = -1;
    complete_shown_.reset();
    install_error_.clear();
    shell_.Remove(kFailedFlag);
    shell_.Write(kInstallingFlag, {});
    shell_.Write(kTmpLog, {});
    // Called after the log has been emptied and install_ set to Running, so that the line of the 0
    // percent stage is in the log before the caller answers.
    AdvanceLocked();
    return true;
}

// Expects the log to hold what should precede the error, since it appends to it and then copies
// the whole to flash. The text is kept for Complete to show.
void WebUnit::FailInstallLocked(const std::string& text) {
    install_ = InstallState::Failed;
    install_error_ = text;
    shell_.Remove(kInstallingFlag);
    shell_.Write(kFailedFlag, {});
    shell_.Append(kTmpLog, "ERROR: " + text + "\n");
    shell_.Write(kFlashLog, shell_.Read(kTmpLog));
}

// Walks the cookie header item by item, dropping the spaces after each semicolon: in "lang=en;
// PHPSESSID=abc" the second item yields the token abc. An unknown token does not end the search,
// so a later item may still match.
bool WebUnit::LoggedIn(const WebRequest& r) const {
    std::string_view c = r.cookie;
    while (!c.empty()) {
        const auto semi = c.find(';');
        std::string_view item = c.substr(0, semi);
        c = semi == std::string_view::npos ? std::string_view() : c.substr(semi + 1);
        while (!item.empty() && item.front() == ' ') {
            item.remove_prefix(1);
        }
        constexpr std::string_view kName = "PHPSESSID=";
        if (item.substr(0, kName.size()) == kName) {
            const std::string token(item.substr(kName.size()));
            if (std::find(sessions_.begin(), sessions_.end(), token) != sessions_.end()) {
                return true;
            }
        }
    }
    return false;
}

std::string WebUnit::NewSession() {
    const std::uint64_t a = random_();
    const std::uint64_t b = random_();
    unsigned char bytes[16];
    std::memcpy(bytes, &a, 8);
    std::memcpy(bytes + 8, &b, 8);
    std::string token = Hex(bytes, sizeof bytes);
    sessions_.push_back(token);
    // The list is in order of login, so the seventeenth session pushes out the oldest.
    if (sessions_.size() > kMaxSessions) {
        sessions_.erase(sessions_.begin());
    }
    return token;
}

// State is advanced before the online test, so a restart that falls due with this request happens
// first. An offline unit gives no page at all, only a response marked drop.
WebResponse WebUnit::Handle(const WebRequest& request) {
    std::lock_guard lock(mutex_);
    AdvanceLocked();
    if (!unit_->Online()) {
        WebResponse r;
        r.drop = true;
        r.note = "offline";
        return r;
    }
    return Route(request, NormalPath(request.path));
}

WebResponse WebUnit::Route(const WebRequest& r, const std::string& path) {
    if (IsVardaBoxFamily(unit_->kind())) {
        return VardaBoxPage(r, path);
    }
    const bool old = unit_->web().old_generation;
    const bool post = r.method == "POST";
    // In safe mode the PHP pages are not available while the cgi-bin pages are, which is why the
    // extension is tested before any single path. The length test wants something in front of
    // ".php".
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".php") == 0) {
        if (unit_->mode() == 2) {
            return Html(501, Page("501 Not Implemented", "<tr><td>Safe mode</td></tr>\n"));
        }
        return PhpPage(r, path);
    }
    if (path == "/") {
        if (unit_->mode() == 2) {
            return Html(200, Page("Safe mode", "<tr><td class='tophead'>Safe mode</td></tr>\n"));
        }
        return Redirect("/index.php");
    }
    if (path == "/cgi-bin/reboot.cgi") {
        RebootLocked(1, std::nullopt, "normal mode");
        return Html(200, Page("Reboot", "<tr><td class='ctrtext'>Rebooting...</td></tr>\n"),
                    "reboot to normal mode");
    }
    if (path == "/cgi-bin/retry.cgi") {
        // A running installation keeps its image and flags, though the page says Ready either way.
        // Only Failed goes back to Idle; a Complete one still has its restart ahead.
        if (install_ != InstallState::Running) {
            shell_.Remove(kFirmwarePath);
            shell_.Remove(kFailedFlag);
            upload_ = {};
            if (install_ == InstallState::Failed) {
                install_ = InstallState::Idle;
            }
        }
        return Html(200, Page("Upgrade", "<tr><td class='ctrtext'>Ready</td></tr>\n"));
    }
    if (path == "/cgi-bin/status2.cgi") {
        return Status2();
    }
    if (path == "/cgi-bin/complete.cgi") {
        return Complete();
    }
    if (path == "/cgi-bin/status.cgi") {
        return LegacyStatus();
    }
    // The generations differ in how an upgrade begins: newer units take the raw image here and
    // start the install script through the command page, old ones do both with one form at
    // upgrade.cgi. The status pages above serve both.
    if (!old && path == "/cgi-bin/upload-firmware.cgi") {
        return post ? Upload(r) : Html(405, Page("405", "<tr><td>POST only</td></tr>\n"));
    }
    if (!old && path == "/cgi-bin/command-firmware.cgi") {
        return post ? Command(r) : Html(405, Page("405", "<tr><td>POST only</td></tr>\n"));
    }
    if (old && path == "/cgi-bin/upgrade.cgi") {
        return post ? LegacyUpgrade(r) : Html(405, Page("405", "<tr><td>POST only</td></tr>\n"));
    }
    return NotFound();
}

WebResponse WebUnit::PhpPage(const WebRequest& r, const std::string& path) {
    if (path == "/phpinfo.php") {
        return Html(200, Page("phpinfo()", "<tr><td class='e'>System</td><td class='v'>" +
                                               HtmlEscape(unit_->description()) + "</td></tr>\n"));
    }
    if (path == "/login.php") {
        if (r.method == "POST") {
            return Login(r);
        }
        return Html(200, LoginPage({}, LoginFieldsOf(unit_->kind())));
    }
    if (path == "/logout.php") {
        // Empties the whole list, so other logged-in browsers have to log in again too.
        sessions_.clear();
        return Redirect("/login.php");
    }
    if (path == "/upgradelog.php") {
        if (unit_->web().old_generation) {
            return Redirect("/index.php");  // that firmware has no such page
        }
        return Text(shell_.Read(kFlashLog));
    }
    // These three pages need a session; a request without one is sent to the login form.
    if (path == "/index.php" || path == "/safemode.php" || path == "/system.php") {
        if (!LoggedIn(r)) {
            return Redirect("/login.php", "not logged in");
        }
        if (path == "/safemode.php") {
            RebootLocked(2, std::nullopt, "safe mode");
            return Html(200,
                        Page("Safe mode",
                             "<tr><td class='ctrtext'>The unit restarts in safe mode</td></tr>\n"),
                        "reboot to safe mode");
        }
        if (path == "/system.php") {
            return Maintenance(r);
        }
        return Html(200, Page("Status", "<tr><td class='tophead'>" + HtmlEscape(unit_->name()) +
                                            "</td></tr>\n<tr><td>Firmware " +
                                            HtmlEscape(unit_->firmware()) + "</td></tr>\n"));
    }
    return Redirect("/index.php");  // the unit's answer to a page it does not have
}

WebResponse WebUnit::VardaBoxPage(const WebRequest& r, const std::string& path) {
    if (path != "/login.php") {
        return NotFound();
    }
    if (r.method == "POST") {
        return Login(r);
    }
    if (r.method == "GET" || r.method == "HEAD") {
        return Html(200, LoginPage({}, LoginFieldsOf(unit_->kind())));
    }
    return Html(405, Page("405", "<tr><td>GET or POST only</td></tr>\n"));
}

WebResponse WebUnit::Login(const WebRequest& r) {
    const LoginFields fields = LoginFieldsOf(unit_->kind());
    auto field = [&](const char* name) -> std::optional<std::string> {
        auto it = r.form.find(name);
        return it == r.form.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    const std::string type = field(fields.user).value_or("");
    const std::optional<std::string> password = field(fields.password);
    const std::string note = std::string(fields.user) + "=" + type;  // never the password
    // A missing field, the wrong user type and a wrong password all get the same page with status
    // 200, so a client has to read the page, or look for the redirect, to tell success from
    // failure.
    if (type != "2" || !password || *password != WebPasswordLocked()) {
        return Html(200, LoginPage("Invalid user type or password", fields), note + " refused");
    }
    if (IsVardaBoxFamily(unit_->kind())) {
        // The VardaBox web interface has no further pages: its answer is the
        // page of a logged-in administrator.
        return Html(200,
                    Page("Logged in", "<tr><td class='tophead'>" + HtmlEscape(unit_->name()) +
                                          "</td></tr>\n<tr><td class='ctrtext'>Logged in as "
                                          "Administrator</td></tr>\n"),
                    note + " logged in");
    }
    WebResponse res = Redirect("/index.php", note);
    res.headers.emplace_back("Set-Cookie", "PHPSESSID=" + NewSession() + "; path=/; HttpOnly");
    return res;
}

WebResponse WebUnit::Maintenance(const WebRequest& r) {
    auto field = [&](const char* name) {
        auto it = r.form.find(name);
        return it == r.form.end() ? std::string() : it->second;
    };
    if (r.method != "POST" || field("formType") != "maintenance") {
        return Html(200, Page("System", "<tr><td class='tophead'>Maintenance</td></tr>\n"));
    }
    const std::string cmd = field("maintenance_cmd");
    // The command numbers are those of the form: 6 saves, 7 restores, 4 goes back to defaults.
    // PhpPage has checked the session before coming here.
    if (cmd == "6") {
        return Backup();
    }
    if (cmd == "7") {
        return Restore(r);
    }
    if (cmd == "4") {
        return RestoreDefaults(r);
    }
    return Html(200, Page("System", "<tr><td class='errtext'>Unknown command</td></tr>\n"),
                "maintenance_cmd=" + cmd + " unknown");
}

// The digest covers only the payload, so the descriptive text in the header can vary without
// affecting it. The first payload line starts with "#" and is skipped by Restore; the network
// lines are kept here because they belong to this class and not to the unit's own dump.
std::string WebUnit::BackupFileLocked() {
    std::string payload = "# configuration backup\n";
    payload += "network.netmask " + netmask_ + "\n";
    payload += "network.gateway " + gateway_ + "\n";
    payload += unit_->DumpConfiguration();
    std::string file(kBackupHeaderSize, '\0');
    file.replace(0, kBackupMagic.size(), kBackupMagic);
    file.replace(16, 32, Md5Hex(payload));
    std::string info = "\nunit " + unit_->address() + "\nkind " + std::to_string(unit_->kind()) +
                       "\nfirmware " + unit_->firmware() + "\n";
    // Caps the text at the 4048 bytes left in the header; a longer one would push the payload away
    // from byte 4096.
    info.resize(std::min(info.size(), kBackupHeaderSize - 48));
    file.replace(48, info.size(), info);
    return file + payload;
}

WebResponse WebUnit::Backup() {
    WebResponse r;
    r.content_type = "application/octet-stream";
    r.body = BackupFileLocked();
    r.headers.emplace_back("Content-Disposition", "attachment; filename=\"config.bak\"");
    r.note = "maintenance_cmd=6 backup " + std::to_string(r.body.size()) + " bytes";
    return r;
}

WebResponse WebUnit::Restore(const WebRequest& r) {
    // A unit says no with an error status and its error page; nothing of a
    // refused file is applied.
    auto refuse = [](const std::string& why) {
        return Html(
            400, Page("System", "<tr><td class='errtext'>Restore failed: " + why + "</td></tr>\n"),
            "maintenance_cmd=7 refused: " + why);
    };
    auto file_it = r.files.find("restore_file");
    // The file may come as an uploaded part or as a plain form field; the part is preferred.
    if (file_it == r.files.end()) {
        file_it = r.form.find("restore_file");
        if (file_it == r.form.end()) {
            return refuse("no file");
        }
    }
    const std::string& file = file_it->second;
    if (file.size() < 48 || file.compare(0, kBackupMagic.size(), kBackupMagic) != 0) {
        return refuse("not a configuration backup");
    }
    const std::string_view covered = file.size() > kBackupHeaderSize
                                         ? std::string_view(file).substr(kBackupHeaderSize)
                                         : std::string_view(file);
    if (!EqualNoCase(std::string_view(file).substr(16, 32), Md5Hex(covered))) {
        return refuse("checksum mismatch");
    }
    const auto keep = r.form.find("keep_network3");
    const bool keep_network = keep != r.form.end() && keep->second == "1";
    // First read the whole file: one that holds not a single setting the unit
    // knows (junk behind a good header and digest) is refused, not "restored".
    std::vector<std::pair<std::string, std::string>> network;
    std::vector<Unit::SetItem> items;
    int failed = 0;
    std::istringstream lines{std::string(covered)};
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        if (first.rfind("network.", 0) == 0) {
            std::string value;
            fields >> value;
            if (first == "network.netmask" || first == "network.gateway") {
                network.emplace_back(first, value);
            }
            // Other network settings are passed over without counting as failed.
            continue;
        }
        // A setting line reads as an optional code in brackets, an identifier, a one-letter type
        // and a value that runs to the end of the line. For the type s and the value "a b" in
        // quotes, the space in front and the quotes go, and a b remains.
        std::string oid = first;
        if (!first.empty() && first[0] == '[') {
            fields >> oid;  // a view code: the Linux units store no views
        }
        std::string type;
        fields >> type;
        std::string value;
        std::getline(fields, value);
        if (!value.empty() && value[0] == ' ') {
            value.erase(0, 1);
        }
        if (type == "s" && value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        SimValue v;
        if (type.size() != 1 || !SimValue::FromText(type[0], value, &v)) {
            ++failed;
            continue;
        }
        items.push_back(Unit::SetItem{ParseOid(oid), v});
    }
    // Network lines are enough to accept the file, even when keep_network then leaves them unused.
    if (network.empty() && items.empty()) {
        return refuse("no settings in the file");
    }
    if (!keep_network) {
        for (const auto& [name, value] : network) {
            (name == "network.netmask" ? netmask_ : gateway_) = value;
        }
    }
    int applied = 0;
    // Settings are applied one at a time, so one that the unit refuses is counted and the rest
    // still go in.
    for (auto& item : items) {
        int index = 0;
        if (unit_->Set(std::span(&item, 1), &index) == SnmpStatus::NoError) {
            ++applied;
        } else {
            ++failed;
        }
    }
    // Like a real TiriBox or KelmaBox it restarts to apply what it took:
    // the answer still goes out, then the unit is away for the restart
    // period. (A Linux unit without model applies the file in place.)
    const bool restarts = unit_->kind() == 3 || unit_->kind() == 4;
    if (restarts) {
        RebootLocked(1, std::nullopt, "configuration restored");
    }
    return Html(200, Page("System", "<tr><td class='ctrtext'>Configuration restored</td></tr>\n"),
                "maintenance_cmd=7 restored " + std::to_string(applied) + " settings, " +
                    std::to_string(failed) + " failed" + (keep_network ? ", network kept" : "") +
                    (restarts ? ", restarting" : ""));
}

WebResponse WebUnit::RestoreDefaults(const WebRequest& r) {
    const auto keep = r.form.find("keep_network1");
    const bool keep_network = keep != r.form.end() && keep->second == "1";
    // Only the gateway and netmask depend on the keep option; the unit's configuration is reset in
    // both cases.
    if (!keep_network) {
        netmask_ = "255.255.255.0";
        gateway_ = DefaultGateway(unit_->address());
    }
    unit_->ResetConfiguration();
    RebootLocked(1, std::nullopt, "factory defaults");
    // Real units restart before they answer; the connection just ends.
    WebResponse res;
    res.drop = true;
    res.note = std::string("maintenance_cmd=4 defaults restored") +
               (keep_network ? ", network kept" : "") + ", restarting";
    return res;
}

WebResponse WebUnit::Upload(const WebRequest& r) {
    UploadDigest d = r.upload;
    if (!d.present) {
        UploadHasher h;
        h.Feed(r.body.data(), r.body.size());
        d = h.Finish();
    }
    upload_ = d;
    shell_.SetSize(kFirmwarePath, d.size);
    std::string answer = d.md5;
    if (unit_->web().bad_upload) {
        // Alters only the answer, and always to a different digit: a final 0 becomes 1, anything
        // else becomes 0. The recorded upload and the note keep the true digest.
        answer.back() = answer.back() == '0' ? '1' : '0';  // the image arrived damaged
    }
    // Follows the output form of md5sum: the digest, two spaces, the path.
    return Text(answer + "  " + kFirmwarePath + "\n",
                std::to_string(d.size) + " bytes md5 " + d.md5);
}

WebResponse WebUnit::Command(const WebRequest& r) {
    const std::string output = shell_.Run(r.body);
    return Text(output, r.body);
}

WebResponse WebUnit::LegacyUpgrade(const WebRequest& r) {
    UploadDigest d = r.upload;
    if (!d.present) {
        const std::string* part = nullptr;
        if (auto it = r.files.find("filename"); it != r.files.end()) {
            part = &it->second;
        } else if (auto f = r.form.find("filename"); f != r.form.end()) {
            part = &f->second;
        }
        if (part != nullptr) {
            UploadHasher h;
            h.Feed(part->data(), part->size());
            d = h.Finish();
        }
    }
    auto error_page = [&](const std::string& text) {
        return Html(200,
                    Page("Upgrade", "<tr><td class='ctrtext'>ERROR</td></tr>\n" +
                                        std::string(kErrorBlockStart) + text + "\n" +
                                        std::string(kErrorBlockEnd)),
                    "upgrade refused: " + text);
    };
    if (!d.present) {
        return error_page("no firmware image received");
    }
    // Comes before upload_ is replaced, so a second attempt does not disturb the image being
    // installed.
    if (install_ == InstallState::Running) {
        return error_page("an upgrade is already running");
    }
    upload_ = d;
    shell_.SetSize(kFirmwarePath, d.size);
    std::string error;
    if (!StartInstallLocked(&error)) {
        shell_.Write(kTmpLog, "Upgrade started\n");
        FailInstallLocked(error);
        return error_page(error);
    }
    return Html(200,
                Page("Upgrade",
                     "<tr><td class='tophead'>Upgrade status</td></tr>\n"
                     "<tr><td class='ctrtext'>Installing firmware, please wait</td></tr>\n"),
                std::to_string(d.size) + " bytes md5 " + d.md5);
}

WebResponse WebUnit::Complete() {
    std::string rows;
    switch (install_) {
        case InstallState::Complete:
            // Only the first showing is timed; if each poll set it anew, a client that keeps
            // asking would hold off the restart.
            if (!complete_shown_) {
                complete_shown_ = clock_();
            }
            rows = "<tr><td class='ctrtext'>COMPLETE</td></tr>\n";
            break;
        case InstallState::Failed:
            rows = "<tr><td class='ctrtext'>ERROR</td></tr>\n" + std::string(kErrorBlockStart) +
                   install_error_ + "\n" + std::string(kErrorBlockEnd);
            break;
        case InstallState::Running:
            rows = "<tr><td class='ctrtext'>Installing firmware, please wait</td></tr>\n";
            break;
        case InstallState::Idle:
            rows = "<tr><td class='ctrtext'>No upgrade in progress</td></tr>\n";
            break;
    }
    return Html(200, Page("Upgrade", rows));
}

WebResponse WebUnit::Status2() {
    const int percent = PercentLocked();
    return Html(200,
                Page("Upgrade", "<tr><td style='" + std::string(kPercentMarker) +
                                    std::to_string(percent) + " %</td></tr>\n"),
                std::to_string(percent) + " %");
}

// Shows the last line of the log as the status. Log lines end in a newline, so those at the end
// are stripped first; otherwise the last line would come out empty. An empty or missing log reads
// as Idle.
WebResponse WebUnit::LegacyStatus() {
    std::string log = shell_.Read(kTmpLog);
    while (!log.empty() && log.back() == '\n') {
        log.pop_back();
    }
    const auto nl = log.rfind('\n');
    const std::string last = nl == std::string::npos ? log : log.substr(nl + 1);
    return Html(200, Page("Upgrade", "<tr>" + std::string(kLegacyStatusMarker) +
                                         (last.empty() ? "Idle" : last) + "\n</td></tr>\n"));
}

}  // namespace fleetdesk::sim
