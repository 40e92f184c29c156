#include "setting_email.h"

#include <string>

#include "fleetdesk/console/text_convert.h"
#include "fleetdesk/core/mail_settings.h"
#include "fleetdesk/jobs/device_library.h"
#include "fleetdesk/storage/workspace_store.h"
#include "fleetdesk/ui/message_box.h"

namespace fleetdesk::ui {

SettingEmail::SettingEmail(wxWindow* parent, CDeviceLibrary& library)
    : SettingEmailFB(parent), library_(library) {
    std::string value;
    if (library_.GetOption(option::kSenderAddress, value) == 1) {
        senderText->ChangeValue(FromUtf8(value));
    }
    value.clear();
    if (library_.GetOption(option::kMailServer, value) == 1) {
        serverText->ChangeValue(FromUtf8(value));
    }
}

void SettingEmail::OnSave(wxCommandEvent&) {
    if (!core::MatchesEmailAddressPattern(ToUtf8(senderText->GetValue()))) {
        ShowMessage(FromUtf8(core::kInvalidEmailAddressText), "Message", wxOK, nullptr);
        return;
    }
    library_.SetOption(option::kSenderAddress, ToUtf8(senderText->GetValue()));
    library_.SetOption(option::kMailServer, ToUtf8(serverText->GetValue()));
    EndModal(wxID_OK);
}

}  // namespace fleetdesk::ui
