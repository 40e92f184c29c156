// The tool without a window: `tolvane --recovery [--address A]...` runs the
// DHCP/BOOTP and TFTP recovery servers, `tolvane --listen [--address A]...`
// the announcement listeners, on the given local addresses (all by default),
// printing the status-box lines on standard output until SIGINT or SIGTERM.
// No wx.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tolvane {

struct HeadlessOptions {
    enum class Run { Recovery, Listen } run = Run::Recovery;
    std::vector<std::string> addresses;  // empty: every local address
};

// Parses the arguments after the program name. nullopt when none of
// --recovery, --listen, --address is among them (the dialog starts and the
// toolkit reads them); otherwise `error` is set for arguments that are
// wrong and `help` for --help.
std::optional<HeadlessOptions> ParseHeadlessArguments(const std::vector<std::string>& args,
                                                      std::string& error, bool& help);

// The usage text of the headless modes.
std::string HeadlessUsage();

// One status-box entry as a printed line: carriage returns dropped, the line
// ends around the text taken off, tabs kept. Empty for an entry of only line
// ends.
std::string PrintedLine(const std::string& entry);

// Runs until SIGINT or SIGTERM (blocked in every thread and taken with
// sigwait); returns the exit status: 0 after a signal, 2 when an address is
// not one of this machine's.
int RunHeadless(const HeadlessOptions& options);

}  // namespace tolvane
