// The drop target of the two Selected Hosts lists. It accepts every drag
// position with the suggested result and every drop of text; the hosts
// themselves are added by the drag's source side (the host list), which
// knows its selection once the drag has ended with copy or move.
//
// Ownership: installed with SetDropTarget, owned by the list.
#pragma once

#include <wx/dnd.h>
#include <wx/listctrl.h>

namespace fleetdesk::ui {

class DeviceDropTarget : public wxTextDropTarget {
  public:
    explicit DeviceDropTarget(wxListCtrl* list) : list_(list) {}

    wxDragResult OnDragOver(wxCoord x, wxCoord y, wxDragResult suggested) override;
    bool OnDropText(wxCoord x, wxCoord y, const wxString& text) override;

    wxListCtrl* List() const { return list_; }

  private:
    wxListCtrl* list_;
};

}  // namespace fleetdesk::ui
