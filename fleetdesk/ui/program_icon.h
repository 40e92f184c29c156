// The program picture: a blue magnifying glass, handle to the lower right,
// with the program's initial in the lens, on a transparent background. It is
// drawn at run time, so no image file ships with the program.
//
// Thread: GUI thread only (uses the toolkit's drawing).
#pragma once

#include <wx/bitmap.h>
#include <wx/icon.h>
#include <wx/iconbndl.h>

namespace fleetdesk::ui {

// The picture at `size` × `size` pixels (32 is the frame icon and the About
// box picture).
wxBitmap DrawProgramBitmap(int size = 32);

// The frame icons: 16, 32 and 48 pixels, so the window manager picks one.
wxIconBundle ProgramIcons();

}  // namespace fleetdesk::ui
