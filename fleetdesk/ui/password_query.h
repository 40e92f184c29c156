// PasswordQuery: asks for the master password of the workspace being opened
// and lets the model verify each candidate before it closes. "Ok" with a
// wrong password shows "Incorrect password" and keeps the prompt open, with
// no limit on attempts; "Cancel" ends it with wxID_CANCEL; a verified
// password ends it with wxID_OK.
//
// Thread: GUI thread only. Shown modally by the main window on behalf of the
// controller's open flow.
#pragma once

#include <functional>

#include "fleetdesk/ui/masked_password.h"
#include "fleetdesk/ui/password_query_fb.h"

namespace fleetdesk::ui {

class PasswordQuery : public PasswordQueryFB {
  public:
    // `check` verifies a candidate (the model's CheckPassword); it is called
    // on the GUI thread while the dialog is open.
    using PasswordCheck = std::function<bool(const wxString&)>;
    PasswordQuery(wxWindow* parent, PasswordCheck check);

  protected:
    void OnInitDialog(wxInitDialogEvent& event) override;
    void OnPasswordChar(wxKeyEvent& event) override;
    void OnOk(wxCommandEvent& event) override;
    void OnCancel(wxCommandEvent& event) override;

  private:
    void Submit();

    PasswordCheck check_;
    MaskedPasswordEntry password_;
};

}  // namespace fleetdesk::ui
