// Entering addresses in the tool's dialog with real keys through the X server
// (XTest) under openbox: typing a MAC and an IP address as they are written
// on a label, from every field, with and without their separators; pasting
// them through the clipboard; and the banner link clicked when the browser
// cannot be opened. Ping is unavailable here, so nothing goes to a network.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/log.h>

#include "common/pacing.h"
#include "tests/support/test_support.h"
#include "tests/support/wx_test_driver.h"
#include "tolvane/net/address_fields.h"
#include "tolvane/ui/browser_launcher.h"
#include "tolvane/ui/tolvane_dlg.h"

namespace tolvane::ui {
namespace {

using namespace std::chrono_literals;
using fleetdesk::test::FocusOn;
using fleetdesk::test::PumpFor;
using fleetdesk::test::PumpUntil;
using fleetdesk::test::TempDir;
using fleetdesk::test::XClick;
using fleetdesk::test::XKey;
using fleetdesk::test::XType;

// Drives the address dialog with simulated keys, clicks and pastes, and checks the texts of its
// ten fields, the focus and the status box. RunWindowTests fills the two strings below before the
// tests run: a reason to skip, and the display name that the screenshots need. For each test the
// fixture opens a new dialog, brings it into manual mode and keeps the texts shown there as the
// baseline. The table-driven tests then go through StartAt, send input, and compare Shown() with
// the baseline plus the expected changes. Results are mostly polled for through PumpUntil, because
// input comes back through the X server and the event loop.
std::string g_skip;
std::string g_display;

// The dialog's services hold a pointer to this object, so it has to outlive every dialog; at
// namespace scope it does.
const fleetdesk::Pacing kPacing(0.02);

// The ten fields in the order of their numbers (MAC bytes, then IP octets).
using Fields = std::array<std::string, kAddressFieldCount>;

// Owns what the dialog uses through plain pointers and a captured `this`: the ping object, the
// commands and the launcher. The dialog must therefore be gone before the members are destroyed,
// which TearDown sees to.
class TolvaneAddressEntry : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip here leaves dialog_ null and the test body does not run, but GoogleTest still
        // calls TearDown, hence the null check there.
        if (!g_skip.empty()) {
            GTEST_SKIP() << g_skip;
        }
        commands_ =
            std::make_unique<NetCommands>(kPacing, std::vector<std::string>{"/nonexistent"});
        ToolServices services;
        services.pacing = &kPacing;
        services.banner_period_ms = 0;  // the test ticks the banner itself
        services.ping = &ping_;
        services.commands = commands_.get();
        // The address is recorded before the launcher is tried, so urls_ shows the click even when
        // opening fails. launcher_ is looked up at each call, which lets a test replace it while
        // the dialog is open.
        services.open_browser = [this](const std::string& url) {
            urls_.push_back(url);
            return launcher_->Open(url);
        };
        // Returns at once instead of showing a box, so an unexpected message fails the test
        // without leaving it stuck in a modal loop.
        services.message_box = [](const wxString& text, long) {
            ADD_FAILURE() << "message box: " << text;
        };
        dialog_ = new CTolvaneDlg(nullptr, std::move(services));
        dialog_->SetPosition(wxPoint(40, 40));
        dialog_->Show();
        // Simulated keys and clicks go to whatever the X server has on top and focused, so no
        // input may be sent before the dialog is both visible and active.
        ASSERT_TRUE(
            PumpUntil([&] { return dialog_->IsShownOnScreen() && dialog_->IsActive(); }, 15s));
        // Into manual mode the way an operator gets there.
        XClick(*Control<wxWindow>(kIdManual));
        ASSERT_TRUE(PumpUntil([&] { return dialog_->mode() == Mode::Manual; }, 5s));
        // Taken only once manual mode is on, since these are the texts that StartAt restores and
        // that every expectation starts from.
        initial_ = Shown();
    }
    void TearDown() override {
        if (dialog_ != nullptr) {
            dialog_->Shutdown();
            // Destroy() on a top-level window only queues it for deletion in idle time. Pumping
            // the loop afterwards lets that happen while the members the dialog points to still
            // exist.
            dialog_->Destroy();
            PumpFor(200ms);
        }
    }

    // Gives nullptr when the id is unknown or the control has another type. The helpers below use
    // the result directly, so an id must belong to a control of the type asked for.
    template <typename T>
    T* Control(int id) {
        return dynamic_cast<T*>(dialog_->FindWindow(id));
    }
    // Maps the running field number to a control id: 0 to 5 index the MAC ids directly, and 6 to 9
    // are shifted down, so field 7 is kIpIds[1], the second octet.
    wxTextCtrl* FieldControl(std::size_t field) {
        return Control<wxTextCtrl>(IsMacField(field) ? kMacIds[field]
                                                     : kIpIds[field - kFirstIpField]);
    }
    // The control that follows `field` in the focus chain, "Set" after the last.
    wxWindow* Focusable(std::size_t field) {
        return field < kAddressFieldCount ? static_cast<wxWindow*>(FieldControl(field))
                                          : Control<wxWindow>(kIdSet);
    }
    Fields Shown() {
        Fields shown;
        for (std::size_t i = 0; i < kAddressFieldCount; ++i) {
            shown[i] = FieldControl(i)->GetValue().utf8_string();
        }
        return shown;
    }
    // The fields as manual mode shows them at its start, the focus in `field`
    // with its text selected, as the dialog puts it there.
    bool StartAt(std::size_t field) {
        // The focus arrives from elsewhere, so nothing typed before counts.
        if (wxWindow::FindFocus() == FieldControl(field) &&
            !FocusOn(*Control<wxWindow>(kIdRoutingTable))) {
            return false;
        }
        if (!FocusOn(*FieldControl(field))) {
            return false;
        }
        // Set after the focus moved: a field that lost it rewrote its text.
        for (std::size_t i = 0; i < kAddressFieldCount; ++i) {
            // ChangeValue, unlike SetValue, sends no text event, so the dialog does not take the
            // reset for typing.
            FieldControl(i)->ChangeValue(wxString::FromUTF8(initial_[i]));
        }
        // Replacing the text drops the selection. With everything selected again, the first key
        // typed replaces the old value instead of being added to it.
        FieldControl(field)->SelectAll();
        return true;
    }
    std::vector<std::string> Rows() {
        auto* box = Control<wxListBox>(kIdStatusBox);
        std::vector<std::string> rows;
        for (unsigned i = 0; i < box->GetCount(); ++i) {
            rows.push_back(box->GetString(i).utf8_string());
        }
        return rows;
    }
    // Grabs the whole screen and crops it to the dialog: a 400 by 300 window at (40, 40) gives the
    // geometry 400x300+40+40. A failed grab is reported but does not end the test.
    void Photograph(const std::string& name) {
        dialog_->Raise();
        dialog_->Update();
        PumpFor(300ms);
        const wxRect r = dialog_->GetScreenRect();
        const std::string path = fleetdesk::test::ArtefactPath(name);
        const auto shot = fleetdesk::test::Run(
            {fleetdesk::test::FindProgram("import"), "-window", "root", "-crop",
             std::to_string(r.width) + "x" + std::to_string(r.height) + "+" + std::to_string(r.x) +
                 "+" + std::to_string(r.y),
             "+repage", path},
            {}, {{"DISPLAY", g_display}});
        EXPECT_EQ(shot.exit_code, 0) << shot.err;
    }

    CPing ping_{IcmpSocketPolicy::None, kPacing};
    std::unique_ptr<NetCommands> commands_;
    TempDir no_opener_;
    // Built from the path of no_opener_, so that member has to stay declared above this one. The
    // directory has no opener in it.
    std::unique_ptr<BrowserLauncher> launcher_ =
        std::make_unique<BrowserLauncher>(no_opener_.path().string());
    // Deleted by the toolkit after Destroy(), not by the fixture; null until SetUp has created the
    // dialog.
    CTolvaneDlg* dialog_ = nullptr;
    std::vector<std::string> urls_;
    Fields initial_;
};

const std::array<std::string, kMacFieldCount> kMac = {"02", "4E", "57", "00", "C0", "32"};
// The octets as written, and as typed without dots (every octet filled up).
const std::array<std::string, kIpFieldCount> kIp = {"192", "168", "0", "123"};
const std::array<std::string, kIpFieldCount> kIpFilled = {"192", "168", "000", "123"};

// What an installer types from `from` to the end: the rest of the MAC
// address, then the IP address; with the separators as written, or without.
std::string Written(std::size_t from, bool separators) {
    // No separator goes before the first field or between the MAC and IP parts, where a full last
    // byte moves the focus by itself. Written(4, true) gives "C0-32192.168.0.123" and Written(4,
    // false) gives "C032192168000123".
    std::string text;
    for (std::size_t f = from; f < kAddressFieldCount; ++f) {
        const bool mac = IsMacField(f);
        if (separators && f != from && f != kFirstIpField) {
            text += mac ? "-" : ".";
        }
        text += mac ? kMac[f] : (separators ? kIp : kIpFilled)[f - kFirstIpField];
    }
    return text;
}

// Runs every start field with and without separators, 20 rounds in one dialog, so each round
// relies on StartAt to undo the one before.
TEST_F(TolvaneAddressEntry, AnAddressTypedAsWrittenFillsTheFieldsFromAnyField) {
    for (std::size_t from = 0; from < kAddressFieldCount; ++from) {
        for (bool separators : {true, false}) {
            const std::string typed = Written(from, separators);
            SCOPED_TRACE("from field " + std::to_string(from) + ": " + typed);
            ASSERT_TRUE(StartAt(from)) << "the field never got the keyboard focus";
            XType(typed);
            Fields expected = initial_;
            for (std::size_t f = from; f < kAddressFieldCount; ++f) {
                // The third octet is expected as "0" even when "000" was typed, because a field
                // rewrites its text when it loses the focus. Fields before `from` must keep their
                // baseline.
                expected[f] = IsMacField(f) ? kMac[f] : kIp[f - kFirstIpField];
            }
            EXPECT_TRUE(PumpUntil([&] { return Shown() == expected; }, 2s))
                << testing::PrintToString(Shown());
            // The last octet, "123", is full, so the focus moves on to "Set" without a further
            // key.
            EXPECT_EQ(wxWindow::FindFocus(), Control<wxWindow>(kIdSet));
            if (from == 0 && separators) {
                dialog_->BannerTick();  // the banner of manual mode
                Photograph("tolvane-address-typed.png");
            }
        }
    }
}

// A full field passes the focus on by itself and the separator typed next is dropped; in a field
// that is not full the separator moves the focus. So "192.." ends in octet 3: the first dot is
// dropped and the second closes octet 2. "19..5" also ends there, since both dots move.
TEST_F(TolvaneAddressEntry, SeparatorsTypedWhereTheFocusDidNotMoveByItselfKeepTheirMeaning) {
    struct Case {
        const char* what;
        std::size_t from;
        const char* typed;
        std::vector<std::pair<std::size_t, std::string>> fields;  // expected, the rest unchanged
        std::size_t focus;                                        // kSetAfterFields: "Set"
    };
    const std::size_t ip1 = kFirstIpField;
    const std::vector<Case> cases = {
        {"192. puts the caret into octet 2", ip1, "192.", {{ip1, "192"}}, ip1 + 1},
        {"only the first separator after a full field goes",
         ip1,
         "192..",
         {{ip1, "192"}, {ip1 + 1, "0"}},
         ip1 + 2},
        {"short octets, each closed by its dot",
         ip1,
         "10.1.2.3",
         {{ip1, "10"}, {ip1 + 1, "1"}, {ip1 + 2, "2"}, {ip1 + 3, "3"}},
         ip1 + 3},
        {"a dot after a dot moves on again",
         ip1,
         "19..5",
         {{ip1, "19"}, {ip1 + 1, "0"}, {ip1 + 2, "5"}},
         ip1 + 2},
        {"MAC bytes 4 to 6 with dashes", 3, "00-00-99", {{3, "00"}, {4, "00"}, {5, "99"}}, ip1},
        {"MAC bytes with colons, in lower case",
         0,
         "02:4e:57:0a:bc:de",
         {{0, "02"}, {1, "4E"}, {2, "57"}, {3, "0A"}, {4, "BC"}, {5, "DE"}},
         ip1},
        {"single digits closed by a dash or a colon",
         3,
         "1-a:5",
         {{3, "01"}, {4, "0A"}, {5, "5"}},
         5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(StartAt(c.from)) << "the field never got the keyboard focus";
        XType(c.typed);
        // The focus is awaited before the texts are compared, as leaving a field is what rewrites
        // it. In "1-a:5" the first two become "01" and "0A", while the last keeps "5" because the
        // focus is still in it.
        EXPECT_TRUE(PumpUntil([&] { return wxWindow::FindFocus() == Focusable(c.focus); }, 2s));
        // The fields that lost the focus show their rewritten texts; the one
        // that has it shows what was typed into it.
        Fields expected = initial_;
        for (const auto& [field, text] : c.fields) {
            expected[field] = text;
        }
        EXPECT_EQ(Shown(), expected);
    }
    // The caret is in octet 2: what follows goes there.
    ASSERT_TRUE(StartAt(kFirstIpField));
    XType("192.7");
    EXPECT_EQ(FieldControl(kFirstIpField + 1)->GetValue(), "7");
    EXPECT_EQ(FieldControl(kFirstIpField)->GetValue(), "192");
}

TEST_F(TolvaneAddressEntry, TheSwallowedSeparatorLeavesTheSelectedTextAlone) {
    // Octet 2 holds an earlier value, selected when the focus arrives.
    ASSERT_TRUE(StartAt(kFirstIpField));
    // Must come after StartAt, which puts every field back to its baseline. Field 7 is this same
    // second octet.
    FieldControl(kFirstIpField + 1)->ChangeValue("77");
    XType("100.");
    ASSERT_TRUE(PumpUntil([&] { return wxWindow::FindFocus() == FieldControl(7); }, 2s));
    EXPECT_EQ(FieldControl(7)->GetValue(), "77");
    long from = 0;
    long to = 0;
    FieldControl(7)->GetSelection(&from, &to);
    EXPECT_EQ(from, 0);
    EXPECT_EQ(to, 2);
    // Shows that the selection still works: the digit replaces "77". Had the dropped dot cleared
    // the selection, the old digits would remain beside the new one.
    XType("5");
    EXPECT_EQ(FieldControl(7)->GetValue(), "5");
}

void SetClipboard(const wxString& text) {
    ASSERT_TRUE(wxTheClipboard->Open());
    // The clipboard takes ownership of the data object, so it is not deleted here.
    wxTheClipboard->SetData(new wxTextDataObject(text));
    wxTheClipboard->Close();
}

// A whole address goes to its own fields wherever it is pasted: in octet 3 it still fills octets 1
// to 4. A partial MAC address fills from the focused byte, so "0-c0-32" in byte 4 gives "00",
// "C0", "32". Plain "12" just replaces the selected text and the focus stays.
TEST_F(TolvaneAddressEntry, APastedAddressFillsItsFields) {
    struct Case {
        const char* what;
        std::size_t into;
        const char* clipboard;
        std::vector<std::pair<std::size_t, std::string>> fields;
        std::size_t focus;
    };
    const std::size_t ip1 = kFirstIpField;
    const std::vector<std::pair<std::size_t, std::string>> whole_ip = {
        {ip1, "192"}, {ip1 + 1, "168"}, {ip1 + 2, "0"}, {ip1 + 3, "123"}};
    const std::vector<std::pair<std::size_t, std::string>> whole_mac = {
        {0, "02"}, {1, "4E"}, {2, "57"}, {3, "00"}, {4, "00"}, {5, "32"}};
    const std::vector<Case> cases = {
        {"an IP address into octet 1", ip1, "192.168.0.123", whole_ip, kSetAfterFields},
        {"an IP address with a line end, into octet 3", ip1 + 2, " 192.168.0.123\n", whole_ip,
         kSetAfterFields},
        {"a MAC address with dashes into byte 1", 0, "02-4E-57-00-00-32", whole_mac, ip1},
        {"a MAC address with colons into byte 1", 0, "02:4e:57:00:00:32", whole_mac, ip1},
        {"the last three bytes into byte 4", 3, "0-c0-32", {{3, "00"}, {4, "C0"}, {5, "32"}}, ip1},
        {"no address: the field takes it as any paste", ip1, "12", {{ip1, "12"}}, ip1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetClipboard(wxString::FromUTF8(c.clipboard));
        ASSERT_TRUE(StartAt(c.into)) << "the field never got the keyboard focus";
        XKey('V', wxMOD_CONTROL);
        EXPECT_TRUE(PumpUntil([&] { return wxWindow::FindFocus() == Focusable(c.focus); }, 2s));
        Fields expected = initial_;
        for (const auto& [field, text] : c.fields) {
            expected[field] = text;
        }
        EXPECT_TRUE(PumpUntil([&] { return Shown() == expected; }, 2s))
            << testing::PrintToString(Shown());
    }
}

void WriteProgram(const std::string& path, const std::string& text, mode_t mode) {
    fleetdesk::test::WriteFile(path, text);
    // chmod sets the exact mode whatever the umask is; the cases depend on the execute bits being
    // there or not.
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// Each case makes starting the opener end differently. A script whose interpreter is missing
// exists and is executable, yet the system reports "no such file" when it is run, hence the "not
// found" row rather than the one for no opener.
TEST_F(TolvaneAddressEntry, TheBannerLinkNamesWhyTheBrowserDidNotOpen) {
    struct Case {
        const char* what;
        const char* opener;  // "xdg-open" on the search path (nullptr: none)
        mode_t mode;
        const char* row;  // the status box's last row afterwards ("": none added)
    };
    const std::vector<Case> cases = {
        {"no opener", nullptr, 0,
         "> Error: There is no application associated with the given file name extension."},
        {"an opener that may not be run", "#!/bin/sh\nexit 0\n", 0644,
         "> Error: The operating system denied access to the specified file."},
        {"an opener whose interpreter is missing", "#!/nonexistent/interpreter\n", 0755,
         "> Error: The specified file was not found."},
        {"an opener that opens the page", "#!/bin/sh\nexit 0\n", 0755, ""},
    };
    dialog_->set_device_address("192.168.0.123");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        if (c.opener != nullptr) {
            WriteProgram(dir / "xdg-open", c.opener, c.mode);
        }
        launcher_ = std::make_unique<BrowserLauncher>(dir.path().string());
        dialog_->SetBanner(2);
        // The banner period is 0, so nothing advances the banner unless the test does.
        dialog_->BannerTick();
        ASSERT_TRUE(dialog_->banner_is_link());
        // A marker row: it separates this case from the error row of the previous one, and it must
        // still be last when the opener succeeds.
        dialog_->LogStatus(0, "> before\r\n");
        ASSERT_TRUE(PumpUntil([&] { return !Rows().empty() && Rows().back() == "> before"; }));
        urls_.clear();
        XClick(*Control<wxWindow>(kIdBannerLink));
        ASSERT_TRUE(PumpUntil([&] { return !urls_.empty(); }, 5s));
        EXPECT_EQ(urls_, std::vector<std::string>{"http://192.168.0.123/QuickStart/Qlogin.php"});
        // The successful case has no new row to wait for, so a fixed pause gives an unwanted one
        // time to appear.
        PumpFor(100ms);
        EXPECT_EQ(Rows().back(), *c.row != '\0' ? c.row : "> before");
    }
    Photograph("tolvane-banner-link-failed.png");
}

}  // namespace
}  // namespace tolvane::ui

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests needs no windows, so it works without starting an X server or the toolkit.
    if (::testing::GTEST_FLAG(list_tests)) {
        return RUN_ALL_TESTS();
    }
    // Lives until main returns, so the toolkit has an empty home directory of its own for the
    // whole run; HOME must be set before the toolkit starts.
    fleetdesk::test::TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    // RunWindowTests takes over the wxApp. The callback runs once the toolkit is up and sends its
    // log to stderr, because the default GUI log target shows messages in dialogs that would take
    // the focus from the tests.
    return fleetdesk::test::RunWindowTests(
        argv[0], new wxApp, tolvane::ui::g_skip, &tolvane::ui::g_display,
        [] { delete wxLog::SetActiveTarget(new wxLogStderr); },
        fleetdesk::test::WithWindowManager::Yes);
}
