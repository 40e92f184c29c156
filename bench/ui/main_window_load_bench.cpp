// The console's main window under the load of a large fleet, on an Xvfb
// display of its own, against `fleetsim` units on loopback:
//
//   1. status passes: with UNITS hosts in the workspace, how long the host
//      list takes to show a whole status pass (the refresher's reading of
//      every unit, the model's password checks, and the window's rewrite of
//      every row), against the 7 s between two passes of a real site;
//   2. progress: BACKUPS get-configuration jobs reporting progress at once,
//      the GUI thread's longest stall (the longest turn of its event loop)
//      against the 100 ms target, and the progress events handled per second.
//
// Usage: main_window_load_bench [UNITS] [BACKUPS] [LATENCY_MS] [OFFLINE]
// (defaults 500, 200, none, none). With a latency every reply of the units
// leaves that late and every wait runs at its production length; the last
// OFFLINE hosts have no unit.
// Needs root (the units' SNMP port 161) and Xvfb. Prints figures and ratios;
// asserts nothing.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/timer.h>

#include "fleetdesk/console/fleetdesk_events.h"
#include "fleetdesk/console/fleetdesk_model.h"
#include "fleetdesk/console/main_controller.h"
#include "fleetdesk/storage/credentials.h"
#include "fleetdesk/storage/workspace_store.h"
#include "fleetdesk/ui/fleetdesk_app.h"
#include "fleetdesk/ui/main_window.h"
#include "tests/support/fleetsim_fleet.h"
#include "tests/support/test_support.h"
#include "tests/support/wx_test_driver.h"
#include "tests/support/xvfb_display.h"

namespace fleetdesk::ui {

// The window's controls, for this program only.
struct MainWindowTestAccess {
    static wxListCtrl* HostList(MainWindow& w) { return w.hostList; }
    static wxRadioBox* OperationRadio(MainWindow& w) { return w.operationRadio; }
    static wxTextCtrl* BackupDir(MainWindow& w) { return w.backupDirText; }
    static wxButton* Action(MainWindow& w) { return w.configActionButton; }
};

}  // namespace fleetdesk::ui

namespace {

using namespace fleetdesk;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr double kPassPeriodSeconds = 7.0;
constexpr double kStallTargetMs = 100.0;
// The refresher sleeps 140 ms between passes; with a latency given, every
// wait runs at its production length (7 s between passes).
double g_timeScale = 0.02;

using test::StallMeter;

// The process's peak resident memory (the console's: the units run in a
// program of their own).
double PeakMiB() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) {
        return 0;
    }
    char line[256];
    double kib = 0;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmHWM: %lf kB", &kib) == 1) {
            break;
        }
    }
    std::fclose(status);
    return kib / 1024.0;
}

// One turn of the event loop at a time; remembers the longest.
struct Pump {
    double longestMs = 0;
    bool Until(const std::function<bool()>& done, std::chrono::seconds timeout) {
        const auto deadline = Clock::now() + timeout;
        wxEventLoopBase* loop = wxEventLoopBase::GetActive();
        while (!done()) {
            if (Clock::now() > deadline) {
                return false;
            }
            const auto start = Clock::now();
            wxTheApp->ProcessPendingEvents();
            wxTheApp->ProcessIdle();
            loop->DispatchTimeout(1);
            longestMs = std::max(
                longestMs, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        return true;
    }
};

int Run(int units, int backups, int latencyMs, int offline) {
    test::XvfbDisplay display;
    if (!display.ok()) {
        std::printf("skipped: %s\n", display.why().c_str());
        return 0;
    }
    if (geteuid() != 0) {
        std::printf("skipped: the units' SNMP port 161 needs root\n");
        return 0;
    }
    setenv("DISPLAY", display.name().c_str(), 1);
    setenv("FLEETDESK_TIME_SCALE", std::to_string(g_timeScale).c_str(), 1);
    test::TempDir dir;
    setenv("HOME", dir.path().c_str(), 1);

    test::LoopbackBlock ip(units);
    std::vector<std::string> args = {"--time-scale", std::to_string(g_timeScale)};
    if (latencyMs > 0) {
        args.insert(args.end(), {"--latency", std::to_string(latencyMs)});
    }
    // VardaBox2 units hold four sockets each, TiriBox units two: past the
    // first 3,000 the fleet is TiriBox units, so that 5,000 of them fit in
    // the process's 20,000 files. The backups of part 2 take VardaBox2 ones.
    constexpr int kMostVarda = 3000;
    // The last `offline` hosts of the workspace have no unit.
    for (int i = 0; i < units - offline; ++i) {
        args.push_back(std::string(i < kMostVarda ? "vardabox2@" : "tiribox@") + ip[i] +
                       ",password=pw");
    }
    test::FleetsimFleet fleet(args);
    if (!fleet.ready()) {
        std::printf("fleetsim did not start: %s\n", fleet.output().c_str());
        return 1;
    }

    // The workspace, its hosts stored straight into it.
    const test::RunResult created =
        test::Run({std::string(FLEETDESK_BINARY_DIR) + "/fleetdesk/cli/fleetdesk-cli", "workspace",
                   "create", "--dir", dir.path().string(), "--name", "Load"},
                  {}, {{"FLEETDESK_MASTER_PASSWORD", "right"}});
    if (created.exit_code != 0) {
        std::printf("workspace create failed: %s\n", created.err.c_str());
        return 1;
    }
    const std::string path = dir / "workspace/Load.fdw";
    {
        WorkspaceStore store(path);
        std::string encrypted;
        EncryptSecret("pw", "right", encrypted);
        for (int i = 0; i < units; ++i) {
            store.AddHost(ip[i], i < kMostVarda ? 1 : 3, encrypted);
        }
    }
    const std::string passwordFile = dir / "master";
    test::WriteFile(passwordFile, "right\n");
    setenv("FLEETDESK_MASTER_PASSWORD_FILE", passwordFile.c_str(), 1);

    wxApp::SetInstance(new ui::fleetDeskApp);
    int argc = 1;
    char name[] = "main_window_load_bench";
    char* argv[] = {name, nullptr};
    if (!wxEntryStart(argc, argv)) {
        std::printf("the toolkit did not start\n");
        return 1;
    }
    int status = 0;
    {
        wxGUIEventLoop loop;
        wxEventLoopActivator active(&loop);
        auto& app = *static_cast<ui::fleetDeskApp*>(wxTheApp);
        app.OnInit();
        auto* window = dynamic_cast<ui::MainWindow*>(&app.GetController()->GetView());
        std::vector<Clock::time_point> passes;
        int progressEvents = 0;
        window->Bind(
            EVT_UPDATE_DEVICE,
            [&](FleetDeskEvent& e) {
                // Whole passes only: the updates a pass sends while it
                // waits for slow units are not passes.
                if (e.GetString() == "UpdateDevice") {
                    passes.push_back(Clock::now());
                }
                e.Skip();
            },
            kUpdateDeviceId);
        window->Bind(
            EVT_UPDATE_PROGRESS,
            [&](FleetDeskEvent& e) {
                ++progressEvents;
                e.Skip();
            },
            kUpdateProgressId);

        // 0. Opening: from the call (a click on a recent workspace) until
        // every row is listed, then until every unit (all of them answer)
        // is named by a status pass.
        Pump opening;
        StallMeter stalls;
        stalls.Reset();
        const auto openStart = Clock::now();
        app.GetController()->OpenWorkspace(wxString::FromUTF8(path));
        const double openCallMs =
            std::chrono::duration<double, std::milli>(Clock::now() - openStart).count();
        const auto listed = [&] {
            return ui::MainWindowTestAccess::HostList(*window)->GetItemCount() >= units;
        };
        opening.Until(listed, std::chrono::seconds(120));
        const double rowsMs =
            std::chrono::duration<double, std::milli>(Clock::now() - openStart).count();
        // Looked at four times a second: reading every row each turn would
        // itself hold the GUI thread.
        auto lookedAt = Clock::now();
        const auto stated = [&] {
            if (Clock::now() - lookedAt < std::chrono::milliseconds(250)) {
                return false;
            }
            lookedAt = Clock::now();
            int named = 0;
            for (const auto& row : window->HostRows()) {
                named += row.name.empty() ? 0 : 1;
            }
            return named >= units - offline;
        };
        opening.Until(stated, std::chrono::seconds(300));
        const double statesMs =
            std::chrono::duration<double, std::milli>(Clock::now() - openStart).count();
        const double stallMs = stalls.LongestMs();
        if (latencyMs > 0) {
            // The SNMP time-out of a production pass is one second.
            std::printf(
                "%d ms latency, %d of %d hosts offline: every answering unit named "
                "%.2f s after opening; ratio to two SNMP time-outs (2 s): %.2f\n",
                latencyMs, offline, units, statesMs / 1000.0, statesMs / 2000.0);
        }
        std::printf(
            "opening %d hosts: the call (with the password prompt) %.1f ms, every row listed "
            "%.1f ms, every unit named %.1f ms; longest stall %.1f ms; ratio to %.0f ms: %.2f\n",
            units, openCallMs, rowsMs, statesMs, stallMs, kStallTargetMs, stallMs / kStallTargetMs);
        std::printf("console's peak memory with %d hosts open: %.1f MiB; ratio to 150 MiB: %.2f\n",
                    units, PeakMiB(), PeakMiB() / 150.0);
        Pump pump;
        // 1. Status passes. The first names the units; the next ones are
        // the steady state.
        if (!pump.Until([&] { return passes.size() >= 4; }, std::chrono::seconds(600))) {
            std::printf("no status passes\n");
            status = 1;
        } else {
            const double cycle = Seconds(passes[3] - passes[2]).count();
            const double work = std::max(0.0, cycle - kPassPeriodSeconds * g_timeScale);
            int named = 0;
            for (const auto& row : window->HostRows()) {
                named += row.name.empty() ? 0 : 1;
            }
            std::printf(
                "status pass over %d hosts (%d named): %.3f s from pass to list "
                "(cycle %.3f s less the %.3f s pause); ratio to the %.0f s period: %.3f\n",
                units, named, work, cycle, kPassPeriodSeconds * g_timeScale, kPassPeriodSeconds,
                work / kPassPeriodSeconds);
            std::printf("longest GUI turn during the passes: %.1f ms; ratio to %.0f ms: %.2f\n",
                        pump.longestMs, kStallTargetMs, pump.longestMs / kStallTargetMs);
        }

        // 2. BACKUPS get-configuration jobs at once.
        HostList hosts;
        for (DeviceData* record : app.GetController()->GetModel().GetDeviceTable()->Records()) {
            if (static_cast<int>(hosts.size()) < backups) {
                hosts.push_back(record);
            }
        }
        window->AddToConfigList(hosts, false);
        const std::string backupDir = dir / "backups";
        std::filesystem::create_directories(backupDir);
        ui::MainWindowTestAccess::OperationRadio(*window)->SetSelection(1);
        ui::MainWindowTestAccess::BackupDir(*window)->ChangeValue(wxString::FromUTF8(backupDir));
        wxCommandEvent click(wxEVT_BUTTON, ui::MainWindowTestAccess::Action(*window)->GetId());
        click.SetEventObject(ui::MainWindowTestAccess::Action(*window));
        progressEvents = 0;
        Pump run;
        const auto start = Clock::now();
        ui::MainWindowTestAccess::Action(*window)->GetEventHandler()->ProcessEvent(click);
        const double startMs =
            std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!run.Until([&] { return !window->IsConfigBusy(); }, std::chrono::seconds(900))) {
            std::printf("the backup run did not end\n");
            status = 1;
        } else {
            const double seconds = Seconds(Clock::now() - start).count();
            std::printf("%zu backups: %.2f s, %d progress events handled, %.0f events/s\n",
                        hosts.size(), seconds, progressEvents, progressEvents / seconds);
            std::printf(
                "starting them on the GUI thread: %.1f ms; longest GUI turn while they "
                "reported: %.1f ms; ratio to %.0f ms: %.2f\n",
                startMs, run.longestMs, kStallTargetMs, run.longestMs / kStallTargetMs);
        }
        window->Close(true);
        pump.Until([] { return wxTopLevelWindows.empty(); }, std::chrono::seconds(30));
        app.OnExit();
    }
    wxEntryCleanup();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const int units = std::max(1, argc > 1 ? std::atoi(argv[1]) : 500);
    const int backups = argc > 2 ? std::atoi(argv[2]) : 200;
    const int latencyMs = argc > 3 ? std::max(0, std::atoi(argv[3])) : 0;
    const int offline = argc > 4 ? std::clamp(std::atoi(argv[4]), 0, units - 1) : 0;
    if (latencyMs > 0) {
        g_timeScale = 1.0;
    }
    return Run(units, std::clamp(backups, 1, units - offline), latencyMs, offline);
}
