#include "setting_email.h"

#include "fleetdesk/console/fleetdesk_model.h"
#include "fleetdesk/ui/message_box.h"

namespace fleetdesk::ui {

SettingEmail::SettingEmail(wxWindow* parent, FleetDeskModel& model)
    : SettingEmailFB(parent), model_(model) {
    const FleetDeskModel::MailSettings settings = model_.GetMailSettings();
    senderText->ChangeValue(settings.sender);
    serverText->ChangeValue(settings.server);
}

void SettingEmail::OnSave(wxCommandEvent&) {
    if (!FleetDeskModel::IsEmailAddress(senderText->GetValue())) {
        ShowMessage(FleetDeskModel::InvalidEmailAddressText(), "Message", wxOK, nullptr);
        return;
    }
    model_.SaveMailSettings({senderText->GetValue(), serverText->GetValue()});
    EndModal(wxID_OK);
}

}  // namespace fleetdesk::ui
