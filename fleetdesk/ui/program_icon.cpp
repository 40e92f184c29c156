/*
 * Draws the program picture into an image with an alpha channel and packs it at three sizes into
 * an icon bundle. Coordinates are given on a 32-unit grid and scaled to the requested size.
 * Without a graphics context the bitmap stays fully transparent.
 */
#include "program_icon.h"

#include <algorithm>
#include <memory>

#include <wx/dcmemory.h>
#include <wx/graphics.h>
#include <wx/image.h>

namespace fleetdesk::ui {

wxBitmap DrawProgramBitmap(int size) {
    wxImage image(size, size);
    image.InitAlpha();
    // Fully transparent start: the icon keeps the title bar's background
    // around the glass.
    unsigned char* alpha = image.GetAlpha();
    std::fill(alpha, alpha + size * size, 0);

    std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(image));
    if (gc) {
        gc->SetAntialiasMode(wxANTIALIAS_DEFAULT);
        // Size 48 gives s = 1.5, so the handle's pen is int(7.5 + 0.5) = 8 pixels wide; size 16
        // gives s = 0.5 and 3 pixels.
        const double s = size / 32.0;
        const wxColour dark_blue(16, 58, 150);
        const wxColour blue(36, 104, 214);
        const wxColour lens(214, 232, 255);

        // Handle first, so the rim covers its inner end.
        gc->SetPen(wxPen(dark_blue, std::max(1, static_cast<int>(5 * s + 0.5))));
        gc->StrokeLine(19 * s, 19 * s, 29.5 * s, 29.5 * s);

        const double cx = 12.5 * s;
        const double cy = 12.5 * s;
        const double r = 10 * s;
        gc->SetPen(wxPen(blue, std::max(1, static_cast<int>(3 * s + 0.5))));
        gc->SetBrush(wxBrush(lens));
        gc->DrawEllipse(cx - r, cy - r, 2 * r, 2 * r);

        // The initial of "fleetDesk".
        wxFont font(wxFontInfo(std::max(6.0, 13.0 * s)).Bold().Family(wxFONTFAMILY_SWISS));
        // The pixel height replaces the point size given above, so the letter follows the picture
        // and not the screen's resolution: 7 pixels at size 16, 15 at 32, 22 at 48.
        font.SetPixelSize(wxSize(0, std::max(7, static_cast<int>(15 * s))));
        gc->SetFont(font, dark_blue);
        double w = 0;
        double h = 0;
        gc->GetTextExtent("f", &w, &h);
        gc->DrawText("f", cx - w / 2, cy - h / 2);
        gc.reset();  // flushes the drawing into the image
    }
    return wxBitmap(image);
}

wxIconBundle ProgramIcons() {
    wxIconBundle icons;
    for (int size : {16, 32, 48}) {
        wxIcon icon;
        icon.CopyFromBitmap(DrawProgramBitmap(size));
        icons.AddIcon(icon);
    }
    return icons;
}

}  // namespace fleetdesk::ui
