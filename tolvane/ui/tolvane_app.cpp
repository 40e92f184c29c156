/*
 * Runs the life cycle of the windowed program: OnInit makes the ping and command objects, OnRun
 * lends them to the modal dialog as plain pointers, and OnExit frees them. A bad time-scale
 * setting ends the start before anything is made. An ending signal sets a flag, which a 100 ms
 * timer on the GUI thread turns into closing the dialog.
 */
#include "tolvane_app.h"

#include <atomic>
#include <csignal>
#include <cstdio>

#include "common/pacing.h"
#include "tolvane_dlg.h"

namespace tolvane::ui {

namespace {

std::atomic<bool> g_end_requested{false};

// Toolkit calls are not allowed inside a signal handler, so it stores the flag and nothing more.
extern "C" void RequestEnd(int) {
    g_end_requested = true;
}

}  // namespace

bool CTolvaneApp::OnInit() {
    if (const auto error = fleetdesk::TimeScaleEnvironmentError()) {
        std::fprintf(stderr, "tolvane: %s\n", error->c_str());
        return false;
    }
    const fleetdesk::Pacing& pacing = fleetdesk::Pacing::Production();
    ping_ = std::make_unique<CPing>(IcmpSocketPolicy::DatagramThenRaw, pacing);
    commands_ = std::make_unique<NetCommands>(pacing);
    return true;
}

int CTolvaneApp::OnRun() {
    const fleetdesk::Pacing& pacing = fleetdesk::Pacing::Production();
    ToolServices services;
    services.pacing = &pacing;
    services.ping = ping_.get();
    services.commands = commands_.get();
    struct sigaction action {};
    action.sa_handler = RequestEnd;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        sigaction(signal, &action, nullptr);
    }
    {
        CTolvaneDlg dialog(nullptr, std::move(services));
        signal_poll_ = std::make_unique<wxTimer>();
        signal_poll_->Bind(wxEVT_TIMER, [&dialog](wxTimerEvent&) {
            if (g_end_requested.load()) {
                dialog.Close();
            }
        });
        signal_poll_->Start(100);
        dialog.ShowModal();
        // The timer's handler refers to `dialog`, so the timer goes before the block destroys the
        // dialog.
        signal_poll_.reset();
    }
    // The dialog was the program.
    return 0;
}

int CTolvaneApp::OnExit() {
    commands_.reset();
    ping_.reset();
    return wxApp::OnExit();
}

}  // namespace tolvane::ui
