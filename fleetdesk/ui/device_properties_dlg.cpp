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
}

void DevicePropertiesDlg::OnSave(wxCommandEvent&) {
    const wxString password = passwordText->GetValue();
    const int tested = model_.TestHostLogin(addressText->GetValue(), password);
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
