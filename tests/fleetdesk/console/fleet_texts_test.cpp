// The texts of the one refusal box and of the status bar's fleet fields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fleetdesk/console/refusal_list.h"
#include "fleetdesk/console/status_texts.h"
#include "fleetdesk/vocabulary/device_types.h"

namespace fleetdesk {
namespace {

// Checks the exact wording built from lists of refusals, host counts and run progress. Refusals
// makes numbered hosts in which every third cannot be connected and the others differ in hardware,
// so a list of three or more mixes both reasons. RefusalListText joins a heading with such a list,
// and Lines measures the result. The status bar tests feed HostCounts one host at a time, or pass
// plain numbers, and compare the whole text.
std::vector<Refusal> Refusals(int count) {
    std::vector<Refusal> out;
    for (int i = 1; i <= count; ++i) {
        out.push_back(i % 3 == 0 ? NotConnectedRefusal("10.0.0." + std::to_string(i))
                                 : OtherKindRefusal("10.0.0." + std::to_string(i)));
    }
    return out;
}

// Counts line breaks plus one, so a text without a trailing newline gives its true number of lines
// and an empty text gives 1.
int Lines(const std::string& text) {
    int lines = 1;
    for (char c : text) {
        lines += c == '\n';
    }
    return lines;
}

TEST(RefusalList, ASingleHostKeepsItsOwnText) {
    // With one refusal the result is that refusal's full sentence, and neither a heading line nor
    // the short "address: reason" form appears.
    EXPECT_EQ(RefusalListText(ExcludedHeading(1), {OtherKindRefusal("10.0.0.7")}),
              "Hardware of \"10.0.0.7\" is different from other hosts.\nExcluded from the list.");
    EXPECT_EQ(RefusalListText(ExcludedHeading(1), {NotConnectedRefusal("10.0.0.7")}),
              "Host \"10.0.0.7\" cannot be connected.\nExcluded from the list.");
    EXPECT_EQ(RefusalListText(RemoveBusyHeading(1), {RemoveBusyRefusal("10.0.0.7", 3)}),
              "Host \"10.0.0.7\" is busy, cannot remove right now.");
    EXPECT_EQ(RefusalListText(StartFailureHeading(DeviceOp::SendFirmware, 1),
                              {StartFailureRefusal(DeviceOp::SendFirmware, "10.0.0.7", -27)}),
              "Sending firmware to host: 10.0.0.7 failed.\nError message: " + DeviceErrorText(-27));
    // An empty list yields an empty text even though a heading was given.
    EXPECT_EQ(RefusalListText("heading", {}), "");
}

TEST(RefusalList, ManyHostsAreListedWithTheirReasonsUpToTwenty) {
    // The counts sit on both sides of the limit. 20 hosts fit exactly: heading plus 20 names is 21
    // lines. 21 hosts need the closing line as well, giving 22, and 400 hosts stay at 22 because
    // only the number in that line grows, 400 - 20 = 380.
    const struct {
        int count;
        int lines;  // heading, the named hosts, "and N more"
        const char* last;
    } cases[] = {
        {2, 3, "10.0.0.2: hardware is different from other hosts"},
        {20, 21, "10.0.0.20: hardware is different from other hosts"},
        {21, 22, "and 1 more"},
        {400, 22, "and 380 more"},
    };
    for (const auto& c : cases) {
        const std::string text = RefusalListText(ExcludedHeading(c.count), Refusals(c.count));
        EXPECT_EQ(text.substr(0, text.find('\n')),
                  std::to_string(c.count) + " hosts were excluded from the list:")
            << c.count;
        EXPECT_EQ(Lines(text), c.lines) << text;
        EXPECT_EQ(text.substr(text.rfind('\n') + 1), c.last) << text;
        // The newlines on both sides pin a complete line, so a longer address or extra words after
        // the reason would not match.
        EXPECT_NE(text.find("\n10.0.0.1: hardware is different from other hosts\n"),
                  std::string::npos)
            << text;
        // Host 3 is the first one Refusals makes unconnectable, so its line must be missing for a
        // count of 2 and present for the larger ones.
        EXPECT_EQ(text.find("\n10.0.0.3: cannot be connected") != std::string::npos, c.count >= 3)
            << text;
        // Nothing past the limit is named.
        EXPECT_EQ(text.find("10.0.0.21:"), std::string::npos) << text;
    }
}

TEST(RefusalList, HeadingsNameTheRunAndTheCount) {
    EXPECT_EQ(StartFailureHeading(DeviceOp::GetConfiguration, 3),
              "Getting configuration from 3 hosts failed:");
    EXPECT_EQ(StartFailureHeading(DeviceOp::SendConfiguration, 3),
              "Sending configuration to 3 hosts failed:");
    // A failed restore of defaults shares the heading of a sent configuration.
    EXPECT_EQ(StartFailureHeading(DeviceOp::RestoreDefaults, 3),
              "Sending configuration to 3 hosts failed:");
    EXPECT_EQ(StartFailureHeading(DeviceOp::SendFirmware, 2),
              "Sending firmware to 2 hosts failed:");
    EXPECT_EQ(RemoveBusyHeading(2), "2 hosts are busy, cannot remove right now:");
    const std::string removal = RefusalListText(
        RemoveBusyHeading(2), {RemoveBusyRefusal("10.0.0.1", 4), RemoveBusyRefusal("10.0.0.2", 2)});
    // In a list the reason is the host's state name, while a single busy host gets a sentence that
    // leaves the state out.
    EXPECT_EQ(removal, std::string("2 hosts are busy, cannot remove right now:\n10.0.0.1: ") +
                           DeviceStateName(4) + "\n10.0.0.2: " + DeviceStateName(2));
    const std::string started =
        RefusalListText(StartFailureHeading(DeviceOp::SendFirmware, 2),
                        {StartFailureRefusal(DeviceOp::SendFirmware, "10.0.0.1", -27),
                         StartFailureRefusal(DeviceOp::SendFirmware, "10.0.0.2", -20)});
    EXPECT_EQ(started, "Sending firmware to 2 hosts failed:\n10.0.0.1: " + DeviceErrorText(-27) +
                           "\n10.0.0.2: " + DeviceErrorText(-20));
}

TEST(StatusTexts, HostCountsPutEveryHostInOneGroup) {
    HostCounts counts;
    for (int i = 0; i < 480; ++i) {
        counts.Count(true, true);
    }
    // Nine of these have an accepted password and nine do not, yet all 18 land in "not answering";
    // a login failure counts only for a host that answers. The groups therefore add up: 480 + 18 +
    // 2 = 500.
    for (int i = 0; i < 18; ++i) {
        counts.Count(false, i % 2 == 0);  // not answering, whatever its password did
    }
    counts.Count(true, false);
    counts.Count(true, false);
    EXPECT_EQ(HostCountsText(counts), "500 hosts, 480 answering, 18 not answering, 2 login failed");
    HostCounts one;
    one.Count(false, false);
    EXPECT_EQ(HostCountsText(one), "1 host, 0 answering, 1 not answering, 0 login failed");
    // Fresh counts start at zero, and zero takes the plural "hosts"; only 1 is singular.
    EXPECT_EQ(HostCountsText({}), "0 hosts, 0 answering, 0 not answering, 0 login failed");
}

TEST(StatusTexts, RunProgressNamesTheOperation) {
    const struct {
        DeviceOp op;
        const char* text;
    } cases[] = {
        {DeviceOp::GetConfiguration, "Getting configuration: 37 of 200 done, 2 failed"},
        {DeviceOp::SendConfiguration, "Sending configuration: 37 of 200 done, 2 failed"},
        {DeviceOp::RestoreDefaults, "Restoring default configuration: 37 of 200 done, 2 failed"},
        {DeviceOp::SendFirmware, "Sending firmware: 37 of 200 done, 2 failed"},
    };
    for (const auto& c : cases) {
        // The arguments after the operation are done, total and failed. Restoring defaults has its
        // own wording here, unlike in the failure heading.
        EXPECT_EQ(RunProgressText(c.op, 37, 200, 2), c.text);
    }
}

}  // namespace
}  // namespace fleetdesk
