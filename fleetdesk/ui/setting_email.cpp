#include "setting_email.h"

#include "fleetdesk/console/fleetdesk_model.h"
#include "fleetdesk/ui/message_box.h"
#include "fleetdesk/vocabulary/mail_address.h"

namespace fleetdesk::ui {

SettingEmail::SettingEmail(wxWindow* parent, FleetDeskModel& model)
    : SettingEmailFB(parent), model_(model) {
    const FleetDeskModel::MailSettings settings = model_.GetMailSettings();
    senderText->ChangeValue(settings.sender);
    serverText->ChangeValue(settings.server);
}

void SettingEmail::OnSave(wxCommandEvent&) {
    // Both values go into SMTP command lines as they are: each must be one
    // address or one host name, refused here rather than by the mail server.
    const wxString sender = senderText->GetValue();
    if (!FleetDeskModel::IsEmailAddress(sender)) {
        ShowMessage(FleetDeskModel::InvalidEmailAddressText(), "Message", wxOK, nullptr);
        senderText->SetFocus();
        return;
    }
    const wxString server = serverText->GetValue();
    if (!server.empty() && !IsMailServerName(server.utf8_string())) {
        ShowMessage(
            wxString::FromUTF8(kInvalidMailServerText.data(), kInvalidMailServerText.size()),
            "Message", wxOK, nullptr);
        serverText->SetFocus();
        return;
    }
    model_.SaveMailSettings({sender, server});
    EndModal(wxID_OK);
}

}  // namespace fleetdesk::ui
