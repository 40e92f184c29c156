// The tool's dialog in-process under an Xvfb display of the test's own: its
// controls and initial state, the mode table driven through the radio
// buttons, the status box, the banner and Exit. Message boxes and the
// browser go through the dialog's seams; ping is unavailable here, so no
// test sends anything to a network. Screenshots of each mode land in
// build/test-artefacts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/uiaction.h>

#include "common/pacing.h"
#include "tests/support/test_support.h"
#include "tests/support/wx_test_driver.h"
#include "tests/support/xvfb_display.h"
#include "tests/tolvane/netns.h"
#include "tolvane/net/address_fields.h"
#include "tolvane/net/announcement_listener.h"
#include "tolvane/ui/about_dialog.h"
#include "tolvane/ui/tolvane_dlg.h"

namespace tolvane::ui {
namespace {

using namespace std::chrono_literals;
using fleetdesk::test::PumpFor;
using fleetdesk::test::PumpUntil;

// Drives a real CTolvaneDlg on the GUI thread: the fixture builds it with replaced services, the
// tests send it events or call it directly, pump the event loop, and then read controls, status
// rows and banner state. Browser calls and message boxes end up in vectors of the fixture. The
// second fixture puts the dialog into one network namespace and a unit into another, joined by a
// link, so that packets really travel. Work done by threads shows only after events have been
// pumped, so such checks wait with PumpUntil. main fills g_skip and g_display before the tests
// run; a non-empty g_skip makes each SetUp skip.
std::string g_skip;
std::string g_display;

// Dialogs, commands and ping_ get this one object, and the dialog's services hold a pointer to it.
// At namespace scope it outlives every dialog.
const fleetdesk::Pacing kPacing(0.02);

// Which image of a blinking pair is showing depends on the ticks that went before, so a test asks
// for the pair and not for one image.
bool InPair(int image, int first, int second) {
    return image == first || image == second;
}

// One message box the dialog asked for, recorded instead of shown.
struct Box {
    std::string text;
    long style;
};

// Holds one dialog at a time along with all that its services point to. A test that needs other
// tools, another ping or a running banner timer sets the member first and calls Open again.
class TolvaneDialog : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!g_skip.empty()) {
            GTEST_SKIP() << g_skip;
        }
        // A directory that does not exist gives NetCommands no tools to find, so by default a test
        // changes nothing on the machine's network.
        Open({"/nonexistent"});
    }
    // dialog_ is null when SetUp skipped or the test closed the dialog itself. Destroy only marks
    // a top-level window for deletion; the pump lets that happen while the services it points to
    // still exist.
    void TearDown() override {
        if (dialog_ != nullptr) {
            dialog_->Shutdown();
            dialog_->Destroy();
            PumpFor(200ms);
        }
    }

    // The old dialog has to be gone before commands_ is replaced, because its services hold a raw
    // pointer to the old object. banner_period_ms_ and ping_override_ are read here once; changing
    // them later has no effect on an open dialog.
    void Open(std::vector<std::string> tool_directories) {
        if (dialog_ != nullptr) {
            dialog_->Shutdown();
            dialog_->Destroy();
            PumpFor(200ms);
        }
        commands_ = std::make_unique<NetCommands>(kPacing, std::move(tool_directories));
        ToolServices services;
        services.pacing = &kPacing;
        services.banner_period_ms = banner_period_ms_;
        services.ping = ping_override_ != nullptr ? ping_override_ : &ping_;
        services.commands = commands_.get();
        // launcher_ is looked up at each call, so a test may set it while the dialog is open. The
        // address is recorded before the launch, so urls_ also holds those that failed to open.
        services.open_browser = [this](const std::string& url) {
            urls_.push_back(url);
            return launcher_ != nullptr ? launcher_->Open(url) : LaunchResult::Opened;
        };
        // Returns at once. A real modal box would hold up the test until someone closed it.
        services.message_box = [this](const wxString& text, long style) {
            boxes_.push_back({text.ToStdString(), style});
        };
        // wxWidgets deletes the window through Destroy, so the pointer is kept raw and must not be
        // deleted by hand.
        dialog_ = new CTolvaneDlg(nullptr, std::move(services));
        dialog_->SetPosition(wxPoint(20, 20));
        dialog_->Show();
        PumpFor(200ms);
    }

    // Gives null when no window has this id or when it is of another class. Callers use the result
    // unchecked, so the type must fit the control.
    template <typename T>
    T* Control(int id) {
        return dynamic_cast<T*>(dialog_->FindWindow(id));
    }

    // Copies the rows from top to bottom, oldest first. A test that waits for new rows has to call
    // this again, since the copy does not follow the list box.
    std::vector<std::string> Rows() {
        auto* box = Control<wxListBox>(kIdStatusBox);
        std::vector<std::string> rows;
        for (unsigned i = 0; i < box->GetCount(); ++i) {
            rows.push_back(box->GetString(i).ToStdString());
        }
        return rows;
    }

    // SetValue on a radio button sends no event, so the event of a user's click is built by hand.
    // The handler runs inside ProcessWindowEvent; the pump then delivers whatever it posted.
    void ClickRadio(int id) {
        auto* radio = Control<wxRadioButton>(id);
        radio->SetValue(true);
        wxCommandEvent event(wxEVT_RADIOBUTTON, id);
        event.SetEventObject(radio);
        event.SetInt(1);
        radio->ProcessWindowEvent(event);
        PumpFor(200ms);
    }

    // Hands the event straight to the button's handlers, with no mouse involved. A greyed-out
    // button is therefore no barrier, and a test can check that the handler itself does nothing.
    void ClickButton(int id) {
        auto* button = dialog_->FindWindow(id);
        wxCommandEvent event(wxEVT_BUTTON, id);
        event.SetEventObject(button);
        button->ProcessWindowEvent(event);
        PumpFor(200ms);
    }

    std::string Field(int id) { return Control<wxTextCtrl>(id)->GetValue().ToStdString(); }

    // Takes a part of the root window, so the dialog is raised and repainted first or other
    // windows would be in the picture. A dialog of 500 by 400 at (20, 20) gives the crop
    // "500x400+20+20". Without the "import" program the picture is left out and the test goes on.
    void Screenshot(const std::string& name) {
        dialog_->Raise();
        dialog_->Refresh();
        dialog_->Update();
        PumpFor(200ms);
        const wxRect r = dialog_->GetScreenRect();
        const std::string path = fleetdesk::test::ArtefactPath(name);
        const std::string import = fleetdesk::test::FindProgram("import");
        if (import.empty()) {
            return;
        }
        const auto result =
            fleetdesk::test::Run({import, "-window", "root", "-crop",
                                  std::to_string(r.width) + "x" + std::to_string(r.height) + "+" +
                                      std::to_string(r.x) + "+" + std::to_string(r.y),
                                  "+repage", path},
                                 {}, {{"DISPLAY", g_display}});
        EXPECT_EQ(result.exit_code, 0) << result.err;
    }

    // With the policy None there is no ICMP socket, which is how "Set" comes to report that none
    // is usable.
    CPing ping_{IcmpSocketPolicy::None, kPacing};
    // Null means ping_.
    const CPing* ping_override_ = nullptr;
    // Owned here; the dialog only has a pointer to it.
    std::unique_ptr<NetCommands> commands_;
    CTolvaneDlg* dialog_ = nullptr;
    std::vector<std::string> urls_;
    std::vector<Box> boxes_;
    // The real opener on a search path of the test's, or none: opened.
    std::unique_ptr<BrowserLauncher> launcher_;
    int banner_period_ms_ = 0;  // the tests tick the banner themselves
};

TEST_F(TolvaneDialog, StartsInAutomaticModeWithEveryControl) {
    EXPECT_EQ(dialog_->GetTitle(), "Tolvane  Ver. 5.6.4.0,  Jan 15, 2008");
    EXPECT_EQ(dialog_->GetId(), 102);
    // Shown and enabled are independent. The firmware controls start hidden but enabled, so
    // showing them is enough to make them usable; "Set" starts the other way round, visible but
    // disabled.
    const struct {
        int id;
        const char* label;
        bool shown;
        bool enabled;
    } controls[] = {
        {kIdAutomatic, "Automatically Get MAC", true, true},
        {kIdManual, "Manually Enter MAC", true, true},
        {kIdRecovery, "Firmware Upgrade", true, true},
        {kIdFirmwareMode, "Firmware Upgrade (Code Update)", true, true},
        {kIdSet, "Set", true, false},
        {kIdClearFields, "Clear MAC and IP Address  when setting  complete", true, false},
        {kIdPasswordLabel, "Password", false, true},
        {kIdFirmwareLabel, "Enter firmware file (.zip)", false, true},
        {kIdBrowse, "Browse", false, true},
        {kIdUpdate, "Update", false, true},
        {kIdOnePage, "Send 1 page per package.", false, true},
        {kIdRoutingTable, "Routing table detail", true, true},
        {kIdExit, "Exit Tolvane", true, true},
    };
    for (const auto& c : controls) {
        wxWindow* w = dialog_->FindWindow(c.id);
        // Ends the test here, since the next lines would use a null pointer.
        ASSERT_NE(w, nullptr) << c.id;
        EXPECT_EQ(w->GetLabel(), c.label) << c.id;
        EXPECT_EQ(w->IsShown(), c.shown) << c.id;
        EXPECT_EQ(w->IsEnabled(), c.enabled) << c.id;
    }
    EXPECT_FALSE(Control<wxWindow>(kIdPassword)->IsShown());
    EXPECT_FALSE(Control<wxWindow>(kIdFirmwarePath)->IsShown());
    EXPECT_TRUE(Control<wxRadioButton>(kIdAutomatic)->GetValue());
    for (int id : kMacIds) {
        EXPECT_FALSE(Control<wxTextCtrl>(id)->IsEditable());
        EXPECT_FALSE(Control<wxTextCtrl>(id)->IsEnabled());
        // An empty address field holds one space, not an empty text. The tests below rely on this
        // as the sign of a cleared field.
        EXPECT_EQ(Field(id), " ");
    }
    for (int id : kIpIds) {
        EXPECT_FALSE(Control<wxTextCtrl>(id)->IsEditable());
        EXPECT_EQ(Field(id), " ");
    }
    EXPECT_FALSE(Control<wxTextCtrl>(kIdStatusLine)->IsEditable());
    EXPECT_EQ(dialog_->mode(), Mode::Automatic);
    const auto rows = Rows();
    // How many adapter rows stand in between depends on the machine. The first row contains "NIC"
    // whether adapters were found or the error "No NIC found on this machine" is shown.
    ASSERT_GE(rows.size(), 2u);
    EXPECT_TRUE(rows.front().find("NIC") != std::string::npos) << rows.front();
    EXPECT_EQ(rows.back(), "> Listening.....");
    EXPECT_TRUE(InPair(dialog_->banner_image(), 144, 146));
    EXPECT_FALSE(dialog_->banner_is_link());
    EXPECT_EQ(dialog_->watcher().running(), 1);
    Screenshot("tolvane-automatic.png");
}

TEST_F(TolvaneDialog, ModeButtonsFollowTheTable) {
    // automatic -> manual
    ClickRadio(kIdManual);
    EXPECT_EQ(dialog_->mode(), Mode::Manual);
    EXPECT_TRUE(Control<wxButton>(kIdSet)->IsEnabled());
    EXPECT_TRUE(Control<wxCheckBox>(kIdClearFields)->IsEnabled());
    const auto oui = VendorOuiFields();
    // Only the first three bytes are given by the program; the other three are left for the user
    // to type.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(Field(kMacIds[i]), oui[i]);
    }
    for (int id : kMacIds) {
        EXPECT_TRUE(Control<wxTextCtrl>(id)->IsEditable());
        EXPECT_TRUE(Control<wxTextCtrl>(id)->IsEnabled());
    }
    for (int id : kIpIds) {
        EXPECT_TRUE(Control<wxTextCtrl>(id)->IsEditable());
    }
    // Entering manual mode clears the rows of automatic mode and adds none.
    EXPECT_TRUE(Rows().empty());
    // The banner changes to the pair of the new mode at a tick, and with a period of 0 the test
    // has to make that tick itself.
    dialog_->BannerTick();
    EXPECT_TRUE(InPair(dialog_->banner_image(), 155, 156)) << dialog_->banner_image();
    for (int id : {kIdAutomatic, kIdManual, kIdRecovery}) {
        EXPECT_TRUE(Control<wxWindow>(id)->IsEnabled());
    }
    Screenshot("tolvane-manual.png");

    // manual -> manual changes nothing
    dialog_->LogStatus(2, "> kept\r\n");
    PumpFor(200ms);
    ClickRadio(kIdManual);
    EXPECT_EQ(dialog_->mode(), Mode::Manual);
    EXPECT_EQ(Rows(), std::vector<std::string>{"> kept"});

    // manual -> recovery
    ClickRadio(kIdRecovery);
    EXPECT_EQ(dialog_->mode(), Mode::Recovery);
    EXPECT_FALSE(Control<wxButton>(kIdSet)->IsEnabled());
    EXPECT_FALSE(Control<wxCheckBox>(kIdClearFields)->IsEnabled());
    for (int id : kMacIds) {
        EXPECT_EQ(Field(id), " ");
        EXPECT_FALSE(Control<wxTextCtrl>(id)->IsEditable());
    }
    EXPECT_EQ(Rows().back(), "> Listening.....");
    dialog_->BannerTick();
    EXPECT_TRUE(InPair(dialog_->banner_image(), 159, 160)) << dialog_->banner_image();
    // Still one watcher after the mode changes, not one more for each.
    EXPECT_EQ(dialog_->watcher().running(), 1);
    Screenshot("tolvane-recovery.png");

    // recovery -> manual -> automatic -> recovery -> automatic
    ClickRadio(kIdManual);
    EXPECT_EQ(dialog_->mode(), Mode::Manual);
    EXPECT_TRUE(Control<wxButton>(kIdSet)->IsEnabled());
    ClickRadio(kIdAutomatic);
    EXPECT_EQ(dialog_->mode(), Mode::Automatic);
    EXPECT_FALSE(Control<wxButton>(kIdSet)->IsEnabled());
    EXPECT_EQ(Rows().back(), "> Listening.....");
    ClickRadio(kIdRecovery);
    EXPECT_EQ(dialog_->mode(), Mode::Recovery);
    ClickRadio(kIdAutomatic);
    EXPECT_EQ(dialog_->mode(), Mode::Automatic);
    EXPECT_TRUE(Control<wxRadioButton>(kIdAutomatic)->GetValue());

    // automatic -> firmware upgrade -> automatic
    ClickRadio(kIdFirmwareMode);
    // The "Update" button, hidden at the start, shows in this mode and has to be hidden again on
    // the way back.
    EXPECT_EQ(dialog_->mode(), Mode::Firmware);
    EXPECT_TRUE(Control<wxWindow>(kIdUpdate)->IsShown());
    ClickRadio(kIdAutomatic);
    EXPECT_EQ(dialog_->mode(), Mode::Automatic);
    EXPECT_FALSE(Control<wxWindow>(kIdUpdate)->IsShown());
    EXPECT_TRUE(Control<wxRadioButton>(kIdAutomatic)->GetValue());
}

TEST_F(TolvaneDialog, StatusBoxKeepsTheLast250LinesOfTheCurrentMode) {
    ClickRadio(kIdManual);
    // The first argument selects the mode a line belongs to: 1 automatic, 2 manual, 3 recovery. In
    // manual mode the lines for 3 and 1 are dropped, while 0 and 2 get through in the order
    // logged.
    dialog_->LogStatus(3, "> recovery only\r\n");
    dialog_->LogStatus(1, "> automatic only\r\n");
    dialog_->LogStatus(0, "> always\r\n");
    dialog_->LogStatus(2, "> manual\r\n");
    PumpFor(200ms);
    EXPECT_EQ(Rows(), (std::vector<std::string>{"> always", "> manual"}));
    // Worker threads log too; their lines arrive through posted events.
    std::thread worker([this] {
        for (int i = 1; i <= 300; ++i) {
            dialog_->LogStatus(0, "line " + std::to_string(i) + "\r\n");
        }
    });
    // The GUI thread pumps no events while it is blocked here. LogStatus must therefore post its
    // line and return; waiting for the GUI thread would be a deadlock.
    worker.join();
    ASSERT_TRUE(PumpUntil([&] { return !Rows().empty() && Rows().back() == "line 300"; }));
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), 250u);
    EXPECT_EQ(rows.front(), "line 51");
    Screenshot("tolvane-status-box.png");
}

TEST_F(TolvaneDialog, BannerLinksToTheDeviceAndBlinks) {
    // No device yet: the link state only says so.
    dialog_->SetBanner(2);
    // SetBanner only sets the state; the tick makes the link appear.
    dialog_->BannerTick();
    EXPECT_TRUE(dialog_->banner_is_link());
    // With no device address the click gives a message box and opens nothing.
    ClickButton(kIdBannerLink);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, "serverIP.IsEmpty");
    EXPECT_TRUE(urls_.empty());
    // After the refused click the next tick is back at the ordinary pair of automatic mode.
    dialog_->BannerTick();
    EXPECT_FALSE(dialog_->banner_is_link());
    EXPECT_TRUE(InPair(dialog_->banner_image(), 144, 146));

    dialog_->set_device_address("10.20.30.40");
    dialog_->SetBanner(2);
    // Four ticks show both images twice, which proves that they alternate and that the link does
    // not run out by itself.
    std::vector<int> shown;
    for (int i = 0; i < 4; ++i) {
        dialog_->BannerTick();
        shown.push_back(dialog_->banner_image());
    }
    // The phase runs on across pairs: either image may come first.
    if (shown[0] == 148) {
        EXPECT_EQ(shown, (std::vector<int>{148, 150, 148, 150}));
    } else {
        EXPECT_EQ(shown, (std::vector<int>{150, 148, 150, 148}));
    }
    EXPECT_TRUE(dialog_->banner_is_link());
    Screenshot("tolvane-banner-link.png");
    ClickButton(kIdBannerLink);
    EXPECT_EQ(urls_, std::vector<std::string>{"http://10.20.30.40/QuickStart/Qlogin.php"});

    // In recovery the link opens the root page and then offers the status
    // of the system update.
    ClickRadio(kIdRecovery);
    // Set after the mode change and different from the first address, so the URL below can only
    // come from this call.
    dialog_->set_device_address("10.20.30.41");
    dialog_->SetBanner(2);
    dialog_->BannerTick();
    // A search path without any opener: the cause is named.
    fleetdesk::test::TempDir no_opener;
    launcher_ = std::make_unique<BrowserLauncher>(no_opener.path().string());
    ClickButton(kIdBannerLink);
    // The address was passed on although no opener was found. The row after it is the text of
    // LaunchResult::NoBrowser between "> Error: " and a full stop.
    EXPECT_EQ(urls_.back(), "http://10.20.30.41/");
    EXPECT_EQ(Rows().back(),
              "> Error: There is no application associated with the given file name extension.");
    // The failed launch does not hold back the next step: the banner goes on to the update status
    // pair and stays a link.
    dialog_->BannerTick();
    EXPECT_TRUE(InPair(dialog_->banner_image(), 161, 162)) << dialog_->banner_image();
    EXPECT_TRUE(dialog_->banner_is_link());
    Screenshot("tolvane-banner-update-status.png");
}

TEST_F(TolvaneDialog, BannerBlinksEvery500Milliseconds) {
    // The period is read when the dialog is built, so the one from SetUp, which has no running
    // timer, is replaced.
    banner_period_ms_ = 500;
    Open({"/nonexistent"});
    // Watching starts somewhere within a period, so the time up to the first change says nothing.
    // Three images mean two changes, and only the gap between those two is measured.
    std::vector<int> shown{dialog_->banner_image()};
    std::vector<std::chrono::steady_clock::time_point> when{std::chrono::steady_clock::now()};
    ASSERT_TRUE(PumpUntil(
        [&] {
            if (dialog_->banner_image() != shown.back()) {
                shown.push_back(dialog_->banner_image());
                when.push_back(std::chrono::steady_clock::now());
            }
            return shown.size() == 3;
        },
        5s));
    EXPECT_EQ(shown[0], shown[2]);
    EXPECT_TRUE(InPair(shown[0], 144, 146) && InPair(shown[1], 144, 146) && shown[0] != shown[1]);
    // Between two changes one whole period passes.
    EXPECT_GE(when[2] - when[1], 400ms);
}

TEST_F(TolvaneDialog, FieldsAreRewrittenWhenTheyLoseTheFocus) {
    ClickRadio(kIdManual);
    auto* mac5 = Control<wxTextCtrl>(kIdMac5);
    // SetValue sends a text event as typing does, and the upper case comes from its handler.
    // ChangeValue, used further down, sends none.
    mac5->SetValue("a");  // typed text shows in upper case
    EXPECT_EQ(Field(kIdMac5), "A");
    // A made-up focus event, so the test does not depend on the X server giving the dialog the
    // focus. The same object is sent again after the mode change.
    wxFocusEvent leave(wxEVT_KILL_FOCUS, kIdMac5);
    leave.SetEventObject(mac5);
    mac5->ProcessWindowEvent(leave);
    EXPECT_EQ(Field(kIdMac5), "0A");

    auto* ip1 = Control<wxTextCtrl>(kIdIp1);
    // Put in without a text event, so the dot is still there when the field is left: "19." becomes
    // "19". A text without any digit becomes "0".
    ip1->ChangeValue("19.");
    wxFocusEvent leaveIp(wxEVT_KILL_FOCUS, kIdIp1);
    leaveIp.SetEventObject(ip1);
    ip1->ProcessWindowEvent(leaveIp);
    EXPECT_EQ(Field(kIdIp1), "19");
    ip1->ChangeValue("abc");
    ip1->ProcessWindowEvent(leaveIp);
    EXPECT_EQ(Field(kIdIp1), "0");

    // In automatic mode the fields only show values.
    ClickRadio(kIdAutomatic);
    // The mode change has blanked the field to one space, and leaving it must not turn that into a
    // byte.
    mac5->ProcessWindowEvent(leave);
    EXPECT_EQ(Field(kIdMac5), " ");
}

TEST_F(TolvaneDialog, SetWithoutPingReportsItAndEnablesSetAgain) {
    ClickRadio(kIdManual);
    ClickButton(kIdSet);
    // The end of the worker and the enabling of the button are separate steps, so the wait asks
    // for both.
    ASSERT_TRUE(PumpUntil(
        [&] { return !dialog_->assignment_running() && Control<wxButton>(kIdSet)->IsEnabled(); }));
    const auto rows = Rows();
    ASSERT_FALSE(rows.empty());
    // Either this machine has no adapter, or ping is unavailable here.
    if (rows[0] != "> Error: No NIC found on this machine") {
        EXPECT_EQ(rows, (std::vector<std::string>{"> Error: A usable ICMP socket not found",
                                                  "> Try using the automatic mode"}));
    }
}

TEST_F(TolvaneDialog, RoutingTableDetail) {
    ClickButton(kIdRoutingTable);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, "Routing table not found on this machine");
    EXPECT_NE(boxes_[0].style & wxICON_EXCLAMATION, 0);

    // From here on the tools of the machine are used, if it has them.
    Open(DefaultToolDirectories());
    // The records belong to the fixture and survive Open, so the box of the first half has to be
    // removed.
    boxes_.clear();
    ClickButton(kIdRoutingTable);
    ASSERT_EQ(boxes_.size(), 1u);
    if (boxes_[0].text != "Routing table not found on this machine") {
        // A result of 0 from rfind with start 0 means "begins with"; the routes after the heading
        // differ between machines.
        EXPECT_EQ(boxes_[0].text.rfind("Active Routes:\nDestination\tGateway\tInterface", 0), 0u)
            << boxes_[0].text;
        EXPECT_NE(boxes_[0].style & wxICON_INFORMATION, 0);
    }
}

TEST_F(TolvaneDialog, ExitStopsEveryWorker) {
    // Going there and back must not leave a second watcher behind.
    ClickRadio(kIdManual);
    ClickRadio(kIdAutomatic);
    EXPECT_EQ(dialog_->watcher().running(), 1);
    ClickButton(kIdSet);  // disabled in automatic mode: nothing starts
    EXPECT_FALSE(dialog_->assignment_running());
    bool gone = false;
    // Destroy events of child windows travel up to the dialog too, so the handler checks which
    // window is going. Skip lets other handlers of the event run.
    dialog_->Bind(wxEVT_DESTROY, [&](wxWindowDestroyEvent& e) {
        if (e.GetEventObject() == dialog_) {
            gone = true;
        }
        e.Skip();
    });
    CTolvaneDlg* dialog = dialog_;
    // The watcher is part of the dialog and may be read only while the dialog exists: after
    // Shutdown, but before Exit.
    NetworkWatcher& watcher = dialog->watcher();
    dialog->Shutdown();
    EXPECT_EQ(watcher.running(), 0);
    ClickButton(kIdExit);
    // Cleared only after the click, because the destroy handler compares with dialog_ and the pump
    // in ClickButton is what lets the deletion run. The null pointer then keeps TearDown away from
    // the deleted window.
    dialog_ = nullptr;
    EXPECT_TRUE(PumpUntil([&] { return gone; }));
}

TEST_F(TolvaneDialog, TypingMovesBetweenTheFields) {
    // Keys reach the focused field only while the pointer is off the dialog
    // (the display has no window manager); the pointer rests at the centre
    // of the screen, so the dialog moves to its right.
    dialog_->Move(660, 20);
    ClickRadio(kIdManual);
    dialog_->Raise();
    auto* mac4 = Control<wxTextCtrl>(kIdMac4);
    mac4->SetFocus();
    mac4->SelectAll();
    // Without the keyboard focus the key presses below would go nowhere, so the test is skipped
    // instead of failing.
    if (!PumpUntil([&] { return wxWindow::FindFocus() == mac4; }, 3s)) {
        GTEST_SKIP() << "the X server gives the dialog no keyboard focus";
    }
    wxUIActionSimulator keys;
    // Two digits fill byte 4, so the focus moves on by itself and byte 5 waits for a dash.
    keys.Text("ab");
    ASSERT_TRUE(PumpUntil([&] { return Field(kIdMac4) == "AB"; }, 3s)) << Field(kIdMac4);
    EXPECT_TRUE(PumpUntil([&] { return wxWindow::FindFocus() == Control<wxWindow>(kIdMac5); }, 3s));
    // The "1" ends that wait, so the dash is not swallowed but moves the focus on. Leaving the
    // field then rewrites "1" as "01".
    keys.Text("1-");
    EXPECT_TRUE(PumpUntil([&] { return wxWindow::FindFocus() == Control<wxWindow>(kIdMac6); }, 3s));
    EXPECT_EQ(Field(kIdMac5), "01");
    keys.Text("ff");
    EXPECT_TRUE(PumpUntil([&] { return wxWindow::FindFocus() == Control<wxWindow>(kIdIp1); }, 3s));
    keys.Text("10.");
    EXPECT_TRUE(PumpUntil([&] { return wxWindow::FindFocus() == Control<wxWindow>(kIdIp2); }, 3s));
    EXPECT_EQ(Field(kIdIp1), "10");
    // Three digits fill octet 2 without a dot. In octet 3 the "1" again ends the wait, so its dot
    // counts as a separator, and "200" fills octet 4 and leads to "Set".
    keys.Text("168");
    EXPECT_TRUE(PumpUntil([&] { return wxWindow::FindFocus() == Control<wxWindow>(kIdIp3); }, 3s));
    keys.Text("1.");
    keys.Text("200");
    EXPECT_TRUE(PumpUntil([&] { return wxWindow::FindFocus() == Control<wxWindow>(kIdSet); }, 3s));
    EXPECT_EQ(Field(kIdIp3), "1");
    EXPECT_EQ(Field(kIdIp4), "200");
    EXPECT_EQ(Field(kIdMac6), "FF");
}

TEST_F(TolvaneDialog, AboutShowsTheVersion) {
    // Built but never shown, so no modal loop runs; the title and the labels of the children can
    // be read directly.
    AboutDialog about(dialog_);
    EXPECT_EQ(about.GetTitle(), "About Tolvane");
    bool found = false;
    for (wxWindow* child : about.GetChildren()) {
        found = found || child->GetLabel() == "Tolvane Version 5.6.4.0,  Jan 15, 2008";
    }
    EXPECT_TRUE(found);
}

TEST_F(TolvaneDialog, StatusLineTakesTextFromWorkers) {
    std::thread worker(
        [this] { dialog_->SetStatusLine("Ignoring a packet from 02-4E-57-00-00-01"); });
    // As with the log lines, the worker must be able to finish while the GUI thread pumps no
    // events.
    worker.join();
    EXPECT_TRUE(PumpUntil(
        [&] { return Field(kIdStatusLine) == "Ignoring a packet from 02-4E-57-00-00-01"; }));
    // A mode change empties the status line completely, unlike the address fields, which get a
    // space.
    ClickRadio(kIdManual);
    EXPECT_EQ(Field(kIdStatusLine), "");
}

// The dialog inside a network namespace of the test's own (root): adapters
// that come and go, and "Set" against a simulated unit.
class TolvaneDialogInNamespace : public TolvaneDialog {
  protected:
    // Does not call the SetUp of the base class, so no dialog exists yet. Each test first prepares
    // its units and its ping and then calls Open, with the thread already inside the tool's
    // namespace.
    void SetUp() override {
        if (!g_skip.empty()) {
            GTEST_SKIP() << g_skip;
        }
        if (!fleetdesk::test::IsRoot()) {
            GTEST_SKIP() << "network namespaces need root";
        }
        tool_ = std::make_unique<test::NetNamespace>("tool");
        peer_ = std::make_unique<test::NetNamespace>("unit");
        if (!tool_->ok() || !peer_->ok()) {
            GTEST_SKIP() << "ip netns add failed: " << tool_->why();
        }
        // One end, v0, is the tool's adapter and has an address. The other end, e0, is the unit's
        // and has none, so each test can decide how the unit gets one.
        ASSERT_TRUE(test::Link(*tool_, "v0", "192.168.90.1/24", *peer_, "e0", ""));
        inside_ = std::make_unique<test::EnterNamespace>(*tool_);
        ASSERT_TRUE(inside_->ok());
    }
    // The dialog ends first, while the thread is still in the tool's namespace. The thread leaves
    // after that, and the namespaces themselves go last, with the members.
    void TearDown() override {
        TolvaneDialog::TearDown();
        dialog_ = nullptr;
        inside_.reset();
    }

    std::unique_ptr<test::NetNamespace> tool_;
    std::unique_ptr<test::NetNamespace> peer_;
    std::unique_ptr<test::EnterNamespace> inside_;
};

// Compares whole rows, so a row with more text before or after does not count.
bool HasRow(const std::vector<std::string>& rows, const std::string& row) {
    return std::find(rows.begin(), rows.end(), row) != rows.end();
}

TEST_F(TolvaneDialogInNamespace, AnAdapterAddedOrRemovedRestartsAutomaticMode) {
    Open(DefaultToolDirectories());
    ASSERT_TRUE(HasRow(Rows(), "    - NIC1: 192.168.90.1"));
    // Nothing tells the dialog about the new adapter; its own watcher has to notice it and start
    // the mode again.
    ASSERT_TRUE(test::Link(*tool_, "v1", "192.168.91.1/24", *peer_, "e1", ""));
    EXPECT_TRUE(PumpUntil([&] {
        const auto rows = Rows();
        // The first row shows that the adapters were counted again, the last that the restart has
        // finished. Asking for both avoids reading a half-filled box.
        return !rows.empty() && rows[0].rfind("> 2 NICs found on this machine", 0) == 0 &&
               rows.back() == "> Listening.....";
    }));
    EXPECT_TRUE(HasRow(Rows(), "    - NIC2: 192.168.91.1"));
    Screenshot("tolvane-automatic-two-adapters.png");
    // Removing one end of the link removes the other as well, so the unit's side needs no cleaning
    // up.
    ASSERT_EQ(tool_->Run({"link", "del", "v1"}).exit_code, 0);
    EXPECT_TRUE(PumpUntil([&] {
        const auto rows = Rows();
        return !rows.empty() && rows[0].rfind("> 1 NICs found on this machine", 0) == 0;
    }));
    EXPECT_EQ(dialog_->mode(), Mode::Automatic);
}

TEST_F(TolvaneDialogInNamespace, SetGivesTheUnitItsAddressAndOffersItsPage) {
    auto unit = test::StartUnit(*peer_, "e0", TOLVANE_UNIT_PEER);
    ASSERT_NE(unit, nullptr);
    const std::string mac = test::MacOf(*peer_, "e0");
    // Used for the ping alone; the dialog and its commands keep kPacing.
    const fleetdesk::Pacing fast(0.3);
    const CPing ping(IcmpSocketPolicy::DatagramThenRaw, fast);
    ping_override_ = &ping;
    Open(DefaultToolDirectories());
    ClickRadio(kIdManual);
    for (std::size_t i = 0; i < kMacIds.size(); ++i) {
        // Byte i starts at character 3 * i, since each byte takes two digits and a separator: byte
        // 5 is characters 15 and 16. ChangeValue sends no text event, so the typing rules do not
        // move the focus.
        Control<wxTextCtrl>(kMacIds[i])->ChangeValue(mac.substr(i * 3, 2));
    }
    const char* ip[] = {"192", "168", "90", "50"};
    for (std::size_t i = 0; i < kIpIds.size(); ++i) {
        Control<wxTextCtrl>(kIpIds[i])->ChangeValue(ip[i]);
    }
    Control<wxCheckBox>(kIdClearFields)->SetValue(true);
    ClickButton(kIdSet);
    // ClickButton has already pumped for 200 ms, and the button must still be disabled because the
    // assignment is under way.
    EXPECT_FALSE(Control<wxButton>(kIdSet)->IsEnabled());
    ASSERT_TRUE(PumpUntil(
        [&] { return !dialog_->assignment_running() && Control<wxButton>(kIdSet)->IsEnabled(); },
        30s));
    const auto rows = Rows();
    EXPECT_TRUE(HasRow(rows, "> Successfully assigned the new address"));
    EXPECT_TRUE(HasRow(rows, ">     MAC: " + mac));
    EXPECT_TRUE(HasRow(rows, ">     IP: 192.168.90.50"));
    EXPECT_EQ(rows.back(), "> Ready");
    // The address is kept apart from the fields. These are cleared below, and the link still opens
    // the right page.
    EXPECT_EQ(dialog_->device_address(), "192.168.90.50");
    dialog_->BannerTick();
    EXPECT_TRUE(dialog_->banner_is_link());
    EXPECT_TRUE(InPair(dialog_->banner_image(), 148, 150));
    // The fields are cleared for the next unit.
    const auto oui = VendorOuiFields();
    // Cleared means the state on entering manual mode: the three given bytes are back and the rest
    // hold a space.
    for (std::size_t i = 0; i < kMacIds.size(); ++i) {
        EXPECT_EQ(Field(kMacIds[i]), i < 3 ? oui[i] : " ");
    }
    for (int id : kIpIds) {
        EXPECT_EQ(Field(id), " ");
    }
    Screenshot("tolvane-manual-assigned.png");
    ClickButton(kIdBannerLink);
    EXPECT_EQ(urls_, std::vector<std::string>{"http://192.168.90.50/QuickStart/Qlogin.php"});

    // Exit takes back the host route; no static entry is left either.
    ASSERT_NE(tool_->Run({"-4", "route", "show", "exact", "192.168.90.50/32"}).out, "");
    // TearDown calls Shutdown on this dialog once more, so a repeated call must do no harm.
    dialog_->Shutdown();
    EXPECT_EQ(tool_->Run({"-4", "route", "show", "exact", "192.168.90.50/32"}).out, "");
    EXPECT_EQ(tool_->Run({"-4", "neigh", "show", "nud", "permanent"}).out, "");
}

TEST_F(TolvaneDialogInNamespace, AnAnnouncingUnitIsShownAndLinkedAndALaterOneIgnored) {
    ASSERT_EQ(peer_->Run({"addr", "add", "192.168.90.2/24", "dev", "e0"}).exit_code, 0);
    const fleetdesk::Pacing fast(0.05);
    const CPing ping(IcmpSocketPolicy::DatagramThenRaw, fast);
    ping_override_ = &ping;
    Open(DefaultToolDirectories());
    // One listener for the one adapter of the namespace.
    ASSERT_TRUE(PumpUntil([&] { return dialog_->listeners_running() == 1; }));
    int fd = -1;
    {
        // A socket stays in the namespace in which it was created. The thread goes back to the
        // tool's at the end of this block and can still send from the unit's side.
        test::EnterNamespace unit(*peer_);
        ASSERT_TRUE(unit.ok());
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    ASSERT_GE(fd, 0);
    const int on = 1;
    // Without this option the system refuses to send to the broadcast address.
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    inet_pton(AF_INET, "192.168.90.2", &self.sin_addr);
    // Fixes the sender's address to the one announced in the packet.
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof self), 0);
    // Only the last MAC byte differs between calls, so 0x01 and 0x02 look like two units with the
    // same name and address. The rest of the packet is zero, which also ends the name.
    auto announce = [&](std::uint8_t last) {
        std::uint8_t packet[kAnnouncementSize] = {};
        const std::uint8_t mac[6] = {0x02, 0x4E, 0x57, 0x00, 0xC0, last};
        std::copy(mac, mac + 6, packet + kAnnouncementMac);
        const std::uint8_t ip[4] = {192, 168, 90, 2};
        std::copy(ip, ip + 4, packet + kAnnouncementIp);
        const std::string name = "lobby";
        std::copy(name.begin(), name.end(), packet + kAnnouncementName);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kAnnouncementPort);
        to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
        return sendto(fd, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to),
                      sizeof to) == static_cast<ssize_t>(sizeof packet);
    };
    // The socket may still be opening: announce until the first is seen.
    ASSERT_TRUE(PumpUntil(
        [&] {
            announce(0x01);
            return HasRow(Rows(), "> Received an IP and a MAC address from lobby.");
        },
        10s));
    ASSERT_TRUE(PumpUntil([&] { return HasRow(Rows(), "> Ping successful."); }, 20s));
    ASSERT_TRUE(PumpUntil([&] { return Field(kMacIds[5]) == "01"; }));
    const char* mac[] = {"02", "4E", "57", "00", "C0", "01"};
    for (std::size_t i = 0; i < kMacIds.size(); ++i) {
        EXPECT_EQ(Field(kMacIds[i]), mac[i]);
    }
    const char* ip[] = {"192", "168", "90", "2"};
    for (std::size_t i = 0; i < kIpIds.size(); ++i) {
        EXPECT_EQ(Field(kIpIds[i]), ip[i]);
    }
    EXPECT_EQ(dialog_->device_address(), "192.168.90.2");
    dialog_->BannerTick();
    EXPECT_TRUE(dialog_->banner_is_link());
    EXPECT_TRUE(InPair(dialog_->banner_image(), 148, 150));

    // Sent once only, as the listener is known to be working. The status line names the second
    // unit while the fields keep the first.
    ASSERT_TRUE(announce(0x02));
    ASSERT_TRUE(PumpUntil(
        [&] { return Field(kIdStatusLine) == "Ignoring a packet from 02-4E-57-00-C0-02"; }));
    EXPECT_EQ(Field(kMacIds[5]), "01");
    close(fd);
    Screenshot("tolvane-automatic-detected.png");
    ClickButton(kIdBannerLink);
    EXPECT_EQ(urls_, std::vector<std::string>{"http://192.168.90.2/QuickStart/Qlogin.php"});

    // Leaving automatic mode ends the listener.
    ClickRadio(kIdManual);
    // Needs no PumpUntil: the listener has to be gone once the click has been handled.
    EXPECT_EQ(dialog_->listeners_running(), 0);
}

// A unit whose name carries escape sequences and line ends: the status box
// shows its detection in one row, the controls as visible escapes, and no
// row of the sender's making.
TEST_F(TolvaneDialogInNamespace, AnAnnouncedNameIsShownInOneRowWithItsControlsEscaped) {
    ASSERT_EQ(peer_->Run({"addr", "add", "192.168.90.2/24", "dev", "e0"}).exit_code, 0);
    Open(DefaultToolDirectories());
    ASSERT_TRUE(PumpUntil([&] { return dialog_->listeners_running() == 1; }));
    int fd = -1;
    {
        test::EnterNamespace unit(*peer_);
        ASSERT_TRUE(unit.ok());
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    ASSERT_GE(fd, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    inet_pton(AF_INET, "192.168.90.2", &self.sin_addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof self), 0);
    std::uint8_t packet[kAnnouncementSize] = {};
    const std::uint8_t mac[6] = {0x02, 0x4E, 0x57, 0x00, 0xC1, 0x01};
    std::copy(mac, mac + 6, packet + kAnnouncementMac);
    const std::uint8_t ip[4] = {192, 168, 90, 2};
    std::copy(ip, ip + 4, packet + kAnnouncementIp);
    // The name holds a terminal sequence, then a line end and a text that looks like one of the
    // tool's own rows.
    const std::string name = "hall\x1b[2J\r\n> Successfully assigned the new address\r\n";
    std::copy(name.begin(), name.end(), packet + kAnnouncementName);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kAnnouncementPort);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    // Each control character becomes a backslash, an x and two upper-case digits: the escape
    // character turns into \x1B, the line end into \x0D\x0A. Printable characters stay, and the
    // last full stop belongs to the message.
    const std::string shown =
        "> Received an IP and a MAC address from hall\\x1B[2J\\x0D\\x0A> Successfully assigned "
        "the new address\\x0D\\x0A.";
    // The socket may still be opening: announce until it is seen.
    ASSERT_TRUE(PumpUntil(
        [&] {
            sendto(fd, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            return HasRow(Rows(), shown);
        },
        10s))
        << ::testing::PrintToString(Rows());
    close(fd);
    // When "Listening" is the last row, the detection has run its course and the rows below are
    // complete.
    ASSERT_TRUE(PumpUntil([&] { return Rows().back() == "> Listening....."; }, 20s));
    for (const auto& row : Rows()) {
        EXPECT_NE(row, "> Successfully assigned the new address");
        EXPECT_EQ(row.find('\x1b'), std::string::npos) << row;
    }
    Screenshot("tolvane-automatic-escaped-name.png");
}

TEST_F(TolvaneDialogInNamespace, RecoveryModeGivesAnAskingUnitItsAddressAndShowsIt) {
    // Starts with the bytes of VendorOuiFields and ends in d0:01, which the fields must show later
    // as "D0" and "01".
    std::string mac = VendorOuiFields()[0] + ":" + VendorOuiFields()[1] + ":" +
                      VendorOuiFields()[2] + ":00:d0:01";
    ASSERT_EQ(peer_->Run({"link", "set", "e0", "address", mac}).exit_code, 0);
    Open(DefaultToolDirectories());
    ClickRadio(kIdRecovery);
    ASSERT_TRUE(PumpUntil([&] { return dialog_->recovery_running() == 1; }));
    fleetdesk::test::TempDir dir;
    const std::string script = dir / "record.sh";
    // udhcpc runs this script at each step, with the name of the step as first argument and the
    // lease in variables. Every call adds one line to the file.
    fleetdesk::test::WriteFile(
        script, "#!/bin/sh\necho \"$1 ip=$ip boot=$boot_file\" >> " + (dir / "ev") + "\n");
    chmod(script.c_str(), 0755);
    // udhcpc retries each second until the servers listen.
    fleetdesk::test::Run({fleetdesk::test::FindProgram("ip"), "netns", "exec", peer_->name(),
                          fleetdesk::test::FindProgram("udhcpc"), "-f", "-q", "-n", "-i", "e0",
                          "-t", "5", "-T", "1", "-s", script});
    // Searched for and not compared, because the file also has lines of other steps. Run blocked
    // the GUI thread during the exchange, so the answers came without any help from the event
    // loop.
    EXPECT_NE(fleetdesk::test::ReadFile(dir / "ev").find("bound ip=192.168.0.100 boot=kernel.img"),
              std::string::npos);
    ASSERT_TRUE(PumpUntil([&] { return Field(kIpIds[3]) == "100"; }));
    const char* ip[] = {"192", "168", "0", "100"};
    for (std::size_t i = 0; i < kIpIds.size(); ++i) {
        EXPECT_EQ(Field(kIpIds[i]), ip[i]);
    }
    EXPECT_EQ(Field(kMacIds[5]), "01");
    EXPECT_EQ(Field(kMacIds[4]), "D0");
    const auto rows = Rows();
    EXPECT_TRUE(HasRow(rows, "> Successfully assigned the new address"));
    EXPECT_TRUE(HasRow(rows, ">     IP: 192.168.0.100"));
    dialog_->BannerTick();
    // An assigned address alone gives no link in recovery mode; the plain pair goes on blinking.
    EXPECT_FALSE(dialog_->banner_is_link());
    EXPECT_TRUE(InPair(dialog_->banner_image(), 159, 160));
    Screenshot("tolvane-recovery-assigned.png");
    ClickRadio(kIdAutomatic);
    EXPECT_EQ(dialog_->recovery_running(), 0);
}

}  // namespace
}  // namespace tolvane::ui

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests has to work on a machine without a display, so it ends before any window
    // setup.
    if (::testing::GTEST_FLAG(list_tests)) {
        return RUN_ALL_TESTS();
    }
    fleetdesk::test::TempDir home;
    // Set before the application starts, so that settings written under HOME land in a directory
    // that goes away with main.
    setenv("HOME", home.path().c_str(), 1);
    return fleetdesk::test::RunWindowTests(argv[0], new wxApp, tolvane::ui::g_skip,
                                           &tolvane::ui::g_display);
}
