#include <wx/app.h>

#include "tolvane_app.h"

wxIMPLEMENT_APP_NO_MAIN(tolvane::ui::CTolvaneApp);

int main(int argc, char** argv) {
    return wxEntry(argc, argv);
}
