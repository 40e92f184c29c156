// SettingEmail: the modal form behind "Email server settings". It edits the
// workspace's default sender address (option 13), SMTP server (option 8)
// and the secure relay below them: port (empty: the security's default
// port), security (None, STARTTLS, TLS), user name and password. "Save"
// refuses a sender that is not one address (the e-mail address pattern
// matching the whole text; no blank, angle bracket, comma or control
// character) with "Invalid email address.", a server that is neither a host
// name nor a dotted IPv4 address (empty allowed: no server), and a relay the
// model cannot store (a port that is no number, a login without encryption)
// with its sentence. "Cancel" stores nothing.
//
// The stored password is never shown: its field opens empty, with a hint
// saying that one is stored; leaving it empty keeps it, typing replaces it,
// and emptying the user name removes it.
//
// Thread: GUI thread only.
#pragma once

#include "fleetdesk/ui/setting_email_fb.h"

namespace fleetdesk {
class FleetDeskModel;
}

namespace fleetdesk::ui {

class SettingEmail : public SettingEmailFB {
  public:
    // The model must hold an open workspace; not owned.
    SettingEmail(wxWindow* parent, FleetDeskModel& model);

  protected:
    void OnSave(wxCommandEvent& event) override;
    void OnSecurity(wxCommandEvent& event) override;

  private:
    // The port field's hint: the default port of the chosen security.
    void ShowDefaultPort();

    FleetDeskModel& model_;
    bool passwordStored_ = false;
};

}  // namespace fleetdesk::ui
