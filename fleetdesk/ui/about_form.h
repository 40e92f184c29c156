// AboutForm: the modal About box (program picture, name, the build's
// version). "Ok" ends it with wxID_OK, the close box with wxID_CANCEL;
// neither result is used.
//
// Thread: GUI thread only.
#pragma once

#include "fleetdesk/ui/about_form_fb.h"

namespace fleetdesk::ui {

class AboutForm : public AboutFormFB {
  public:
    explicit AboutForm(wxWindow* parent);

  protected:
    void OnOk(wxCommandEvent& event) override;
};

}  // namespace fleetdesk::ui
