// The built-in web server of one unit without the transport: a request in,
// an answer out. WebService carries the requests over HTTP; tests drive this
// class directly.
//
// A VardaBox unit (kinds 1, 2) has only its login page: GET login.php
// serves the form, POST login.php with the user type 2 and the unit's
// password answers 200 with the page of a logged-in administrator; a wrong
// type or password gets the form again with an error line. A VardaBox2's
// fields are "user" and "passwd", a VardaBox8's "userLogin" and "pass".
// Every other path answers 404.
//
// What a Linux unit (kinds 3, 4, 5) plays:
// - modes: in normal mode (Unit::mode() 1) the PHP pages answer and
//   phpinfo.php gives 200; in safe mode (2) every PHP page answers 501 and
//   only the CGI scripts work. safemode.php (logged in) restarts the unit into
//   safe mode, cgi-bin/reboot.cgi into normal mode, each after the reboot
//   period during which the unit answers nothing on any protocol.
// - login: POST login.php with userLogin=2 and pass=PASSWORD (the console's
//   body and the browser form of Configure Host alike) answers 302 to
//   index.php with a PHPSESSID cookie; anything else 200 with the login page
//   again. Pages that need the cookie redirect (302) to login.php without it.
// - system.php maintenance commands: 6 answers a backup file, 7 (multipart,
//   restore_file) restores one after checking its magic and digest, 4 puts
//   the factory settings back and restarts, dropping the connection.
// - firmware: retry.cgi, upload-firmware.cgi (answers the MD5 of what it
//   received), command-firmware.cgi (WebShell over the unit's /tmp and /flash),
//   status2.cgi (percentage), complete.cgi (COMPLETE or ERROR with the error
//   block), upgradelog.php; the older generation instead has upgrade.cgi
//   (multipart part "filename", installs at once) and status.cgi, and no
//   command script or upgradelog.php.
// - an installation runs for the nominal install period (scaled). When it has
//   finished, the unit restarts into normal mode with its next firmware
//   version shortly after complete.cgi has shown COMPLETE (so that the
//   console sees it), or on its own after a longer while if nobody asks.
//
// Threads: every member function may be called from any thread; one mutex
// serialises them (lock order: this object, then its Unit).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/pacing.h"
#include "sim/fleetsim/unit.h"
#include "sim/fleetsim/web_shell.h"

namespace fleetdesk::sim {

// A firmware image received by streaming: its digests and header, not its
// bytes (an image can be large and 500 units may share one process).
struct UploadDigest {
    bool present = false;
    std::size_t size = 0;
    std::string md5;       // of every byte, 32 lower-case hex digits
    std::string data_md5;  // of the bytes after the first 4096 (all bytes when shorter)
    std::string header;    // the first 4096 bytes
};

// Computes an UploadDigest chunk by chunk.
class UploadHasher {
  public:
    UploadHasher();
    ~UploadHasher();
    UploadHasher(const UploadHasher&) = delete;
    UploadHasher& operator=(const UploadHasher&) = delete;
    void Feed(const char* data, std::size_t size);
    std::size_t size() const { return size_; }
    UploadDigest Finish();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::size_t size_ = 0;
};

struct WebRequest {
    std::string method;  // "GET", "HEAD" or "POST"
    std::string path;    // as requested, e.g. "//cgi-bin/retry.cgi"
    std::string cookie;  // the Cookie header
    // Query parameters, form-encoded body fields and multipart text parts, decoded.
    std::map<std::string, std::string> form;
    std::map<std::string, std::string> files;  // multipart parts that carry a file name
    std::string body;                          // raw body of a non-multipart POST
    UploadDigest upload;                       // streamed firmware, when the path streams
};

struct WebResponse {
    int status = 200;
    std::string content_type = "text/html";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool drop = false;  // close the connection without an answer
    std::string note;   // what the event log shows as the request's value
};

class WebUnit {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    struct Timing {
        Millis reboot{15000};    // offline period of every restart
        Millis install{120000};  // length of an installation
        // After complete.cgi first showed COMPLETE the unit restarts this late;
        // if nobody asks it restarts `unasked_restart` after finishing.
        Millis restart_after_complete{10000};
        Millis unasked_restart{300000};
    };

    // `unit` and `pacing` must outlive this object. Timing is nominal; the
    // pacing scales it.
    WebUnit(Unit* unit, const Pacing& pacing, Timing timing, Clock clock = {});

    WebResponse Handle(const WebRequest& request);

    // Paths (after collapsing repeated slashes) whose POST body, or whose
    // multipart part `part`, is streamed into WebRequest::upload.
    static bool StreamsBody(const std::string& path);
    static bool StreamsPart(const std::string& path, const std::string& part);
    // "//cgi-bin/x" -> "/cgi-bin/x".
    static std::string NormalPath(const std::string& path);
    // The connection of an upload is cut once this many bytes have arrived
    // (the drop-upload fault); none without the fault.
    std::optional<std::size_t> DropUploadAfter(std::size_t content_length) const;

    // Moves time on: finishes or fails an installation, restarts a unit
    // whose installation is done. Returns true while something is due later
    // (the caller keeps ticking), false when the unit is at rest.
    bool Tick();

    // Called (under this object's lock; it must not call back) with the
    // reason of every restart the web server causes.
    void OnReboot(std::function<void(const std::string& why)> observer);

    // For tests and the event log.
    int InstallPercent();
    std::string ReadFile(const std::string& path);
    int sessions() const;

  private:
    enum class InstallState { Idle, Running, Complete, Failed };

    WebResponse Route(const WebRequest& r, const std::string& path);
    WebResponse PhpPage(const WebRequest& r, const std::string& path);
    WebResponse VardaBoxPage(const WebRequest& r, const std::string& path);
    WebResponse Login(const WebRequest& r);
    WebResponse Maintenance(const WebRequest& r);
    WebResponse Backup();
    WebResponse Restore(const WebRequest& r);
    WebResponse RestoreDefaults(const WebRequest& r);
    WebResponse Upload(const WebRequest& r);
    WebResponse Command(const WebRequest& r);
    WebResponse LegacyUpgrade(const WebRequest& r);
    WebResponse Complete();
    WebResponse Status2();
    WebResponse LegacyStatus();

    bool LoggedIn(const WebRequest& r) const;
    std::string NewSession();
    // The unit restarts now; its volatile state (sessions, /tmp, the
    // installation) is gone when it comes back.
    void RebootLocked(int mode, std::optional<std::string> firmware, const char* why);
    void ForgetVolatileLocked();
    void AdvanceLocked();
    int PercentLocked() const;
    // Checks the stored image; empty when it can be installed, else the reason.
    std::string ImageProblemLocked() const;
    // Starts the installation of /tmp/firmware.bin; false with *error.
    bool StartInstallLocked(std::string* error);
    void FailInstallLocked(const std::string& text);
    std::string BackupFileLocked();
    std::string WebPasswordLocked() const;

    Unit* unit_;
    const Pacing& pacing_;
    Timing timing_;
    Clock clock_;

    mutable std::mutex mutex_;
    WebShell shell_;
    std::vector<std::string> sessions_;  // newest last
    std::mt19937_64 random_;
    int seen_reboots_ = 0;
    UploadDigest upload_;  // /tmp/firmware.bin while that file exists
    InstallState install_ = InstallState::Idle;
    std::chrono::steady_clock::time_point install_start_{};
    std::chrono::steady_clock::time_point finished_at_{};
    std::optional<std::chrono::steady_clock::time_point> complete_shown_;
    int logged_stage_ = -1;
    std::string install_error_;
    std::string netmask_ = "255.255.255.0";
    std::string gateway_;
    std::function<void(const std::string&)> reboot_observer_;
};

// application/x-www-form-urlencoded: "a=1&b=x%20y" -> {a: 1, b: "x y"}.
std::map<std::string, std::string> ParseForm(std::string_view body);

}  // namespace fleetdesk::sim
