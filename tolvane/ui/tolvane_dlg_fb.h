// Layout of the tool's main dialog: the controls with their identifiers,
// captions and initial states, and the routing of their events to protected
// virtual handlers. Behaviour lives in CTolvaneDlg.
#pragma once

#include <array>
#include <vector>

#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/listbox.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace tolvane::ui {

// Control identifiers of the dialog.
enum ControlId : int {
    kIdStatusBox = 1007,
    kIdExit = 1011,
    kIdBannerLink = 1012,
    kIdStatusLine = 1024,
    kIdFirmwarePath = 1025,
    kIdRoutingTable = 1026,
    kIdMac1 = 1027,
    kIdMac2 = 1033,
    kIdMac3 = 1034,
    kIdMac4 = 1035,
    kIdMac5 = 1036,
    kIdMac6 = 1037,
    kIdIp1 = 1038,
    kIdIp2 = 1039,
    kIdIp3 = 1040,
    kIdIp4 = 1041,
    kIdBannerPicture = 1043,
    kIdSet = 1046,
    kIdAutomatic = 1047,
    kIdManual = 1048,
    kIdBrowse = 1051,
    kIdClearFields = 1052,
    kIdRecovery = 1053,
    kIdFirmwareMode = 1057,
    kIdPasswordLabel = 1058,
    kIdFirmwareLabel = 1059,
    kIdPassword = 1060,
    kIdUpdate = 1061,
    kIdOnePage = 1062,
};

// The caption of the firmware-upgrade mode's button (1057).
inline constexpr const char* kFirmwareModeCaption = "Firmware Upgrade (Code Update)";

inline constexpr std::array<int, 6> kMacIds = {kIdMac1, kIdMac2, kIdMac3,
                                               kIdMac4, kIdMac5, kIdMac6};
inline constexpr std::array<int, 4> kIpIds = {kIdIp1, kIdIp2, kIdIp3, kIdIp4};

class TolvaneDlgFB : public wxDialog {
  public:
    explicit TolvaneDlgFB(wxWindow* parent);
    ~TolvaneDlgFB() override;

  protected:
    virtual void OnAutomatic(wxCommandEvent&) {}
    virtual void OnManual(wxCommandEvent&) {}
    virtual void OnRecovery(wxCommandEvent&) {}
    virtual void OnFirmwareMode(wxCommandEvent&) {}
    virtual void OnSet(wxCommandEvent&) {}
    virtual void OnBannerClick(wxCommandEvent&) {}
    virtual void OnRoutingTable(wxCommandEvent&) {}
    virtual void OnExit(wxCommandEvent&) {}
    virtual void OnBrowse(wxCommandEvent&) {}
    virtual void OnUpdate(wxCommandEvent&) {}
    virtual void OnMacText(std::size_t /*index*/, wxCommandEvent&) {}
    virtual void OnIpText(std::size_t /*index*/, wxCommandEvent&) {}
    virtual void OnMacKillFocus(std::size_t /*index*/, wxFocusEvent& event) { event.Skip(); }
    virtual void OnIpKillFocus(std::size_t /*index*/, wxFocusEvent& event) { event.Skip(); }
    // Keys and pastes of the address fields; `field` numbers them as
    // AddressFields() lists them (MAC bytes 0 to 5, IP octets 6 to 9).
    virtual void OnAddressKeyDown(std::size_t /*field*/, wxKeyEvent& event) { event.Skip(); }
    virtual void OnAddressPaste(std::size_t /*field*/, wxClipboardTextEvent& event) {
        event.Skip();
    }

    // The six MAC and four IP edits, in that order.
    std::vector<wxTextCtrl*> AddressFields() const;
    // Shows or hides the seven firmware controls with their frame, and fits
    // the dialog around what shows.
    void ShowFirmwareControls(bool show);

    wxBitmapButton* m_bannerLink;     // 1012, hidden at first
    wxStaticBitmap* m_bannerPicture;  // 1043
    wxRadioButton* m_automatic;       // 1047
    wxRadioButton* m_manual;          // 1048
    wxRadioButton* m_recovery;        // 1053
    wxRadioButton* m_firmwareMode;    // 1057, hidden
    std::array<wxTextCtrl*, 6> m_mac;
    std::array<wxTextCtrl*, 4> m_ip;
    wxButton* m_set;                    // 1046
    wxCheckBox* m_clearFields;          // 1052
    wxStaticText* m_passwordLabel;      // 1058
    wxTextCtrl* m_password;             // 1060
    wxStaticText* m_firmwareLabel;      // 1059
    wxTextCtrl* m_firmwarePath;         // 1025
    wxButton* m_browse;                 // 1051
    wxButton* m_update;                 // 1061
    wxCheckBox* m_onePage;              // 1062
    wxStaticBoxSizer* m_firmwareFrame;  // the frame of the seven above
    wxListBox* m_statusBox;             // 1007
    wxTextCtrl* m_statusLine;           // 1024
    wxButton* m_routingTable;           // 1026
    wxButton* m_exit;                   // 1011

  private:
    void RouteText(wxCommandEvent& event);
    void RouteKillFocus(wxFocusEvent& event);
    void RouteKeyDown(wxKeyEvent& event);
    void RoutePaste(wxClipboardTextEvent& event);
    // The number of the address field with the id `id` in AddressFields()
    // order; the number of fields for any other id.
    std::size_t AddressFieldOf(int id) const;
};

}  // namespace tolvane::ui
