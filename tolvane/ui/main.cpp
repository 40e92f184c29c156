// The `tolvane` program. What the command line asks for is settled before
// the toolkit starts, so that --help, --version and a wrong argument are
// answered without a display: the dialog takes no arguments of its own, the
// options of the modes without a window are parsed by the headless part,
// and the one toolkit option that matters to an installer, --display, is
// handed on.
#include <wx/app.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/pacing.h"
#include "tolvane/net/capabilities.h"
#include "tolvane/net/headless.h"
#include "tolvane_app.h"
#include "tool_version.h"

wxIMPLEMENT_APP_NO_MAIN(tolvane::ui::CTolvaneApp);

namespace {

// What the arguments ask for before anything starts.
enum class Early { Nothing, Help, Version, Refused };

// Reads the arguments in order: the first of --help (-h) and --version is
// answered; an argument that no part of the program knows is refused (the
// reason goes to `error`). The values of --address are the headless part's
// to check.
Early ReadEarlyArguments(const std::vector<std::string>& args, std::string& error) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            return Early::Help;
        }
        if (a == "--version") {
            return Early::Version;
        }
        if (a == "--recovery" || a == "--listen" || a.rfind("--display=", 0) == 0) {
            continue;
        }
        if (a == "--address" || a == "--display") {
            ++i;
            continue;
        }
        error = (a.size() > 1 && a[0] == '-' ? "unknown option: " : "unexpected argument: ") + a;
        return Early::Refused;
    }
    return Early::Nothing;
}

std::string Usage() {
    return tolvane::HeadlessUsage() +
           "--help prints this text and --version the version; neither needs a display.\n";
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    std::string error;
    switch (ReadEarlyArguments(args, error)) {
        case Early::Help:
            std::fputs(Usage().c_str(), stdout);
            return 0;
        case Early::Version:
            std::printf("tolvane %s (%s)\n", tolvane::ui::kToolVersion, tolvane::ui::kToolDate);
            return 0;
        case Early::Refused:
            std::fprintf(stderr, "tolvane: %s\n%s", error.c_str(), Usage().c_str());
            return 2;
        case Early::Nothing:
            break;
    }
    tolvane::PassNetworkCapabilitiesToCommands();
    bool help = false;
    const auto headless = tolvane::ParseHeadlessArguments(args, error, help);
    if (!error.empty()) {
        std::fprintf(stderr, "tolvane: %s\n%s", error.c_str(), Usage().c_str());
        return 2;
    }
    if (headless) {
        if (const auto scale_error = fleetdesk::TimeScaleEnvironmentError()) {
            std::fprintf(stderr, "tolvane: %s\n", scale_error->c_str());
            return 2;
        }
        return tolvane::RunHeadless(*headless);
    }
    return wxEntry(argc, argv);
}
