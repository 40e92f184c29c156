// Drives wx windows from inside a test the way an operator's hands would:
// pumping the event loop until a condition holds, acting on modal dialogs
// from inside their own loops, finding controls by name, typing through the
// character handlers and clicking through the button events. Header-only,
// for the tests that link the toolkit.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/listctrl.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/toplevel.h>
#include <wx/uiaction.h>

#include "tests/support/xvfb_display.h"

// Readable failure messages for the toolkit's strings.
inline void PrintTo(const wxString& text, std::ostream* out) {
    *out << '"' << text.utf8_string() << '"';
}

namespace fleetdesk::test {

// Runs the event loop until `done` holds (true) or `timeout` passes (false).
inline bool PumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        wxTheApp->ProcessPendingEvents();
        wxTheApp->ProcessIdle();
        if (loop != nullptr) {
            loop->DispatchTimeout(5);
        }
    }
    return true;
}

// Runs the event loop for `period`: lets the X server draw what was painted
// and lets posted work settle where there is no condition to wait for.
inline void PumpFor(std::chrono::milliseconds period) {
    const auto until = std::chrono::steady_clock::now() + period;
    PumpUntil([&] { return std::chrono::steady_clock::now() >= until; }, period * 2);
}

// The modal dialog of type D that is open now, if any.
template <typename D>
D* OpenModal() {
    for (wxWindow* window : wxTopLevelWindows) {
        if (auto* dialog = dynamic_cast<D*>(window); dialog != nullptr && dialog->IsModal()) {
            return dialog;
        }
    }
    return nullptr;
}

namespace detail {
template <typename D>
void WhenModalUntil(std::function<void(D&)> script,
                    std::chrono::steady_clock::time_point deadline) {
    wxTheApp->CallAfter([script = std::move(script), deadline] {
        if (D* dialog = OpenModal<D>()) {
            script(*dialog);
        } else if (std::chrono::steady_clock::now() < deadline) {
            WhenModalUntil<D>(script, deadline);
        } else {
            ADD_FAILURE() << "the dialog did not open";
        }
    });
}
}  // namespace detail

// Runs `script` on the modal dialog of type D as soon as it is open (inside
// its modal loop, which a test cannot enter otherwise). A dialog that does
// not open within `within` is a failure.
template <typename D>
void WhenModal(std::function<void(D&)> script,
               std::chrono::milliseconds within = std::chrono::seconds(20)) {
    detail::WhenModalUntil<D>(std::move(script), std::chrono::steady_clock::now() + within);
}

// The control named `name` under `parent`, of type W; a missing control or
// one of another type is a failure (and nullptr).
template <typename W>
W* Find(wxWindow& parent, const char* name) {
    auto* window = dynamic_cast<W*>(parent.FindWindow(name));
    EXPECT_NE(window, nullptr) << name;
    return window;
}

// Sends one character event to a field; true when the field let it pass
// (every handler skipped it), false when a handler swallowed it.
inline bool Key(wxTextCtrl& control, int code) {
    wxKeyEvent key(wxEVT_CHAR);
    key.m_keyCode = code;
    key.m_uniChar = code < WXK_START ? static_cast<wxChar>(code) : static_cast<wxChar>(WXK_NONE);
    key.SetEventObject(&control);
    key.SetId(control.GetId());
    return !control.GetEventHandler()->ProcessEvent(key);
}

// Types `text` into the field `field` of `parent` key by key, through its
// character handler.
inline void Type(wxWindow& parent, const char* field, const wxString& text) {
    if (auto* control = Find<wxTextCtrl>(parent, field)) {
        for (wxUniChar c : text) {
            Key(*control, static_cast<int>(c.GetValue()));
        }
    }
}

// Clicks a button as the operator would; clicking a disabled button is a
// failure, since an operator cannot.
inline void Click(wxButton& button) {
    ASSERT_TRUE(button.IsEnabled()) << button.GetLabel();
    wxCommandEvent click(wxEVT_BUTTON, button.GetId());
    click.SetEventObject(&button);
    button.GetEventHandler()->ProcessEvent(click);
}

inline void Click(wxWindow& parent, const char* button) {
    if (auto* control = Find<wxButton>(parent, button)) {
        Click(*control);
    }
}

// Whether the window tests of a program run under a window manager.
enum class WithWindowManager { No, Yes };

// Runs every test of a program that drives windows: on an Xvfb display of
// its own, with `app` (taken over) as the toolkit's application object and
// an event loop active. With WithWindowManager::Yes openbox manages the
// display (focus, placement and title bars as on a desktop); a missing
// openbox skips the tests. Where the windows cannot run, `skip` gets the
// reason and the tests run without a display (they skip). `display` gets the
// display's name once the toolkit has started; `started`, if given, runs
// right after it. The caller sets up its environment (HOME, ...) before.
inline int RunWindowTests(char* program, wxApp* app, std::string& skip,
                          std::string* display = nullptr, const std::function<void()>& started = {},
                          WithWindowManager manager = WithWindowManager::No) {
    XvfbDisplay xvfb;
    std::unique_ptr<WindowManager> wm;
    bool running = false;
    if (xvfb.ok() && manager == WithWindowManager::Yes) {
        wm = std::make_unique<WindowManager>(xvfb.name());
        if (!wm->ok()) {
            skip = "no window manager for the windows: " + wm->why();
        }
    }
    if (!xvfb.ok() || !skip.empty()) {
        if (skip.empty()) {
            skip = "no X server for the windows: " + xvfb.why();
        }
        delete app;
    } else {
        setenv("DISPLAY", xvfb.name().c_str(), 1);
        wxApp::SetInstance(app);
        int wx_argc = 1;
        char* wx_argv[] = {program, nullptr};
        running = wxEntryStart(wx_argc, wx_argv);
        if (!running) {
            skip = "the toolkit could not start on " + xvfb.name();
        } else {
            if (display != nullptr) {
                *display = xvfb.name();
            }
            if (started) {
                started();
            }
        }
    }
    int result = 0;
    {
        wxGUIEventLoop loop;
        wxEventLoopActivator active(&loop);
        result = RUN_ALL_TESTS();
    }
    if (running) {
        wxEntryCleanup();
    }
    return result;
}

// --- Real input through the X server ----------------------------------------
// Keys and clicks go through XTest (wxUIActionSimulator), so GTK's own key
// handling, input methods, default buttons and focus run as they do for an
// operator. Use them under WithWindowManager::Yes, where the window manager
// gives the keyboard focus to the active window.

// Activates the top-level window of `control`, gives `control` the focus and
// waits until the toolkit reports it focused; false when it never is. The
// window manager may take a moment to map and activate a new window on a
// loaded machine, so the request is repeated until the deadline.
//
// The toolkit names a control as focused as soon as it is asked to focus it,
// before the window manager has given its window the X input focus; keys
// sent then go to whichever window the X server still sends them to. So the
// control's top-level window must also be the active one, and stay so while
// the event loop runs a moment longer.
inline bool FocusOn(wxWindow& control,
                    std::chrono::milliseconds within = std::chrono::seconds(15)) {
    auto* top = dynamic_cast<wxTopLevelWindow*>(wxGetTopLevelParent(&control));
    const auto focused = [&] {
        return wxWindow::FindFocus() == &control && (top == nullptr || top->IsActive());
    };
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        if (top != nullptr) {
            top->Raise();
        }
        control.SetFocus();
        if (PumpUntil(focused, std::chrono::milliseconds(300))) {
            PumpFor(std::chrono::milliseconds(50));
            if (focused()) {
                return true;
            }
        }
    }
    return false;
}

// Lets the X server deliver what was sent and the toolkit handle it: a round
// trip to the server, then the event loop until it has been idle a moment.
inline void SettleInput() {
    PumpFor(std::chrono::milliseconds(150));
}

// Types `text` into whatever has the keyboard focus, key by key.
inline void XType(const wxString& text) {
    wxUIActionSimulator keys;
    for (wxUniChar c : text) {
        keys.Text(wxString(c).utf8_str());
        PumpFor(std::chrono::milliseconds(5));
    }
    SettleInput();
}

// Presses and releases one key (a WXK_ code or a character) with modifiers
// (wxMOD_CONTROL, wxMOD_SHIFT, ...).
inline void XKey(int key, int modifiers = wxMOD_NONE) {
    wxUIActionSimulator keys;
    keys.Char(key, modifiers);
    SettleInput();
}

// Moves the pointer to the middle of `window` and clicks it (left button
// unless said).
inline void XClick(wxWindow& window, int button = wxMOUSE_BTN_LEFT) {
    const wxRect r = window.GetScreenRect();
    wxUIActionSimulator mouse;
    mouse.MouseMove(r.x + r.width / 2, r.y + r.height / 2);
    PumpFor(std::chrono::milliseconds(30));
    mouse.MouseClick(button);
    SettleInput();
}

// Clicks the named button through the X server; a missing or disabled
// button is a failure, since an operator cannot click it.
inline void XClick(wxWindow& parent, const char* button) {
    if (auto* control = Find<wxButton>(parent, button)) {
        ASSERT_TRUE(control->IsEnabled()) << control->GetLabel();
        XClick(*control);
    }
}

// Clicks row `row` of a report list through the X server, with Shift or
// Ctrl held when asked (range and toggle selection, as an operator would).
// The row is scrolled into view first, as an operator scrolls to it.
inline void XClickRow(wxListCtrl& list, long row, int modifier = WXK_NONE) {
    list.EnsureVisible(row);
    PumpFor(std::chrono::milliseconds(30));
    wxRect rect;
    ASSERT_TRUE(list.GetItemRect(row, rect)) << row;
    const wxPoint at = list.ClientToScreen(wxPoint(rect.x + 12, rect.y + rect.height / 2));
    wxUIActionSimulator input;
    if (modifier != WXK_NONE) {
        input.KeyDown(modifier);
    }
    input.MouseMove(at);
    PumpFor(std::chrono::milliseconds(30));
    input.MouseClick();
    if (modifier != WXK_NONE) {
        input.KeyUp(modifier);
    }
    SettleInput();
}

// Selects the rows first..last of a list: a click on the first, a
// Shift+click on the last. A click that reaches the list while the window
// manager is still handing it the focus can be lost; the operator then
// clicks again, and so does this.
inline void XSelectRange(wxListCtrl& list, long first, long last) {
    const long low = std::min(first, last);
    const long high = std::max(first, last);
    const auto selected = [&] {
        if (list.GetSelectedItemCount() != high - low + 1) {
            return false;
        }
        for (long row = low; row <= high; ++row) {
            if (list.GetItemState(row, wxLIST_STATE_SELECTED) == 0) {
                return false;
            }
        }
        return true;
    };
    for (int attempt = 0; attempt < 3 && !selected(); ++attempt) {
        XClickRow(list, first);
        if (last != first) {
            XClickRow(list, last, WXK_SHIFT);
        }
        PumpUntil(selected, std::chrono::seconds(1));
    }
    EXPECT_TRUE(selected()) << "rows " << first << " to " << last << " not selected";
}

// The longest time the GUI thread went without dispatching its events, as
// an operator feels it: a timer due every 5 ms notes the longest gap
// between two of its runs (a modal dialog's own loop runs it too, so a
// password prompt is no stall while an open but idle list is).
class StallMeter : public wxTimer {
  public:
    StallMeter() { Start(5); }
    void Reset() {
        last_ = std::chrono::steady_clock::now();
        longest_ = {};
    }
    double LongestMs() {
        Notify();
        return std::chrono::duration<double, std::milli>(longest_).count();
    }
    std::chrono::milliseconds Longest() {
        Notify();
        return std::chrono::duration_cast<std::chrono::milliseconds>(longest_);
    }
    void Notify() override {
        const auto now = std::chrono::steady_clock::now();
        longest_ = std::max(longest_, now - last_);
        last_ = now;
    }

  private:
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration longest_{};
};

// Saves the part of the screen of display `display` that `window` covers as
// the test artefact `name` (raised and drawn first), with ImageMagick's
// `import`; a failure to take it fails the test.
inline void PhotographWindow(wxTopLevelWindow& window, const std::string& display,
                             const std::string& name) {
    window.Raise();
    window.Update();
    PumpFor(std::chrono::milliseconds(300));  // let the X server draw it
    const std::string path = ArtefactPath(name);
    const wxRect r = window.GetScreenRect();
    const std::string geometry = std::to_string(r.width) + "x" + std::to_string(r.height) + "+" +
                                 std::to_string(r.x) + "+" + std::to_string(r.y);
    std::remove(path.c_str());
    const RunResult shot =
        Run({FindProgram("import"), "-window", "root", "-crop", geometry, "+repage", path}, {},
            {{"DISPLAY", display}});
    EXPECT_EQ(shot.exit_code, 0) << shot.err;
    EXPECT_EQ(::access(path.c_str(), F_OK), 0) << path;
}

}  // namespace fleetdesk::test
