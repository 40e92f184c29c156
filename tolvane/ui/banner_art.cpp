/*
 * Paints text centred on a solid background in memory. Both functions fill first, then set the
 * font, measure the text with it and draw, and detach the bitmap from the device context before
 * using it further.
 */
#include "banner_art.h"

#include <wx/dcmemory.h>

#include "tolvane/net/banner_state.h"

namespace tolvane::ui {

wxBitmap DrawBanner(int id) {
    wxBitmap bitmap(kBannerWidth, kBannerHeight, 24);
    wxMemoryDC dc(bitmap);
    const BannerImage* image = FindBannerImage(id);
    const wxColour bar =
        image != nullptr ? wxColour(image->red, image->green, image->blue) : wxColour(64, 64, 64);
    dc.SetBackground(wxBrush(bar));
    dc.Clear();
    if (image != nullptr) {
        dc.SetTextForeground(*wxWHITE);
        const wxString caption = wxString::FromUTF8(image->caption);
        // The largest font up to 9 points whose caption fits the bar.
        wxSize extent;
        // If the caption is too wide even at 6 points, that font and extent stay in use and the
        // negative x offset cuts both ends equally. A caption exactly 424 wide starts at x = 4.
        for (int points = 9; points >= 6; --points) {
            dc.SetFont(wxFontInfo(points).Family(wxFONTFAMILY_SWISS).Bold());
            extent = dc.GetTextExtent(caption);
            if (extent.x <= kBannerWidth - 8) {
                break;
            }
        }
        dc.DrawText(caption, (kBannerWidth - extent.x) / 2, (kBannerHeight - extent.y) / 2);
    }
    dc.SelectObject(wxNullBitmap);
    return bitmap;
}

wxIcon DrawProgramIcon(int size) {
    wxBitmap bitmap(size, size, 24);
    wxMemoryDC dc(bitmap);
    dc.SetBackground(wxBrush(wxColour(0, 102, 204)));
    dc.Clear();
    // The font scales with the icon: 32 pixels give 21 points.
    dc.SetFont(wxFontInfo(size * 2 / 3).Family(wxFONTFAMILY_SWISS).Bold());
    dc.SetTextForeground(*wxWHITE);
    const wxSize extent = dc.GetTextExtent("T");
    dc.DrawText("T", (size - extent.x) / 2, (size - extent.y) / 2);
    dc.SelectObject(wxNullBitmap);
    wxIcon icon;
    icon.CopyFromBitmap(bitmap);
    return icon;
}

}  // namespace tolvane::ui
