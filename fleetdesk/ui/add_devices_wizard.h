// AddDevicesWizard: the modal dialog in which the operator enters hosts one
// at a time (IP address and device password) and sees each checked. It does
// not talk to units: "Add" hands the pair to `requestAdd` (the main window's
// RequestAddHost, which sends AddHost to the controller); the controller
// starts the model's CheckNewHost, which runs on a worker, and the outcome
// comes back through OnModelEvent from the event loop. While a check is out
// the status reads "Connecting...", "Add" is disabled and "Ok", "Cancel",
// Escape and the close box do nothing; the window still repaints and moves,
// and a close request of the console ends it (ModalGuard), the answer then
// reaching nobody. Hosts that passed collect in the list; "Ok" ends with
// wxID_OK and Result() holds them in list order.
// Return and keypad Enter in the password field act as "Add"; Escape acts as
// "Cancel".
//
// Lifetime: registered with the model's listeners for exactly its own life.
// Thread: GUI thread only.
#pragma once

#include <functional>
#include <vector>

#include "fleetdesk/console/fleetdesk_model.h"
#include "fleetdesk/console/main_view.h"
#include "fleetdesk/ui/add_devices_wizard_fb.h"
#include "fleetdesk/ui/masked_password.h"

namespace fleetdesk::ui {

class AddDevicesWizard : public AddDevicesWizardFB, public FleetDeskModelEventHandler {
  public:
    using AddRequest = std::function<void(const wxString& address, const wxString& password)>;
    AddDevicesWizard(wxWindow* parent, FleetDeskModel& model, AddRequest requestAdd);
    ~AddDevicesWizard() override;

    // The hosts of the list, in order; valid after an OK end (empty when none
    // was added).
    const std::vector<HostCredentials>& Result() const { return result_; }
    // True while a check is out.
    bool Checking() const { return checking_; }

    void OnModelEvent(const ModelEvent& event) override;

  protected:
    void OnPasswordChar(wxKeyEvent& event) override;
    void OnAdd(wxCommandEvent& event) override;
    void OnOk(wxCommandEvent& event) override;
    void OnCancel(wxCommandEvent& event) override;

  private:
    // "Add" and Return in the password field: check the entered pair.
    void AddEntered();
    void SetStatus(const wxString& text);
    void ClearEntry();

    FleetDeskModel& model_;
    AddRequest requestAdd_;
    MaskedPasswordEntry password_;
    // The pair being checked (the password is not kept past the check).
    HostCredentials pending_;
    // A check is out and has not answered.
    bool checking_ = false;
    std::vector<HostCredentials> result_;
};

}  // namespace fleetdesk::ui
