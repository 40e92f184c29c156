// fleetdesk-cli identify / config: identification and VardaBox configuration
// work run directly against one address, through the same library calls as
// the console (identification, write test, CSnmpConfig).
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <optional>

#include "common/staged_file.h"
#include "fleetdesk/cli/cli_common.h"
#include "fleetdesk/cli/cmd_config_history.h"
#include "fleetdesk/core/unit_probe.h"
#include "fleetdesk/device/snmp_config.h"
#include "fleetdesk/device/snmp_identify.h"
#include "fleetdesk/device/snmp_session.h"
#include "fleetdesk/jobs/http_thread.h"
#include "fleetdesk/jobs/unit_lock.h"
#include "fleetdesk/vocabulary/device_types.h"

namespace fleetdesk::cli {
namespace {

constexpr const char* kIdentifyUsage =
    "usage: fleetdesk-cli identify IP [--device-password-file F] [--json]\n"
    "\n"
    "Identifies the unit at IP over SNMP the way the console does when a host is\n"
    "added: its kind, name, description and firmware version, then tests whether\n"
    "the password grants write access. The device password is the unit's SNMP\n"
    "community.\n"
    "\n"
    "An address where nothing answers comes out as VardaBox2 without texts, as in\n"
    "the console; the program then says that nothing answered (a unit ignores a\n"
    "wrong password the same way), and --json has \"answered\":false. Exit status 0\n"
    "when the kind is known and the write test passed.\n";

// The kind ranges and the 10 minute wait are plain text here. RunConfig takes them from max_kind
// and JobSettings{}.unit_lock_wait, so a change there needs this text changed by hand.
constexpr const char* kConfigUsage =
    "usage: fleetdesk-cli config backup IP --kind KIND FILE\n"
    "       fleetdesk-cli config restore IP --kind KIND FILE\n"
    "       fleetdesk-cli config defaults IP --kind KIND [--help-page URL]\n"
    "       fleetdesk-cli config check FILE --kind KIND\n"
    "       common options: [--device-password-file F] [--json]\n"
    "\n"
    "Configuration of VardaBox units over SNMP. KIND is the unit kind, by number or\n"
    "name: 1 VardaBox2, 2 VardaBox8 (check also 3 TiriBox, 4 KelmaBox).\n"
    "  backup    reads every configuration object into FILE (.cnf); the file\n"
    "            appears only when complete, and when FILE exists already as\n"
    "            FILE(2).cnf, FILE(3).cnf, ... (the name used is printed)\n"
    "  restore   checks FILE, then writes its objects to the unit; the unit's own\n"
    "            network settings are never overwritten\n"
    "  defaults  writes the factory value of every object; --help-page sets the\n"
    "            help page address written with them\n"
    "  check     verifies a configuration file for a kind (3 and 4: a Linux unit's\n"
    "            own backup)\n"
    "Objects that fail are listed as \"failed: OID ...\" lines on standard error.\n"
    "A backup of a unit that refuses some objects is written without them and\n"
    "succeeds with \"OK, N objects missing\" (as `backup` of a workspace host\n"
    "does); restore and defaults exit with status 0 only when every object\n"
    "succeeded.\n"
    "backup, restore and defaults of one unit never run at once, in this or any\n"
    "other process of the user: the later one waits for the earlier (at most 10\n"
    "minutes times FLEETDESK_TIME_SCALE), else fails with \"Device is busy\".\n";

// An empty result covers both a password option that gave no usable file and a secret that could
// not be read. RunIdentify and RunConfig do not tell the two apart: they end with kExitFailure and
// add no message of their own.
std::optional<std::string> DevicePassword(const Options& opts) {
    const auto password_file = PasswordFile(opts, SecretKind::Device, SecretKind::Device);
    if (!password_file) {
        return std::nullopt;
    }
    return ReadSecret(SecretKind::Device, *password_file, "Device password: ");
}

// An absent text becomes JSON null rather than a dropped key, so readers find the same keys each
// time and can tell "not read" from a text that is empty.
nlohmann::ordered_json JsonOptional(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

int RunIdentify(const Options& opts) {
    if (opts.Positionals().size() != 1) {
        PrintError("identify needs exactly one IP");
        return kExitUsage;
    }
    const std::string host = opts.Positionals()[0];
    // The address is checked before DevicePassword runs, so a mistyped one ends the command
    // without asking for a password.
    if (!CheckUnitAddress(host)) {
        return kExitUsage;
    }
    const auto password = DevicePassword(opts);
    if (!password) {
        return kExitFailure;
    }
    // One number carries two meanings: above zero it is the unit kind, below zero an error code
    // for DeviceErrorText. The tests on kind below depend on that sign.
    const int kind = DetectDeviceKind(host, *password);
    DeviceTexts texts;
    int write_test = 0;
    // Without a kind the texts stay absent and write_test stays 0, so neither can count as a sign
    // of life in the test below.
    if (kind > 0) {
        texts = ReadDeviceTexts(host, *password);
        write_test = SnmpWriteTest(host, *password);
    }
    // The identification answers VardaBox2 and "No such SNMP name" for an
    // address where nothing answers; a unit that answered anything is
    // there. Otherwise ask once more, so that a dead address is not taken
    // for a VardaBox2.
    const bool answered = kind < 0 || write_test == 1 || texts.name || texts.description ||
                          texts.firmware_version || core::SnmpAnswers(host, *password);
    // This has to follow SnmpAnswers, which may be the last SNMP request of the command.
    // Everything after it works on values already held.
    ShutdownSnmp();
    // The answered flag need not be tested here: write_test == 1 already makes it true, so a
    // silent address can never end with status 0.
    const bool ok = kind > 0 && write_test == 1;
    // In the document "result" holds the identification error when there is one, else the write
    // test value. Kind 2 with write_test 1 gives result 1 and text "OK"; kind 2 with a failed
    // write test gives that test's code and its text, while "kind" still says 2.
    if (opts.Has("json")) {
        // "firmware_version" is the older name of "firmware".
        PrintJson({{"address", host},
                   {"kind", kind},
                   {"kind_name", kind > 0 ? nlohmann::ordered_json(DeviceKindName(kind))
                                          : nlohmann::ordered_json(nullptr)},
                   {"name", JsonOptional(texts.name)},
                   {"description", JsonOptional(texts.description)},
                   {"firmware", JsonOptional(texts.firmware_version)},
                   {"firmware_version", JsonOptional(texts.firmware_version)},
                   {"write_test", write_test},
                   {"result", kind < 0 ? kind : write_test},
                   {"text", kind < 0          ? DeviceErrorText(kind)
                            : write_test == 1 ? std::string("OK")
                                              : DeviceErrorText(write_test)},
                   {"answered", answered}});
        return ok ? kExitOk : kExitFailure;
    }
    if (kind < 0) {
        PrintError(Printable(host) + ": " + DeviceErrorText(kind));
        return kExitFailure;
    }
    // Texts that came from the unit pass through Printable before they reach the terminal. An
    // absent one shows as n/a so that the table keeps its rows.
    auto shown = [](const std::optional<std::string>& t) {
        return t ? Printable(*t) : std::string("n/a");
    };
    std::cout << "Address:          " << Printable(host) << "\n"
              << "Kind:             " << kind << " " << DeviceKindName(kind) << "\n"
              << "Name:             " << shown(texts.name) << "\n"
              << "Description:      " << shown(texts.description) << "\n"
              << "Firmware version: " << shown(texts.firmware_version) << "\n"
              << "Write access:     "
              << (write_test == 1 ? std::string("yes") : "no (" + DeviceErrorText(write_test) + ")")
              << "\n";
    // The table above is printed even for a silent address, so this message has to say that its
    // kind is an assumption. It goes out through PrintError, apart from the table.
    if (!answered) {
        PrintError(Printable(host) +
                   " did not answer over SNMP (time-out): no unit there, or the password is "
                   "not its community. The kind above is what identification assumes for "
                   "silence, not what a unit reported.");
    }
    return ok ? kExitOk : kExitFailure;
}

// Runs one configuration operation with a progress bar and the log lines.
struct ConfigRun {
    // Both callbacks capture this, so the object must stay where it was built: a copied or moved
    // ConfigRun would still update the bar, count and log of the first one.
    explicit ConfigRun(const std::string& label, bool json)
        : json_(json),
          bar_(label),
          config_([this](int percent, int) { bar_.Update(percent); },
                  [this](const std::string& text) {
                      // Each call of this callback counts as one failed object, and Report uses
                      // the sum for restore and defaults. The text is appended with no separator,
                      // so line breaks in log_ are those the text brings along.
                      ++failed_;
                      log_ += text;
                      // With --json the failures are not echoed to standard error; they reach the
                      // user through the "log" field that Report fills from log_.
                      if (!json_) {
                          if (ProgressBar::Enabled()) {
                              // The bar is closed before the line is written, so that the two do
                              // not share a terminal line. This can happen once per failed object
                              // and again at the end of RunConfig, so Finish has to stand repeated
                              // calls with Update in between.
                              bar_.Finish();
                          }
                          std::cerr << Printable(text, LineBreaks::Keep) << std::flush;
                      }
                  }) {}

    bool json_;
    ProgressBar bar_;
    int failed_ = 0;
    std::string log_;
    // Declared last on purpose of order: members are built top to bottom and destroyed in reverse,
    // so the bar, counter and log that the callbacks use exist for the whole life of config_.
    CSnmpConfig config_;
};

// `missing` (backup only, else nullopt): the objects the written backup
// lacks. A backup is whole but for them and succeeds, as a workspace
// backup of the same unit does; a restore or defaults run with objects that
// failed fails.
int Report(bool json, const std::string& operation, const std::string& target, int result,
           bool result_ok, const ConfigRun& run, const std::string& address = {},
           const std::string& file = {}, std::optional<int> missing = std::nullopt) {
    // For a backup the count handed in replaces the callback count. With 3 missing objects a
    // backup is ok and its text is "OK, " plus MissingObjectsText(3); a restore with failed_ at 3
    // is not ok and reads "3 objects failed".
    const int failed = missing ? *missing : run.failed_;
    const bool ok = result_ok && (missing || failed == 0);
    // A bad result is tested first, so its error text wins over any count. The caller passes
    // result_ok separately because the success code differs: restore succeeds with 0, the other
    // operations with 1.
    const std::string text = !result_ok    ? DeviceErrorText(result)
                             : failed == 0 ? std::string("OK")
                             : missing     ? "OK, " + MissingObjectsText(failed)
                                           : std::to_string(failed) + " objects failed";
    if (json) {
        // "target" and "message" are the older names of the address or file
        // and of "text".
        nlohmann::ordered_json doc = {{"operation", operation}};
        // Keys without a value are left out instead of being written empty: check has no address
        // and defaults has no file.
        if (!address.empty()) {
            doc["address"] = address;
        }
        if (!file.empty()) {
            doc["file"] = file;
        }
        doc["target"] = target;
        doc["result"] = result;
        // For a backup "failed" and "missing_objects" hold the same number; the second key appears
        // for that operation only.
        doc["failed"] = failed;
        if (missing) {
            doc["missing_objects"] = *missing;
        }
        doc["log"] = run.log_;
        doc["message"] = text;
        doc["text"] = text;
        PrintJson(doc);
    } else if (ok) {
        std::cout << operation << " " << Printable(target) << ": " << text << "\n";
    } else {
        PrintError(operation + " " + Printable(target) + ": " + text);
    }
    return ok ? kExitOk : kExitFailure;
}

// `action` is backup, restore, defaults or check; its positionals are
// IP and FILE, IP, or FILE.
int RunConfig(const std::string& action, const Options& opts) {
    const auto& pos = opts.Positionals();
    // Only backup and restore take two positionals. The size test below must come before any use
    // of pos[0] or pos[1].
    const std::size_t want = action == "backup" || action == "restore" ? 2 : 1;
    if (pos.size() != want) {
        PrintError("config " + action + " takes " +
                   (want == 2           ? std::string("IP and FILE")
                    : action == "check" ? "FILE"
                                        : "IP"));
        return kExitUsage;
    }
    if (action != "check" && !CheckUnitAddress(pos[0])) {
        return kExitUsage;
    }
    const auto kind_value = ParseUnitKind(opts.Get("kind"));
    const int max_kind = action == "check" ? 4 : 2;
    // Only check accepts the kinds 3 and 4. With --kind 3, a backup has max_kind 2 and is refused
    // with ", not '3'" at the end of the message, while check goes on. The range test also makes
    // the cast to int below lossless.
    if (!opts.Has("kind") || !kind_value || *kind_value < 1 || *kind_value > max_kind) {
        PrintError("--kind takes the unit kind: " +
                   std::string(max_kind == 2 ? "1 or VardaBox2, 2 or VardaBox8"
                                             : "1 or VardaBox2, 2 or VardaBox8, 3 or TiriBox, "
                                               "4 or KelmaBox") +
                   (opts.Has("kind") ? ", not '" + opts.Get("kind") + "'" : std::string()));
        return kExitUsage;
    }
    const int kind = static_cast<int>(*kind_value);
    const bool json = opts.Has("json");
    // The input file is tested before the password is asked for and before the unit lock is taken.
    // It is pos[0] for check but pos[1] for restore. A backup is left out because its FILE need
    // not exist yet.
    if ((action == "check" || action == "restore") &&
        !CheckRegularFile(action == "check" ? pos[0] : pos[1])) {
        return kExitFailure;
    }

    if (action == "check") {
        const int result = CSnmpConfig::CheckConfigurationFile(pos[0], kind);
        // A check works on the file alone and returns before password, lock and SNMP. This
        // ConfigRun performs nothing; it only gives Report a failure count of 0 and an empty log.
        ConfigRun none("check", true);
        return Report(json, "check", pos[0], result, result == 1, none, {}, pos[0]);
    }

    const std::string host = pos[0];
    const auto password = DevicePassword(opts);
    if (!password) {
        return kExitFailure;
    }
    ConfigRun run(action + " " + host, json);
    // DeclareConfig offers this option on defaults only. It has to be set before
    // RestoreDefaultConfiguration, which is not given the address as an argument.
    if (opts.Has("help-page")) {
        run.config_.SetHelpPageAddress(opts.Get("help-page"));
    }
    int result = 0;
    bool result_ok = false;
    std::string target = host;
    // The unit's configuration work of every other process (the console, a
    // bulk backup) waits for this one, and this one for theirs.
    UnitLock unit_lock;
    // The lock object is declared outside the switch so that it lives until RunConfig returns,
    // past all three operations. Acquiring it comes before any request to the unit.
    switch (unit_lock.Acquire(host, Pacing::Production().Scaled(JobSettings{}.unit_lock_wait))) {
        case UnitLock::Outcome::Locked:
            break;
        case UnitLock::Outcome::NoFolder:
            PrintError(std::string("cannot make the unit's lock file: ") +
                       std::strerror(unit_lock.error()));
            return kExitFailure;
        // Every outcome other than Locked and NoFolder is reported as a busy device, in the same
        // form as other results, so --json still gets its document. The unit has not been
        // contacted at this point.
        default:
            return Report(json, action, action == "defaults" ? host : pos[1], err::kDeviceBusy,
                          false, run, host, action == "defaults" ? std::string() : pos[1]);
    }
    if (action == "backup") {
        target = pos[1];
        // Written under a temporary name and published whole; a taken name
        // gets the next counter, nothing is overwritten.
        int error = 0;
        // The file is created before the unit is read, so an unwritable folder shows up at once
        // and not after a long transfer. The failure becomes kFileError and runs on to the common
        // end below.
        auto staged = StagedFile::Create(pos[1], error);
        if (!staged) {
            PrintError("cannot create " + Printable(pos[1]) + ": " + std::strerror(error));
            result = err::kFileError;
        } else {
            result = run.config_.BackupToFile(host, *password, static_cast<DeviceKind>(kind),
                                              staged->temp_path());
            // Only a result of 1 is published; after any other result nothing appears under the
            // final name, and target stays the name the user gave.
            if (result == 1) {
                // Publish returns the name really used, for instance FILE(2).cnf when FILE is
                // taken, and Report prints that one. An empty name means failure, so target is set
                // back to the requested name for the message.
                target = staged->Publish(error);
                if (target.empty()) {
                    PrintError("cannot save the backup as " + Printable(pos[1]) + ": " +
                               std::strerror(error));
                    target = pos[1];
                    result = err::kFileError;
                }
            }
        }
        result_ok = result == 1;
    } else if (action == "restore") {
        target = pos[1];
        // As the console does: a file that does not check out is never sent.
        result = CSnmpConfig::CheckConfigurationFile(pos[1], kind);
        if (result == 1) {
            result =
                run.config_.RestoreFromFile(pos[1], host, static_cast<DeviceKind>(kind), *password);
            // RestoreFromFile succeeds with 0, whereas the file check before it succeeds with 1.
            // When the check fails, its code stays in result and result_ok stays false, so Report
            // shows why the file was refused.
            result_ok = result == 0;
        }
    } else {
        result =
            run.config_.RestoreDefaultConfiguration(static_cast<DeviceKind>(kind), host, *password);
        result_ok = result == 1;
    }
    // The bar has to be closed before Report prints, and SNMP is shut down only here, after the
    // last operation that uses it.
    run.bar_.Finish();
    ShutdownSnmp();
    std::optional<int> missing;
    if (action == "backup") {
        // A failed backup passes 0 rather than nullopt, so its JSON still has "missing_objects";
        // the text then comes from the error code. For restore and defaults the value stays empty,
        // which makes Report use the callback count.
        missing = result_ok ? run.config_.MissingObjects() : 0;
    }
    return Report(json, action, target, result, result_ok, run, host,
                  action == "defaults" ? std::string() : target, missing);
}

void DeclareConfig(CommandNode& config) {
    config.Value("kind", "KIND", "the unit kind")
        .PasswordFiles(false, true, true)
        .Flag("json", "one JSON document on standard output");
    // The inner lambda copies the pointer, not the text. That works because each action is a
    // string literal, which lives as long as the program, while the handlers run after
    // DeclareConfig has returned.
    const auto run = [](const char* action) {
        return [action](const Options& opts) { return RunConfig(action, opts); };
    };
    config.Sub("backup", "read a VardaBox unit's configuration into a file").Run(run("backup"));
    config.Sub("restore", "write a configuration file to a VardaBox unit").Run(run("restore"));
    config.Sub("defaults", "write the factory configuration to a VardaBox unit")
        .Value("help-page", "URL", "the help page address written with the defaults")
        .Run(run("defaults"));
    config.Sub("check", "verify a configuration file for a kind of unit").Run(run("check"));
    // The history commands hang on the same node, which is why the registration below appends
    // kConfigHistoryUsage to the help of config.
    DeclareConfigHistory(config);
}

// The variable is never read; it exists so that its initialiser registers the command during
// static initialisation. The usage texts are constexpr, so they are ready by then whatever the
// order of initialisation.
[[maybe_unused]] const bool kIdentifyRegistered = RegisterCommand(
    {"identify", "kind, name, description, firmware and write access of a unit",
     std::string(kIdentifyUsage) + PasswordHelp(SecretKind::Device, true), [](CommandNode& c) {
         c.PasswordFiles(false, true, true)
             .Flag("json", "one JSON document on standard output")
             .Run(RunIdentify);
     }});
[[maybe_unused]] const bool kConfigRegistered = RegisterCommand(
    {"config", "VardaBox configuration backup, restore, defaults; file check; history",
     std::string(kConfigUsage) + PasswordHelp(SecretKind::Device, true) + kConfigHistoryUsage,
     DeclareConfig});

}  // namespace
}  // namespace fleetdesk::cli
