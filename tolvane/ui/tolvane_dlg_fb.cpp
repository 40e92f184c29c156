/*
 * Builds the main dialog's window tree and turns its events into calls on protected virtual
 * handlers, which a derived class overrides to give the dialog its behaviour. The constructor
 * creates the controls row by row, fits the window around them and only then binds events. Radio
 * buttons and push buttons are bound on the dialog by identifier, while the ten address fields are
 * bound one by one to the Route methods. Those methods translate a control identifier into a field
 * index before calling the handler. The destructor undoes the field bindings, so the two lists of
 * events have to stay in step.
 */
#include "tolvane_dlg_fb.h"

#include <wx/sizer.h>
#include <wx/statbox.h>

#include "tolvane/net/banner_state.h"
#include "tool_version.h"

namespace tolvane::ui {

namespace {

const wxString kTitle = wxString::Format("Tolvane  Ver. %s,  %s", kToolVersion, kToolDate);

}  // namespace

// The member pointers do not own their controls: each control belongs to its parent window, which
// destroys it.
TolvaneDlgFB::TolvaneDlgFB(wxWindow* parent)
    : wxDialog(parent, 102, kTitle, wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxMINIMIZE_BOX) {
    // Set before any child exists, because children take over their parent's font when they are
    // created and the final fit measures text in that font.
    SetFont(wxFontInfo(8).Family(wxFONTFAMILY_SWISS).FaceName("MS Sans Serif"));
    auto* top = new wxBoxSizer(wxVERTICAL);

    // Banner: the picture in instruction state, the button in link state.
    const wxBitmap blank(kBannerWidth, kBannerHeight);
    auto* banner = new wxBoxSizer(wxHORIZONTAL);
    // Both banner controls start with a blank bitmap of the banner's size, so the first fit
    // already reserves the right space.
    m_bannerPicture = new wxStaticBitmap(this, kIdBannerPicture, blank);
    m_bannerLink = new wxBitmapButton(this, kIdBannerLink, blank, wxDefaultPosition, wxDefaultSize,
                                      wxBORDER_NONE);
    // A sizer gives no room to a hidden window, so picture and button can share one place as long
    // as just one of them is shown.
    m_bannerLink->Hide();
    banner->Add(m_bannerPicture, 0);
    banner->Add(m_bannerLink, 0);
    top->Add(banner, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 6);

    auto* middle = new wxBoxSizer(wxHORIZONTAL);
    auto* mode = new wxStaticBoxSizer(wxVERTICAL, this, "Mode");
    wxWindow* modeBox = mode->GetStaticBox();
    // wxRB_GROUP starts the group, and the three buttons created after it join it, so creation
    // order decides which buttons exclude each other.
    m_automatic = new wxRadioButton(modeBox, kIdAutomatic, "Automatically Get MAC",
                                    wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
    m_manual = new wxRadioButton(modeBox, kIdManual, "Manually Enter MAC");
    m_recovery = new wxRadioButton(modeBox, kIdRecovery, "Firmware Upgrade");
    // Both upgrade buttons would read "Firmware Upgrade"; the one that sends
    // firmware over Code Update says so, so that an operator can tell them
    // apart (the other one starts the recovery servers).
    m_firmwareMode = new wxRadioButton(modeBox, kIdFirmwareMode, kFirmwareModeCaption);
    mode->Add(m_automatic, 0, wxALL, 4);
    mode->Add(m_manual, 0, wxALL, 4);
    mode->Add(m_recovery, 0, wxALL, 4);
    mode->Add(m_firmwareMode, 0, wxALL, 4);
    middle->Add(mode, 0, wxEXPAND | wxRIGHT, 6);

    // First unlabelled frame: the address fields and "Set".
    auto* frame = new wxStaticBoxSizer(wxVERTICAL, this, wxEmptyString);
    wxWindow* frameBox = frame->GetStaticBox();
    auto* macGroup = new wxStaticBoxSizer(wxHORIZONTAL, frameBox, "MAC Address");
    wxWindow* macBox = macGroup->GetStaticBox();
    // The width scales with the display where pixels are physical: 34 becomes 51 at 150 %. The -1
    // keeps the default height.
    const wxSize macSize(frameBox->FromDIP(34), -1);
    for (std::size_t i = 0; i < m_mac.size(); ++i) {
        if (i != 0) {
            macGroup->Add(new wxStaticText(macBox, wxID_ANY, "-"), 0,
                          wxALIGN_CENTER_VERTICAL | wxLEFT | wxRIGHT, 2);
        }
        // The initial text is one space, not an empty string, so code that tests a field for
        // emptiness has to allow for it.
        m_mac[i] = new wxTextCtrl(macBox, kMacIds[i], " ", wxDefaultPosition, macSize,
                                  wxTE_CENTRE | wxTE_READONLY);
        // Two characters hold one byte in hexadecimal. The limit applies to what the user enters,
        // not to text set by the program.
        m_mac[i]->SetMaxLength(2);
        // The field is both read-only and disabled, so accepting input takes two changes: enabling
        // it and making it editable.
        m_mac[i]->Disable();
        macGroup->Add(m_mac[i], 0, wxALIGN_CENTER_VERTICAL);
    }
    frame->Add(macGroup, 0, wxEXPAND | wxALL, 4);
    auto* ipGroup = new wxStaticBoxSizer(wxHORIZONTAL, frameBox, "IP Address");
    wxWindow* ipBox = ipGroup->GetStaticBox();
    const wxSize ipSize(frameBox->FromDIP(44), -1);
    for (std::size_t i = 0; i < m_ip.size(); ++i) {
        if (i != 0) {
            ipGroup->Add(new wxStaticText(ipBox, wxID_ANY, "."), 0,
                         wxALIGN_CENTER_VERTICAL | wxLEFT | wxRIGHT, 2);
        }
        // Read-only but enabled, unlike the MAC fields, so an octet can take the focus before it
        // can be edited.
        m_ip[i] = new wxTextCtrl(ipBox, kIpIds[i], " ", wxDefaultPosition, ipSize,
                                 wxTE_CENTRE | wxTE_READONLY);
        m_ip[i]->SetMaxLength(3);
        ipGroup->Add(m_ip[i], 0, wxALIGN_CENTER_VERTICAL);
    }
    frame->Add(ipGroup, 0, wxEXPAND | wxALL, 4);
    auto* setRow = new wxBoxSizer(wxHORIZONTAL);
    m_set = new wxButton(frameBox, kIdSet, "Set");
    m_set->SetDefault();
    m_set->Disable();
    m_clearFields = new wxCheckBox(frameBox, kIdClearFields,
                                   "Clear MAC and IP Address  when setting  complete");
    m_clearFields->Disable();
    setRow->Add(m_set, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
    setRow->Add(m_clearFields, 0, wxALIGN_CENTER_VERTICAL);
    frame->Add(setRow, 0, wxALL, 4);
    middle->Add(frame, 1, wxEXPAND);
    top->Add(middle, 0, wxEXPAND | wxLEFT | wxRIGHT, 6);

    // Second unlabelled frame: the firmware controls, created hidden.
    auto* firmware = new wxStaticBoxSizer(wxVERTICAL, this, wxEmptyString);
    m_firmwareFrame = firmware;
    wxWindow* firmwareBox = firmware->GetStaticBox();
    auto* passwordRow = new wxBoxSizer(wxHORIZONTAL);
    m_passwordLabel = new wxStaticText(firmwareBox, kIdPasswordLabel, "Password");
    m_password = new wxTextCtrl(firmwareBox, kIdPassword, wxEmptyString, wxDefaultPosition,
                                wxDefaultSize, wxTE_PASSWORD);
    passwordRow->Add(m_passwordLabel, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
    passwordRow->Add(m_password, 1);
    firmware->Add(passwordRow, 0, wxEXPAND | wxALL, 4);
    m_firmwareLabel = new wxStaticText(firmwareBox, kIdFirmwareLabel, "Enter firmware file (.zip)");
    firmware->Add(m_firmwareLabel, 0, wxLEFT | wxRIGHT, 4);
    auto* pathRow = new wxBoxSizer(wxHORIZONTAL);
    m_firmwarePath = new wxTextCtrl(firmwareBox, kIdFirmwarePath);
    m_browse = new wxButton(firmwareBox, kIdBrowse, "Browse");
    m_update = new wxButton(firmwareBox, kIdUpdate, "Update");
    pathRow->Add(m_firmwarePath, 1, wxRIGHT, 4);
    pathRow->Add(m_browse, 0, wxRIGHT, 4);
    pathRow->Add(m_update, 0);
    firmware->Add(pathRow, 0, wxEXPAND | wxALL, 4);
    m_onePage = new wxCheckBox(firmwareBox, kIdOnePage, "Send 1 page per package.");
    firmware->Add(m_onePage, 0, wxALL, 4);
    for (wxWindow* w :
         std::initializer_list<wxWindow*>{m_passwordLabel, m_password, m_firmwareLabel,
                                          m_firmwarePath, m_browse, m_update, m_onePage}) {
        w->Hide();
    }
    top->Add(firmware, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 6);
    // Hides the box, its contents and its slot in the outer sizer. This has to follow the Add
    // above, since Hide finds only items already in the sizer, and precede the fit below, so that
    // the first window size leaves the frame out. ShowFirmwareControls cannot do it here because
    // the dialog has no sizer yet.
    firmware->GetStaticBox()->Hide();
    firmware->ShowItems(false);
    top->Hide(firmware);

    auto* status = new wxStaticBoxSizer(wxVERTICAL, this, "Status");
    // The size acts as the list's minimum and so largely sets the dialog's width. Longer lines are
    // reached with the horizontal scroll bar.
    m_statusBox = new wxListBox(status->GetStaticBox(), kIdStatusBox, wxDefaultPosition,
                                FromDIP(wxSize(560, 220)), 0, nullptr,
                                wxLB_SINGLE | wxLB_HSCROLL | wxLB_ALWAYS_SB);
    status->Add(m_statusBox, 1, wxEXPAND | wxALL, 4);
    top->Add(status, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 6);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    m_routingTable = new wxButton(this, kIdRoutingTable, "Routing table detail");
    m_exit = new wxButton(this, kIdExit, "Exit Tolvane");
    buttons->Add(m_routingTable, 0);
    buttons->AddStretchSpacer();
    buttons->Add(m_exit, 0);
    top->Add(buttons, 0, wxEXPAND | wxALL, 6);

    m_statusLine = new wxTextCtrl(this, kIdStatusLine, wxEmptyString, wxDefaultPosition,
                                  wxDefaultSize, wxTE_READONLY);
    m_statusLine->SetMargins(5);
    top->Add(m_statusLine, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 6);

    SetSizerAndFit(top);
    // Escape and the title bar's close box now act as a click on the exit button and end up in
    // OnExit. The base OnExit is empty, so the dialog closes only if an override does it.
    SetEscapeId(kIdExit);

    // Command events climb from a control through its static box to the dialog, so binding here by
    // identifier is enough. The lambdas make virtual calls, which reach the derived class's
    // overrides.
    Bind(
        wxEVT_RADIOBUTTON, [this](wxCommandEvent& e) { OnAutomatic(e); }, kIdAutomatic);
    Bind(
        wxEVT_RADIOBUTTON, [this](wxCommandEvent& e) { OnManual(e); }, kIdManual);
    Bind(
        wxEVT_RADIOBUTTON, [this](wxCommandEvent& e) { OnRecovery(e); }, kIdRecovery);
    Bind(
        wxEVT_RADIOBUTTON, [this](wxCommandEvent& e) { OnFirmwareMode(e); }, kIdFirmwareMode);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent& e) { OnSet(e); }, kIdSet);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent& e) { OnBannerClick(e); }, kIdBannerLink);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent& e) { OnRoutingTable(e); }, kIdRoutingTable);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent& e) { OnExit(e); }, kIdExit);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent& e) { OnBrowse(e); }, kIdBrowse);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent& e) { OnUpdate(e); }, kIdUpdate);
    // Focus and key events do not climb to the parent, so they must be bound on each field itself.
    // Binding last also keeps the initial text from reaching the handlers.
    for (wxTextCtrl* field : AddressFields()) {
        field->Bind(wxEVT_TEXT, &TolvaneDlgFB::RouteText, this);
        field->Bind(wxEVT_KILL_FOCUS, &TolvaneDlgFB::RouteKillFocus, this);
        field->Bind(wxEVT_KEY_DOWN, &TolvaneDlgFB::RouteKeyDown, this);
        field->Bind(wxEVT_TEXT_PASTE, &TolvaneDlgFB::RoutePaste, this);
    }
}

TolvaneDlgFB::~TolvaneDlgFB() {
    // The fields lose the focus while the window tears its children down,
    // after the handlers' object is gone: stop routing their events first.
    for (wxTextCtrl* field : AddressFields()) {
        // Unbind matches on event type, method and object together, so each line must mirror its
        // Bind in the constructor. The fields still exist here, as the base class destroys them
        // later.
        field->Unbind(wxEVT_TEXT, &TolvaneDlgFB::RouteText, this);
        field->Unbind(wxEVT_KILL_FOCUS, &TolvaneDlgFB::RouteKillFocus, this);
        field->Unbind(wxEVT_KEY_DOWN, &TolvaneDlgFB::RouteKeyDown, this);
        field->Unbind(wxEVT_TEXT_PASTE, &TolvaneDlgFB::RoutePaste, this);
    }
}

// ShowItems reaches the controls in the nested rows as well. Layout then places what is visible,
// and Fit grows or shrinks the window to match.
void TolvaneDlgFB::ShowFirmwareControls(bool show) {
    m_firmwareFrame->GetStaticBox()->Show(show);
    m_firmwareFrame->ShowItems(show);
    GetSizer()->Show(m_firmwareFrame, show);
    Layout();
    Fit();
}

// The order is a contract with the key and paste handlers: m_ip[2], for example, is field 6 + 2 =
// 8.
std::vector<wxTextCtrl*> TolvaneDlgFB::AddressFields() const {
    std::vector<wxTextCtrl*> fields(m_mac.begin(), m_mac.end());
    fields.insert(fields.end(), m_ip.begin(), m_ip.end());
    return fields;
}

// The identifiers have a gap after the first (1027, then 1033), so the index comes from a table
// search, not from subtraction: 1034 gives MAC index 2. Setting a field with SetValue also raises
// this event, so a handler that rewrites its own field that way is entered again.
void TolvaneDlgFB::RouteText(wxCommandEvent& event) {
    for (std::size_t i = 0; i < kMacIds.size(); ++i) {
        if (event.GetId() == kMacIds[i]) {
            OnMacText(i, event);
        }
    }
    for (std::size_t i = 0; i < kIpIds.size(); ++i) {
        if (event.GetId() == kIpIds[i]) {
            OnIpText(i, event);
        }
    }
}

// An override of either handler should call Skip as the base versions do, because the native
// control needs to see the loss of focus itself.
void TolvaneDlgFB::RouteKillFocus(wxFocusEvent& event) {
    for (std::size_t i = 0; i < kMacIds.size(); ++i) {
        if (event.GetId() == kMacIds[i]) {
            OnMacKillFocus(i, event);
            return;
        }
    }
    for (std::size_t i = 0; i < kIpIds.size(); ++i) {
        if (event.GetId() == kIpIds[i]) {
            OnIpKillFocus(i, event);
            return;
        }
    }
    event.Skip();
}

// A miss returns 10, one past the last valid index, which callers must check before using the
// result.
std::size_t TolvaneDlgFB::AddressFieldOf(int id) const {
    const auto fields = AddressFields();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i]->GetId() == id) {
            return i;
        }
    }
    return fields.size();
}

// Unlike the text and focus routes, this passes one number across both groups: identifier 1040
// arrives as field 8, not as IP index 2. An override that does not skip the event keeps the key
// from the control.
void TolvaneDlgFB::RouteKeyDown(wxKeyEvent& event) {
    const std::size_t field = AddressFieldOf(event.GetId());
    if (field < m_mac.size() + m_ip.size()) {
        OnAddressKeyDown(field, event);
    } else {
        event.Skip();
    }
}

// The event comes before the text is inserted. Skipping it lets the control paste as usual, while
// an override that does not skip takes the paste over.
void TolvaneDlgFB::RoutePaste(wxClipboardTextEvent& event) {
    const std::size_t field = AddressFieldOf(event.GetId());
    if (field < m_mac.size() + m_ip.size()) {
        OnAddressPaste(field, event);
    } else {
        event.Skip();
    }
}

}  // namespace tolvane::ui
