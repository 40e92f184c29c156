/*
 * Reads the command line of the windowless modes and runs them. ParseHeadlessArguments turns the
 * arguments into options, and RunHeadless starts one listener or recovery server for each address,
 * all handed the same log, ping service, commands and thread count, which are locals of
 * RunHeadless. Their lines reach the terminal through one locked print function. The calling
 * thread blocks the signals before it starts anything, waits in sigwait, then stops the objects,
 * waits for the count to reach zero and only then destroys them.
 */
#include "headless.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>

#include "adapters.h"
#include "announcement_listener.h"
#include "common/pacing.h"
#include "icmp_ping.h"
#include "net_commands.h"
#include "recovery_listener.h"
#include "status_log.h"
#include "tftp_packet.h"
#include "worker_count.h"

namespace tolvane {

std::optional<HeadlessOptions> ParseHeadlessArguments(const std::vector<std::string>& args,
                                                      std::string& error, bool& help) {
    HeadlessOptions options;
    bool chosen = false;
    help = false;
    // This scan comes first so that a command line meant for the dialog returns without an error,
    // whatever unknown words it holds. Once one of these four is present, the loop below refuses
    // any word it does not know.
    const bool headless = std::any_of(args.begin(), args.end(), [](const std::string& a) {
        return a == "--recovery" || a == "--listen" || a == "--address" || a == "--help";
    });
    if (!headless) {
        // Everything else belongs to the dialog (and the toolkit).
        return std::nullopt;
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--recovery" || a == "--listen") {
            const auto run =
                a == "--recovery" ? HeadlessOptions::Run::Recovery : HeadlessOptions::Run::Listen;
            // Repeating the same mode is accepted; only a change of mode is an error.
            if (chosen && run != options.run) {
                error = "--recovery and --listen exclude each other";
                return std::nullopt;
            }
            options.run = run;
            chosen = true;
        } else if (a == "--address") {
            if (i + 1 >= args.size()) {
                error = "--address needs a dotted IPv4 address";
                return std::nullopt;
            }
            // The increment consumes the value, so the loop does not take it for an argument of
            // its own. The text is checked later, in RunHeadless.
            options.addresses.push_back(args[++i]);
        } else if (a == "--help" || a == "-h") {
            // Parsing ends at the first decisive word: "--help --bogus" gives help, while "--bogus
            // --help" gives the error.
            help = true;
            return std::nullopt;
        } else {
            error = "unknown argument: " + a;
            return std::nullopt;
        }
    }
    // This can only be decided after the loop, because --address may stand before the mode it
    // belongs to.
    if (!options.addresses.empty() && !chosen) {
        error = "--address needs --recovery or --listen";
        return std::nullopt;
    }
    if (!chosen) {
        return std::nullopt;
    }
    return options;
}

std::string HeadlessUsage() {
    return "usage: tolvane                                 the dialog\n"
           "       tolvane --recovery [--address A]...    DHCP/BOOTP and TFTP recovery servers\n"
           "       tolvane --listen [--address A]...      the announcement listener\n"
           "Without a window the status lines go to standard output until SIGINT or SIGTERM;\n"
           "--address (repeatable) picks local addresses, all of them by default.\n";
}

std::string PrintedLine(const std::string& entry) {
    std::string text;
    for (char c : entry) {
        if (c != '\r') {
            text += c;
        }
    }
    const auto first = text.find_first_not_of('\n');
    if (first == std::string::npos) {
        return {};
    }
    // Line ends inside the text stay. For "\n> A\n" the first kept index is 1 and the last is 3,
    // so 3 characters remain: "> A".
    return text.substr(first, text.find_last_not_of('\n') - first + 1);
}

int RunHeadless(const HeadlessOptions& options) {
    // Every thread started from here on inherits the blocked signals, so
    // sigwait below is the one place that takes them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // Listener threads print too, so one mutex covers both streams and keeps each text and its
    // flush together. The flush makes lines appear at once even when output goes to a pipe.
    std::mutex out_mutex;
    auto print = [&](std::FILE* stream, const std::string& text) {
        std::lock_guard lock(out_mutex);
        std::fputs(text.c_str(), stream);
        std::fflush(stream);
    };

    const auto local = ReadLocalAddresses();
    std::vector<std::string> addresses = options.addresses;
    if (addresses.empty()) {
        addresses = local.value_or(std::vector<std::string>{});
    } else {
        // The comparison is by exact text, and a failed read of the local addresses refuses each
        // requested one. Nothing has been started yet, so returning here needs no cleanup.
        for (const auto& a : addresses) {
            if (!local || std::find(local->begin(), local->end(), a) == local->end()) {
                print(stderr, "tolvane: " + a + " is not an address of this machine\n");
                return 2;
            }
        }
    }

    const fleetdesk::Pacing& pacing = fleetdesk::Pacing::Production();
    const CPing ping(IcmpSocketPolicy::DatagramThenRaw, pacing);
    NetCommands commands(pacing);
    StatusLog log;
    // Set before the first LogStatus call below, so that the header lines are echoed as well.
    log.set_echo([&](const std::string& entry) {
        const std::string line = PrintedLine(entry);
        if (!line.empty()) {
            print(stdout, line + "\n");
        }
    });
    auto status_line = [&](const std::string& text) {
        if (!text.empty()) {
            print(stdout, ShownText(text) + "\n");
        }
    };
    const bool recovery = options.run == HeadlessOptions::Run::Recovery;
    const int mode_number = recovery ? 3 : 1;
    log.set_mode(recovery ? Mode::Recovery : Mode::Automatic);
    // Without requested addresses `local` itself is passed, so a failed read stays nullopt here
    // instead of looking like an empty list, as it does in `addresses`.
    for (const auto& line :
         ListNicsHeader(mode_number, ReadHostName(),
                        options.addresses.empty() ? local : std::optional(addresses))) {
        log.LogStatus(mode_number, line);
    }

    // Declared ahead of the two vectors, so these outlive the listeners and servers that are
    // handed them.
    WorkerCount count;
    std::atomic<bool> gate{true};
    std::atomic<bool> answers{false};
    DetectionFlag detection(status_line);
    std::vector<std::unique_ptr<MListener>> listeners;
    std::vector<std::unique_ptr<MRecoveryListener>> servers;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        log.LogStatus(mode_number, NicLine(i + 1, addresses[i]));
        if (recovery) {
            // The initializers are positional and must follow the member order of
            // RecoveryServices. The lambdas capture locals by reference, so no server may outlive
            // this function.
            RecoveryServices services{
                log,
                commands,
                ping,
                pacing,
                count,
                gate,
                &answers,
                ProgramBootFolders(),
                status_line,
                {},
                {},
                {},
                [&](const std::string& text) { print(stderr, WithoutStrayControls(text)); }};
            servers.push_back(std::make_unique<MRecoveryListener>(std::move(services), addresses[i],
                                                                  addresses.size()));
            servers.back()->Start();
        } else {
            ListenerServices services{log, commands, ping, pacing, detection, count, {}, {}, {}};
            listeners.push_back(
                std::make_unique<MListener>(std::move(services), addresses[i], addresses.size()));
            listeners.back()->Start();
        }
    }
    log.LogStatus(mode_number, "\r\n> Listening.....\r\n");

    int signal = 0;
    // sigwait returns an error number on failure, hence the retry. Which signal came does not
    // matter, as both lead to the same shutdown.
    while (sigwait(&signals, &signal) != 0) {
    }
    // A run fills only one of the two vectors, so one of these loops has nothing to do.
    for (auto& l : listeners) {
        l->Stop();
    }
    for (auto& s : servers) {
        s->Stop();
    }
    // Stopping comes first, or this wait might not end; destroying comes after it, so that no
    // counted thread still runs when its object goes.
    count.WaitUntilZero(pacing);
    listeners.clear();
    servers.clear();
    commands.RemoveLeftovers();
    return 0;
}

}  // namespace tolvane
