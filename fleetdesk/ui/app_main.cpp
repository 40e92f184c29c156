// The `fleetdesk` program: the toolkit's entry point with the console's
// application object. The command line is settled before the toolkit
// starts, so that --help, --version and a wrong argument are answered
// without a display (and give the manual page its text): an option the
// console does not know is refused, never opened as a workspace, and the
// one toolkit option that matters to a desktop, --display, is handed on.
#include <cstdio>
#include <string>
#include <vector>

#include "build_constants.h"
#include "fleetdesk/ui/fleetdesk_app.h"

wxIMPLEMENT_APP_NO_MAIN(fleetdesk::ui::fleetDeskApp);

namespace {

constexpr const char* kUsage = R"(usage: fleetdesk [WORKSPACE.fdw]
       fleetdesk --help | --version

The fleetDesk console: manages a fleet of networked environmental-monitoring
units from one window. An operator opens a workspace (a database protected by
a master password), adds units by address and device password, and backs up,
restores, resets and upgrades them in bulk with progress for every unit; every
finished operation is recorded in the workspace's history.

WORKSPACE.fdw, when given, is opened at start-up (the master password is asked
first). Only one console runs per user at a time.

Options:
  -h, --help         this text
  --version          the program's version
  --display DISPLAY  the X display to open the window on
  --                 what follows is the workspace, even when it starts with -

Environment:
  FLEETDESK_TIME_SCALE             multiplies every fixed wait of the device
                                   procedures (default 1; a positive number)
  FLEETDESK_MASTER_PASSWORD_FILE   automation: the password prompt submits the
                                   first line of this file once
  FLEETDESK_AUTOMATION_LOG         automation: a file that gets one line per
                                   milestone of the console
)";

// What the command line asks for.
struct Arguments {
    enum class Ask { Console, Help, Version, Refused } ask = Ask::Console;
    std::vector<std::string> toolkit;  // handed on to the toolkit
    std::string workspace;             // empty: none
    std::string error;                 // why a command line was refused
};

// Reads the arguments in order: the first of --help (-h) and --version is
// answered; the first argument that is neither an option of the console nor
// the one workspace refuses the command line.
Arguments ReadArguments(int argc, char** argv) {
    Arguments out;
    bool positional_only = false;
    int workspaces = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool option = !positional_only && a.size() > 1 && a[0] == '-';
        if (option && a == "--") {
            positional_only = true;
            continue;
        }
        if (option && (a == "--help" || a == "-h")) {
            out.ask = Arguments::Ask::Help;
            return out;
        }
        if (option && a == "--version") {
            out.ask = Arguments::Ask::Version;
            return out;
        }
        if (option && a.rfind("--display=", 0) == 0) {
            out.toolkit.push_back(a);
            continue;
        }
        if (option && a == "--display") {
            if (i + 1 == argc) {
                out.ask = Arguments::Ask::Refused;
                out.error = "--display needs a display name";
                return out;
            }
            out.toolkit.push_back(a);
            out.toolkit.push_back(argv[++i]);
            continue;
        }
        if (option) {
            out.ask = Arguments::Ask::Refused;
            out.error = "unknown option: " + a;
            return out;
        }
        if (++workspaces > 1) {
            out.ask = Arguments::Ask::Refused;
            out.error = "unexpected argument: " + a + " (one workspace at a time)";
            return out;
        }
        // The toolkit reads options of its own from the arguments: a
        // relative name that starts with "-" is handed on as "./-...".
        out.workspace = !a.empty() && a[0] == '-' ? "./" + a : a;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    Arguments args = ReadArguments(argc, argv);
    switch (args.ask) {
        case Arguments::Ask::Help:
            std::fputs(kUsage, stdout);
            return 0;
        case Arguments::Ask::Version:
            std::printf("fleetdesk %s\n", std::string(fleetdesk::build::kVersion).c_str());
            return 0;
        case Arguments::Ask::Refused:
            std::fprintf(stderr, "fleetdesk: %s\nTry 'fleetdesk --help'.\n", args.error.c_str());
            return 2;
        case Arguments::Ask::Console:
            break;
    }
    // The toolkit sees its own options and then the workspace, which the
    // application object reads as its first argument once the toolkit has
    // taken its options out.
    std::vector<char*> handed{argv[0]};
    for (std::string& a : args.toolkit) {
        handed.push_back(a.data());
    }
    if (!args.workspace.empty()) {
        handed.push_back(args.workspace.data());
    }
    handed.push_back(nullptr);
    int handed_count = static_cast<int>(handed.size()) - 1;
    return wxEntry(handed_count, handed.data());
}
