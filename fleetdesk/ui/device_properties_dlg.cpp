#include "device_properties_dlg.h"

#include "fleetdesk/console/text_convert.h"
#include "fleetdesk/ui/message_box.h"
#include "fleetdesk/vocabulary/device_types.h"

namespace fleetdesk::ui {

DevicePropertiesDlg::DevicePropertiesDlg(wxWindow* parent, const DeviceData& host,
                                         FleetDeskModel& model)
    : DevicePropertiesDlgFB(parent), model_(model), hostId_(host.GetHostId()) {
    const DeviceFields fields = host.Snapshot();
    addressText->ChangeValue(fields.ipAddress);
    nameText->ChangeValue(fields.name);
    descriptionText->ChangeValue(fields.description);
    for (wxTextCtrl* field : {addressText, nameText, descriptionText}) {
        field->SetEditable(false);
    }
    passwordText->SetFocus();
    // While the unit is asked, Cancel (also Escape and the close box, which
    // act through it) does nothing: the answer decides what is stored.
    cancelButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent& event) {
        if (!testing_) {
            event.Skip();
        }
    });
}

void DevicePropertiesDlg::OnSave(wxCommandEvent&) {
    if (testing_) {
        return;
    }
    testing_ = true;
    saveButton->Enable(false);
    const wxString password = passwordText->GetValue();
    // The write test waits for the unit on a worker; the answer comes back
    // from the event loop, and not at all once this dialog is gone.
    model_.StartHostLoginTest(addressText->GetValue(), password, this,
                              [this, password](int tested) { OnTested(tested, password); });
}

void DevicePropertiesDlg::OnTested(int tested, const wxString& password) {
    testing_ = false;
    saveButton->Enable(true);
    if (tested < 0) {
        ShowFailure(tested);
        return;
    }
    const int stored = model_.ChangeHostPassword(hostId_, password);
    if (stored == -3) {
        ShowMessage("Incorrect password", "fleetDesk", wxOK | wxICON_ERROR, this);
        return;
    }
    if (stored < 0) {
        ShowFailure(stored);
        return;
    }
    EndModal(wxID_OK);
}

void DevicePropertiesDlg::ShowFailure(int code) {
    ShowMessage("Failed. Error message: " + FromUtf8(DeviceErrorText(code)), "fleetDesk",
                wxOK | wxICON_ERROR, this);
}

}  // namespace fleetdesk::ui
