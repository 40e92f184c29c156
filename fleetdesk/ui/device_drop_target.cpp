/*
 * Accepts dropped text without using it: the suggested drag result is returned unchanged.
 */
#include "fleetdesk/ui/device_drop_target.h"

namespace fleetdesk::ui {

wxDragResult DeviceDropTarget::OnDragOver(wxCoord, wxCoord, wxDragResult suggested) {
    return suggested;
}

bool DeviceDropTarget::OnDropText(wxCoord, wxCoord, const wxString&) {
    return true;
}

}  // namespace fleetdesk::ui
