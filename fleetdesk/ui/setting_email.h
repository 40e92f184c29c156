// SettingEmail: the modal form behind "Email server settings". It edits the
// workspace's default sender address (option 13) and SMTP server (option 8);
// "Save" refuses a sender that the e-mail address pattern does not match and
// stores the server as typed (empty allowed). "Cancel" stores nothing.
//
// Thread: GUI thread only.
#pragma once

#include "fleetdesk/ui/setting_email_fb.h"

namespace fleetdesk {
class CDeviceLibrary;
}

namespace fleetdesk::ui {

class SettingEmail : public SettingEmailFB {
  public:
    // `library` is the open workspace's (the model's GetLibrary); not owned.
    SettingEmail(wxWindow* parent, CDeviceLibrary& library);

  protected:
    void OnSave(wxCommandEvent& event) override;

  private:
    CDeviceLibrary& library_;
};

}  // namespace fleetdesk::ui
