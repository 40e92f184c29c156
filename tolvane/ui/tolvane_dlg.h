// The tool's main dialog: its controls and their event handlers, the status
// box, the status line and the banner's images. Which workers run in each
// mode, and starting and stopping them, belongs to the ModeController it
// owns; the dialog does the control parts of each mode change (ModeView).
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

#include "browser_launcher.h"
#include "common/pacing.h"
#include "tolvane/net/address_fields.h"
#include "tolvane/net/firmware_upgrade.h"
#include "tolvane/net/icmp_ping.h"
#include "tolvane/net/mode_controller.h"
#include "tolvane/net/net_commands.h"
#include "tolvane/net/status_log.h"
#include "tolvane/net/tftp_packet.h"
#include "tolvane_dlg_fb.h"

namespace tolvane::ui {

// What the dialog works with; a test hands in its own.
struct ToolServices {
    const fleetdesk::Pacing* pacing = &fleetdesk::Pacing::Production();
    const CPing* ping = nullptr;      // required
    NetCommands* commands = nullptr;  // required
    // Opens a page in the default browser (empty: a BrowserLauncher on PATH).
    std::function<LaunchResult(const std::string& url)> open_browser;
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

class CTolvaneDlg : public TolvaneDlgFB, private ModeView {
  public:
    CTolvaneDlg(wxWindow* parent, ToolServices services);
    ~CTolvaneDlg() override;

    // Thread-safe.
    void LogStatus(int mode, const std::string& text) { status_log().LogStatus(mode, text); }
    void SetStatusLine(const std::string& text);
    void SetBanner(int kind) { modes_.SetBanner(kind); }

    Mode mode() const { return modes_.mode(); }
    StatusLog& status_log() { return modes_.status_log(); }
    const BannerState& banner() const { return modes_.banner(); }
    std::string device_address() const { return modes_.device_address(); }
    void set_device_address(const std::string& address) { modes_.set_device_address(address); }

    // One tick of the banner's blink (the 500 ms timer calls it).
    void BannerTick();
    // The image the banner shows now and whether it is the link button.
    int banner_image() const { return shown_image_; }
    bool banner_is_link() const { return m_bannerLink->IsShown(); }

    // Stops every worker and takes back the tool's static neighbour entries
    // and routes; afterwards no thread of the dialog runs. Idempotent.
    void Shutdown();
    // True while manual assignment runs.
    bool assignment_running() const { return modes_.assignment_running(); }
    // The number of announcement listener threads that run.
    int listeners_running() const { return modes_.listeners_running(); }
    // The number of recovery server threads that run.
    int recovery_running() const { return modes_.recovery_running(); }
    // The number of upgrade threads that run (0 or 1).
    int upgrade_running() const { return modes_.upgrade_running(); }
    // The firmware upgrade, made when the mode is first entered (else null).
    FirmwareUpgrade* firmware_upgrade() { return modes_.firmware_upgrade(); }
    NetworkWatcher& watcher() { return modes_.watcher(); }
    ModeController& modes() { return modes_; }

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
    void OnAddressKeyDown(std::size_t field, wxKeyEvent& event) override;
    void OnAddressPaste(std::size_t field, wxClipboardTextEvent& event) override;

  private:
    // ModeView: the control parts of the mode changes.
    void ShowStep(ModeStep step, Mode from) override;
    void EnableModeButtons(bool enable) override;

    ModeServices MakeModeServices();
    std::unique_ptr<FirmwareUpgrade> MakeUpgrade();
    void ChangeMode(ModeButton button, wxRadioButton* radio);
    void CheckModeRadio();

    void ShowAutomatic();
    void ShowRecovery();
    void ShowManualSetup();
    void ShowFirmwareMode(Mode from);
    void OnUpgradeButtons(bool mode_buttons, bool enable);

    void SetMacToSpace();
    void SetIpToSpace();
    void SetMacEditable(bool editable);
    void SetIpEditable(bool editable);
    // Puts the focus into `field` with its text selected, as the program
    // places it (nothing typed is pending afterwards).
    void FocusField(wxTextCtrl* field);
    // Passes the focus on while an address is typed or pasted: to address
    // field `field` with its text selected, or to "Set" (kSetAfterFields).
    void AdvanceTo(std::size_t field);
    wxTextCtrl* AddressField(std::size_t field) const;
    // The typing of the operator reached `field` (an address field number).
    void OnAddressTyped(std::size_t field, const wxString& text);

    void OnStatusChanged();
    void OnStatusLineChanged();
    void OnAssignmentDone(const AssignmentResult& result);
    void OnClose(wxCloseEvent& event);
    void OnContextMenu(wxContextMenuEvent& event);

    ToolServices services_;
    std::unique_ptr<BrowserLauncher> browser_;  // when the services bring no opener
    std::mutex status_line_mutex_;              // the text of the status line
    std::string status_line_;
    std::atomic<bool> status_posted_{false};
    ModeController modes_;
    AddressTyping typing_;
    wxTimer banner_timer_;
    int shown_image_ = 0;
};

}  // namespace tolvane::ui
