#include "password_query.h"

#include <utility>

#include "fleetdesk/ui/automation.h"
#include "fleetdesk/ui/message_box.h"

namespace fleetdesk::ui {

PasswordQuery::PasswordQuery(wxWindow* parent, PasswordCheck check)
    : PasswordQueryFB(parent), check_(std::move(check)), password_(passwordText) {}

void PasswordQuery::OnInitDialog(wxInitDialogEvent& event) {
    event.Skip();
    passwordText->SetFocus();
    if (auto preset = AutomationMasterPassword()) {
        // Submitted once the modal loop runs, through the same path as a
        // typed password.
        CallAfter([this, text = *preset] {
            for (wxUniChar c : text) {
                wxKeyEvent key(wxEVT_CHAR);
                key.m_keyCode = static_cast<int>(c.GetValue());
                key.m_uniChar = static_cast<wxChar>(c.GetValue());
                password_.HandleChar(key);
            }
            Submit();
        });
    }
}

void PasswordQuery::OnPasswordChar(wxKeyEvent& event) {
    password_.HandleChar(event);
}

void PasswordQuery::OnOk(wxCommandEvent&) {
    Submit();
}

void PasswordQuery::OnCancel(wxCommandEvent&) {
    EndModal(wxID_CANCEL);
}

void PasswordQuery::Submit() {
    if (check_ && check_(password_.password())) {
        EndModal(wxID_OK);
        return;
    }
    ShowMessage("Incorrect password", "Failed", wxOK | wxICON_ERROR, this);
    password_.Clear();
    passwordText->SetFocus();
}

}  // namespace fleetdesk::ui
