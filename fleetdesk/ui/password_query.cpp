#include "password_query.h"

#include <utility>

#include "fleetdesk/ui/automation.h"
#include "fleetdesk/ui/message_box.h"

namespace fleetdesk::ui {

PasswordQuery::PasswordQuery(wxWindow* parent, PasswordCheck check)
    : PasswordQueryFB(parent),
      check_(std::move(check)),
      password_(passwordText, [this] { Submit(); }) {
    // Until the frame has been placed (at start-up it is shown just before
    // the prompt), its position is not final: follow it while open.
    if (GetParent() != nullptr) {
        GetParent()->Bind(wxEVT_MOVE, &PasswordQuery::OnParentPlaced, this);
        GetParent()->Bind(wxEVT_SIZE, &PasswordQuery::OnParentPlaced, this);
    }
    Bind(wxEVT_SHOW, &PasswordQuery::OnShown, this);
    // The prompt cannot be resized: its size changes only while it is being
    // fitted and framed by the window manager after it maps, which moves its
    // centre. It is centred again once each such change has been handled.
    Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        event.Skip();
        CallAfter([this] {
            if (IsShown() && GetParent() != nullptr) {
                CentreOnParent();
            }
        });
    });
}

PasswordQuery::~PasswordQuery() {
    if (GetParent() != nullptr) {
        GetParent()->Unbind(wxEVT_MOVE, &PasswordQuery::OnParentPlaced, this);
        GetParent()->Unbind(wxEVT_SIZE, &PasswordQuery::OnParentPlaced, this);
    }
}

void PasswordQuery::OnInitDialog(wxInitDialogEvent& event) {
    event.Skip();
    passwordText->SetFocus();
    if (auto preset = AutomationMasterPassword()) {
        // Submitted once the modal loop runs, entered as a pasted password.
        CallAfter([this, text = *preset] {
            password_.Insert(text);
            Submit();
        });
    }
}

void PasswordQuery::OnShown(wxShowEvent& event) {
    event.Skip();
    if (event.IsShown() && GetParent() != nullptr) {
        CentreOnParent();
    }
}

void PasswordQuery::OnParentPlaced(wxEvent& event) {
    event.Skip();
    if (IsShown()) {
        CentreOnParent();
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
