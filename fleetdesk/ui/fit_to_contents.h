// Dialogs have nominal sizes; the toolkit's fonts and controls here may need
// more room. GrowToFit widens or heightens a dialog just enough that its
// sizer's content is not clipped, and never shrinks it. FitWhenShown does it
// again when the dialog is about to show, once the controls know their real
// sizes (GTK reports the final height of a styled text field only then).
//
// Thread: GUI thread only.
#pragma once

#include <wx/dialog.h>
#include <wx/sizer.h>
#include <wx/toplevel.h>

namespace fleetdesk::ui {

inline void GrowToFit(wxTopLevelWindow& window) {
    wxSizer* sizer = window.GetSizer();
    if (sizer == nullptr) {
        return;
    }
    const wxSize need = sizer->GetMinSize();
    const wxSize have = window.GetClientSize();
    const int width = need.x > have.x ? need.x : have.x;
    const int height = need.y > have.y ? need.y : have.y;
    if (width != have.x || height != have.y) {
        window.SetClientSize(width, height);
    }
    window.Layout();
}

inline void FitWhenShown(wxTopLevelWindow& window) {
    GrowToFit(window);
    window.Bind(wxEVT_INIT_DIALOG, [&window](wxInitDialogEvent& event) {
        event.Skip();
        for (wxWindow* child : window.GetChildren()) {
            child->InvalidateBestSize();
        }
        GrowToFit(window);
    });
}

}  // namespace fleetdesk::ui
