#include <wx/app.h>

#include "tolvane/net/capabilities.h"
#include "tolvane_app.h"

wxIMPLEMENT_APP_NO_MAIN(tolvane::ui::CTolvaneApp);

int main(int argc, char** argv) {
    tolvane::PassNetworkCapabilitiesToCommands();
    return wxEntry(argc, argv);
}
