#include "about_form.h"

namespace fleetdesk::ui {

AboutForm::AboutForm(wxWindow* parent) : AboutFormFB(parent) {
    // The box keeps the width the layout gives it and a fixed height.
    SetSize(wxSize(GetSize().GetWidth(), 200));
}

void AboutForm::OnOk(wxCommandEvent&) {
    EndModal(wxID_OK);
}

}  // namespace fleetdesk::ui
