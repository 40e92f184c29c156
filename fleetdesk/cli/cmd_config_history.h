// The configuration history actions of `fleetdesk-cli config` (log, diff,
// show, prune), declared on the config command of cmd_snmp.cpp.
#pragma once

#include "fleetdesk/cli/command_line.h"

namespace fleetdesk::cli {

// The usage lines of the history actions, appended to the command's help.
extern const char* const kConfigHistoryUsage;

// Adds the actions to the `config` command node.
void DeclareConfigHistory(CommandNode& config);

}  // namespace fleetdesk::cli
