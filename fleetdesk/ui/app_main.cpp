// The `fleetdesk` program: the toolkit's entry point with the console's
// application object. `--help` and `--version` are answered before the
// toolkit starts, so they work without a display (and give the manual page
// its text).
#include <cstdio>
#include <cstring>
#include <string>

#include "build_constants.h"
#include "fleetdesk/ui/fleetdesk_app.h"

wxIMPLEMENT_APP_NO_MAIN(fleetdesk::ui::fleetDeskApp);

namespace {

constexpr const char* kUsage = R"(usage: fleetdesk [WORKSPACE.fdw]

The fleetDesk console: manages a fleet of networked environmental-monitoring
units from one window. An operator opens a workspace (a database protected by
a master password), adds units by address and device password, and backs up,
restores, resets and upgrades them in bulk with progress for every unit; every
finished operation is recorded in the workspace's history.

WORKSPACE.fdw, when given, is opened at start-up (the master password is asked
first). Only one console runs per user at a time.

Options:
  --help      this text
  --version   the program's version

Environment:
  FLEETDESK_TIME_SCALE             multiplies every fixed wait of the device
                                   procedures (default 1; a positive number)
  FLEETDESK_MASTER_PASSWORD_FILE   automation: the password prompt submits the
                                   first line of this file once
  FLEETDESK_AUTOMATION_LOG         automation: a file that gets one line per
                                   milestone of the console
)";

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("fleetdesk %s\n", std::string(fleetdesk::build::kVersion).c_str());
        return 0;
    }
    return wxEntry(argc, argv);
}
