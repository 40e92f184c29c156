// The tool's network services that need neither root nor a window: field
// texts and validation, the status box, the mode table, the banner, the
// command runner, the routing view's parser and the ping's reply check.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include <string>
#include <tuple>
#include <vector>

#include "common/pacing.h"
#include "tests/support/test_support.h"
#include "tolvane/net/adapters.h"
#include "tolvane/net/address_fields.h"
#include "tolvane/net/banner_state.h"
#include "tolvane/net/capabilities.h"
#include "tolvane/net/icmp_ping.h"
#include "tolvane/net/mode_machine.h"
#include "tolvane/net/net_commands.h"
#include "tolvane/net/network_watcher.h"
#include "tolvane/net/process_runner.h"
#include "tolvane/net/status_log.h"

namespace tolvane {
namespace {

// The cases fix how the text is read: blanks are dropped, the leading hex digits form the number,
// and it is shown as two upper-case digits. So " 7-" gives "07" and "F F" gives "FF". No leading
// digit, as in "G1" or "-1", gives "00", and so does a number above FF, as in "123".
TEST(TolvaneFields, MacByteIsRewrittenWhenItLosesTheFocus) {
    const struct {
        const char* typed;
        const char* shown;
    } cases[] = {
        {"", "00"},   {" ", "00"},  {"a", "0A"},   {"ab", "AB"}, {" 7-", "07"},   {"F F", "FF"},
        {"1-", "01"}, {"G1", "00"}, {"123", "00"}, {"-1", "00"}, {"  e4 ", "E4"}, {"0x", "00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NormaliseMacByte(c.typed), c.shown) << '"' << c.typed << '"';
    }
}

// Blanks are dropped and reading stops at the first character that is no digit, so "1a2" gives
// "1". A leading zero does not mean octal: "08" gives "8". The range is not checked at this point;
// "300" stays as typed and is left for ValidateIp to refuse.
TEST(TolvaneFields, IpOctetIsRewrittenAsItsLeadingDecimal) {
    const struct {
        const char* typed;
        const char* shown;
    } cases[] = {
        {"7.", "7"},    {"abc", "0"}, {"", "0"},    {" 1 9 2", "192"},
        {"300", "300"}, {"08", "8"},  {"1a2", "1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NormaliseIpOctet(c.typed), c.shown) << '"' << c.typed << '"';
    }
}

TEST(TolvaneFields, MacValidationRefusesBroadcastAndZero) {
    // A first byte of FF is enough for a refusal, even though the other bytes are not FF.
    EXPECT_FALSE(ValidateMac({"FF", "00", "00", "00", "00", "01"}));
    EXPECT_FALSE(ValidateMac({"00", "00", "00", "00", "00", "00"}));
    EXPECT_TRUE(ValidateMac({"00", "00", "00", "00", "00", "01"}));
    EXPECT_TRUE(ValidateMac({"02", "4E", "57", "12", "34", "56"}));
}

TEST(TolvaneFields, IpValidationFollowsTheOctetRanges) {
    const struct {
        IpFields ip;
        bool valid;
    } cases[] = {
        {{"127", "0", "0", "5"}, false},     {{"10", "0", "0", "0"}, false},
        {{"10", "0", "0", "1"}, true},       {{"0", "1", "1", "1"}, false},
        {{"256", "1", "1", "1"}, false},     {{"255", "255", "255", "255"}, true},
        {{"192", "256", "0", "1"}, false},   {{"192", "168", "256", "1"}, false},
        {{"192", "168", "0", "256"}, false}, {{"1", "0", "0", "1"}, true},
        {{"abc", "1", "1", "1"}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ValidateIp(c.ip), c.valid) << IpText(c.ip);
    }
}

// Bytes are padded to two upper-case hex digits, so 0x0a becomes 0A, while octets get no padding.
TEST(TolvaneFields, FieldsShowBytesInHexAndOctetsInDecimal) {
    EXPECT_EQ(MacText(MacFieldsOf({0x02, 0x4e, 0x57, 0x0a, 0xff, 0x00})), "02-4E-57-0A-FF-00");
    EXPECT_EQ(IpText(IpFieldsOf({192, 168, 0, 100})), "192.168.0.100");
    EXPECT_EQ(VendorOuiFields()[0].size(), 2u);
}

// The number given to LogStatus is the mode a message belongs to: 1 automatic, 2 manual, 3
// recovery. Messages with 0 are taken in automatic mode even though they name no mode. The result
// tells whether the message was kept.
TEST(TolvaneStatusLog, MessagesOfAnotherModeAreDropped) {
    StatusLog log;
    log.set_mode(Mode::Automatic);
    EXPECT_FALSE(log.LogStatus(3, "> recovery\r\n"));
    EXPECT_TRUE(log.LogStatus(0, "> always\r\n"));
    EXPECT_TRUE(log.LogStatus(1, "> automatic\r\n"));
    log.set_mode(Mode::Manual);
    // The same number was accepted two calls earlier. What counts is the mode at the time of
    // logging, so a worker that reports after the mode has changed is not shown.
    EXPECT_FALSE(log.LogStatus(1, "> late automatic\r\n"));
    EXPECT_TRUE(log.LogStatus(2, "> manual\r\n"));
    EXPECT_EQ(log.Lines(),
              (std::vector<std::string>{"> always\r\n", "> automatic\r\n", "> manual\r\n"}));
}

TEST(TolvaneStatusLog, NetworkTextIsShownWithItsControlsEscaped) {
    const struct Case {
        const char* what;
        // A std::string, not a character pointer, because one case holds a NUL byte, at which a
        // pointer's text would end. That case therefore gives its length of 4 explicitly.
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain", "unit-7", "unit-7"},
        {"UTF-8 stays", "Ger\xC3\xA4t \xE2\x82\xAC \xF0\x9F\x93\xA1",
         "Ger\xC3\xA4t \xE2\x82\xAC \xF0\x9F\x93\xA1"},
        {"line ends and tab", "a\r\nb\tc", "a\\x0D\\x0Ab\\x09c"},
        {"escape sequence", "\x1b[2J\x1b]0;x\x07", "\\x1B[2J\\x1B]0;x\\x07"},
        {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7F"},
        {"C1 control as UTF-8",
         "\xC2\x9B"
         "2J",
         "\\u009B2J"},
        {"stray bytes", "\x9B\xFF\xC3", "\\x9B\\xFF\\xC3"},
        {"overlong form", "\xC0\x8A", "\\xC0\\x8A"},
        {"surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ShownText(c.text), c.shown) << c.what;
    }
    // The tool's own entries keep their line ends and tabs; anything else is
    // escaped on its way into the box and out to the echo.
    EXPECT_EQ(WithoutStrayControls("\r\n> \t'x' must be here\r\n"), "\r\n> \t'x' must be here\r\n");
    StatusLog log;
    std::vector<std::string> echoed;
    // The echo receives each kept message after the escaping, so a terminal that shows it gets the
    // same text as the box.
    log.set_echo([&](const std::string& text) { echoed.push_back(text); });
    EXPECT_TRUE(log.LogStatus(0, "> a\x1b[31mred\xC2\x85\r\n"));
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"> a\\x1B[31mred\\u0085\r\n"});
    EXPECT_EQ(echoed, log.Lines());
}

TEST(TolvaneStatusLog, KeepsTheLast250Lines) {
    StatusLog log;
    int notified = 0;
    log.set_sink([&] { ++notified; });
    for (int i = 1; i <= 300; ++i) {
        log.LogStatus(0, "line " + std::to_string(i) + "\r\n");
    }
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 250u);
    EXPECT_EQ(lines.front(), "line 51\r\n");
    EXPECT_EQ(lines.back(), "line 300\r\n");
    // The sink is told of each message, also of those that push an older line out.
    EXPECT_EQ(notified, 300);
    log.Clear();
    EXPECT_TRUE(log.Lines().empty());
}

// Five modes with four buttons each give 20 rows, ten with steps and ten without, so each
// combination is covered. A new mode or button needs its own rows here.
TEST(TolvaneModeMachine, EveryTransitionOfTheTable) {
    using S = ModeStep;
    using B = ModeButton;
    const struct {
        Mode from;
        B button;
        // The steps in the order they must be carried out; an empty list means that the button
        // changes nothing in that mode. Where a row has a SetMode step, it comes before any step
        // that stops or starts something.
        std::vector<S> steps;
    } table[] = {
        {Mode::Manual, B::Automatic, {S::SetModeAutomatic, S::StartAutomatic, S::StartWatcher}},
        {Mode::Recovery,
         B::Automatic,
         {S::SetModeAutomatic, S::StopRecovery, S::StartAutomatic, S::StartWatcher}},
        {Mode::Firmware,
         B::Automatic,
         {S::SetModeAutomatic, S::HideFirmwareControls, S::StopUpgrade, S::StartAutomatic,
          S::StartWatcher}},
        {Mode::Automatic, B::Manual, {S::SetModeManual, S::StopListeners, S::ManualSetup}},
        {Mode::Recovery,
         B::Manual,
         {S::ClearRoutingText, S::SetModeManual, S::StopRecovery, S::ManualSetup}},
        {Mode::Firmware,
         B::Manual,
         {S::SetModeManual, S::HideFirmwareControls, S::IpFieldsToSpace, S::StopUpgrade,
          S::ManualSetup}},
        {Mode::Automatic,
         B::Recovery,
         {S::SetModeRecovery, S::StopListeners, S::ClearDeviceAddress, S::SetBannerInstruction,
          S::StartRecovery}},
        {Mode::Manual,
         B::Recovery,
         {S::SetModeRecovery, S::SetBannerInstruction, S::StartRecovery}},
        {Mode::Automatic, B::FirmwareUpgrade, {S::EnterFirmwareMode}},
        {Mode::Manual, B::FirmwareUpgrade, {S::EnterFirmwareMode}},
        // Everything else changes nothing.
        {Mode::Automatic, B::Automatic, {}},
        {Mode::Manual, B::Manual, {}},
        {Mode::Recovery, B::Recovery, {}},
        {Mode::Firmware, B::FirmwareUpgrade, {}},
        {Mode::Firmware, B::Recovery, {}},
        {Mode::Recovery, B::FirmwareUpgrade, {}},
        {Mode::Restarting, B::Automatic, {}},
        {Mode::Restarting, B::Manual, {}},
        {Mode::Restarting, B::Recovery, {}},
        {Mode::Restarting, B::FirmwareUpgrade, {}},
    };
    for (const auto& row : table) {
        // Compares the whole list, so steps in a wrong order fail just like missing ones.
        EXPECT_EQ(TransitionSteps(row.from, row.button), row.steps)
            << "from " << static_cast<int>(row.from) << " button " << static_cast<int>(row.button);
    }
}

// With kind 1 the pair of images depends on the mode and there is no link. Kind 2 shows 148 and
// 150 with a link in the modes tried. Kind 3 has a pair of its own in recovery, 161 and 162, but
// shows the pair of kind 2 in automatic.
TEST(TolvaneBanner, PairsAndLinkPathsFollowTheState) {
    const struct {
        Mode mode;
        int kind;
        // The two image numbers the banner alternates between, one per tick.
        int first, second;
        bool link;
        const char* path;
    } cases[] = {
        {Mode::Automatic, 1, 144, 146, false, "/QuickStart/Qlogin.php"},
        {Mode::Manual, 1, 155, 156, false, "/QuickStart/Qlogin.php"},
        {Mode::Recovery, 1, 159, 160, false, "/QuickStart/Qlogin.php"},
        {Mode::Firmware, 1, 159, 160, false, "/"},
        {Mode::Automatic, 2, 148, 150, true, "/QuickStart/Qlogin.php"},
        {Mode::Manual, 2, 148, 150, true, "/QuickStart/Qlogin.php"},
        {Mode::Recovery, 2, 148, 150, true, "/"},
        {Mode::Recovery, 3, 161, 162, true, "/"},
        {Mode::Automatic, 3, 148, 150, true, "/"},
    };
    for (const auto& c : cases) {
        BannerState banner;
        banner.SetBanner(c.kind, c.mode);
        // Three ticks show the whole cycle. For automatic mode and kind 1 the images are 144, 146
        // and 144 again, and only the first tick after SetBanner reports a reload.
        const BannerFrame a = banner.Tick(c.mode);
        const BannerFrame b = banner.Tick(c.mode);
        const BannerFrame again = banner.Tick(c.mode);
        EXPECT_TRUE(a.reloaded);
        EXPECT_FALSE(b.reloaded);
        EXPECT_EQ(a.image, c.first) << "kind " << c.kind << " mode " << static_cast<int>(c.mode);
        EXPECT_EQ(b.image, c.second);
        EXPECT_EQ(again.image, c.first);
        EXPECT_EQ(a.link, c.link);
        EXPECT_EQ(banner.link_path(), c.path);
        // The search gives null for a number it does not know, and the lines below use the result
        // directly; hence ASSERT and not EXPECT.
        ASSERT_NE(FindBannerImage(a.image), nullptr);
        ASSERT_NE(FindBannerImage(b.image), nullptr);
        // Both images of a pair carry the same caption and differ in colour, so the banner blinks
        // without its text changing.
        EXPECT_STREQ(FindBannerImage(a.image)->caption, FindBannerImage(b.image)->caption);
        const auto colour = [](const BannerImage* i) {
            return std::tuple(i->red, i->green, i->blue);
        };
        EXPECT_NE(colour(FindBannerImage(a.image)), colour(FindBannerImage(b.image)));
    }
}

TEST(TolvaneAdapters, ListingTexts) {
    // The first argument decides the wording when there are no adapters: with 1 the line is an
    // error, with 3 it is a plain count of 0. An address list that could not be read gives the
    // same error line as an empty one.
    EXPECT_EQ(ListNicsHeader(1, std::string("bench"), std::vector<std::string>{}),
              (std::vector<std::string>{"> Error: No NIC found on this machine (bench):\r\n"}));
    // A missing host name adds a warning in front and leaves the brackets empty; the count is
    // still given.
    EXPECT_EQ(ListNicsHeader(1, std::nullopt, std::vector<std::string>{"10.0.0.2", "10.1.0.2"}),
              (std::vector<std::string>{
                  "> Warning: The host name of this machine could not be obtained.\r\n",
                  "> 2 NICs found on this machine ():\r\n"}));
    EXPECT_EQ(ListNicsHeader(3, std::string("bench"), std::nullopt),
              (std::vector<std::string>{"> 0 NICs found on this machine (bench):\r\n"}));
    EXPECT_EQ(ListNicsHeader(1, std::string("bench"), std::nullopt),
              (std::vector<std::string>{"> Error: No NIC found on this machine (bench):\r\n"}));
    EXPECT_EQ(NicLine(2, "10.1.0.2"), "    - NIC2: 10.1.0.2\r\n");
    // With 1 the prefix is the bare mark, and with 2 it names the address.
    EXPECT_EQ(MessagePrefix(1, "10.0.0.2"), ">");
    EXPECT_EQ(MessagePrefix(2, "10.0.0.2"), "> [NIC 10.0.0.2]");
    AdapterList list;
    // More addresses than the list may hold are cut at kMaxAdapters and not refused.
    list.Set(std::vector<std::string>(20, "10.0.0.9"));
    EXPECT_EQ(list.Count(), kMaxAdapters);
    // Reads the real machine, whose adapters are unknown here, so only the rule about loopback is
    // checked; an empty list passes too.
    const auto local = ReadLocalAddresses();
    ASSERT_TRUE(local.has_value());
    for (const auto& address : *local) {
        // Searching backwards from position 0 finds the text only at the very start, so a result
        // of 0 means the address begins with 127.
        EXPECT_NE(address.rfind("127.", 0), 0u) << "loopback counts as no adapter";
    }
}

TEST(TolvaneWatcher, RunsWhileAWatchedModeLastsAndEndsOtherwise) {
    StatusLog log;
    log.set_mode(Mode::Automatic);
    AdapterList adapters;
    const fleetdesk::Pacing pacing(0.01);
    // Declared after the log and the adapter list, so it is destroyed before them. The null
    // callbacks leave the test with the running count as its only view of the thread.
    NetworkWatcher watcher(log, adapters, pacing, nullptr, nullptr);
    watcher.Start();
    EXPECT_EQ(watcher.running(), 1);
    watcher.Start();  // one thread at a time
    EXPECT_EQ(watcher.running(), 1);
    log.set_mode(Mode::Manual);
    // No Stop is called: the watcher has to see for itself that manual is not a watched mode.
    EXPECT_TRUE(fleetdesk::test::WaitFor([&] { return watcher.running() == 0; }));

    // Out of a watched mode and straight back: a watcher keeps running.
    log.set_mode(Mode::Recovery);
    watcher.Start();
    // The running watcher may or may not notice the short visit to manual mode. If it does, it
    // ends and Start has to replace it; if not, Start must not add a second one. The count has to
    // be exactly 1 in both cases, and 50 rounds give the two orders a chance to occur.
    for (int i = 0; i < 50; ++i) {
        log.set_mode(Mode::Manual);
        log.set_mode(Mode::Automatic);
        watcher.Start();
        EXPECT_EQ(watcher.running(), 1) << i;
    }
    // The count is read straight afterwards, so Stop must wait for the thread to end. The second
    // Stop finds nothing running and must return all the same.
    watcher.Stop();
    EXPECT_EQ(watcher.running(), 0);
    watcher.Stop();
}

// ---- command runner ----

std::string RunShell(const std::string& script, bool* ok = nullptr) {
    // The runner writes into this string, so it is declared first and outlives the runner.
    std::string output;
    CProcessRunner runner({"/bin/sh", "-c", script}, output, fleetdesk::Pacing(0.05));
    // True says that the command could be started; its exit status does not matter here.
    const bool ran = runner.Run();
    if (ok != nullptr) {
        *ok = ran;
    }
    return output;
}

// Guards the last read. A runner that stops reading as soon as it sees that the child has ended
// would lose what the child wrote since the previous poll. The expected text also shows that
// standard error lands in the same string, in the order written.
TEST(TolvaneProcessRunner, OutputPrintedJustBeforeExitIsKept) {
    // The child works a while (several polls) and prints its last words as
    // it ends; both outputs are collected.
    const std::string out = RunShell(
        "echo first; i=0; while [ $i -lt 30000 ]; do i=$((i+1)); done; "
        "printf 'last words'; echo ' and errors' >&2; exit 3");
    EXPECT_EQ(out, "first\nlast words and errors\n");
}

// The 5000 lines come to 43890 bytes. Counting the line feeds shows that none was lost or doubled
// where one read ends and the next begins, and the last line shows that the end arrived.
TEST(TolvaneProcessRunner, LargeOutputArrivesWhole) {
    const std::string out =
        RunShell("i=0; while [ $i -lt 5000 ]; do echo line$i; i=$((i+1)); done");
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5000);
    EXPECT_NE(out.find("line4999\n"), std::string::npos);
}

TEST(TolvaneProcessRunner, BackspacesBecomeSpacesAndPressAnyKeyIsCut) {
    // The shell's printf turns \b into a real backspace byte, which the runner replaces by a blank
    // without removing the character before it.
    EXPECT_EQ(RunShell("printf 'a\\bb'"), "a b");
    // The cut begins at "Press any key" and takes the rest of the text with it, while the line
    // before it stays.
    EXPECT_EQ(RunShell("printf 'routes\\nPress any key to continue . . . more'"), "routes\n");
}

// The reason is appended, so what the string already held is kept. The second line is the system's
// text for a file that does not exist.
TEST(TolvaneProcessRunner, CommandThatCannotStartLeavesTheReason) {
    std::string output = "before\n";
    CProcessRunner runner({"/nonexistent/tool", "x"}, output, fleetdesk::Pacing(0.05));
    EXPECT_FALSE(runner.Run());
    EXPECT_EQ(output, "before\nError creating process\r\nNo such file or directory\r\n");
}

TEST(TolvaneProcessRunner, ExitStatusIsKept) {
    std::string output;
    CProcessRunner runner({"/bin/sh", "-c", "exit 7"}, output, fleetdesk::Pacing(0.05));
    ASSERT_TRUE(runner.Run());
    // wait_status() is the raw status as wait delivers it, so the exit code may be taken from it
    // only once WIFEXITED has confirmed a normal end. Run returned true although the command ended
    // with 7.
    ASSERT_TRUE(WIFEXITED(runner.wait_status()));
    EXPECT_EQ(WEXITSTATUS(runner.wait_status()), 7);
    EXPECT_EQ(output, "");
}

// ---- routing view ----

TEST(TolvaneRoutingView, ReadsIpJsonRoutes) {
    // As `ip -4 -json route show table main` prints them (a multipath
    // route's next hops in a list of their own).
    const std::string output =
        R"([{"dst":"default","gateway":"10.0.2.2","dev":"eth0","protocol":"dhcp",)"
        R"("prefsrc":"10.0.2.15","metric":100,"flags":[]},)"
        R"({"dst":"10.0.2.0/24","dev":"eth0","protocol":"kernel","scope":"link",)"
        R"("prefsrc":"10.0.2.15","metric":100,"flags":[]},)"
        R"({"dst":"192.168.0.100","dev":"eth1","scope":"link","prefsrc":"192.168.0.1","flags":[]},)"
        R"({"type":"unreachable","dst":"10.9.0.0/16","flags":[]},)"
        R"({"dst":"192.168.5.0/24","gateway":"192.168.0.254","dev":"eth1","flags":["onlink"]},)"
        R"({"dst":"10.7.0.0/16","protocol":"static","metric":5,"flags":[],"nexthops":[)"
        R"({"gateway":"10.0.0.1","dev":"eth0","weight":1,"flags":[]},)"
        R"({"gateway":"10.0.1.1","dev":"eth1","weight":1,"flags":[]}]}])"
        "\n";
    const auto read = ReadIpRoutes(output);
    ASSERT_EQ(read.error, "");
    const auto& routes = read.entries;
    // The multipath route counts as one entry, not as one for each next hop.
    ASSERT_EQ(routes.size(), 6u);
    // The fields are type, destination, gateway, device, source, metric, protocol and scope. A
    // route without a "type" is read as unicast, and the metric becomes text although it is a
    // number in the JSON.
    EXPECT_EQ(routes[0], (RouteEntry{"unicast", "default", "10.0.2.2", "eth0", "10.0.2.15", "100",
                                     "dhcp", ""}));
    EXPECT_EQ(routes[1], (RouteEntry{"unicast", "10.0.2.0/24", "", "eth0", "10.0.2.15", "100",
                                     "kernel", "link"}));
    EXPECT_EQ(routes[2].destination, "192.168.0.100");
    // Keys that are absent give empty fields, here everything after the destination.
    EXPECT_EQ(routes[3], (RouteEntry{"unreachable", "10.9.0.0/16", "", "", "", "", "", ""}));
    EXPECT_EQ(routes[4].gateway, "192.168.0.254");
    // This route has no gateway or device of its own, so both are taken from the first of its two
    // next hops; the second one, by way of eth1, does not appear.
    EXPECT_EQ(routes[5],
              (RouteEntry{"unicast", "10.7.0.0/16", "10.0.0.1", "eth0", "", "5", "static", ""}));
    const std::string text = FormatRoutingTable(routes);
    // A search limited to position 0 checks that the text starts with the title and the column
    // heads.
    EXPECT_EQ(text.rfind("Active Routes:\nDestination\tGateway\tInterface\tSource\tMetric\n", 0),
              0u);
    EXPECT_NE(text.find("\ndefault\t10.0.2.2\teth0\t10.0.2.15\t100\n"), std::string::npos);
    // Shows how gaps are filled: no gateway reads as On-link and no metric as 0.
    EXPECT_NE(text.find("\n192.168.0.100\tOn-link\teth1\t192.168.0.1\t0\n"), std::string::npos);
    // A type other than unicast is written in front of the destination, and a missing device or
    // source is shown as a dash.
    EXPECT_NE(text.find("\nunreachable 10.9.0.0/16\tOn-link\t-\t-\t0\n"), std::string::npos);
    EXPECT_NE(text.find("\n10.7.0.0/16\t10.0.0.1\teth0\t-\t5\n"), std::string::npos);

    // An empty list is valid output, so there is no error, but the formatted text is empty as
    // well, without even the heads.
    const auto none = ReadIpRoutes("[]\n");
    EXPECT_EQ(none.error, "");
    EXPECT_TRUE(none.entries.empty());
    EXPECT_EQ(FormatRoutingTable(none.entries), "");
}

// Output that is no route list is refused as a whole, with the reason, and
// the view says so under its not-found text; nothing of it is shown.
TEST(TolvaneRoutingView, UnreadableJsonIsRefusedWithItsReason) {
    // 100000 lists inside each other. Reading them must neither exhaust the stack nor fail in some
    // other way; the reason is the ordinary one, since the first entry is a list and not an
    // object.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const struct {
        const char* name;
        std::string output;
        // Byte positions and entries count from 1. The output cut short is 30 bytes long, so the
        // fault is reported at byte 31, just past its end. Output that is not JSON is quoted after
        // the reason, without its closing line feed; empty output leaves nothing to quote.
        const char* reason;
    } cases[] = {
        {"nothing", "", "it is not JSON (at byte 1)"},
        {"ip's own error", "Error: any valid prefix is expected rather than \"x\".\n",
         "it is not JSON (at byte 1): Error: any valid prefix is expected rather than \"x\"."},
        {"cut short", R"([{"dst":"default","dev":"eth0")",
         "it is not JSON (at byte 31): [{\"dst\":\"default\",\"dev\":\"eth0\""},
        {"an object", R"({"dst":"default"})", "it is not a list"},
        {"a number in the list", "[1]", "entry 1: not an object"},
        {"no destination", R"([{"dst":"default"},{"dev":"eth0"}])", "entry 2: no \"dst\""},
        {"a line feed in a name", R"([{"dst":"default","dev":"eth0\nActive Routes:"}])",
         "entry 1: \"dev\" is not a single word"},
        {"a tab in a destination", R"([{"dst":"10.0.0.0/8\tx"}])",
         "entry 1: \"dst\" is not a single word"},
        {"an empty device", R"([{"dst":"default","dev":""}])",
         "entry 1: \"dev\" is not a single word"},
        {"a negative metric", R"([{"dst":"default","metric":-1}])",
         "entry 1: \"metric\" is not a single word"},
        {"an object as gateway", R"([{"dst":"default","gateway":{"a":1}}])",
         "entry 1: \"gateway\" is not a single word"},
        {"next hops of another shape", R"([{"dst":"default","nexthops":"10.0.0.1"}])",
         "entry 1: \"nexthops\" is not a list of objects"},
        {"a next hop with a bad device",
         R"([{"dst":"default","nexthops":[{"gateway":"10.0.0.1","dev":7.5}]}])",
         "entry 1: next hop: \"dev\" is not a single word"},
        {"deeply nested lists", deep, "entry 1: not an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = ReadIpRoutes(c.output);
        // One bad entry discards the whole list: in the case without a destination the first entry
        // is good, yet it is not returned. Words with a line feed or tab are refused because the
        // view separates its rows and columns with these characters.
        EXPECT_TRUE(read.entries.empty());
        EXPECT_EQ(read.error,
                  std::string("the output of `ip -json route` cannot be read: ") + c.reason);
        const RoutingView view = RoutingViewOf(c.output);
        EXPECT_FALSE(view.found);
        EXPECT_EQ(view.text, std::string(kRoutingTableNotFound) + "\n" + read.error);
    }
    // No `ip`, or no route: the not-found text alone.
    EXPECT_EQ(RoutingViewOf(std::nullopt).text, kRoutingTableNotFound);
    // A valid list without routes also counts as not found, but has no reason to add, unlike
    // output that could not be read.
    EXPECT_FALSE(RoutingViewOf(std::string("[]")).found);
    EXPECT_EQ(RoutingViewOf(std::string("[]")).text, kRoutingTableNotFound);
    const RoutingView shown = RoutingViewOf(std::string(R"([{"dst":"default","dev":"lo"}])"));
    EXPECT_TRUE(shown.found);
    EXPECT_EQ(shown.text,
              FormatRoutingTable({RouteEntry{"unicast", "default", "", "lo", "", "", "", ""}}));
}

TEST(TolvaneRoutingView, ReadsIpJsonNeighbours) {
    // As `ip -4 -json neigh` prints them.
    const auto read = ReadIpNeighbours(
        R"([{"dst":"192.0.2.1","dev":"eth0","lladdr":"02:fc:00:00:00:05","state":["STALE"]},)"
        R"({"dst":"10.9.8.7","dev":"lo","lladdr":"02:4e:57:0a:0b:0c","state":["PERMANENT"]},)"
        R"({"dst":"192.0.2.9","dev":"eth0","state":["FAILED"]},)"
        R"({"dst":"192.0.2.10","dev":"eth0","lladdr":"02:fc:00:00:00:06",)"
        R"("state":["REACHABLE","PROBE"]}])");
    ASSERT_EQ(read.error, "");
    // An entry without "lladdr" is kept with an empty link address, as a failed neighbour has
    // none. The states stay a list, since an entry can have several, as the last one does.
    EXPECT_EQ(read.entries, (std::vector<NeighbourEntry>{
                                {"192.0.2.1", "eth0", "02:fc:00:00:00:05", {"STALE"}},
                                {"10.9.8.7", "lo", "02:4e:57:0a:0b:0c", {"PERMANENT"}},
                                {"192.0.2.9", "eth0", "", {"FAILED"}},
                                {"192.0.2.10", "eth0", "02:fc:00:00:00:06", {"REACHABLE", "PROBE"}},
                            }));
    const struct {
        std::string output;
        const char* reason;
    } refused[] = {
        {"RTNETLINK answers: Operation not permitted\n",
         "it is not JSON (at byte 1): RTNETLINK answers: Operation not permitted"},
        {R"([{"dev":"eth0"}])", "entry 1: no \"dst\""},
        {R"([{"dst":"10.0.0.1","state":"STALE"}])", "entry 1: \"state\" is not a list"},
        {R"([{"dst":"10.0.0.1","state":["STALE",["x"]]}])",
         "entry 1: \"state\" holds something that is not a single word"},
        {R"([{"dst":"10.0.0.1","lladdr":"02:fc\u0000"}])",
         "entry 1: \"lladdr\" is not a single word"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.output);
        const auto r = ReadIpNeighbours(c.output);
        EXPECT_TRUE(r.entries.empty());
        EXPECT_EQ(r.error,
                  std::string("the output of `ip -json neigh` cannot be read: ") + c.reason);
    }
}

TEST(TolvaneRoutingView, MissingIpMeansNotFound) {
    // The tool is looked for only in the given directories, so an `ip` installed on the machine is
    // not found and no command can change its tables.
    NetCommands commands(fleetdesk::Pacing(0.05), {"/nonexistent"});
    EXPECT_EQ(commands.ToolPath(), "");
    // A missing tool is what makes these operations return false; a command that ran and failed
    // does not.
    EXPECT_FALSE(commands.RouteAdd("192.168.0.100", "192.168.0.1"));
    EXPECT_FALSE(commands.RouteDelete("192.168.0.100"));
    EXPECT_FALSE(commands.ArpAdd("192.168.0.100", "02-4E-57-00-00-01", "192.168.0.1"));
    EXPECT_FALSE(commands.ArpDelete("*"));
    EXPECT_FALSE(commands.RoutingTableOutput().has_value());
    EXPECT_EQ(commands.StaticNeighbours().error, "ip not found");
    // Dashes become colons. Five bytes instead of six, or a digit that is not hex, give no address
    // at all.
    EXPECT_EQ(LinkLayerAddress("02-4e-57-00-00-01"), "02:4e:57:00:00:01");
    EXPECT_FALSE(LinkLayerAddress("02-4e-57-00-00").has_value());
    EXPECT_FALSE(LinkLayerAddress("02-4e-57-00-00-0g").has_value());
}

// A stand-in `ip` that records each argument vector, one line per run, and
// fails like a refused command would.
class RecordingIp {
  public:
    RecordingIp() {
        const std::string script = dir_ / "ip";
        // Each argument is written in brackets of its own, so a value wrongly split in two or
        // joined with its neighbour shows up in the recorded line. The echo after the loop ends
        // the line of that run.
        fleetdesk::test::WriteFile(
            script, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> '" +
                        (dir_ / "calls") + "'\necho >> '" + (dir_ / "calls") +
                        "'\necho 'RTNETLINK answers: Operation not permitted' >&2\n"
                        "exit 2\n");
        // Without the execute permission the script could not be started as a command.
        chmod(script.c_str(), 0755);
    }
    std::vector<std::string> directories() const { return {dir_.path().string()}; }
    // One string per run, oldest first. It reads the file anew each time, so runs made after an
    // earlier call are included.
    std::vector<std::string> Calls() const {
        std::vector<std::string> calls;
        std::istringstream lines(fleetdesk::test::ReadFile(dir_ / "calls"));
        for (std::string line; std::getline(lines, line);) {
            calls.push_back(line);
        }
        return calls;
    }

  private:
    fleetdesk::test::TempDir dir_;
};

TEST(TolvaneIpCommands, ArgumentVectorsOfEachOperation) {
    // Lives outside the block below, because the destructor of NetCommands runs one more command
    // and the calls are read after that.
    RecordingIp ip;
    {
        NetCommands commands(fleetdesk::Pacing(0.05), ip.directories());
        // A failing command is not examined: only a missing tool is false.
        EXPECT_TRUE(commands.ArpAdd("10.9.8.7", "02-4E-57-0A-0B-0C", "127.0.0.1"));
        EXPECT_TRUE(commands.RouteAdd("10.9.8.7", "127.0.0.1"));
        EXPECT_TRUE(commands.ArpDelete("10.9.8.7"));
        EXPECT_TRUE(commands.RouteDelete("10.9.8.7"));
        // What the command printed on standard error is kept here, although the operation itself
        // returned true.
        EXPECT_NE(commands.last_output().find("Operation not permitted"), std::string::npos);
        EXPECT_TRUE(commands.ArpAdd("10.9.8.6", "02-4E-57-0A-0B-0D", "127.0.0.1"));
        EXPECT_TRUE(commands.ArpDelete("*"));
        EXPECT_TRUE(commands.RoutingTableOutput().has_value());
        EXPECT_NE(commands.StaticNeighbours().error, "");  // the stand-in prints no JSON
        // Text that is no address never reaches the command.
        EXPECT_TRUE(commands.RouteAdd("10.9.8.7; reboot", "127.0.0.1"));
        EXPECT_TRUE(commands.ArpAdd("10.9.8.5", "02-4E-57-0A-0B-0D; x", "127.0.0.1"));
        // The operations still return true for such text, so only the recorded calls show that
        // nothing was run for it.
        EXPECT_TRUE(commands.ArpDelete("$(reboot)"));
        EXPECT_TRUE(commands.RouteAdd("10.9.8.4", "127.0.0.1"));
    }  // the route to .4 is still there when the tool ends
    // The three calls with text that is no address have no line here. The last line comes from the
    // destructor, which deletes the route to 10.9.8.4. The link addresses got colons but kept
    // their upper-case digits.
    EXPECT_EQ(ip.Calls(), (std::vector<std::string>{
                              "[-4][neigh][replace][10.9.8.7][lladdr][02:4E:57:0A:0B:0C][dev][lo]"
                              "[nud][permanent]",
                              "[-4][route][replace][10.9.8.7/32][dev][lo][src][127.0.0.1]",
                              "[-4][neigh][flush][to][10.9.8.7][nud][all]",
                              "[-4][route][del][10.9.8.7/32]",
                              "[-4][neigh][replace][10.9.8.6][lladdr][02:4E:57:0A:0B:0D][dev][lo]"
                              "[nud][permanent]",
                              "[-4][neigh][flush][all]",
                              "[-4][neigh][del][10.9.8.6][dev][lo]",
                              "[-4][-json][route][show][table][main]",
                              "[-4][-json][neigh][show][nud][permanent]",
                              "[-4][route][replace][10.9.8.4/32][dev][lo][src][127.0.0.1]",
                              "[-4][route][del][10.9.8.4/32]",
                          }));
}

// A static entry that the neighbour table still lists after the tool took it
// back is reported; one that went is not. The stand-in `ip` lists one of the
// two entries as permanent whatever it was told to delete.
TEST(TolvaneIpCommands, StaticEntriesThatOutliveTheToolAreReported) {
    fleetdesk::test::TempDir dir;
    const std::string script = dir / "ip";
    // The script joins its arguments with blanks and looks for the neighbour listing. Any other
    // command prints nothing and succeeds, so the deletions appear to work while the listing stays
    // the same.
    fleetdesk::test::WriteFile(
        script,
        "#!/bin/sh\n"
        "case \"$*\" in\n"
        "  *-json\\ neigh\\ show*) printf '%s\\n' "
        "'[{\"dst\":\"10.9.8.7\",\"dev\":\"lo\",\"lladdr\":\"02:4e:57:0a:0b:0c\","
        "\"state\":[\"PERMANENT\"]},{\"dst\":\"10.9.8.9\",\"dev\":\"lo\",\"lladdr\":"
        "\"02:4e:57:0a:0b:0e\",\"state\":[\"PERMANENT\"]}]' ;;\n"
        "esac\n");
    chmod(script.c_str(), 0755);
    // Has to begin before the block ends, as the message is written when NetCommands is destroyed.
    testing::internal::CaptureStderr();
    {
        NetCommands commands(fleetdesk::Pacing(0.05), {dir.path().string()});
        ASSERT_TRUE(commands.ArpAdd("10.9.8.7", "02-4E-57-0A-0B-0C", "127.0.0.1"));
        ASSERT_TRUE(commands.ArpAdd("10.9.8.6", "02-4E-57-0A-0B-0D", "127.0.0.1"));
        const auto listed = commands.StaticNeighbours();
        ASSERT_EQ(listed.error, "");
        ASSERT_EQ(listed.entries.size(), 2u);
        EXPECT_EQ(listed.entries[0].link_address, "02:4e:57:0a:0b:0c");
    }
    // 10.9.8.9 is somebody else's entry: not the tool's to report.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tolvane: the static neighbour entry of 10.9.8.7 on lo could not be removed\n");
}

// ---- ping ----

std::vector<std::uint8_t> EchoReply(std::uint16_t id, std::uint16_t sequence, std::string data) {
    // Eight bytes of ICMP header, then the data. Bytes 0 and 1 stay 0, which is the type and code
    // of an echo reply, and the checksum in bytes 2 and 3 is left at 0.
    std::vector<std::uint8_t> m(8 + data.size(), 0);
    // Identifier and sequence go in network byte order, high byte first: 7 becomes 00 07.
    m[4] = static_cast<std::uint8_t>(id >> 8);
    m[5] = static_cast<std::uint8_t>(id & 0xFF);
    m[6] = static_cast<std::uint8_t>(sequence >> 8);
    m[7] = static_cast<std::uint8_t>(sequence & 0xFF);
    for (std::size_t i = 0; i < data.size(); ++i) {
        m[8 + i] = static_cast<std::uint8_t>(data[i]);
    }
    return m;
}

// Each message is checked against identifier 7, sequence 3 and 32 data bytes. A reply that differs
// in identifier or sequence is NotOurs, while one that matches but carries other or fewer letters
// is BadData.
TEST(TolvanePing, ReplyMustEchoTheLettersE) {
    const struct {
        std::vector<std::uint8_t> message;
        // When false, the identifier is not compared: the reply with 9 then matches, and with true
        // the same bytes are NotOurs.
        bool check_id;
        EchoCheck expected;
    } cases[] = {
        {EchoReply(7, 3, std::string(32, 'E')), true, EchoCheck::Match},
        {EchoReply(9, 3, std::string(32, 'E')), false, EchoCheck::Match},
        {EchoReply(9, 3, std::string(32, 'E')), true, EchoCheck::NotOurs},
        {EchoReply(7, 4, std::string(32, 'E')), true, EchoCheck::NotOurs},
        {EchoReply(7, 3, std::string(31, 'E') + "F"), true, EchoCheck::BadData},
        {EchoReply(7, 3, std::string(31, 'E')), true, EchoCheck::BadData},
        {{8, 0, 0, 0, 0, 7, 0, 3}, true, EchoCheck::NotOurs},
        {{0, 0, 0}, true, EchoCheck::NotOurs},
    };
    for (const auto& c : cases) {
        // The last two cases do not get as far as the data: type 8 is a request and not a reply,
        // and three bytes are too short for the header.
        EXPECT_EQ(CheckEchoReply(c.message.data(), c.message.size(), 7, c.check_id, 3, 32),
                  c.expected);
    }
}

TEST(TolvanePing, WithoutIcmpSocketsEveryPingFailsAtOnce) {
    const CPing ping(IcmpSocketPolicy::None, fleetdesk::Pacing(1.0));
    EXPECT_FALSE(ping.available());
    PingReply reply;
    // Starts as None, so the check for Unavailable proves that the call has set it.
    PingError error = PingError::None;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ping.PingUsingICMP("127.0.0.1", reply, PingOptions{}, &error));
    EXPECT_EQ(error, PingError::Unavailable);
    EXPECT_FALSE(ping.Ping("127.0.0.1", 3, 32));
    // Covers both calls, the second of which asks for 3 as its count. With no socket there is
    // nothing to wait for, so neither a reply timeout nor a pause between attempts may pass.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST(TolvaneCapabilities, CommandsKeepTheNetworkCapabilities) {
    // Another user normally lacks these capabilities and cannot pass them on, so the test is
    // skipped and not failed.
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs the capabilities to hand on (root)";
    }
    EXPECT_EQ(PassNetworkCapabilitiesToCommands(), 3);
    std::string output;
    // The command reads its own status from /proc, so the value is the one that arrived after the
    // start of a new program. The ambient set is what lets an ordinary program keep capabilities
    // across that step.
    CProcessRunner runner({"/bin/sh", "-c", "grep CapAmb /proc/self/status"}, output,
                          fleetdesk::Pacing(0.05));
    ASSERT_TRUE(runner.Run());
    // net_bind_service (10), net_admin (12) and net_raw (13): 0x3400.
    EXPECT_EQ(output, "CapAmb:\t0000000000003400\n");
}

}  // namespace
}  // namespace tolvane
