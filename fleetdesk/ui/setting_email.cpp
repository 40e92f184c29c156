/*
 * Loads the model's mail settings into the dialog's fields and writes them back on save. Saving
 * checks the sender, then the server, then the relay values as a whole; the first failure shows a
 * message, focuses a field and leaves the dialog open with nothing saved. A stored password is
 * never shown, only the fact that there is one, which is carried from loading to saving.
 */
#include "setting_email.h"

#include "fleetdesk/console/fleetdesk_model.h"
#include "fleetdesk/ui/message_box.h"
#include "fleetdesk/vocabulary/mail_address.h"
#include "fleetdesk/vocabulary/mail_relay.h"

namespace fleetdesk::ui {

SettingEmail::SettingEmail(wxWindow* parent, FleetDeskModel& model)
    : SettingEmailFB(parent), model_(model) {
    const FleetDeskModel::MailSettings settings = model_.GetMailSettings();
    senderText->ChangeValue(settings.sender);
    serverText->ChangeValue(settings.server);
    if (settings.relay) {
        portText->ChangeValue(settings.relay->port);
        // The choice's entries must stand in the order of the MailSecurity values, since index and
        // value are cast into each other here and on save.
        securityChoice->SetSelection(static_cast<int>(settings.relay->security));
        userText->ChangeValue(settings.relay->user);
        passwordStored_ = settings.relay->passwordStored;
    }
    if (passwordStored_) {
        passwordText->SetHint("(stored)");
    }
    ShowDefaultPort();
}

void SettingEmail::ShowDefaultPort() {
    // GetSelection gives -1 when nothing is selected; the clamp turns that into the first entry.
    const auto security = static_cast<MailSecurity>(std::max(0, securityChoice->GetSelection()));
    const std::uint16_t port = DefaultMailPort(security);
    portText->SetHint(wxString::Format("default (%u)", port == 0 ? 25u : unsigned{port}));
}

void SettingEmail::OnSecurity(wxCommandEvent&) {
    ShowDefaultPort();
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
    // An empty server name is accepted; only a non-empty one must pass the check.
    if (!server.empty() && !IsMailServerName(server.utf8_string())) {
        ShowMessage(
            wxString::FromUTF8(kInvalidMailServerText.data(), kInvalidMailServerText.size()),
            "Message", wxOK, nullptr);
        serverText->SetFocus();
        return;
    }
    FleetDeskModel::MailSettings settings{sender, server, FleetDeskModel::MailRelaySettings{}};
    FleetDeskModel::MailRelaySettings& relay = *settings.relay;
    relay.port = portText->GetValue();
    relay.security = static_cast<MailSecurity>(std::max(0, securityChoice->GetSelection()));
    relay.user = userText->GetValue();
    relay.passwordStored = passwordStored_;
    // An empty field leaves relay.password unset, so passwordStored alone tells the model that a
    // password exists.
    if (!passwordText->GetValue().empty()) {
        relay.password = passwordText->GetValue();
    }
    // This check needs the completed settings. Afterwards the focus goes to the port if its text
    // does not parse, otherwise to the user name.
    if (const wxString problem = FleetDeskModel::MailRelayProblem(settings); !problem.empty()) {
        ShowMessage(problem, "Message", wxOK, nullptr);
        (ParseMailPort(relay.port.utf8_string()) ? userText : portText)->SetFocus();
        return;
    }
    model_.SaveMailSettings(settings);
    EndModal(wxID_OK);
}

}  // namespace fleetdesk::ui
