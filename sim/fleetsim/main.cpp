// fleetsim: plays a fleet of units on loopback addresses until stopped.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "build_constants.h"
#include "fleetdesk/vocabulary/device_types.h"
#include "sim/fleetsim/fleet.h"
#include "sim/fleetsim/fleet_config.h"

namespace {

using fleetdesk::sim::Fleet;
using fleetdesk::sim::FleetConfig;
using fleetdesk::sim::FleetOptions;

constexpr const char* kUsage = R"(Usage: fleetsim [OPTIONS] [UNIT...]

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
           count=N            N such units on consecutive addresses
  Web faults of the Linux kinds:
           web-password=TEXT  login password differing from the community
           install-error=TEXT the installation fails half-way with TEXT
           fault=busy         an installation is already running (/tmp/installing)
           fault=bad-upload   the upload answers a wrong MD5
           fault=drop-upload  the connection is cut in the middle of an upload
           fault=no-return    the unit never comes back after a restart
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
  --time-scale X         scale every delay the units play (default 1, or the
                         FLEETDESK_TIME_SCALE environment variable)
  --reboot-seconds S     offline period of every restart (default 15)
  --install-seconds S    length of a Linux firmware installation (default 120)
  --event-log FILE|-     one JSON line per request: unit, protocol, operation,
                         object, value, [view,] result ("-" standard output)
  --dump-dir DIR         on SIGUSR1, and when stopping, write each unit's stored
                         configuration to DIR/ADDRESS.cfg (lines in the
                         configuration-file format: [view] oid type value)
  --help                 this text

When every endpoint listens, fleetsim prints one line per unit and then
"fleetsim: ready, N units" on standard output.
Exit status: 0 after a clean stop, 1 when a unit cannot start, 2 on bad usage.
)";

void PrintUsage(std::FILE* to) {
    std::string text = kUsage;
    std::string demo;
    for (const auto& t : FleetConfig::DemoTexts()) {
        demo += (demo.empty() ? "" : "\n                         ") + t;
    }
    text.replace(text.find("DEMO"), 4, demo);
    std::fputs(text.c_str(), to);
}

int UsageError(const std::string& message) {
    std::fprintf(stderr, "fleetsim: %s\nTry 'fleetsim --help'.\n", message.c_str());
    return 2;
}

bool ParseDouble(const char* text, double* out) {
    char* end = nullptr;
    *out = std::strtod(text, &end);
    return end && *end == '\0' && end != text && *out >= 0;
}

bool ParsePort(const char* text, int* out) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (!end || *end != '\0' || end == text || v < 0 || v > 65535) {
        return false;
    }
    *out = static_cast<int>(v);
    return true;
}

// The console's kind names, except that a unit without model is named for
// what it plays rather than "Unknown device".
const char* KindName(int kind) {
    return kind == 5 ? "Linux unit" : fleetdesk::DeviceKindName(kind);
}

}  // namespace

int main(int argc, char** argv) {
    FleetOptions options;
    if (const char* env = std::getenv("FLEETDESK_TIME_SCALE")) {
        double scale = 1;
        if (ParseDouble(env, &scale)) {
            options.time_scale = scale;
        }
    }
    std::string first_address = "127.0.0.2";
    std::vector<std::string> unit_texts;
    std::vector<std::string> fleet_files;
    bool demo = false;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const char** out) {
            if (i + 1 >= argc) {
                return false;
            }
            *out = argv[++i];
            return true;
        };
        const char* v = nullptr;
        if (arg == "--help" || arg == "-h") {
            PrintUsage(stdout);
            return 0;
        } else if (arg == "--demo") {
            demo = true;
        } else if (arg == "--fleet") {
            if (!value(&v)) {
                return UsageError("--fleet needs a file");
            }
            fleet_files.emplace_back(v);
        } else if (arg == "--first-address") {
            if (!value(&v)) {
                return UsageError("--first-address needs an address");
            }
            first_address = v;
        } else if (arg == "--snmp-port") {
            if (!value(&v) || !ParsePort(v, &options.snmp_port) || options.snmp_port == 0) {
                return UsageError("--snmp-port needs a port 1 to 65535");
            }
        } else if (arg == "--codeupdate-port") {
            if (!value(&v) || !ParsePort(v, &options.codeupdate_port)) {
                return UsageError("--codeupdate-port needs a port 0 to 65535");
            }
        } else if (arg == "--http-port") {
            if (!value(&v) || !ParsePort(v, &options.http_port)) {
                return UsageError("--http-port needs a port 0 to 65535");
            }
        } else if (arg == "--install-seconds") {
            double s = 0;
            if (!value(&v) || !ParseDouble(v, &s)) {
                return UsageError("--install-seconds needs a number of 0 or more");
            }
            options.install = fleetdesk::Millis(static_cast<long long>(s * 1000));
        } else if (arg == "--time-scale") {
            if (!value(&v) || !ParseDouble(v, &options.time_scale)) {
                return UsageError("--time-scale needs a number of 0 or more");
            }
        } else if (arg == "--reboot-seconds") {
            double s = 0;
            if (!value(&v) || !ParseDouble(v, &s)) {
                return UsageError("--reboot-seconds needs a number of 0 or more");
            }
            options.reboot = fleetdesk::Millis(static_cast<long long>(s * 1000));
        } else if (arg == "--event-log") {
            if (!value(&v)) {
                return UsageError("--event-log needs a file or -");
            }
            options.event_log = v;
        } else if (arg == "--dump-dir") {
            if (!value(&v)) {
                return UsageError("--dump-dir needs a directory");
            }
            options.dump_dir = v;
        } else if (arg.rfind("--", 0) == 0) {
            return UsageError("unknown option " + arg);
        } else {
            unit_texts.push_back(arg);
        }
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
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    Fleet fleet(options);
    if (!fleet.Start(setups, &error)) {
        std::fprintf(stderr, "fleetsim: %s\n", error.c_str());
        return 1;
    }
    for (const auto& u : fleet.units()) {
        std::printf("%-15s %-10s %-16s firmware %s\n", u->address().c_str(), KindName(u->kind()),
                    u->name().c_str(), u->firmware().c_str());
    }
    std::printf("fleetsim: ready, %zu units\n", fleet.units().size());
    std::fflush(stdout);

    while (true) {
        int sig = 0;
        if (sigwait(&signals, &sig) != 0) {
            continue;
        }
        if (sig == SIGUSR1) {
            if (fleet.Dump(&error) < 0) {
                std::fprintf(stderr, "fleetsim: dump: %s\n", error.c_str());
            }
            continue;
        }
        break;
    }
    fleet.Stop();
    if (!options.dump_dir.empty() && fleet.Dump(&error) < 0) {
        std::fprintf(stderr, "fleetsim: dump: %s\n", error.c_str());
    }
    std::printf("fleetsim: stopped\n");
    return 0;
}
