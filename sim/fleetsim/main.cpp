// fleetsim: plays a fleet of units on loopback addresses until stopped.
#include <signal.h>

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "build_constants.h"
#include "common/pacing.h"
#include "fleetdesk/vocabulary/device_types.h"
#include "sim/fleetsim/control_channel.h"
#include "sim/fleetsim/firmware_writer.h"
#include "sim/fleetsim/fleet.h"
#include "sim/fleetsim/fleet_config.h"

namespace {

using fleetdesk::sim::Fleet;
using fleetdesk::sim::FleetConfig;
using fleetdesk::sim::FleetOptions;

// The upper-case DEMO line is a placeholder that PrintUsage replaces. Defaults and limits are
// written out here by hand, so a change to an option's default in main or FleetOptions, or to a
// key in AddUnitText, needs the same change in this text.
constexpr const char* kUsage = R"(Usage: fleetsim [OPTIONS] [UNIT...]
       fleetsim write-firmware KIND FILE

Plays simulated units, each on its own loopback address, until SIGINT or
SIGTERM: an SNMPv1 agent on UDP 161 per unit; for the VardaBox kinds the Code
Update endpoint on UDP 69 (a complete microcode transfer reboots the unit into
its next firmware version) and a login page on TCP 80 (login.php); for the
Linux kinds (tiribox, kelmabox, linux) the unit's web server on TCP 80 (login,
configuration backup and restore, safe mode, firmware upload and
installation). Ports below 1024 need root.

UNIT is KIND[@ADDRESS][,KEY=VALUE]...
  KIND     vardabox2 | vardabox8 | tiribox | kelmabox | linux
  ADDRESS  127.x.y.z; omitted: the next free one from --first-address upward
  KEYS     password=TEXT      SNMP community and device password (default public)
           name=TEXT          sysName (default KIND-N, N the address's last byte)
           description=TEXT   sysDescr
           firmware=TEXT      firmware version text
           next-firmware=TEXT version after an upgrade (default: last number + 1)
           model=N|none       vendor model number answered (defaults: vardabox2 1,
                              vardabox8 2, tiribox 3, kelmabox 5, linux none)
           variant=old-firmware  a vardabox8 without the model object, or a
                              Linux unit of the older web generation (no
                              command script: upgrade.cgi and status.cgi)
           variant=silent     a unit that answers nothing
           count=N            N such units on consecutive addresses (from an
                              explicit ADDRESS they must fit in its /24)
           web=on|off         off: the unit has no web server (TCP 80 refuses
                              connections); default on
           announce=broadcast|ADDR  once serving, the unit announces itself
                              to UDP 1810 of ADDR (or by broadcast) as after a
                              press of its reset button
           latency=MS         this unit's reply delay (instead of --latency)
  Faults (busy, bad-upload, drop-upload and install-error belong to the web
  upgrade of the Linux kinds and are refused for the VardaBox kinds):
           web-password=TEXT  web login password differing from the community
           write-password=TEXT  SNMP SET community differing from password:
                              reads answered, writes with password dropped
           install-error=TEXT the installation fails half-way with TEXT
           fault=busy         an installation is already running (/tmp/installing)
           fault=bad-upload   the upload answers a wrong MD5
           fault=drop-upload  the connection is cut in the middle of an upload
           fault=no-return    the unit never comes back after a restart
           fault=keeps-firmware  an upgrade runs to its end, the unit
                              restarts, but comes back with its old firmware
           refuse=N           a VardaBox unit refuses to read N of its plain
                              configuration objects (noSuchName)
           (fault may be given more than once)
  Write "\," for a comma inside a value.

Options:
  --demo                 add the demo fleet (addresses 127.0.0.2 upward):
                         DEMO
  --fleet FILE           add the units of FILE: one UNIT per line, "#" comments
  --first-address ADDR   first automatic address (default 127.0.0.2)
  --snmp-port N          SNMP port of every unit (default 161)
  --codeupdate-port N    Code Update port of VardaBox units (default 69; 0 none)
  --http-port N          web port of every unit (default 80; 0 none)
  --time-scale X         scale every delay the units play: a positive number
                         (default 1, or the FLEETDESK_TIME_SCALE environment
                         variable)
  --reboot-seconds S     offline period of every restart (default 15)
  --install-seconds S    length of a Linux firmware installation (default 120)
  --event-log FILE|-     one JSON line per request: unit, protocol, operation,
                         object, value, [view,] result ("-" standard output)
  --latency MS           every reply of every unit (SNMP, Code Update, HTTP)
                         leaves MS milliseconds after its request (default 0;
                         real time, not scaled by --time-scale)
  --jitter MS            plus a random 0 to MS milliseconds per reply (the
                         replies of one unit keep their order)
  --control PATH         control socket (Unix domain, stream) of the running
                         fleet: one command per line, answered "ok" or
                         "error: REASON":
                           offline ADDRESS     the unit stops answering
                           online ADDRESS      it answers again
                           latency ADDRESS MS  its replies leave MS ms late
                           restart ADDRESS     it restarts (--reboot-seconds)
                         e.g. echo "offline 127.0.0.5" | nc -UN PATH
  --dump-dir DIR         on SIGUSR1, and when stopping, write each unit's stored
                         configuration to DIR/ADDRESS.cfg (lines in the
                         configuration-file format: [view] oid type value)
  -h, --help             this text
  --version              the program's version

write-firmware KIND FILE writes a firmware file for KIND that passes the
console's firmware checks and that a simulated unit of KIND installs (it
comes back with its next firmware version), then prints the file's MD5:
  vardabox2, vardabox8   a firmware package (ZIP with the main code image,
                         the web pages image and their checksum list)
  tiribox, kelmabox      a firmware image (.bin)
FILE is written beside itself and renamed into place; only a regular file
(or a symbolic link to one) is replaced, never a device node, FIFO, socket
or directory.
Try it: fleetdesk-cli firmware check FILE --kind KIND, then fleetdesk-cli
upgrade FILE --host ID.

When every endpoint listens, fleetsim prints one line per unit and then
"fleetsim: ready, N units" on standard output.
Exit status: 0 after a clean stop, 1 when a unit cannot start (write-firmware:
when the file cannot be written or is not a regular file), 2 on bad usage.
)";

void PrintUsage(std::FILE* to) {
    std::string text = kUsage;
    std::string demo;
    for (const auto& t : FleetConfig::DemoTexts()) {
        // Indents every text after the first by 25 blanks, the column where the placeholder
        // stands, so the list lines up.
        demo += (demo.empty() ? "" : "\n                         ") + t;
    }
    // Replaces the first "DEMO" only. The placeholder must therefore stay the first upper-case use
    // of that word, and must not vanish: without a match, replace would throw std::out_of_range.
    text.replace(text.find("DEMO"), 4, demo);
    std::fputs(text.c_str(), to);
}

// Returns the exit status for bad usage, so that main can report and leave in one statement.
int UsageError(const std::string& message) {
    std::fprintf(stderr, "fleetsim: %s\nTry 'fleetsim --help'.\n", message.c_str());
    return 2;
}

// A period in seconds: a finite number from 0 to a million (about 11 days;
// longer periods would overflow the millisecond count).
const CLI::Validator kSeconds(
    [](std::string& text) -> std::string {
        char* end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        // Rejects text with no number at its start, trailing characters as in "15s", and the "inf"
        // and "nan" that strtod accepts. The upper limit gives 1000000000 milliseconds.
        if (end == text.c_str() || *end != '\0' || !std::isfinite(v) || v < 0 || v > 1e6) {
            return "\"" + text + "\" is not a number of seconds from 0 to 1000000";
        }
        // An empty string is how a CLI11 validator says that the value is fine; any other text
        // becomes the parse error.
        return {};
    },
    "SECONDS");

// Only checks the text. main parses it again later and relies on this check having passed.
const CLI::Validator kTimeScale(
    [](std::string& text) -> std::string {
        if (!fleetdesk::ParseTimeScale(text)) {
            return "\"" + text +
                   "\" is not a positive number (1 plays real timing, 0.02 makes every delay 50 "
                   "times shorter)";
        }
        return {};
    },
    "X");

const CLI::Validator kFirmwareKind(
    [](std::string& text) -> std::string {
        // Lets through whatever ParseKindName knows, which includes the numbers 1 to 5 and linux;
        // WriteFirmwareCommand handles the outcome for linux.
        if (fleetdesk::sim::ParseKindName(text) == 0) {
            return "unknown kind \"" + text + "\" (use vardabox2, vardabox8, tiribox or kelmabox)";
        }
        return {};
    },
    "KIND");

// The console's kind names, except that a unit without model is named for
// what it plays rather than "Unknown device".
const char* KindName(int kind) {
    return kind == 5 ? "Linux unit" : fleetdesk::DeviceKindName(kind);
}

// Expects a kind that kFirmwareKind has already checked. Returns the exit status for main and
// prints the MD5 on success.
int WriteFirmwareCommand(const std::string& kind_text, const std::string& path) {
    const int kind = fleetdesk::sim::ParseKindName(kind_text);
    fleetdesk::sim::FirmwareWritten written;
    std::string error;
    if (!fleetdesk::sim::WriteFirmware(kind, path, &written, &error)) {
        std::fprintf(stderr, "fleetsim: %s\n", error.c_str());
        // A failure for kind 5 counts as bad usage, since the usage text offers no firmware file
        // for linux; for the other kinds it is a failed write.
        return kind == 5 ? 2 : 1;
    }
    std::printf("%s: %s for %s, MD5 %s\n", path.c_str(), written.format.c_str(),
                written.kind_name.c_str(), written.md5.c_str());
    return 0;
}

}  // namespace

// Runs in fixed stages: parse the options, answer the requests that need no fleet, resolve the
// units, block the signals, start the fleet and the control channel, then wait for signals until
// told to stop. Bad input ends with status 2 before any endpoint is opened; a failed start ends
// with 1.
int main(int argc, char** argv) {
    FleetOptions options;
    std::string time_scale;
    // Seconds are held as double so that fractions such as 0.5 work. These values always replace
    // the reboot and install defaults of FleetOptions, so a new default must be set here to have
    // an effect.
    double reboot_seconds = 15;
    double install_seconds = 120;
    std::string first_address = "127.0.0.2";
    std::vector<std::string> unit_texts;
    std::vector<std::string> fleet_files;
    bool demo = false;
    bool version = false;
    std::string firmware_kind;
    std::string firmware_file;
    int latency_ms = 0;
    int jitter_ms = 0;
    std::string control_path;

    // The help text is kUsage (PrintUsage), so the parser's own help stays
    // off; -h/--help ends the parse as a request for it.
    CLI::App app{"fleetsim", "fleetsim"};
    app.set_help_flag("-h,--help");
    app.allow_extras();  // an unknown option is reported below, in fleetsim's words
    app.add_flag("--version", version);
    app.add_flag("--demo", demo);
    // A vector option would otherwise swallow the words after it. With one value per --fleet,
    // "--fleet a.txt tiribox" leaves tiribox as a UNIT, and more files need the option again.
    app.add_option("--fleet", fleet_files)->type_name("FILE")->allow_extra_args(false);
    app.add_option("--first-address", first_address)->type_name("ADDR");
    // The SNMP port starts at 1 because the agent cannot be switched off, while 0 is allowed for
    // the next two ports and means no such endpoint.
    app.add_option("--snmp-port", options.snmp_port)->check(CLI::Range(1, 65535));
    app.add_option("--codeupdate-port", options.codeupdate_port)->check(CLI::Range(0, 65535));
    app.add_option("--http-port", options.http_port)->check(CLI::Range(0, 65535));
    // Kept as text so that an option not given, an empty string, can be told from a given one
    // further down.
    app.add_option("--time-scale", time_scale)->check(kTimeScale);
    app.add_option("--reboot-seconds", reboot_seconds)->check(kSeconds);
    app.add_option("--install-seconds", install_seconds)->check(kSeconds);
    app.add_option("--event-log", options.event_log)->type_name("FILE|-");
    app.add_option("--dump-dir", options.dump_dir)->type_name("DIR");
    // The same limit as the latency key of a unit text: ten minutes.
    app.add_option("--latency", latency_ms)->check(CLI::Range(0, 600000));
    app.add_option("--jitter", jitter_ms)->check(CLI::Range(0, 600000));
    app.add_option("--control", control_path)->type_name("PATH");
    app.add_option("UNIT", unit_texts);
    // Its KIND and FILE are required only when the subcommand is used, so a normal fleet run does
    // not ask for them.
    CLI::App* write_firmware =
        app.add_subcommand("write-firmware", "writes a firmware file for KIND to FILE");
    write_firmware->add_option("KIND", firmware_kind)->required()->check(kFirmwareKind);
    write_firmware->add_option("FILE", firmware_file)->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        // This handler must stand before the one for ParseError: CallForHelp derives from it, and
        // in the other order a request for help would end as a usage error.
        PrintUsage(stdout);
        return 0;
    } catch (const CLI::ParseError& e) {
        return UsageError(e.what());
    }
    // Words without a dash are taken by the UNIT positional, so what remains is an option that
    // nobody knows. Checked before --version, so a mistyped option is reported even then.
    if (const auto extras = app.remaining(); !extras.empty()) {
        return UsageError("unknown option " + extras.front());
    }
    if (version) {
        std::printf("fleetsim %s\n", std::string(fleetdesk::build::kVersion).c_str());
        return 0;
    }
    // Returns before any unit is configured, so writing firmware needs neither UNIT texts nor the
    // rights to open low ports.
    if (write_firmware->parsed()) {
        return WriteFirmwareCommand(firmware_kind, firmware_file);
    }
    // The cast cuts off fractions of a millisecond: 0.5 seconds gives 500. kSeconds has limited
    // the value, so the product fits easily.
    options.reboot = fleetdesk::Millis(static_cast<long long>(reboot_seconds * 1000));
    options.install = fleetdesk::Millis(static_cast<long long>(install_seconds * 1000));
    options.latency = fleetdesk::Millis(latency_ms);
    options.jitter = fleetdesk::Millis(jitter_ms);
    if (!time_scale.empty()) {
        // Dereferenced without a test because kTimeScale refused every text that does not parse.
        options.time_scale = *fleetdesk::ParseTimeScale(time_scale);
    } else if (auto problem = fleetdesk::TimeScaleEnvironmentError()) {
        // The environment is looked at only when the option is missing, so a bad variable does not
        // stop a run that gives --time-scale.
        return UsageError(*problem);
    } else {
        options.time_scale = fleetdesk::Pacing::Production().scale();
    }

    FleetConfig config(first_address);
    std::string error;
    if (demo) {
        config.AddDemo();
    }
    for (const auto& f : fleet_files) {
        if (!config.AddFleetFile(f, &error)) {
            return UsageError(error);
        }
    }
    for (const auto& t : unit_texts) {
        if (!config.AddUnitText(t, &error)) {
            return UsageError("unit \"" + t + "\": " + error);
        }
    }
    std::vector<fleetdesk::sim::UnitSetup> setups;
    // Conflicts between texts show up only here, once all sources are added, and still count as
    // bad usage.
    if (!config.Resolve(&setups, &error)) {
        return UsageError(error);
    }
    if (setups.empty()) {
        return UsageError("no units: give UNIT texts, --fleet FILE or --demo");
    }

    // Signals are taken by sigwait below; every thread started from here on
    // inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    // Must come before the fleet starts its threads. While blocked, a signal stays pending for
    // sigwait; unblocked, the default action of any of the three would end the process without a
    // stop or a dump.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    Fleet fleet(options);
    if (!fleet.Start(setups, &error)) {
        std::fprintf(stderr, "fleetsim: %s\n", error.c_str());
        return 1;
    }
    // Declared after fleet because it holds a pointer to it: locals are destroyed in reverse
    // order, so the channel goes first on every return.
    fleetdesk::sim::ControlChannel control(&fleet, options.reboot);
    if (!control_path.empty() && !control.Start(control_path, &error)) {
        std::fprintf(stderr, "fleetsim: %s\n", error.c_str());
        // The fleet is already serving at this point; its destructor stops it on the way out.
        return 1;
    }
    for (const auto& u : fleet.units()) {
        std::printf("%-15s %-10s %-16s firmware %s\n", u->address().c_str(), KindName(u->kind()),
                    u->name().c_str(), u->firmware().c_str());
    }
    std::printf("fleetsim: ready, %zu units\n", fleet.units().size());
    // Output to a pipe or file is held in a buffer, so without the flush a script waiting for the
    // ready line would not see it while the loop below sleeps.
    std::fflush(stdout);

    while (true) {
        int sig = 0;
        if (sigwait(&signals, &sig) != 0) {
            continue;
        }
        if (sig == SIGUSR1) {
            // A failed dump is only reported and the fleet keeps serving, so the signal can be
            // sent again.
            if (fleet.Dump(&error) < 0) {
                std::fprintf(stderr, "fleetsim: dump: %s\n", error.c_str());
            }
            continue;
        }
        // Reached for SIGINT and SIGTERM alone, the two other signals in the set.
        break;
    }
    // The channel stops before the fleet it acts on, so no command meets a fleet that is shutting
    // down.
    control.Stop();
    fleet.Stop();
    // Dumps after Stop, when no request can change a unit any more, so the files show the final
    // state. A failure is printed but leaves the exit status at 0.
    if (!options.dump_dir.empty() && fleet.Dump(&error) < 0) {
        std::fprintf(stderr, "fleetsim: dump: %s\n", error.c_str());
    }
    std::printf("fleetsim: stopped\n");
    return 0;
}
