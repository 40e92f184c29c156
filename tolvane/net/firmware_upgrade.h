// The tool's firmware upgrade: one VardaBox unit at one address is sent the
// images of a firmware archive (microcode, web pages, logo) over Code Update,
// with a wait for the unit's restart after the microcode. No wx: the dialog
// hands in its status box, message boxes and button switches as callbacks.
//
// Threads: Upgrade()/RunThread() run on the one upgrade thread; RequestStop(),
// running() and WaitUntilEnded() may be called from any thread (the dialog's
// mode change calls them on the GUI thread). Every callback is made on the
// upgrade thread; the dialog marshals what touches a window.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "codeupdate/code_update.h"
#include "common/pacing.h"
#include "worker_count.h"

struct zip;  // libzip's archive

namespace tolvane {

// The environment variable that overrides the firmware archive password of
// the tool; unset, the build's default (the same one the console uses).
inline constexpr const char* kArchivePasswordVariable = "TOLVANE_ARCHIVE_PASSWORD";

// The tool's firmware archive password setting.
std::string FirmwareArchivePassword();

// How an archive member is used, by the last three characters of its name,
// compared exactly ("A.ENC" is ignored).
enum class MemberRole { Ignored, Microcode, WebPages, Logo };
MemberRole ClassifyMember(std::string_view name);

// A firmware ZIP archive opened read-only with libzip. Members stored with
// traditional PKWARE encryption are decrypted with the archive password.
// Not thread-safe; one archive per upgrade.
class FirmwareArchive {
  public:
    enum class OpenResult {
        Opened,
        NotAnArchive,  // the file reads but has no ZIP central directory
        Failed,        // the file cannot be read, or its directory cannot be walked
    };
    // WrongPassword: the member's password check failed, or an encrypted
    // member's data does not inflate or match its CRC (traditional
    // encryption checks a password by one byte only, so a wrong password
    // shows there about once in 128 members).
    enum class ReadFailure { None, CannotOpen, WrongPassword, Corrupt };

    explicit FirmwareArchive(std::string password);
    ~FirmwareArchive();
    FirmwareArchive(const FirmwareArchive&) = delete;
    FirmwareArchive& operator=(const FirmwareArchive&) = delete;

    OpenResult Open(const std::string& path);
    void Close();
    bool IsOpen() const { return zip_ != nullptr; }

    // Member names in archive order.
    const std::vector<std::string>& Names() const { return names_; }

    // Reads member `index` into `out`, at most out.size() bytes (a longer
    // member is cut there). Returns the byte count, or -1 with last_failure()
    // telling why. Suits codeupdate::ArchiveMemberReader.
    long Read(int index, std::span<std::uint8_t> out);
    ReadFailure last_failure() const { return last_failure_; }

  private:
    std::string password_;
    zip* zip_ = nullptr;
    std::vector<std::string> names_;
    std::vector<bool> encrypted_;  // per member
    ReadFailure last_failure_ = ReadFailure::None;
};

struct FirmwareUpgradeServices {
    const fleetdesk::Pacing* pacing = &fleetdesk::Pacing::Production();
    // Pings `host` up to `attempts` times with `data_size` bytes; true at the
    // first answer. `stop` ends the attempts early.
    std::function<bool(const std::string& host, int attempts, int data_size,
                       const std::atomic<bool>* stop)>
        ping;
    // The status box in firmware-upgrade mode (LogStatus with mode 4).
    std::function<void(const std::string& text)> log;
    // A message box for the operator; must not wait for the operator.
    std::function<void(const std::string& text)> message_box;
    // Enable or disable the four mode buttons (the model query opens them).
    std::function<void(bool enable)> mode_buttons;
    // Enable or disable "Browse" and "Update".
    std::function<void(bool enable)> file_buttons;
    std::string archive_password = FirmwareArchivePassword();
    // The unit's Code Update port (69; a test may move it).
    std::uint16_t device_port = fleetdesk::codeupdate::kDevicePort;
};

class FirmwareUpgrade {
  public:
    explicit FirmwareUpgrade(FirmwareUpgradeServices services);
    ~FirmwareUpgrade();  // stops a running upgrade and joins its thread
    FirmwareUpgrade(const FirmwareUpgrade&) = delete;
    FirmwareUpgrade& operator=(const FirmwareUpgrade&) = delete;

    // The one Code Update object: address, device password and the one-page
    // option are set on it before an upgrade starts.
    fleetdesk::CCodeUpdate& code_update() { return code_update_; }
    void set_archive_path(std::string path) { archive_path_ = std::move(path); }
    const std::string& archive_path() const { return archive_path_; }

    // Starts the upgrade thread (GUI thread; at most one runs: the caller
    // keeps "Update" disabled meanwhile). The stop flag is cleared and the
    // thread counted before it starts, so a stop requested right after this
    // call is seen. `finished` is called on the upgrade thread at its end,
    // with the done flag.
    void Start(std::function<void(bool done)> finished);
    // RequestStop, then wait until the thread has ended and join it.
    void Stop();

    // The upgrade thread's body, run on the caller's thread: clears the done
    // and stop flags, counts itself while it upgrades, logs the two failure
    // lines when the upgrade did not complete, and switches the mode buttons
    // and "Browse"/"Update" back on. Returns the done flag.
    bool RunThread();

    // One upgrade; true when it completed. Every exit closes the archive and
    // the socket.
    bool Upgrade();

    // Ends a running upgrade at its next wait (a receive period, a ping
    // attempt, a restart pause).
    void RequestStop();
    // Polls the thread count every 100 ms (paced) until no upgrade runs.
    void WaitUntilEnded() const { count_.WaitUntilZero(*services_.pacing); }
    int running() const { return count_.running(); }
    bool done() const { return done_.load(); }

  private:
    void Log(const std::string& text) const;
    bool Ping(int attempts) const;
    bool WaitForRestart();
    bool Finish();
    // The model query of a logo-only upgrade, on `socket`; a version
    // fallback it makes carries over to the logo's transfer.
    bool QueryModelForLogo(fleetdesk::DatagramTransport& socket, const std::string& address);

    FirmwareUpgradeServices services_;
    fleetdesk::CCodeUpdate code_update_;
    // Asks the unit for its model before a logo that comes without
    // microcode: no image of this upgrade names a model, so the unit's own
    // answer decides, whatever microcode `code_update_` loaded before. Same
    // tool profile, texts, hooks and stop as `code_update_`; it never loads.
    fleetdesk::CCodeUpdate logo_query_;
    std::string archive_path_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    WorkerCount count_;
    std::thread thread_;
};

}  // namespace tolvane
