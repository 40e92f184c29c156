#include "about_form.h"

#include "fleetdesk/ui/fit_to_contents.h"

namespace fleetdesk::ui {

AboutForm::AboutForm(wxWindow* parent) : AboutFormFB(parent) {
    // The box keeps the width the layout gives it and a height of 200, or
    // more where the fonts here need it.
    SetSize(wxSize(GetSize().GetWidth(), 200));
    FitWhenShown(*this);
}

void AboutForm::OnOk(wxCommandEvent&) {
    EndModal(wxID_OK);
}

}  // namespace fleetdesk::ui
