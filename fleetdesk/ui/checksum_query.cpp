/*
 * Runs the checksum prompt: the typed text goes to the model together with the firmware path and
 * the device kind, and only a non-negative answer closes the dialog with wxID_OK. A failure leaves
 * it open for another entry. Separately, a click on the support link builds a mailto address from
 * the same path and passes it to the desktop.
 */
#include "checksum_query.h"

#include <wx/log.h>
#include <wx/utils.h>

#include "fleetdesk/console/text_convert.h"
#include "fleetdesk/ui/message_box.h"
#include "fleetdesk/ui/support_address.h"
#include "fleetdesk/vocabulary/device_types.h"

namespace fleetdesk::ui {
namespace {

// RFC 6068: everything but unreserved characters percent-encoded (UTF-8).
wxString EncodeMailtoValue(const wxString& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    wxString out;
    // The bytes must be unsigned: a byte from 0x80 up could otherwise be negative and index kHex
    // out of range. A space (0x20) becomes %20, and a two-byte character such as C3 A9 becomes
    // %C3%A9.
    for (const unsigned char c : ToUtf8(text)) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

}  // namespace

// Only the kind is taken from the host, so the host need not outlive the dialog; the model is held
// by reference and must.
ChecksumQuery::ChecksumQuery(wxWindow* parent, FleetDeskModel& model, const DeviceData& host,
                             const wxString& firmwarePath)
    : ChecksumQueryFB(parent),
      model_(model),
      kind_(host.GetKind()),
      firmwarePath_(firmwarePath),
      supportAddress_(SupportEmailAddress()) {
    supportLink->SetLabel(supportAddress_);
    // The base layout gave the link a hand cursor; with no address there is nothing to click, so
    // it is taken away.
    if (supportAddress_.empty()) {
        supportLink->SetCursor(wxNullCursor);
    }
    // The label was empty when the base class arranged the controls, so its new width needs a
    // fresh layout.
    Layout();
    checksumText->SetFocus();
}

wxString ChecksumQuery::SupportMailLink(const wxString& supportAddress,
                                        const wxString& firmwarePath) {
    // Both separators count on every platform: "C:\fw\a.bin" and "/fw/a.bin" both give "a.bin". A
    // path without a separator is used whole.
    const size_t cut = firmwarePath.find_last_of("/\\");
    const wxString name = cut == wxString::npos ? firmwarePath : firmwarePath.substr(cut + 1);
    return "mailto:" + supportAddress + "?SUBJECT=" + EncodeMailtoValue("MD5 Checksum") + "&BODY=" +
           EncodeMailtoValue("Please send me the MD5 checksum for a firmware file labeled '" +
                             name + "'.");
}

void ChecksumQuery::OnOk(wxCommandEvent&) {
    const int rc = model_.ValidateFirmwareFile(firmwarePath_, kind_, checksumText->GetValue());
    if (rc < 0) {
        ShowMessage("Checksum verification failed. Error message: " + FromUtf8(DeviceErrorText(rc)),
                    "Failed", wxOK | wxICON_ERROR, nullptr);
        checksumText->SelectAll();
        checksumText->SetFocus();
        return;
    }
    EndModal(wxID_OK);
}

void ChecksumQuery::OnCancel(wxCommandEvent&) {
    EndModal(wxID_CANCEL);
}

void ChecksumQuery::OnSupportLinkDown(wxMouseEvent&) {
    if (supportAddress_.empty()) {
        return;  // no text, nothing to click
    }
    bool launched = false;
    {
        // The inner block ends the silence before wxLogError below; in the same scope that message
        // would be suppressed too.
        wxLogNull quiet;  // one message for the failure: the one below
        launched = wxLaunchDefaultApplication(SupportMailLink(supportAddress_, firmwarePath_));
    }
    if (!launched) {
        wxLogError("Failed open mailto link\"%s\"", supportAddress_);
    }
}

}  // namespace fleetdesk::ui
