// fleetdesk-cli codeupdate send: the console's Code Update upload of one
// image to a VardaBox unit, through the same CCodeUpdate call the console's
// firmware driver makes.
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "codeupdate/code_update.h"
#include "fleetdesk/cli/cli_common.h"
#include "fleetdesk/vocabulary/device_types.h"

namespace fleetdesk::cli {
namespace {

// Sends one image file to a unit through a CCodeUpdate object and reports the result as text or as
// one JSON document. RunSend checks the options first, then reads the file, then the password, and
// only then sets up the object and calls Upload, so a wrong option or file ends the command before
// a password is read. Two sinks run during the upload: one collects the log lines, the other moves
// the progress bar. The last collected line later serves as the reason when the upload fails.
constexpr const char* kUsage =
    "usage: fleetdesk-cli codeupdate send --host IP --image-type 2|4|6 [--encoded] FILE\n"
    "                                     [--device-password-file F] [--port N] [--verbose]\n"
    "                                     [--json]\n"
    "\n"
    "Sends one image to a VardaBox unit over Code Update (UDP port 69), as the\n"
    "console does: image type 2 microcode (must be --encoded; its idata goes\n"
    "first), 4 logo, 6 web pages (a model query goes first). --kind N is the\n"
    "deprecated older name of --image-type (elsewhere --kind is the unit kind).\n"
    "\n"
    "  --verbose   print the transfer's log lines with their time\n"
    "  --port N    the unit's Code Update port (default 69)\n"
    "Exit status 0 when the unit accepted the image; otherwise 1 and the result\n"
    "code (-85 image refused, -91 no answer, -92/-93 socket, -95 to -105 protocol).\n";

// The upgrade step texts of the transfer's stages (6 to 9); nothing otherwise.
const char* StageText(int stage) {
    return stage >= 6 && stage <= 9 ? UpgradeStepName(stage) : "";
}

// Local time of day as a prefix for a log line, such as "14:05:09 > ". localtime_r fills the tm of
// this call instead of a buffer shared by the process.
std::string TimeStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%H:%M:%S > ", &tm);
    return text;
}

int RunSend(const Options& opts) {
    // Three outcomes: no value is a usage error and ends here, an empty string means that neither
    // spelling of the option was given, and otherwise it is the name of the option used, which
    // later reads the value and names it in messages.
    const auto type_option = ImageTypeOption(opts);
    if (!type_option) {
        return kExitUsage;
    }
    if (opts.Positionals().size() != 1 || !opts.Has("host") || type_option->empty()) {
        PrintError("codeupdate send needs --host, --image-type and one FILE (see --help)");
        return kExitUsage;
    }
    const std::string host = opts.Get("host");
    // Parse serves only as a test here; the text itself goes to SetDeviceAddress. A host name is
    // therefore refused, not looked up.
    if (!Endpoint::Parse(host)) {
        PrintError("--host must be a dotted IPv4 address, got '" + host + "'");
        return kExitUsage;
    }
    const auto kind = ParseInt(opts.Get(*type_option));
    if (!kind || (*kind != 2 && *kind != 4 && *kind != 6)) {
        PrintError("--" + *type_option + " must be 2, 4 or 6 (2 microcode, 4 logo, 6 web pages), " +
                   "not '" + opts.Get(*type_option) + "'");
        return kExitUsage;
    }
    std::uint16_t port = codeupdate::kDevicePort;
    if (opts.Has("port")) {
        const auto p = ParseInt(opts.Get("port"));
        // The range is checked before the cast to 16 bits, which would otherwise turn 65537 into
        // port 1.
        if (!p || *p < 1 || *p > 65535) {
            PrintError("--port must be 1 to 65535");
            return kExitUsage;
        }
        port = static_cast<std::uint16_t>(*p);
    }
    const std::string path = opts.Positionals().front();
    // Tested before the open, because opening a FIFO would block until something writes to it.
    if (!CheckRegularFile(path)) {
        return kExitFailure;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        PrintError("cannot open " + path);
        return kExitFailure;
    }
    // The extra parentheses keep this from being parsed as a function declaration. The stream
    // iterators copy each byte, white space included; an empty file gives an empty vector, which
    // still goes to Upload.
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    const auto password_file = PasswordFile(opts, SecretKind::Device, SecretKind::Device);
    if (!password_file) {
        return kExitUsage;
    }
    const auto password =
        ReadSecret(SecretKind::Device, *password_file, "Password of " + host + ": ");
    if (!password) {
        return kExitFailure;
    }

    const bool json = opts.Has("json");
    const bool verbose = opts.Has("verbose");
    CCodeUpdate cu(CodeUpdateProfile::Console);
    cu.SetDeviceAddress(host);
    cu.SetPassword(*password);
    cu.SetDevicePort(port);
    // Taken from the option alone; the bytes of the file are not examined for a header here.
    cu.SetEncoded(opts.Has("encoded"));
    // The console's driver starts the main image at step 7 and the others at
    // their own steps; the percentages follow from the step.
    cu.SetStage(*kind == 2 ? 7 : *kind == 6 ? 8 : 9);
    // The sinks hold this vector and the bar by reference, so both must outlive the Upload call.
    std::vector<std::string> log;
    ProgressBar bar("codeupdate " + host);
    cu.SetLogSink([&](const std::string& text) {
        std::string line = text;
        // Trailing line ends are cut so that the line fits into the JSON list and the error
        // message: "sent\n\n" is kept as "sent". A text of line ends alone is still kept, as an
        // empty line.
        while (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        log.push_back(line);
        // With --json the lines appear only in the document's "log" list, so --verbose has no
        // effect there. Otherwise they go to standard error and leave standard output to the
        // result.
        if (verbose && !json) {
            std::cerr << TimeStamp() << Printable(line, LineBreaks::Keep) << "\n";
        }
    });
    cu.SetProgressSink([&](int percent, int stage) { bar.Update(percent, StageText(stage)); });
    const int rc = cu.Upload(bytes, static_cast<int>(*kind));
    // Only a positive result is success. After a failure the bar keeps the last percentage that
    // the transfer reported.
    if (rc > 0) {
        bar.Update(100, "done");
    }
    bar.Finish();

    if (json) {
        // The document is printed for a failed upload too. Its "text" is then the last log line,
        // or the text of the result code when nothing was logged.
        PrintJson({{"address", host},
                   {"image_type", *kind},
                   {"file", path},
                   {"result", rc},
                   {"text", rc > 0        ? std::string("OK")
                            : log.empty() ? DeviceErrorText(static_cast<int>(rc))
                                          : log.back()},
                   {"ok", rc > 0},
                   {"log", log}});
    } else if (rc > 0) {
        std::cout << "Sent " << Printable(path) << " to " << Printable(host) << " (kind " << *kind
                  << ")\n";
    }
    // Applies with --json as well: the message and the failure status follow the document.
    if (rc < 0) {
        std::string reason = log.empty() ? std::string("no detail") : log.back();
        PrintError("code update of " + host + " failed with " + std::to_string(rc) + ": " + reason);
        return kExitFailure;
    }
    return kExitOk;
}

// The variable exists for its initializer, which registers the command during static
// initialization; nothing reads its value.
[[maybe_unused]] const bool kRegistered = RegisterCommand(
    {"codeupdate", "send an image to a VardaBox unit over Code Update",
     std::string(kUsage) + PasswordHelp(SecretKind::Device, true), [](CommandNode& codeupdate) {
         codeupdate.Sub("send", "send an image to a VardaBox unit over Code Update")
             .Value("host", "IP", "the unit's address")
             .Value("image-type", "N", "2 microcode, 4 logo, 6 web pages")
             .Value("kind", "N", "deprecated older name of --image-type")
             .PasswordFiles(false, true, true)
             .Value("port", "N", "the unit's Code Update port (default 69)")
             .Flag("encoded", "FILE carries the 12-byte header")
             .Flag("verbose", "print the transfer's log lines with their time")
             .Flag("json", "one JSON document on standard output")
             .Run(RunSend);
     }});

}  // namespace
}  // namespace fleetdesk::cli
