#include "tolvane_app.h"

#include <cstdio>

#include "common/pacing.h"
#include "tolvane_dlg.h"

namespace tolvane::ui {

bool CTolvaneApp::OnInit() {
    if (const auto error = fleetdesk::TimeScaleEnvironmentError()) {
        std::fprintf(stderr, "tolvane: %s\n", error->c_str());
        return false;
    }
    const fleetdesk::Pacing& pacing = fleetdesk::Pacing::Production();
    ping_ = std::make_unique<CPing>(IcmpSocketPolicy::DatagramThenRaw, pacing);
    commands_ = std::make_unique<NetCommands>(pacing);
    ToolServices services;
    services.pacing = &pacing;
    services.ping = ping_.get();
    services.commands = commands_.get();
    {
        CTolvaneDlg dialog(nullptr, std::move(services));
        dialog.ShowModal();
    }
    // The dialog was the program: end it.
    return false;
}

int CTolvaneApp::OnExit() {
    commands_.reset();
    ping_.reset();
    return wxApp::OnExit();
}

}  // namespace tolvane::ui
