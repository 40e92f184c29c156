// The tool's main dialog: the modes and their state machine, the status box,
// the status line, the banner, the network watcher and manual assignment.
// GUI thread unless a member says otherwise; workers reach the dialog only
// through the thread-safe members (LogStatus, SetStatusLine, SetBanner) and
// posted events.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <wx/timer.h>

#include "common/pacing.h"
#include "tolvane/net/adapters.h"
#include "tolvane/net/announcement_listener.h"
#include "tolvane/net/banner_state.h"
#include "tolvane/net/firmware_upgrade.h"
#include "tolvane/net/icmp_ping.h"
#include "tolvane/net/manual_assignment.h"
#include "tolvane/net/mode_machine.h"
#include "tolvane/net/net_commands.h"
#include "tolvane/net/network_watcher.h"
#include "tolvane/net/recovery_listener.h"
#include "tolvane/net/status_log.h"
#include "tolvane/net/worker_count.h"
#include "tolvane_dlg_fb.h"

namespace tolvane::ui {

// What the dialog works with; a test hands in its own.
struct ToolServices {
    const fleetdesk::Pacing* pacing = &fleetdesk::Pacing::Production();
    const CPing* ping = nullptr;      // required
    NetCommands* commands = nullptr;  // required
    // Opens a page in the default browser; false when that failed.
    std::function<bool(const std::string& url)> open_browser;
    // Shows a message box (text, style such as wxICON_INFORMATION).
    std::function<void(const wxString& text, long style)> message_box;
    // Where the TFTP server finds files beside the program and the boot images.
    BootFolders boot_folders = ProgramBootFolders();
    // The banner's blink period; 0 leaves the blinking to BannerTick calls.
    int banner_period_ms = 500;
    // Firmware-upgrade mode: the archive password setting, the ping of the
    // unit (empty: `ping`), its Code Update port, and the file-open dialog
    // of "Browse" (gets the filter, returns the chosen path or "").
    std::string archive_password = FirmwareArchivePassword();
    std::function<bool(const std::string& host, int attempts, int data_size,
                       const std::atomic<bool>* stop)>
        firmware_ping;
    std::uint16_t codeupdate_port = fleetdesk::codeupdate::kDevicePort;
    std::function<wxString(const wxString& filter)> choose_file;
};

// The filter of "Browse", as the tool has always given it.
inline constexpr const char* kFirmwareFileFilter = "Zip File (*.zip)|*.zip||";

class CTolvaneDlg : public TolvaneDlgFB {
  public:
    CTolvaneDlg(wxWindow* parent, ToolServices services);
    ~CTolvaneDlg() override;

    // Thread-safe.
    void LogStatus(int mode, const std::string& text) { log_.LogStatus(mode, text); }
    void SetStatusLine(const std::string& text);
    void SetBanner(int kind) { banner_.SetBanner(kind, log_.mode()); }

    Mode mode() const { return log_.mode(); }
    StatusLog& status_log() { return log_; }
    const BannerState& banner() const { return banner_; }
    std::string device_address() const;
    void set_device_address(const std::string& address);

    // One tick of the banner's blink (the 500 ms timer calls it).
    void BannerTick();
    // The image the banner shows now and whether it is the link button.
    int banner_image() const { return shown_image_; }
    bool banner_is_link() const { return m_bannerLink->IsShown(); }

    // Stops every worker and takes back the tool's static neighbour entries
    // and routes; afterwards no thread of the dialog runs. Idempotent.
    void Shutdown();
    // True while manual assignment runs.
    bool assignment_running() const { return assignment_count_.running() != 0; }
    // The number of announcement listener threads that run.
    int listeners_running() const { return listener_count_.running(); }
    // The number of recovery server threads that run.
    int recovery_running() const { return recovery_count_.running(); }
    // The number of upgrade threads that run (0 or 1).
    int upgrade_running() const { return upgrade_ ? upgrade_->running() : 0; }
    // The firmware upgrade, made when the mode is first entered (else null).
    FirmwareUpgrade* firmware_upgrade() { return upgrade_.get(); }
    NetworkWatcher& watcher() { return watcher_; }

    // Field operations shared with the other modes.
    void SetMacFields(const MacFields& fields);
    void SetIpFields(const IpFields& fields);
    MacFields GetMacFields() const;
    IpFields GetIpFields() const;

  protected:
    void OnAutomatic(wxCommandEvent&) override;
    void OnManual(wxCommandEvent&) override;
    void OnRecovery(wxCommandEvent&) override;
    void OnFirmwareMode(wxCommandEvent&) override;
    void OnSet(wxCommandEvent&) override;
    void OnBannerClick(wxCommandEvent&) override;
    void OnRoutingTable(wxCommandEvent&) override;
    void OnExit(wxCommandEvent&) override;
    void OnBrowse(wxCommandEvent&) override;
    void OnUpdate(wxCommandEvent&) override;
    void OnMacText(std::size_t index, wxCommandEvent&) override;
    void OnIpText(std::size_t index, wxCommandEvent&) override;
    void OnMacKillFocus(std::size_t index, wxFocusEvent& event) override;
    void OnIpKillFocus(std::size_t index, wxFocusEvent& event) override;

  private:
    void ChangeMode(ModeButton button, wxRadioButton* radio);
    void RunStep(ModeStep step);
    void CheckModeRadio();
    void EnableModeButtons(bool enable);

    void StartAuto();
    void StopListeners();
    void StartRecovery();
    void StopRecovery();
    void StopUpgrade();
    void EnterFirmwareMode();
    void FirmwareSetup();
    void OnUpgradeButtons(bool mode_buttons, bool enable);
    void ManualSetup();
    void ListNics(int mode, std::vector<std::string>& addresses);
    void StartWatcher() { watcher_.Start(); }

    void SetMacToSpace();
    void SetIpToSpace();
    void SetMacEditable(bool editable);
    void SetIpEditable(bool editable);
    void FocusField(wxTextCtrl* field);

    void OnStatusChanged();
    void OnStatusLineChanged();
    void OnAdaptersChanged(Mode watched);
    void OnAssignmentDone(const AssignmentResult& result);
    void OnClose(wxCloseEvent& event);
    void OnContextMenu(wxContextMenuEvent& event);

    ToolServices services_;
    StatusLog log_;
    BannerState banner_;
    AdapterList adapters_;
    NetworkWatcher watcher_;
    wxTimer banner_timer_;
    int shown_image_ = 0;

    mutable std::mutex device_mutex_;
    std::string device_address_;
    std::string routing_text_;

    std::mutex status_line_mutex_;  // the text of the status line
    std::string status_line_;
    DetectionFlag detection_;  // the device-detected flag, with the status line

    WorkerCount listener_count_;
    std::vector<std::unique_ptr<MListener>> listeners_;

    WorkerCount recovery_count_;
    std::vector<std::unique_ptr<MRecoveryListener>> recovery_servers_;
    std::atomic<bool> address_answers_{false};  // 192.168.0.100 answered a server's ping

    std::atomic<bool> recovery_gate_{true};
    std::atomic<bool> status_posted_{false};

    std::atomic<bool> stop_assignment_{false};
    WorkerCount assignment_count_;
    std::jthread assignment_thread_;

    std::unique_ptr<FirmwareUpgrade> upgrade_;

    bool shut_down_ = false;
};

}  // namespace tolvane::ui
