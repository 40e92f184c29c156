// Dialogs have nominal sizes; the toolkit's fonts and controls here may need
// more room. GrowToFit widens or heightens a dialog just enough that its
// sizer's content is not clipped, and never shrinks it. FitWhenShown does it
// again when the dialog is about to show, once the controls know their real
// sizes (GTK reports the final height of a styled text field only then), and
// after every resize (the window manager's frame arrives after the show).
// A window that was centred on its parent when it grows stays centred, and a
// window never ends smaller than its nominal size.
//
// Thread: GUI thread only.
#pragma once

#include <algorithm>
#include <cstdlib>

#include <wx/dialog.h>
#include <wx/sizer.h>
#include <wx/toplevel.h>

namespace fleetdesk::ui {

inline wxPoint CentreOf(const wxRect& r) {
    return wxPoint(r.x + r.width / 2, r.y + r.height / 2);
}

// Grows `window` so that its sizer's content fits its client area and the
// whole window is at least `minimum` (wxDefaultSize: no such bound).
inline void GrowToFit(wxTopLevelWindow& window, const wxSize& minimum = wxDefaultSize) {
    wxSizer* sizer = window.GetSizer();
    if (sizer == nullptr) {
        return;
    }
    const wxSize need = sizer->GetMinSize();
    const wxSize have = window.GetClientSize();
    const wxSize outer = window.GetSize();
    const int width = std::max({need.x, have.x, have.x + minimum.x - outer.x});
    const int height = std::max({need.y, have.y, have.y + minimum.y - outer.y});
    if (width > 0 && height > 0 && (width != have.x || height != have.y)) {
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

// The window's size when this is called is its nominal size, the least it
// keeps.
inline void FitWhenShown(wxTopLevelWindow& window) {
    const wxSize nominal = window.GetSize();
    GrowToFit(window, nominal);
    window.Bind(wxEVT_INIT_DIALOG, [&window, nominal](wxInitDialogEvent& event) {
        event.Skip();
        for (wxWindow* child : window.GetChildren()) {
            child->InvalidateBestSize();
        }
        GrowToFit(window, nominal);
    });
    // The window manager's frame, once known, can take its room from the
    // client area; and GTK may settle a control's size only after the
    // window is shown. Each resize is checked once it has been handled.
    window.Bind(wxEVT_SIZE, [&window, nominal](wxSizeEvent& event) {
        event.Skip();
        window.CallAfter([&window, nominal] {
            if (window.IsShown() && !window.IsBeingDeleted()) {
                GrowToFit(window, nominal);
            }
        });
    });
}

}  // namespace fleetdesk::ui
