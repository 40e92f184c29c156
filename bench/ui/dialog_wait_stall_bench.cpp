// The GUI thread's longest stall while a dialog waits for a peer that never
// answers, on an Xvfb display of its own:
//
//   1. the add-hosts wizard checking an address where no SNMP agent answers
//      and the web server accepts but stays silent (the SNMP time-outs and
//      the web probe's limit);
//   2. the log mail form sending to a mail server that accepts and never
//      replies (the mail client's reply wait).
//
// Each is measured as the dialogs run it (the wait on the model's worker,
// the answer through the event queue) and, for comparison, as the same wait
// made on the GUI thread itself. The longest gap of a 10 ms timer during the
// wait is printed with its ratio to the 100 ms target.
//
// Usage: dialog_wait_stall_bench [SCALE]   (time scale, default 0.2: the 10 s
// web probe becomes 2 s). Needs root (ports 80 and 25 on loopback) and Xvfb.
// Prints figures and ratios; asserts nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include "fleetdesk/console/fleetdesk_model.h"
#include "fleetdesk/core/new_host.h"
#include "fleetdesk/ui/add_devices_wizard.h"
#include "fleetdesk/ui/log_viewer.h"
#include "fleetdesk/ui/message_box.h"
#include "tests/support/http_canned_server.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb_display.h"

namespace {

using namespace fleetdesk;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr double kStallTargetMs = 100.0;

// A 10 ms timer that remembers the largest gap between two of its ticks.
class GapMeter : public wxTimer {
  public:
    GapMeter() : last_(Clock::now()) { Start(10); }
    void Notify() override {
        const auto now = Clock::now();
        largestMs_ = std::max(largestMs_, Ms(now - last_).count());
        last_ = now;
    }
    double LargestMs() const { return largestMs_; }

  private:
    Clock::time_point last_;
    double largestMs_ = 0;
};

bool PumpUntil(const std::function<bool()>& done, std::chrono::seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    while (!done()) {
        if (Clock::now() > deadline) {
            return false;
        }
        wxTheApp->ProcessPendingEvents();
        wxTheApp->ProcessIdle();
        loop->DispatchTimeout(1);
    }
    return true;
}

template <typename T>
T* Find(wxWindow& parent, const char* name) {
    return dynamic_cast<T*>(wxWindow::FindWindowByName(name, &parent));
}

void Click(wxButton& button) {
    wxCommandEvent click(wxEVT_BUTTON, button.GetId());
    click.SetEventObject(&button);
    button.GetEventHandler()->ProcessEvent(click);
}

// A TCP port that accepts and never says a word.
class SilentListener {
  public:
    SilentListener(const std::string& address, std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        ok_ = fd_ >= 0 && ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) == 1 &&
              ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
              ::listen(fd_, 4) == 0;
    }
    ~SilentListener() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    bool ok() const { return ok_; }

  private:
    int fd_ = -1;
    bool ok_ = false;
};

void Report(const char* what, double waitMs, double stallMs) {
    std::printf("%s: wait %.0f ms, longest GUI stall %.1f ms; ratio to %.0f ms: %.2f\n", what,
                waitMs, stallMs, kStallTargetMs, stallMs / kStallTargetMs);
}

int Run(double scale) {
    test::XvfbDisplay display;
    if (!display.ok()) {
        std::printf("skipped: %s\n", display.why().c_str());
        return 0;
    }
    if (geteuid() != 0) {
        std::printf("skipped: ports 80 and 25 on loopback need root\n");
        return 0;
    }
    setenv("DISPLAY", display.name().c_str(), 1);
    test::TempDir dir;
    setenv("HOME", dir.path().c_str(), 1);

    test::LoopbackBlock ip(2);  // [0] silent web server, no SNMP; [1] silent mail server
    test::CannedHttpServer web(ip[0]);
    test::CannedAnswer silence;
    silence.action = test::CannedAnswer::Action::Stall;
    web.Always("/phpinfo.php", silence);
    SilentListener mail(ip[1], 25);
    if (!web.Listening() || !mail.ok()) {
        std::printf("the silent peers did not start\n");
        return 1;
    }

    wxApp::SetInstance(new wxApp);
    int argc = 1;
    char name[] = "dialog_wait_stall_bench";
    char* argv[] = {name, nullptr};
    if (!wxEntryStart(argc, argv)) {
        std::printf("the toolkit did not start\n");
        return 1;
    }
    int status = 0;
    {
        wxGUIEventLoop loop;
        wxEventLoopActivator active(&loop);
        const Pacing pacing(scale);
        ModelOptions options;
        options.pacing = &pacing;
        auto model = std::make_unique<FleetDeskModel>(options);
        WorkspaceSettings settings;
        settings.workspaceDirectory = wxString::FromUTF8(dir.path().string() + "/");
        settings.workspaceName = "Bench";
        settings.workspaceFilePath = wxString::FromUTF8(dir / "Bench.fdw");
        settings.masterPassword = "right";
        if (model->CreateWorkspace(settings) != 1 ||
            model->SaveMailSettings({"ops@fleet.test", wxString::FromUTF8(ip[1])}) != 1) {
            std::printf("the workspace could not be made\n");
            status = 1;
        }
        int boxes = 0;
        ui::SetMessageResponder([&](const ui::MessageRequest&) {
            ++boxes;
            return wxOK;
        });
        std::printf("time scale %.3f: web probe limit %lld ms\n", scale,
                    static_cast<long long>(pacing.Scaled(core::kWebProbeLimit).count()));

        // 1. The wizard, as it runs the check.
        if (status == 0) {
            auto* wizard = new ui::AddDevicesWizard(
                nullptr, *model, [&](const wxString& address, const wxString& password) {
                    model->CheckNewHost(address, password);
                });
            wizard->Show();
            PumpUntil([&] { return wizard->IsShownOnScreen(); }, std::chrono::seconds(10));
            Find<wxTextCtrl>(*wizard, "hostAddress")->ChangeValue(wxString::FromUTF8(ip[0]));
            wxKeyEvent key(wxEVT_CHAR);
            key.m_keyCode = 'p';
            key.m_uniChar = 'p';
            Find<wxTextCtrl>(*wizard, "hostPassword")->GetEventHandler()->ProcessEvent(key);
            GapMeter meter;
            const auto start = Clock::now();
            Click(*Find<wxButton>(*wizard, "add"));
            if (!PumpUntil([&] { return !wizard->Checking(); }, std::chrono::seconds(120))) {
                std::printf("the check did not end\n");
                status = 1;
            }
            Report("adding an unreachable host (wizard, worker)", Ms(Clock::now() - start).count(),
                   meter.LargestMs());
            wizard->Destroy();
            PumpUntil([] { return wxTopLevelWindows.empty(); }, std::chrono::seconds(10));
        }
        // The same check held on the GUI thread.
        {
            GapMeter meter;
            const auto start = Clock::now();
            wxTheApp->CallAfter([&] { core::TestNewHost(ip[0], "p", pacing); });
            bool done = false;
            wxTheApp->CallAfter([&] { done = true; });
            PumpUntil([&] { return done; }, std::chrono::seconds(120));
            PumpUntil([&] { return Clock::now() - start > std::chrono::milliseconds(50); },
                      std::chrono::seconds(1));
            Report("adding an unreachable host (on the GUI thread)",
                   Ms(Clock::now() - start).count(), meter.LargestMs());
        }

        // 2. The mail form, as it sends.
        if (status == 0) {
            DeviceFields host;
            host.ipAddress = "10.0.0.1";
            auto* form = new ui::EmailLog(nullptr, *model, host, "log", 2);
            form->Show();
            PumpUntil([&] { return form->IsShownOnScreen(); }, std::chrono::seconds(10));
            Find<wxTextCtrl>(*form, "to")->ChangeValue("support@vendor.test");
            boxes = 0;
            GapMeter meter;
            const auto start = Clock::now();
            Click(*Find<wxButton>(*form, "send"));
            if (!PumpUntil([&] { return boxes > 0 && !form->Sending(); },
                           std::chrono::seconds(300))) {
                std::printf("the mail did not end\n");
                status = 1;
            }
            Report("mailing to a silent server (form, worker)", Ms(Clock::now() - start).count(),
                   meter.LargestMs());
            form->Destroy();
            PumpUntil([] { return wxTopLevelWindows.empty(); }, std::chrono::seconds(10));
        }
        // The same mail held on the GUI thread.
        {
            GapMeter meter;
            const auto start = Clock::now();
            bool done = false;
            wxTheApp->CallAfter([&] {
                model->SendMail("ops@fleet.test", "support@vendor.test", "s", "b");
                done = true;
            });
            PumpUntil([&] { return done; }, std::chrono::seconds(300));
            PumpUntil([&] { return Clock::now() - start > std::chrono::milliseconds(50); },
                      std::chrono::seconds(1));
            Report("mailing to a silent server (on the GUI thread)",
                   Ms(Clock::now() - start).count(), meter.LargestMs());
        }
        ui::SetMessageResponder(nullptr);
        model.reset();
    }
    wxEntryCleanup();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const double scale = argc > 1 ? std::atof(argv[1]) : 0.2;
    return Run(scale > 0 ? scale : 0.2);
}
