// "About Tolvane": the icon and the version line.
#pragma once

#include <wx/dialog.h>

namespace tolvane::ui {

class AboutDialog : public wxDialog {
  public:
    explicit AboutDialog(wxWindow* parent);
};

}  // namespace tolvane::ui
