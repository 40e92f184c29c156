// fleetdesk-cli: a command-line front end to the device library, for
// scripting and automation. Each command is registered by its cmd_*.cpp file.
#include <iostream>

#include "build_constants.h"
#include "common/pacing.h"
#include "fleetdesk/cli/cli_common.h"
#include "fleetdesk/core/disable_core_dumps.h"

namespace {

void PrintOverview() {
    std::cout << "usage: fleetdesk-cli COMMAND [options]\n\n"
                 "Commands:\n";
    for (const auto& [name, cmd] : fleetdesk::cli::Commands()) {
        std::cout << "  " << name;
        for (std::size_t i = name.size(); i < 14; ++i) {
            std::cout << ' ';
        }
        std::cout << " " << cmd.summary << "\n";
    }
    std::cout << "\n'fleetdesk-cli COMMAND --help' describes a command.\n"
                 "The master password of a workspace comes from --master-password-file FILE,\n"
                 "else FLEETDESK_MASTER_PASSWORD, else a prompt; the device password of a\n"
                 "unit from --device-password-file FILE, else FLEETDESK_DEVICE_PASSWORD, else\n"
                 "a prompt. Every command that names a workspace takes --workspace FILE.\n"
                 "With --json, every result and every error is one JSON document on\n"
                 "standard output.\n";
}

}  // namespace

int main(int argc, char** argv) {
    using namespace fleetdesk::cli;
    // Before any password is read: the process is about to hold the master
    // password and decrypted device passwords.
    fleetdesk::core::DisableCoreDumps();
    // Every wait of the program is multiplied by this factor; a value that
    // is not one must not silently become 1.
    if (const auto error = fleetdesk::TimeScaleEnvironmentError()) {
        PrintError(*error);
        return kExitUsage;
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    for (const auto& a : args) {
        if (a == "--") {
            break;
        }
        if (a == "--json") {
            EnableJsonErrors();
        }
    }
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        PrintOverview();
        return args.empty() ? kExitUsage : kExitOk;
    }
    if (args[0] == "--version") {
        std::cout << "fleetdesk-cli " << fleetdesk::build::kVersion << "\n";
        return kExitOk;
    }
    const auto& commands = Commands();
    auto it = commands.find(args[0]);
    if (it == commands.end()) {
        PrintError("unknown command '" + args[0] + "' (see fleetdesk-cli --help)");
        FinishJsonErrors(kExitUsage);
        return kExitUsage;
    }
    args.erase(args.begin());
    for (const auto& a : args) {
        if (a == "--help" || a == "-h") {
            std::cout << it->second.usage;
            return kExitOk;
        }
    }
    int status = kExitFailure;
    try {
        status = it->second.run(args);
    } catch (const std::exception& e) {
        PrintError(e.what());
        status = kExitFailure;
    }
    FinishJsonErrors(status);
    return status;
}
