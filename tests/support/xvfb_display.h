// An Xvfb server of the test's own on a free display number (Xvfb picks it
// and reports it through -displayfd), so tests run in parallel and in CI,
// which has no display. ok() is false where Xvfb cannot run; tests then
// skip.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/test_support.h"

namespace fleetdesk::test {

class XvfbDisplay {
  public:
    XvfbDisplay() {
        const std::string xvfb = FindProgram("Xvfb");
        if (xvfb.empty()) {
            why_ = "Xvfb is not installed";
            return;
        }
        // No key repeats for a minute: on a loaded machine a simulated key
        // can stay down past the usual 660 ms, and the server would then
        // type it again ("rright" for a password).
        process_ = std::make_unique<Process>(
            std::vector<std::string>{xvfb, "-displayfd", "1", "-screen", "0", "1280x1024x24",
                                     "-nolisten", "tcp", "-ardelay", "60000"});
        const bool reported = WaitFor(
            [&] {
                return process_->Stdout().find('\n') != std::string::npos || !process_->Running();
            },
            std::chrono::seconds(15), std::chrono::milliseconds(10));
        const std::string out = process_->Stdout();
        if (!reported || out.find('\n') == std::string::npos || !process_->Running()) {
            why_ = "Xvfb did not start: " + process_->Stderr();
            return;
        }
        display_ = ":" + out.substr(0, out.find('\n'));
    }

    bool ok() const { return !display_.empty(); }
    const std::string& why() const { return why_; }
    // ":N"
    const std::string& name() const { return display_; }

  private:
    std::unique_ptr<Process> process_;
    std::string display_;
    std::string why_;
};

// Where GUI tests leave their screenshots: build/test-artefacts/NAME.
inline std::string ArtefactPath(const std::string& name) {
    const std::string dir = std::string(FLEETDESK_BINARY_DIR) + "/test-artefacts";
    std::filesystem::create_directories(dir);
    return dir + "/" + name;
}

// Saves a PNG of window `window` ("root" for the whole screen) of `display`
// with ImageMagick's import; true when the file was written. A window that
// has just been mapped may not be drawn yet, so shots are taken until two in
// a row are the same (up to `settle`); content that keeps changing (a
// progress bar) is saved as it was last seen.
inline bool SaveScreenshot(const std::string& display, const std::string& window,
                           const std::string& path,
                           std::chrono::milliseconds settle = std::chrono::seconds(2)) {
    const std::string import = FindProgram("import");
    if (import.empty()) {
        return false;
    }
    std::filesystem::remove(path);
    // -strip: no time stamps in the file, so equal pictures are equal files.
    const auto shoot = [&] {
        const RunResult r =
            Run({import, "-window", window, "-strip", path}, {}, {{"DISPLAY", display}});
        return r.exit_code == 0 && std::filesystem::exists(path);
    };
    if (!shoot()) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + settle;
    std::string last = ReadFile(path);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!shoot()) {
            return false;
        }
        std::string now = ReadFile(path);
        if (now == last) {
            break;
        }
        last = std::move(now);
    }
    return std::filesystem::exists(path);
}

}  // namespace fleetdesk::test

namespace fleetdesk::test {

// openbox on a display of the tests' own: a real window manager, so that
// focus, placement, title bars and the close box behave as on a desktop.
// ok() is false where openbox is missing or does not come up; the caller
// decides whether that skips.
class WindowManager {
  public:
    explicit WindowManager(const std::string& display) {
        const std::string openbox = FindProgram("openbox");
        if (openbox.empty()) {
            why_ = "openbox is not installed";
            return;
        }
        const std::string xprop = FindProgram("xprop");
        process_ =
            std::make_unique<Process>(std::vector<std::string>{openbox, "--sm-disable"},
                                      std::map<std::string, std::string>{{"DISPLAY", display}});
        // Up once it has claimed the root window's supporting-WM property.
        running_ = WaitFor(
            [&] {
                if (!process_->Running()) {
                    return false;
                }
                if (xprop.empty()) {
                    return true;
                }
                const RunResult r = Run({xprop, "-root", "_NET_SUPPORTING_WM_CHECK"}, {},
                                        {{"DISPLAY", display}}, std::chrono::seconds(5));
                return r.exit_code == 0 && r.out.find("window id") != std::string::npos;
            },
            std::chrono::seconds(15), std::chrono::milliseconds(50));
        if (!running_) {
            why_ = "openbox did not start: " + process_->Stderr();
        }
    }

    bool ok() const { return running_; }
    const std::string& why() const { return why_; }

  private:
    std::unique_ptr<Process> process_;
    bool running_ = false;
    std::string why_;
};

}  // namespace fleetdesk::test
