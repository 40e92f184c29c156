// The `fleetdesk` program: the toolkit's entry point with the console's
// application object.
#include "fleetdesk/ui/fleetdesk_app.h"

wxIMPLEMENT_APP(fleetdesk::ui::fleetDeskApp);
