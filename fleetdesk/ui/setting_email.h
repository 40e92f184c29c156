// SettingEmail: the modal form behind "Email server settings". It edits the
// workspace's default sender address (option 13) and SMTP server (option 8);
// "Save" refuses a sender that is not one address (the e-mail address
// pattern matching the whole text; no blank, angle bracket, comma or control
// character) with "Invalid email address.", and a server that is neither a
// host name nor a dotted IPv4 address (empty allowed: no server). "Cancel"
// stores nothing.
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

  private:
    FleetDeskModel& model_;
};

}  // namespace fleetdesk::ui
