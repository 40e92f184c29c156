#include "add_devices_wizard.h"

#include <memory>
#include <string>
#include <utility>

namespace fleetdesk::ui {
namespace {

// The list box owns one of these per entry as its client data.
class AddedHost : public wxClientData {
  public:
    explicit AddedHost(HostCredentials host) : host_(std::move(host)) {}
    const HostCredentials& host() const { return host_; }

  private:
    HostCredentials host_;
};

}  // namespace

AddDevicesWizard::AddDevicesWizard(wxWindow* parent, FleetDeskModel& model, AddRequest requestAdd)
    : AddDevicesWizardFB(parent),
      model_(model),
      requestAdd_(std::move(requestAdd)),
      password_(passwordText, [this] {
          if (addButton->IsEnabled()) {
              AddEntered();
          }
      }) {
    // Escape (and the close box) end the dialog as "Cancel" does.
    SetEscapeId(cancelButton->GetId());
    model_.AddListener(this);
    addressText->SetFocus();
}

AddDevicesWizard::~AddDevicesWizard() {
    model_.RemoveListener(this);
}

void AddDevicesWizard::OnPasswordChar(wxKeyEvent& event) {
    password_.HandleChar(event);
}

void AddDevicesWizard::OnAdd(wxCommandEvent&) {
    AddEntered();
}

void AddDevicesWizard::AddEntered() {
    const wxString address = addressText->GetValue();
    // The hosts already in the list; the model adds the workspace's.
    std::vector<wxString> listed;
    for (unsigned i = 0; i < hostListBox->GetCount(); ++i) {
        listed.push_back(hostListBox->GetString(i));
    }
    const FleetDeskModel::NewHostAddress check = model_.CheckNewHostAddress(address, listed);
    if (check == FleetDeskModel::NewHostAddress::Invalid) {
        SetStatus("Invalid IP address.");
        return;
    }
    if (check == FleetDeskModel::NewHostAddress::AlreadyAdded || model_.HasHost(address)) {
        SetStatus("Host: " + address + " already added.");
        ClearEntry();
        return;
    }

    SetStatus("Connecting...");
    addButton->Enable(false);
    // The check runs on a worker: the answer comes through OnModelEvent
    // from the event loop, which keeps running meanwhile.
    checking_ = true;
    pending_ = {address, password_.password()};
    requestAdd_(address, password_.password());
}

void AddDevicesWizard::OnModelEvent(const ModelEvent& event) {
    if (event.type != 0 || event.payload == nullptr || !checking_) {
        return;
    }
    checking_ = false;
    const ConnectionTestResult& result = *event.payload;
    switch (result.result) {
        case 0: {
            SetStatus("Host added");
            // The pair that was checked, not what the fields hold now.
            HostCredentials host = result.address == pending_.address
                                       ? pending_
                                       : HostCredentials{result.address, password_.password()};
            hostListBox->Append(host.address, new AddedHost(std::move(host)));
            ClearEntry();
            break;
        }
        case 1:
            SetStatus("Could not connect to host: " + result.address);
            break;
        case 2:
            SetStatus("Invalid host password");
            passwordText->SetFocus();
            passwordText->SelectAll();
            break;
        default:
            break;
    }
    pending_.password.clear();
    addButton->Enable(true);
    Layout();
}

void AddDevicesWizard::OnOk(wxCommandEvent&) {
    if (checking_) {
        return;  // the form closes only once the check has answered
    }
    result_.clear();
    for (unsigned i = 0; i < hostListBox->GetCount(); ++i) {
        if (const auto* entry = dynamic_cast<const AddedHost*>(hostListBox->GetClientObject(i))) {
            result_.push_back(entry->host());
        }
    }
    EndModal(wxID_OK);
}

void AddDevicesWizard::OnCancel(wxCommandEvent&) {
    if (checking_) {
        return;  // Escape and the close box come here too
    }
    EndModal(wxID_CANCEL);
}

void AddDevicesWizard::SetStatus(const wxString& text) {
    statusLabel->SetLabel(text);
    // A long text (an address in it) wraps within the dialog's fixed width.
    const int room = GetClientSize().GetWidth() - statusLabel->GetPosition().x - 5;
    if (room > 0) {
        statusLabel->Wrap(room);
    }
    Layout();
}

void AddDevicesWizard::ClearEntry() {
    addressText->Clear();
    password_.Clear();
    addressText->SetFocus();
}

}  // namespace fleetdesk::ui
