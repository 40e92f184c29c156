#include <wx/app.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/pacing.h"
#include "tolvane/net/capabilities.h"
#include "tolvane/net/headless.h"
#include "tolvane_app.h"

wxIMPLEMENT_APP_NO_MAIN(tolvane::ui::CTolvaneApp);

int main(int argc, char** argv) {
    tolvane::PassNetworkCapabilitiesToCommands();
    const std::vector<std::string> args(argv + 1, argv + argc);
    std::string error;
    bool help = false;
    const auto headless = tolvane::ParseHeadlessArguments(args, error, help);
    if (help) {
        std::fputs(tolvane::HeadlessUsage().c_str(), stdout);
        return 0;
    }
    if (!error.empty()) {
        std::fprintf(stderr, "tolvane: %s\n%s", error.c_str(), tolvane::HeadlessUsage().c_str());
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
