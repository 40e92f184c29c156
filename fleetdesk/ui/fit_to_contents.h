// Dialogs have nominal sizes; the toolkit's fonts and controls here may need
// more room. GrowToFit widens or heightens a dialog just enough that its
// sizer's content is not clipped, and never shrinks it. FitWhenShown does it
// again when the dialog is about to show, once the controls know their real
// sizes (GTK reports the final height of a styled text field only then).
// A window that was centred on its parent when it grows stays centred.
//
// Thread: GUI thread only.
#pragma once

#include <cstdlib>

#include <wx/dialog.h>
#include <wx/sizer.h>
#include <wx/toplevel.h>

namespace fleetdesk::ui {

inline wxPoint CentreOf(const wxRect& r) {
    return wxPoint(r.x + r.width / 2, r.y + r.height / 2);
}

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
        const wxWindow* parent = window.GetParent();
        const bool centred =
            parent != nullptr && parent->IsShown() &&
            std::abs(CentreOf(window.GetScreenRect()).x - CentreOf(parent->GetScreenRect()).x) <=
                1 &&
            std::abs(CentreOf(window.GetScreenRect()).y - CentreOf(parent->GetScreenRect()).y) <= 1;
        window.SetClientSize(width, height);
        if (centred) {
            window.CentreOnParent();
        }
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
