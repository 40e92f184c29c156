// fleetdesk-cli host import | export: the inventory of a workspace in and
// out as CSV. The `host` command (cmd_host.cpp) declares them as its
// actions and appends their help to its own.
#pragma once

#include <string>

#include "fleetdesk/cli/command_line.h"

namespace fleetdesk::cli {

// Declare `host import` and `host export` below the `host` command.
void DeclareHostImport(CommandNode& host);
void DeclareHostExport(CommandNode& host);

// Their usage lines and the description of the file format, for
// `fleetdesk-cli host --help`.
std::string HostImportHelp();

}  // namespace fleetdesk::cli
