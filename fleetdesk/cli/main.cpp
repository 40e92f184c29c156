// fleetdesk-cli: a command-line front end to the device library, for
// scripting and automation. Each command is registered by its cmd_*.cpp file;
// the command tree is parsed with CLI11 (command_line.cpp).
#include <iostream>

#include "common/pacing.h"
#include "fleetdesk/cli/cli_common.h"
#include "fleetdesk/cli/workspace_session.h"
#include "fleetdesk/core/disable_core_dumps.h"

int main(int argc, char** argv) {
    using namespace fleetdesk::cli;
    // Before any password is read: the process is about to hold the master
    // password and decrypted device passwords.
    fleetdesk::core::DisableCoreDumps();
    // Every wait of the program is multiplied by this factor; a value that
    // is not one must not silently become 1.
    if (const auto error = fleetdesk::TimeScaleEnvironmentError()) {
        PrintError(*error);
        return kExitUsage;
    }
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Errors are JSON from the first one on, the command line's own included.
    for (const auto& a : args) {
        if (a == "--") {
            break;
        }
        if (a == "--json") {
            EnableJsonErrors();
        }
    }
    if (args.empty()) {
        std::cout << OverviewText();
        return kExitUsage;
    }
    int status = kExitFailure;
    try {
        status = RunCommandLine(args);
    } catch (const std::exception& e) {
        PrintError(e.what());
        status = kExitFailure;
    }
    // A command that gave up because its workspace would not open says so
    // with its own status, whichever command it was.
    if (status == kExitFailure && WorkspaceOpenFailed()) {
        status = kExitWorkspace;
    }
    FinishJsonErrors(status);
    return status;
}
