// DevicePropertiesDlg: the modal dialog behind "Set Password". It shows one
// host's address, name and description read-only and stores a new device
// password for it only after the unit accepted that password (the SNMP write
// test); the model stores it encrypted and posts EVT_UPDATE_DEVICE, so the
// host's row loses its red colour. Failures show in message boxes and keep
// the dialog open; "Cancel" stores nothing.
//
// Thread: GUI thread only. "Save" asks the unit on the model's worker; until
// it answers (or its time-out expires) "Save" is disabled and the dialog does
// not close by itself, while it still repaints and moves.
#pragma once

#include "fleetdesk/console/device_data.h"
#include "fleetdesk/console/fleetdesk_model.h"
#include "fleetdesk/ui/device_properties_dlg_fb.h"

namespace fleetdesk::ui {

class DevicePropertiesDlg : public DevicePropertiesDlgFB {
  public:
    // `host` is the record of the one selected row; only its id is kept.
    DevicePropertiesDlg(wxWindow* parent, const DeviceData& host, FleetDeskModel& model);
    // True while the unit is being asked.
    bool Testing() const { return testing_; }

  protected:
    void OnSave(wxCommandEvent& event) override;

  private:
    // The write test's answer for `password`: store it or report.
    void OnTested(int tested, const wxString& password);
    void ShowFailure(int code);
    bool testing_ = false;

    FleetDeskModel& model_;
    int hostId_;
};

}  // namespace fleetdesk::ui
