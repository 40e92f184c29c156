/*
 * Connects the controls to the ModeController and brings results from worker threads back to the
 * controls. A click goes through a handler to the controller, which calls back into ShowStep and
 * EnableModeButtons for the visible part. Callbacks that may run on a worker post themselves to
 * the GUI thread with CallAfter, and those that depend on the mode check it again on arrival,
 * since it may have changed meanwhile. The address fields share one numbering and one typing
 * state, which decides when the focus moves on. Closing and destruction both go through Shutdown,
 * which has to run while the controls still exist.
 */
#include "tolvane_dlg.h"

#include <cstdio>

#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/filedlg.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/thread.h>
#include <wx/utils.h>

#include "about_dialog.h"
#include "banner_art.h"

namespace tolvane::ui {

namespace {

// One status-box entry as a list row: the entry keeps its line ends; the row
// shows the text between them.
wxString RowText(const std::string& entry) {
    // Drops each '\r', trims '\n' at both ends and turns the inner ones into spaces:
    // "\r\na\r\nb\r\n" becomes "\na\nb\n" and then "a b".
    std::string text;
    for (char c : entry) {
        if (c != '\r') {
            text += c;
        }
    }
    const auto first = text.find_first_not_of('\n');
    // An entry of nothing but line ends gives an empty row, so rows and log entries stay one to
    // one.
    if (first == std::string::npos) {
        return wxString();
    }
    text = text.substr(first, text.find_last_not_of('\n') - first + 1);
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\t', ' ');
    return wxString::FromUTF8(text);
}

// The character that a key press types, with the keyboard layout and Shift
// applied; 0 for a key that types none. A key press reports the key code and
// Unicode key of the unshifted key (";" where Shift makes ":"), so under GTK
// the X keysym is read instead.
wxChar32 TypedByKeyPress(const wxKeyEvent& event) {
#ifdef __WXGTK__
    constexpr wxUint32 kKeypadSubtract = 0xffad;
    constexpr wxUint32 kKeypadDecimal = 0xffae;
    const wxUint32 keysym = event.GetRawKeyCode();
    // Shift and ';' on a US layout arrive as keysym 0x3a, which is ':' and is returned unchanged.
    // Keypad minus and point lie outside this range and are mapped by hand below.
    if (keysym >= 0x20 && keysym <= 0xff) {
        return keysym;  // a Latin-1 keysym is its character
    }
    if (keysym == kKeypadSubtract) {
        return U'-';
    }
    if (keysym == kKeypadDecimal) {
        return U'.';
    }
    return 0;
#else
    return event.GetUnicodeKey() != WXK_NONE ? static_cast<wxChar32>(event.GetUnicodeKey()) : 0;
#endif
}

}  // namespace

// Members are initialised in the order the class declares them, so services_ is already filled
// when MakeModeServices reads it for modes_. The defaults for the empty callbacks are set
// afterwards, in the body; code that needs them must look them up in services_ when it runs, not
// copy them earlier.
CTolvaneDlg::CTolvaneDlg(wxWindow* parent, ToolServices services)
    : TolvaneDlgFB(parent),
      services_(std::move(services)),
      modes_(MakeModeServices()),
      banner_timer_(this) {
    if (!services_.open_browser) {
        browser_ = std::make_unique<BrowserLauncher>();
        services_.open_browser = [this](const std::string& url) { return browser_->Open(url); };
    }
    if (!services_.choose_file) {
        services_.choose_file = [this](const wxString& filter) {
            // The tool's filter ends in "||"; the toolkit wants no empty pair.
            wxString wx_filter = filter;
            // "Zip File (*.zip)|*.zip||" becomes "Zip File (*.zip)|*.zip", one description and one
            // pattern.
            while (wx_filter.EndsWith("|")) {
                wx_filter.RemoveLast();
            }
            wxFileDialog dialog(this, wxFileSelectorPromptStr, wxEmptyString, wxEmptyString,
                                wx_filter, wxFD_OPEN | wxFD_FILE_MUST_EXIST);
            // Cancelling gives an empty path, which OnBrowse takes as "keep the present one".
            return dialog.ShowModal() == wxID_OK ? dialog.GetPath() : wxString();
        };
    }
    if (!services_.message_box) {
        services_.message_box = [this](const wxString& text, long style) {
            wxMessageBox(text, "Tolvane", style | wxOK, this);
        };
    }
    SetIcon(DrawProgramIcon(32));
    m_statusBox->SetBackgroundColour(*wxBLACK);
    m_statusBox->SetForegroundColour(*wxWHITE);
    m_statusBox->SetFont(wxFontInfo(7).Family(wxFONTFAMILY_SWISS).FaceName("Microsoft Sans Serif"));

    status_log().set_sink([this] {
        // Lines logged on a worker are merged: the first one posts a refresh, and later ones find
        // status_posted_ set and rely on that refresh, which reads the whole log anyway. A burst
        // of 50 lines may thus cost a single redraw.
        if (wxIsMainThread()) {
            OnStatusChanged();
        } else if (!status_posted_.exchange(true)) {
            CallAfter([this] {
                // Cleared before the log is read. Were it cleared afterwards, a line added between
                // the reading and the clearing would post nothing and stay unseen until the next
                // one.
                status_posted_ = false;
                OnStatusChanged();
            });
        }
    });
    Bind(wxEVT_CLOSE_WINDOW, &CTolvaneDlg::OnClose, this);
    Bind(wxEVT_CONTEXT_MENU, &CTolvaneDlg::OnContextMenu, this);
    Bind(
        wxEVT_MENU, [this](wxCommandEvent&) { AboutDialog(this).ShowModal(); }, wxID_ABOUT);
    Bind(wxEVT_TIMER, [this](wxTimerEvent&) { BannerTick(); });

    m_automatic->SetFocus();
    // Comes after the sink and the handlers are in place, so what the first mode logs reaches the
    // status box.
    modes_.Begin(*this);
    // Draws the first image at once instead of leaving the banner empty for one timer period.
    BannerTick();
    if (services_.banner_period_ms > 0) {
        banner_timer_.Start(services_.banner_period_ms);
    }
}

// Covers a dialog destroyed without a close event; after OnClose this is the second call. The
// callbacks hold `this`, so the workers must end before the members go.
CTolvaneDlg::~CTolvaneDlg() {
    Shutdown();
}

// Runs while modes_ is still being constructed, so the body may read services_ but must not use
// modes_. The lambdas refer to modes_ only when they are called.
ModeServices CTolvaneDlg::MakeModeServices() {
    ModeServices m;
    m.pacing = services_.pacing;
    m.ping = services_.ping;
    m.commands = services_.commands;
    m.boot_folders = services_.boot_folders;
    m.status_line = [this](const std::string& text) { SetStatusLine(text); };
    m.show_fields = [this](Mode shown_in, const MacFields& mac, const IpFields& ip) {
        // The values are copied into the posted call, and the mode is compared when it runs.
        // Fields reported for Automatic that arrive after a switch to Manual are dropped instead
        // of overwriting what the operator types.
        CallAfter([this, shown_in, mac, ip] {
            if (!modes_.shut_down() && mode() == shown_in) {
                SetMacFields(mac);
                SetIpFields(ip);
            }
        });
    };
    m.diagnostic = [](const std::string& text) {
        std::fputs(text.c_str(), stdout);
        // Without the flush, text written to a pipe or a file would wait in the buffer.
        std::fflush(stdout);
    };
    m.post = [this](std::function<void()> call) { CallAfter(std::move(call)); };
    m.make_upgrade = [this] { return MakeUpgrade(); };
    return m;
}

std::unique_ptr<FirmwareUpgrade> CTolvaneDlg::MakeUpgrade() {
    FirmwareUpgradeServices s;
    s.pacing = services_.pacing;
    s.ping = services_.firmware_ping;
    if (!s.ping) {
        const CPing* ping = services_.ping;
        // Holds the plain pointer, so the CPing must outlive the upgrade that uses this lambda.
        s.ping = [ping](const std::string& host, int attempts, int size,
                        const std::atomic<bool>* stop) {
            return ping->Ping(host, attempts, size, stop);
        };
    }
    s.log = [this](const std::string& text) { LogStatus(4, text); };
    s.message_box = [this](const std::string& text) {
        // The caller does not wait for the box: it goes on at once, and the box appears when the
        // GUI thread gets to the posted call.
        CallAfter([this, text] {
            if (!modes_.shut_down()) {
                services_.message_box(wxString::FromUTF8(text), wxICON_EXCLAMATION);
            }
        });
    };
    s.mode_buttons = [this](bool enable) {
        // The first argument picks the group: true for the four mode buttons, false for "Browse"
        // and "Update".
        CallAfter([this, enable] { OnUpgradeButtons(true, enable); });
    };
    s.file_buttons = [this](bool enable) {
        CallAfter([this, enable] { OnUpgradeButtons(false, enable); });
    };
    s.archive_password = services_.archive_password;
    s.device_port = services_.codeupdate_port;
    return std::make_unique<FirmwareUpgrade>(std::move(s));
}

void CTolvaneDlg::SetStatusLine(const std::string& text) {
    {
        // The lock ends with this block because OnStatusLineChanged takes the same mutex; holding
        // it across the direct call below would deadlock.
        std::lock_guard lock(status_line_mutex_);
        status_line_ = text;
    }
    if (wxIsMainThread()) {
        OnStatusLineChanged();
    } else {
        // The posted call carries no text and reads the stored one. Of two quick updates both
        // calls may show the second, but an older text cannot replace a newer one.
        CallAfter([this] { OnStatusLineChanged(); });
    }
}

void CTolvaneDlg::OnStatusLineChanged() {
    std::string text;
    {
        std::lock_guard lock(status_line_mutex_);
        text = status_line_;
    }
    m_statusLine->ChangeValue(wxString::FromUTF8(text));
}

void CTolvaneDlg::OnStatusChanged() {
    const auto lines = status_log().Lines();
    wxArrayString rows;
    rows.reserve(lines.size());
    for (const auto& line : lines) {
        rows.push_back(RowText(line));
    }
    // The list is replaced as a whole, so painting is held back until the new rows are in and the
    // last one is scrolled into view; this avoids flicker. A cleared log has no last row to scroll
    // to.
    m_statusBox->Freeze();
    m_statusBox->Set(rows);
    if (!rows.empty()) {
        m_statusBox->EnsureVisible(static_cast<int>(rows.size()) - 1);
    }
    m_statusBox->Thaw();
}

// Asks the banner state for the frame that fits the mode and puts it on one of two controls, the
// link button or the plain picture, hiding the other.
void CTolvaneDlg::BannerTick() {
    const BannerFrame frame = modes_.banner().Tick(mode());
    const wxBitmap bitmap = DrawBanner(frame.image);
    shown_image_ = frame.image;
    if (frame.link) {
        m_bannerLink->SetBitmap(bitmap);
        // The layout is redone only when the visible control changes, not at each blink. Testing
        // both controls also settles a start in which both are visible.
        if (!m_bannerLink->IsShown() || m_bannerPicture->IsShown()) {
            m_bannerPicture->Hide();
            m_bannerLink->Show();
            Layout();
        }
    } else {
        m_bannerPicture->SetBitmap(bitmap);
        if (!m_bannerPicture->IsShown() || m_bannerLink->IsShown()) {
            m_bannerLink->Hide();
            m_bannerPicture->Show();
            Layout();
        }
    }
}

// ---- fields ----

void CTolvaneDlg::SetMacFields(const MacFields& fields) {
    // ChangeValue, unlike SetValue, sends no text event, so values set by the program do not run
    // through OnMacText and cannot move the focus.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        m_mac[i]->ChangeValue(wxString::FromUTF8(fields[i]));
    }
}

void CTolvaneDlg::SetIpFields(const IpFields& fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        m_ip[i]->ChangeValue(wxString::FromUTF8(fields[i]));
    }
}

MacFields CTolvaneDlg::GetMacFields() const {
    MacFields fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        fields[i] = m_mac[i]->GetValue().ToStdString();
    }
    return fields;
}

IpFields CTolvaneDlg::GetIpFields() const {
    IpFields fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        fields[i] = m_ip[i]->GetValue().ToStdString();
    }
    return fields;
}

void CTolvaneDlg::SetMacToSpace() {
    for (auto* field : m_mac) {
        field->ChangeValue(" ");
    }
}

// A blanked field holds one space, not an empty string, so a test for blank fields has to trim
// first, as ShowFirmwareMode does.
void CTolvaneDlg::SetIpToSpace() {
    for (auto* field : m_ip) {
        field->ChangeValue(" ");
    }
}

void CTolvaneDlg::SetMacEditable(bool editable) {
    for (auto* field : m_mac) {
        field->SetEditable(editable);
    }
}

void CTolvaneDlg::SetIpEditable(bool editable) {
    for (auto* field : m_ip) {
        field->SetEditable(editable);
    }
}

// The typing state is reset before the focus moves, so a character typed earlier cannot count
// towards the field that is entered now.
void CTolvaneDlg::FocusField(wxTextCtrl* field) {
    typing_.Reset();
    field->SetFocus();
    field->SelectAll();
}

// MAC fields come first in the common numbering and IP fields start at kFirstIpField: field
// kFirstIpField + 2 is m_ip[2].
wxTextCtrl* CTolvaneDlg::AddressField(std::size_t field) const {
    return IsMacField(field) ? m_mac[field] : m_ip[field - kFirstIpField];
}

// Unlike FocusField this keeps the typing state, because it also runs in the middle of an address
// being typed. Any number past the last field leads to "Set".
void CTolvaneDlg::AdvanceTo(std::size_t field) {
    if (field >= kAddressFieldCount) {
        m_set->SetFocus();
        return;
    }
    wxTextCtrl* next = AddressField(field);
    next->SetFocus();
    next->SelectAll();
}

void CTolvaneDlg::OnAddressTyped(std::size_t field, const wxString& text) {
    // Typed gives the number of the next field once this one is finished, and nothing while the
    // focus should stay.
    if (const auto next = typing_.Typed(field, text.utf8_string())) {
        AdvanceTo(*next);
    }
}

void CTolvaneDlg::OnMacText(std::size_t index, wxCommandEvent&) {
    wxTextCtrl* field = m_mac[index];
    wxString text = field->GetValue();
    const wxString upper = text.Upper();
    if (upper != text) {
        // Replacing the text can move the caret, so its position is saved and put back; an 'a'
        // typed in the middle becomes 'A' with the caret still behind it.
        const long at = field->GetInsertionPoint();
        field->ChangeValue(upper);
        field->SetInsertionPoint(at);
        text = upper;
    }
    // Upper case applies to any text event, but only typing into an editable field that has the
    // focus may pass the focus on.
    if (!field->IsEditable() || !field->HasFocus()) {
        return;
    }
    OnAddressTyped(index, text);
}

void CTolvaneDlg::OnIpText(std::size_t index, wxCommandEvent&) {
    wxTextCtrl* field = m_ip[index];
    if (!field->IsEditable() || !field->HasFocus()) {
        return;
    }
    OnAddressTyped(kFirstIpField + index, field->GetValue());
}

// Skip hands the key on to the text control; a key that Accept refuses is not skipped and so never
// reaches the field.
void CTolvaneDlg::OnAddressKeyDown(std::size_t field, wxKeyEvent& event) {
    // Taken at the key press, before the field (and its input method) sees
    // the key: a swallowed separator leaves the field, its selection
    // included, as it was. A modifier alone types nothing and ends nothing.
    switch (event.GetKeyCode()) {
        case WXK_SHIFT:
        case WXK_CONTROL:
        case WXK_ALT:
        case WXK_WINDOWS_LEFT:
        case WXK_WINDOWS_RIGHT:
        case WXK_CAPITAL:
        case WXK_NUMLOCK:
        case WXK_SCROLL:
            event.Skip();
            return;
        default:
            break;
    }
    // With Ctrl or Alt held the key counts as typing no character (0), so Ctrl+V is not taken for
    // a typed "v".
    const bool plain = event.GetModifiers() == wxMOD_NONE || event.GetModifiers() == wxMOD_SHIFT;
    if (typing_.Accept(field, plain ? TypedByKeyPress(event) : 0)) {
        event.Skip();
    }
}

void CTolvaneDlg::OnAddressPaste(std::size_t field, wxClipboardTextEvent& event) {
    wxTextCtrl* control = AddressField(field);
    if (!control->IsEditable() || !control->IsEnabled()) {
        event.Skip();
        return;
    }
    wxString text;
    // If the clipboard cannot be opened or holds no text, `text` stays empty and is judged below
    // like any other content.
    if (wxTheClipboard->Open()) {
        wxTextDataObject data;
        if (wxTheClipboard->IsSupported(wxDF_UNICODETEXT) && wxTheClipboard->GetData(data)) {
            text = data.GetText();
        }
        wxTheClipboard->Close();
    }
    const auto pasted = SpreadPastedAddress(field, text.utf8_string());
    if (!pasted) {
        // Not an address: the field takes the text as it takes any paste.
        event.Skip();
        return;
    }
    // The event is not skipped on this path, so the control does not insert the raw text as well.
    // ChangeValue also bypasses OnMacText, so the parts go in exactly as SpreadPastedAddress
    // returned them.
    for (const auto& [index, value] : pasted->fields) {
        AddressField(index)->ChangeValue(wxString::FromUTF8(value));
    }
    typing_.Reset();
    AdvanceTo(pasted->focus);
}

void CTolvaneDlg::OnMacKillFocus(std::size_t index, wxFocusEvent& event) {
    typing_.Left(index);
    // In Automatic mode the operator cannot edit the MAC fields, so their content is left as it
    // was set.
    if (mode() != Mode::Automatic) {
        const std::string text = m_mac[index]->GetValue().ToStdString();
        m_mac[index]->ChangeValue(wxString::FromUTF8(NormaliseMacByte(text)));
    }
    // The native control needs the focus event too; without Skip its caret and focus handling can
    // go wrong.
    event.Skip();
}

void CTolvaneDlg::OnIpKillFocus(std::size_t index, wxFocusEvent& event) {
    typing_.Left(kFirstIpField + index);
    // Manual and Firmware are the modes whose set-up makes the IP fields editable, so a typed
    // octet is normalised only there.
    if (mode() == Mode::Manual || mode() == Mode::Firmware) {
        const std::string text = m_ip[index]->GetValue().ToStdString();
        m_ip[index]->ChangeValue(wxString::FromUTF8(NormaliseIpOctet(text)));
    }
    event.Skip();
}

// ---- modes ----

void CTolvaneDlg::OnAutomatic(wxCommandEvent&) {
    ChangeMode(ModeButton::Automatic, m_automatic);
}

void CTolvaneDlg::OnManual(wxCommandEvent&) {
    ChangeMode(ModeButton::Manual, m_manual);
}

void CTolvaneDlg::OnRecovery(wxCommandEvent&) {
    ChangeMode(ModeButton::Recovery, m_recovery);
}

void CTolvaneDlg::OnFirmwareMode(wxCommandEvent&) {
    ChangeMode(ModeButton::FirmwareUpgrade, m_firmwareMode);
}

// The toolkit has already checked the clicked button when this runs, so a refused change has to be
// undone on screen. A button that is not checked is ignored.
void CTolvaneDlg::ChangeMode(ModeButton button, wxRadioButton* radio) {
    if (!radio->GetValue() || modes_.shut_down()) {
        return;
    }
    if (!modes_.ChangeMode(button)) {
        // Nothing changes: the radio buttons keep showing the current mode.
        CheckModeRadio();
    }
}

// SetValue on a radio button sends no event, so restoring the check mark does not start another
// mode change. Restarting has no button of its own and leaves the marks alone.
void CTolvaneDlg::CheckModeRadio() {
    switch (mode()) {
        case Mode::Automatic:
            m_automatic->SetValue(true);
            break;
        case Mode::Manual:
            m_manual->SetValue(true);
            break;
        case Mode::Recovery:
            m_recovery->SetValue(true);
            break;
        case Mode::Firmware:
            m_firmwareMode->SetValue(true);
            break;
        case Mode::Restarting:
            break;
    }
}

void CTolvaneDlg::EnableModeButtons(bool enable) {
    m_automatic->Enable(enable);
    m_manual->Enable(enable);
    m_recovery->Enable(enable);
    m_firmwareMode->Enable(enable);
}

// Called by the controller for the steps of a mode change. `from`, the mode being left, matters
// only to the firmware set-up.
void CTolvaneDlg::ShowStep(ModeStep step, Mode from) {
    switch (step) {
        case ModeStep::StartAutomatic:
            ShowAutomatic();
            break;
        case ModeStep::StartRecovery:
            ShowRecovery();
            break;
        case ModeStep::ManualSetup:
            ShowManualSetup();
            break;
        case ModeStep::HideFirmwareControls:
            ShowFirmwareControls(false);
            // Firmware mode hid the check box; the other modes show it
            // (disabled where it does not apply).
            m_clearFields->Show();
            Layout();
            break;
        case ModeStep::IpFieldsToSpace:
            SetIpToSpace();
            break;
        case ModeStep::EnterFirmwareMode:
            ShowFirmwareMode(from);
            break;
        default:
            break;  // no control part
    }
}

// The MAC fields are disabled on top of being read-only, while the IP fields are only made
// read-only. ShowManualSetup therefore has to enable the MAC fields again.
void CTolvaneDlg::ShowAutomatic() {
    m_automatic->SetValue(true);
    m_manual->SetValue(false);
    m_set->Disable();
    m_clearFields->Disable();
    SetMacEditable(false);
    SetIpEditable(false);
    for (auto* field : m_mac) {
        field->Disable();
    }
    SetMacToSpace();
    SetIpToSpace();
}

// Leaves the enabled state of the MAC fields alone: they stay disabled after Automatic, and
// enabled but read-only after Manual.
void CTolvaneDlg::ShowRecovery() {
    SetMacToSpace();
    SetIpToSpace();
    SetMacEditable(false);
    SetIpEditable(false);
    m_clearFields->Disable();
    m_set->Disable();
    SetStatusLine({});
}

void CTolvaneDlg::ShowManualSetup() {
    m_clearFields->Show();
    for (auto* field : m_mac) {
        field->Enable();
    }
    // An OUI is the first three bytes of a MAC address, fields 0 to 2, so the operator starts at
    // field 3. The focus is set last, since a disabled field could not take it.
    const auto oui = VendorOuiFields();
    for (std::size_t i = 0; i < oui.size(); ++i) {
        m_mac[i]->ChangeValue(wxString::FromUTF8(oui[i]));
    }
    m_clearFields->Enable();
    SetMacEditable(true);
    SetIpEditable(true);
    m_set->Enable();
    SetStatusLine({});
    FocusField(m_mac[3]);
}

// ---- firmware upgrade ----

void CTolvaneDlg::ShowFirmwareMode(Mode from) {
    m_firmwarePath->ChangeValue(wxEmptyString);
    m_onePage->SetValue(false);
    ShowFirmwareControls(true);
    // MAC bytes typed in Manual mode are blanked. The IP fields are not touched here, so an
    // address they still hold can serve as the upgrade's target.
    if (from == Mode::Manual) {
        SetMacToSpace();
    }
    // The firmware set-up.
    m_password->ChangeValue(wxEmptyString);
    m_set->Disable();
    m_clearFields->Hide();
    SetMacEditable(false);
    for (auto* field : m_mac) {
        field->Disable();
    }
    for (auto* field : m_ip) {
        field->Enable();
    }
    SetIpEditable(true);
    SetStatusLine({});
    Layout();
    // Sends the focus to what is still to be entered, the address before the password. Only the
    // first octet is tested, trimmed because a blanked field holds a space.
    const auto blank = [](const wxTextCtrl* field) { return field->GetValue().Trim().empty(); };
    if (blank(m_ip[0])) {
        FocusField(m_ip[0]);
    } else if (m_password->GetValue().empty()) {
        m_password->SetFocus();
    } else {
        m_browse->SetFocus();
    }
}

// Runs as a posted call, possibly after the operator has left Firmware mode. It is dropped then,
// so a late upgrade message cannot change the buttons of another mode.
void CTolvaneDlg::OnUpgradeButtons(bool mode_buttons, bool enable) {
    if (modes_.shut_down() || mode() != Mode::Firmware) {
        return;
    }
    if (mode_buttons) {
        EnableModeButtons(enable);
    } else {
        m_browse->Enable(enable);
        m_update->Enable(enable);
    }
}

void CTolvaneDlg::OnBrowse(wxCommandEvent&) {
    if (modes_.shut_down() || mode() != Mode::Firmware) {
        return;
    }
    const wxString path = services_.choose_file(kFirmwareFileFilter);
    // A cancelled choice keeps the path entered before.
    if (!path.empty()) {
        m_firmwarePath->ChangeValue(path);
    }
    SetBanner(1);
}

void CTolvaneDlg::OnUpdate(wxCommandEvent&) {
    FirmwareUpgrade* upgrade = modes_.firmware_upgrade();
    // A running upgrade ends the handler here, before the log is cleared or any setting of the
    // upgrade is changed under its thread.
    if (modes_.shut_down() || mode() != Mode::Firmware || upgrade == nullptr ||
        upgrade->running() != 0) {
        return;
    }
    SetBanner(1);
    status_log().Clear();
    const std::string path = m_firmwarePath->GetValue().ToStdString(wxConvUTF8);
    if (path.empty()) {
        // The focus is set before the message box opens, so it is already in place when the box is
        // dismissed.
        m_update->SetFocus();
        services_.message_box("Error! Firmware file is not entered.", wxICON_EXCLAMATION);
        return;
    }
    const std::string password = m_password->GetValue().ToStdString(wxConvUTF8);
    if (password.empty()) {
        m_password->SetFocus();
        services_.message_box("Error! Password is not entered.", wxICON_EXCLAMATION);
        return;
    }
    fleetdesk::CCodeUpdate& cu = upgrade->code_update();
    cu.SetPassword(password);
    IpFields ip = GetIpFields();
    // The address is checked as typed and normalised afterwards, so a bad entry is reported and
    // not silently altered.
    if (!ValidateIp(ip)) {
        LogStatus(4, "> Error: Invalid IP address\r\n");
        LogStatus(4, "> Ready...\r\n");
        return;
    }
    // The fields as the operator sees them once they lost the focus.
    for (auto& octet : ip) {
        octet = NormaliseIpOctet(octet);
    }
    cu.SetDeviceAddress(IpText(ip));
    cu.SetOnePage(m_onePage->GetValue());
    upgrade->set_archive_path(path);
    // Both buttons are disabled before the start, so a second click cannot begin another upgrade.
    // OnUpgradeButtons(false, true) gives them back.
    m_browse->Disable();
    m_update->Disable();
    modes_.StartUpgrade();
}

// ---- manual assignment ----

void CTolvaneDlg::OnSet(wxCommandEvent&) {
    if (assignment_running() || modes_.shut_down() || mode() != Mode::Manual) {
        return;
    }
    // The sequence pings and waits for the device: it runs on a worker so the
    // dialog stays responsive; "Set" stays disabled until it ends.
    m_set->Disable();
    const bool started = modes_.StartAssignment(
        GetMacFields(), GetIpFields(),
        [this](const AssignmentResult& r) { CallAfter([this, r] { OnAssignmentDone(r); }); });
    // A start that was refused gets "Set" back here; after a real start OnAssignmentDone does it.
    if (!started) {
        m_set->Enable();
    }
}

void CTolvaneDlg::OnAssignmentDone(const AssignmentResult& result) {
    // Returns without enabling "Set" when the mode has changed: the set-up of the other modes
    // disabled it on purpose.
    if (modes_.shut_down() || mode() != Mode::Manual) {
        return;
    }
    if (result.outcome == AssignmentOutcome::Assigned) {
        // The stored address is what a click on the banner opens from now on.
        set_device_address(result.address);
        SetBanner(2);
        // Prepares the fields for the next unit after a success only; after a failure the entries
        // stay for correction. The vendor bytes go in after the blanking, which would otherwise
        // wipe them.
        if (m_clearFields->GetValue()) {
            SetIpToSpace();
            SetMacToSpace();
            const auto oui = VendorOuiFields();
            for (std::size_t i = 0; i < oui.size(); ++i) {
                m_mac[i]->ChangeValue(wxString::FromUTF8(oui[i]));
            }
            FocusField(m_mac[3]);
        }
    }
    m_set->Enable();
}

// ---- other commands ----

void CTolvaneDlg::OnBannerClick(wxCommandEvent&) {
    const std::string address = device_address();
    if (address.empty()) {
        services_.message_box("serverIP.IsEmpty", wxICON_EXCLAMATION);
        SetBanner(1);
        return;
    }
    const std::string url = "http://" + address + banner().link_path();
    const LaunchResult opened = services_.open_browser(url);
    // A failed launch is logged and not shown in a box; in Recovery mode the banner changes either
    // way.
    if (opened != LaunchResult::Opened) {
        LogStatus(0, std::string("> Error: ") + LaunchResultText(opened) + ".\r\n");
    }
    if (mode() == Mode::Recovery) {
        SetBanner(3);
    }
}

void CTolvaneDlg::OnRoutingTable(wxCommandEvent&) {
    // Asked for on the GUI thread, so the dialog waits for the output. When no table is found,
    // view.text is shown as a warning and an empty string is stored, so the message is not kept as
    // if it were a table.
    const RoutingView view = RoutingViewOf(services_.commands->RoutingTableOutput());
    modes_.set_routing_text(view.found ? view.text : std::string());
    services_.message_box(wxString::FromUTF8(view.text),
                          view.found ? wxICON_INFORMATION : wxICON_EXCLAMATION);
}

void CTolvaneDlg::OnExit(wxCommandEvent&) {
    // Takes the same way out as the window's close button, through OnClose.
    Close();
}

void CTolvaneDlg::OnClose(wxCloseEvent&) {
    // The workers stop before the modal loop ends, while the dialog is still whole. EndModal
    // leaves destruction to the code that called ShowModal; a dialog shown without a modal loop
    // has to destroy itself.
    Shutdown();
    if (IsModal()) {
        EndModal(wxID_CANCEL);
    } else {
        Destroy();
    }
}

void CTolvaneDlg::OnContextMenu(wxContextMenuEvent&) {
    wxMenu menu;
    menu.Append(wxID_ABOUT, "&About Tolvane...");
    // PopupMenu returns once the menu is gone, so a local menu is enough; the choice reaches the
    // wxID_ABOUT handler bound in the constructor.
    PopupMenu(&menu);
}

void CTolvaneDlg::Shutdown() {
    banner_timer_.Stop();
    modes_.Shutdown();
    // Cleared last, so lines logged while the workers stop still arrive, and later ones no longer
    // call into a dialog that may be gone.
    status_log().set_sink({});
}

}  // namespace tolvane::ui
