/*
 * Gives the commands their shared input and output: number, kind and secret parsing, help texts,
 * terminal checks, a progress bar, JSON documents and error messages. Results go to standard
 * output, while prompts, progress and errors go to standard error. Failures end in PrintError,
 * which also collects its messages in one process-wide state once JSON errors are enabled.
 * FinishJsonErrors turns them into a document unless PrintJson has already written one, so
 * enabling has to come before the first message and finishing after the last. Outside text passes
 * through Printable before it reaches the terminal.
 */
#include "fleetdesk/cli/cli_common.h"

#include "fleetdesk/core/new_host.h"
#include "fleetdesk/vocabulary/device_types.h"

#include <sys/ioctl.h>
#include <sys/stat.h>

#include <termios.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

namespace fleetdesk::cli {

// std::from_chars accepts a minus sign but no plus, so a leading plus is skipped by hand. Text
// left over ("5x"), a lone "+" and a value too large for long long all give nullopt.
std::optional<long long> ParseInt(std::string_view text) {
    long long value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (!text.empty() && *first == '+') {
        ++first;
    }
    auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || ptr != last || first == last) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> PromptHidden(const std::string& prompt, const std::string& missing) {
    std::cerr << prompt << std::flush;
    termios old_mode{};
    // This fails when standard input is no terminal; the mode is then neither changed nor
    // restored, and the line is read as it comes.
    const bool have_mode = tcgetattr(STDIN_FILENO, &old_mode) == 0;
    if (have_mode) {
        termios quiet = old_mode;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::string line;
    const bool ok = static_cast<bool>(std::getline(std::cin, line));
    // The old mode comes back before the result is looked at, so the end-of-input path does not
    // leave the terminal without echo.
    if (have_mode) {
        tcsetattr(STDIN_FILENO, TCSANOW, &old_mode);
    }
    // The user's Enter was not echoed either, so the line has to be ended here.
    std::cerr << "\n";
    if (!ok) {
        PrintError(missing);
        return std::nullopt;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    return line;
}

// The sources are tried in a fixed order and the first one present decides: a password file that
// fails its check ends in nullopt and does not fall through to the environment. PasswordHelp
// describes the same order to the user, so the two have to change together.
std::optional<std::string> ReadSecret(SecretKind kind, const std::string& password_file,
                                      const std::string& prompt) {
    auto strip = [](std::string s) {
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) {
            s.pop_back();
        }
        return s;
    };
    if (!password_file.empty()) {
        if (!CheckRegularFile(password_file, "password file")) {
            return std::nullopt;
        }
        std::ifstream in(password_file, std::ios::binary);
        if (!in) {
            PrintError("cannot read password file " + password_file);
            return std::nullopt;
        }
        std::string line;
        std::getline(in, line);
        return strip(line);
    }
    const char* env = std::getenv(kind == SecretKind::Master ? "FLEETDESK_MASTER_PASSWORD"
                                                             : "FLEETDESK_DEVICE_PASSWORD");
    // A variable that is set but empty still counts as given. Its value is returned as it is,
    // without stripping line ends.
    if (env != nullptr) {
        return std::string(env);
    }
    // Only a terminal gets a prompt; piped input is read silently, so scripts can feed the secret
    // as one line.
    if (isatty(STDIN_FILENO)) {
        return PromptHidden(prompt, "no password given");
    }
    std::string line;
    if (!std::getline(std::cin, line)) {
        PrintError(kind == SecretKind::Master
                       ? "no master password: use a terminal, --master-password-file or "
                         "FLEETDESK_MASTER_PASSWORD"
                       : "no device password: use a terminal, --device-password-file or "
                         "FLEETDESK_DEVICE_PASSWORD");
        return std::nullopt;
    }
    return strip(line);
}

// The numbers are written out by hand and have to match the kExit constants in the header.
std::string ExitStatusHelp() {
    return "Exit status:\n"
           "  0  everything asked for was done (every selected host succeeded)\n"
           "  1  some hosts (or the operation) failed\n"
           "  2  usage error: the command line is wrong\n"
           "  3  the time bound of a bulk run cut off work that was still running (an\n"
           "     upgrade cancelled, a host not started, a restart not awaited); a run\n"
           "     that ended within the bound, or whose work all finished, is not 3\n"
           "  4  the workspace could not be opened (missing, wrong master password,\n"
           "     locked, unreadable)\n"
           "  5  a named host does not exist: a host id, address, name or pattern (or\n"
           "     the kind and state filters) matched no host of the workspace\n"
           "With --json the status is also in the output: the \"result\" of an error\n"
           "document, the \"exit_status\" of a bulk run's document.\n";
}

bool TerminalEscapesAllowed() {
    if (isatty(STDERR_FILENO) == 0) {
        return false;
    }
    const char* term = std::getenv("TERM");
    if (term == nullptr || *term == '\0' || std::string_view(term) == "dumb") {
        return false;
    }
    const char* no_color = std::getenv("NO_COLOR");
    return no_color == nullptr || *no_color == '\0';
}

std::optional<TerminalSize> StandardErrorSize() {
    winsize size{};
    // Some terminals report zero rows when they do not know their size, which counts as no answer.
    // Only the rows are tested, so the columns may still be 0.
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_row == 0) {
        return std::nullopt;
    }
    return TerminalSize{size.ws_row, size.ws_col};
}

bool ProgressBar::Enabled() {
    return TerminalEscapesAllowed();
}

// Whether the bar draws is settled once, here; later changes to the environment have no effect on
// it.
ProgressBar::ProgressBar(std::string label) : label_(std::move(label)), active_(Enabled()) {}

ProgressBar::~ProgressBar() {
    Finish();
}

void ProgressBar::Update(int percent, std::string_view text) {
    // A repeat of the last state is dropped, so a caller may report as often as it likes without
    // making the line flicker.
    if (!active_ || (percent == last_percent_ && text == last_text_)) {
        return;
    }
    last_percent_ = percent;
    last_text_ = std::string(text);
    const int clamped = percent < 0 ? 0 : percent > 100 ? 100 : percent;
    constexpr int kWidth = 30;
    // The division rounds down: 50 percent fills 15 of 30 cells and 99 percent fills 29, so the
    // bar looks full only at 100.
    const int filled = clamped * kWidth / 100;
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(kWidth - filled), ' ');
    // The carriage return goes back to the line start and the escape code erases to its end, so a
    // shorter text leaves nothing of a longer one behind.
    std::cerr << "\r\033[K" << Printable(label_) << " [" << bar << "] " << clamped << "%";
    if (!text.empty()) {
        std::cerr << " " << Printable(text);
    }
    std::cerr << std::flush;
}

// A bar that was never updated still has -1 as its percentage and prints no empty line. Clearing
// active_ makes a second call harmless, such as the one from the destructor, and turns later
// updates into no-ops.
void ProgressBar::Finish() {
    if (active_ && last_percent_ >= 0) {
        std::cerr << "\n" << std::flush;
    }
    active_ = false;
}

namespace {

// An indent of -1 keeps the document on one line. The replace handler matters because the
// library's default is to throw on invalid UTF-8, which text from outside may contain.
std::string Dump(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

struct JsonErrors {
    bool enabled = false;
    bool document_printed = false;
    std::string messages;
};

JsonErrors& JsonErrorState() {
    static JsonErrors state;
    return state;
}

}  // namespace

std::string JsonString(std::string_view text) {
    return Dump(nlohmann::ordered_json(std::string(text)));
}

void PrintJson(const nlohmann::ordered_json& document) {
    std::cout << Dump(document) << "\n" << std::flush;
    // Keeps FinishJsonErrors from adding a second document when a command has printed its own and
    // then ends with a failure status.
    JsonErrorState().document_printed = true;
}

void EnableJsonErrors() {
    JsonErrorState().enabled = true;
}

void FinishJsonErrors(int exit_status) {
    JsonErrors& state = JsonErrorState();
    if (!state.enabled || exit_status == kExitOk || state.document_printed) {
        return;
    }
    std::string text = state.messages;
    // Each stored message ends with a line feed. The last one is trimmed while the inner ones stay
    // as separators: "a\nb\n" becomes "a\nb".
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    if (text.empty()) {
        text = "failed";
    }
    std::cout << Dump({{"error", true}, {"result", exit_status}, {"text", text}}) << "\n"
              << std::flush;
    state.document_printed = true;
}

std::optional<int> ParseUnitKind(std::string_view text) {
    if (const auto n = ParseInt(text)) {
        // The range is tested on the wide value before the cast; otherwise 4294967297 could be cut
        // down to 1 and pass as a kind. Text that is a number is never tried as a name.
        if (*n >= 1 && *n <= 5 && ToDeviceKind(static_cast<int>(*n))) {
            return static_cast<int>(*n);
        }
        return std::nullopt;
    }
    // Folds ASCII letters only, so the match does not depend on the locale.
    auto lower = [](std::string_view t) {
        std::string out(t);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return out;
    };
    // Kinds are walked upwards from 1 until ToDeviceKind refuses one, so their numbers must have
    // no gap. A kind added after 5 would be found by name here, but the numeric limit above and
    // the wording in UnitKindChoices have to be raised with it.
    for (int kind = 1; ToDeviceKind(kind); ++kind) {
        if (lower(text) == lower(DeviceKindName(kind))) {
            return kind;
        }
    }
    return std::nullopt;
}

// Returns the name of the option that was used, not its value; the caller looks the value up under
// that name.
std::optional<std::string> ImageTypeOption(const Options& opts) {
    if (opts.Has("image-type") && opts.Has("kind")) {
        PrintError("give --image-type only (--kind is its older name here)");
        return std::nullopt;
    }
    return opts.Has("image-type") ? std::string("image-type")
           : opts.Has("kind")     ? std::string("kind")
                                  : std::string();
}

std::string UnitKindChoices() {
    std::string out = "a number 1 to 5 or a name:";
    for (int kind = 1; ToDeviceKind(kind); ++kind) {
        out += std::string(kind == 1 ? " " : ", ") + DeviceKindName(kind) + " (" +
               std::to_string(kind) + ")";
    }
    return out;
}

std::optional<std::string> PasswordFile(const Options& opts, SecretKind kind,
                                        std::optional<SecretKind> legacy) {
    const char* name = kind == SecretKind::Master ? "master-password-file" : "device-password-file";
    // The older option counts only for the password it used to mean. Asked about the other kind,
    // this ignores --password-file and raises no conflict over it.
    const bool legacy_applies = legacy && *legacy == kind && opts.Has("password-file");
    if (legacy_applies && opts.Has(name)) {
        PrintError(std::string("give --") + name + " only (--password-file is its older name)");
        return std::nullopt;
    }
    return legacy_applies ? opts.Get("password-file") : opts.Get(name);
}

std::string PasswordHelp(SecretKind kind, bool legacy) {
    const std::string option =
        kind == SecretKind::Master ? "--master-password-file" : "--device-password-file";
    std::string text = kind == SecretKind::Master ? "The master password (of the workspace)"
                                                  : "The device password (of a unit)";
    text +=
        " comes from\n" + option + " FILE (its first line), else " +
        (kind == SecretKind::Master ? "FLEETDESK_MASTER_PASSWORD" : "FLEETDESK_DEVICE_PASSWORD") +
        ", else a prompt on the terminal,\nelse the first line of standard input.\n";
    if (legacy) {
        text += "--password-file FILE is the deprecated older name of " + option + ".\n";
    }
    return text;
}

namespace {

// The length of the well-formed UTF-8 character at the start of `text`, or
// 0 when its first byte starts none (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF).
std::size_t Utf8Length(std::string_view text, char32_t& code) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // The first byte is read without a check, so the text must not be empty; the loop in Printable
    // sees to that. The code is meaningful only when the returned length is not 0.
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t min = 0;
    if (lead < 0x80) {
        code = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        // The lead byte gives the length and the top bits of the code, and min is the smallest
        // code that needs that length. C0 and C1 are left out because they could only start
        // overlong forms.
        length = 2, code = lead & 0x1Fu, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code = lead & 0x0Fu, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code = lead & 0x07u, min = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0u) != 0x80u) {
            return 0;
        }
        // Each following byte adds six bits: C2 85 starts with 2 and becomes (2 << 6) | 5 = 0x85.
        code = (code << 6) | (byte(i) & 0x3Fu);
    }
    // The lead byte alone does not rule out everything: E0 80 80 decodes to 0, below its minimum
    // of 0x800, and F4 90 80 80 gives 0x110000, above the last code point.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

// The width pads with zeros: prefix "\x", value 0x1B and width 2 give \x1B.
std::string HexEscape(const char* prefix, unsigned value, int width) {
    char text[16];
    std::snprintf(text, sizeof text, "%s%0*X", prefix, width, value);
    return text;
}

}  // namespace

std::string Printable(std::string_view text, LineBreaks breaks) {
    const bool keep = breaks == LineBreaks::Keep;
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        char32_t code = 0;
        const std::size_t length = Utf8Length(text, code);
        // Only one byte is consumed, so the next is judged afresh as a possible character start. A
        // cut-off E2 82 therefore comes out as \xE2\x82, and valid text after a bad byte survives.
        if (length == 0) {
            out += HexEscape("\\x", static_cast<unsigned char>(text.front()), 2);
            text.remove_prefix(1);
            continue;
        }
        if (keep && code == '\r' && text.size() > 1 && text[1] == '\n') {
            // A unit's CR LF ends the line once: the LF that follows stays.
            text.remove_prefix(1);
            continue;
        }
        if (keep && (code == '\n' || code == '\t')) {
            out += static_cast<char>(code);
        } else if (code == '\n') {
            out += "\\n";
        } else if (code == '\t') {
            out += "\\t";
        } else if (code == '\r') {
            // A CR without a following LF is escaped even when line breaks are kept, since it
            // would move the cursor back and let later text overwrite the line.
            out += "\\r";
        } else if (code < 0x20 || code == 0x7F) {
            out += HexEscape("\\x", static_cast<unsigned>(code), 2);
        } else if (code >= 0x80 && code <= 0x9F) {
            // These take two bytes in UTF-8 but are still control characters; U+009B, for one, can
            // start an escape sequence on some terminals.
            out += HexEscape("\\u", static_cast<unsigned>(code), 4);
        } else {
            // A backslash passes through undoubled. The output therefore cannot be turned back
            // into the input, but running it through Printable again changes nothing, so a message
            // may hold parts that were already escaped.
            out.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
    return out;
}

std::string Shown(std::string_view text) {
    constexpr std::size_t kShown = 80;
    // The cut counts bytes of the raw text, before escaping, so the result can be longer than 80:
    // eighty ESC bytes become 320 characters, with no dots added.
    return Printable(text.substr(0, kShown)) + (text.size() > kShown ? "..." : "");
}

bool CheckUnitAddress(const std::string& text) {
    if (core::ParseIpv4Address(text)) {
        return true;
    }
    PrintError("'" + Shown(text) +
               "' is not a unit address: give its dotted IPv4 address (a.b.c.d); host names "
               "are not taken");
    return false;
}

bool CheckRegularFile(const std::string& path, std::string_view what) {
    // stat does not open: a FIFO is told from a file without waiting for a
    // writer.
    struct stat st {};
    // stat() follows symbolic links, so a link to a regular file is accepted.
    if (::stat(path.c_str(), &st) != 0) {
        PrintError("the " + std::string(what) + " " + Printable(path) + " does not exist");
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        PrintError(Printable(path) + " is not a file");
        return false;
    }
    return true;
}

void PrintError(std::string_view message) {
    // The raw message is stored because the JSON writer does its own escaping; only the copy for
    // standard error goes through Printable. That copy is written in JSON mode too.
    if (JsonErrorState().enabled) {
        JsonErrorState().messages += std::string(message) + "\n";
    }
    std::cerr << "fleetdesk-cli: " << Printable(message, LineBreaks::Keep) << "\n";
}

}  // namespace fleetdesk::cli
