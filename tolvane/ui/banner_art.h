// The banner images and the program icon, drawn by the program: white
// caption text on a coloured bar.
#pragma once

#include <wx/bitmap.h>
#include <wx/icon.h>

namespace tolvane::ui {

// The banner image `id` (144 .. 162) at 432 x 29; a blank bar for an unknown id.
wxBitmap DrawBanner(int id);

// The program icon at `size` pixels square.
wxIcon DrawProgramIcon(int size);

}  // namespace tolvane::ui
