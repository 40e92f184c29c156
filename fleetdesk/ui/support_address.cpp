/*
 * Reads one setting from the application's current settings store, or from one opened just for
 * this call, and returns it trimmed.
 */
#include "support_address.h"

#include <wx/config.h>

#include <memory>

#include "fleetdesk/console/recent_workspaces.h"

namespace fleetdesk::ui {

wxString SupportEmailAddress() {
    std::unique_ptr<wxConfigBase> owned;
    wxConfigBase* store = wxConfigBase::Get(false);
    if (store == nullptr) {
        owned = std::make_unique<wxConfig>(kSettingsApplication, kSettingsVendor);
        store = owned.get();
    }
    // Keeps a $ or % in the address literal instead of expanding it as an environment variable.
    store->SetExpandEnvVars(false);
    wxString address;
    store->Read(kSupportEmailValue, &address);
    return address.Strip(wxString::both);
}

}  // namespace fleetdesk::ui
