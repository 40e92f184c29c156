// PasswordQuery: asks for the master password of the workspace being opened
// and lets the model verify each candidate before it closes. "Ok" with a
// wrong password shows "Incorrect password" and keeps the prompt open, with
// no limit on attempts; "Cancel" ends it with wxID_CANCEL; a verified
// password ends it with wxID_OK. Return and keypad Enter in the field act
// as "Ok". The prompt opens centred on its frame, at least at its nominal
// size and large enough for its controls.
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
    ~PasswordQuery() override;

  protected:
    void OnInitDialog(wxInitDialogEvent& event) override;
    void OnPasswordChar(wxKeyEvent& event) override;
    void OnOk(wxCommandEvent& event) override;
    void OnCancel(wxCommandEvent& event) override;

  private:
    // "Ok" and Return in the field: verify, then end or ask again.
    void Submit();
    // The prompt stays centred on its frame while it is shown.
    void OnShown(wxShowEvent& event);
    void OnParentPlaced(wxEvent& event);

    PasswordCheck check_;
    MaskedPasswordEntry password_;
};

}  // namespace fleetdesk::ui
