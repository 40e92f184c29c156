// Shared plumbing of fleetdesk-cli: secret input, progress display, JSON and
// plain-text output. Every command lives in its own cmd_*.cpp file and
// registers itself with RegisterCommand (command_line.h).
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fleetdesk/cli/command_line.h"

namespace fleetdesk::cli {

// The exit statuses of every command (ExitStatusHelp lists them for
// --help and the manual page). With --json the same number is the "result"
// of the error document, or the "exit_status" of a bulk run's document.
inline constexpr int kExitOk = 0;          // everything asked for was done
inline constexpr int kExitFailure = 1;     // some (or all) hosts or steps failed
inline constexpr int kExitUsage = 2;       // the command line is wrong
inline constexpr int kExitTimedOut = 3;    // --timeout cut off work that still ran
inline constexpr int kExitWorkspace = 4;   // the workspace could not be opened
inline constexpr int kExitNoSuchHost = 5;  // a named host (or pattern) matches no host

// The "Exit status:" block of --help: one line per status above.
std::string ExitStatusHelp();

// Whether the program may write terminal escape sequences to standard
// error: it is a terminal, TERM is set and not "dumb", and NO_COLOR is
// unset (or empty). Without them no live display is drawn and no escape
// code is written: a dumb terminal, an editor's shell buffer and a log
// stay clean.
bool TerminalEscapesAllowed();

// The size of the terminal on standard error (rows, columns); nullopt when
// it is no terminal or tells no size.
struct TerminalSize {
    int rows = 0;
    int columns = 0;
};
std::optional<TerminalSize> StandardErrorSize();

enum class SecretKind { Master, Device };

// Parses a decimal integer that fills the whole text; nullopt otherwise.
std::optional<long long> ParseInt(std::string_view text);

// The file option of a password: --master-password-file or
// --device-password-file, or the older --password-file where a command took
// it (`legacy` says which password it meant there). Empty when none is given;
// nullopt after a message when two of them are given.
std::optional<std::string> PasswordFile(const Options& opts, SecretKind kind,
                                        std::optional<SecretKind> legacy);

// The --help lines that say where the password of `kind` comes from;
// `legacy` adds that --password-file is its deprecated alias.
std::string PasswordHelp(SecretKind kind, bool legacy = false);

// Reads the master or a device password: from --password-file FILE when given
// (first line), else from FLEETDESK_MASTER_PASSWORD / FLEETDESK_DEVICE_PASSWORD,
// else from a prompt on the terminal without echo, else the first line of
// standard input. Never from a plain argument (it would show in `ps`).
// Returns nullopt with a message on stderr when nothing could be read.
std::optional<std::string> ReadSecret(SecretKind kind, const std::string& password_file,
                                      const std::string& prompt);

// Reads one line from the terminal on standard input, showing `prompt` on
// standard error and echoing nothing; line ends stripped. Nullopt after
// `missing` as a message when no line comes (end of input).
std::optional<std::string> PromptHidden(const std::string& prompt, const std::string& missing);

// A one-line progress bar on a terminal (stderr); silent when stderr is not a
// terminal or takes no escape codes (TerminalEscapesAllowed), so that
// scripts, dumb terminals and --json output stay clean.
class ProgressBar {
  public:
    explicit ProgressBar(std::string label);
    ~ProgressBar();
    void Update(int percent, std::string_view text = {});
    // Ends the line (on a terminal) so that later output starts fresh.
    void Finish();
    static bool Enabled();

  private:
    std::string label_;
    bool active_ = false;
    int last_percent_ = -1;
    std::string last_text_;
};

// Text as a JSON string literal, quotes included.
std::string JsonString(std::string_view text);

// Every --json output of the program goes through this: one document on one
// line, written and flushed at once. Text that is no valid UTF-8 comes out
// with U+FFFD for each bad byte, so the output is always valid JSON.
// The field names are the same for the same things in every command:
// "id" a workspace host id, "address", "kind" (number) and "kind_name",
// "name", "description", "firmware", "result" (a number) and "text" (what
// it means), "file", "log".
void PrintJson(const nlohmann::ordered_json& document);

// With --json on the command line, errors are JSON too: PrintError keeps
// its messages, and when the command ends with a non-zero status without
// having printed a document, FinishJsonErrors prints
// {"error":true,"result":STATUS,"text":"MESSAGES"} on standard output.
void EnableJsonErrors();
void FinishJsonErrors(int exit_status);

// The unit kind of a --kind value: a number 1 to 5 or a kind name (any
// case); nullopt otherwise.
std::optional<int> ParseUnitKind(std::string_view text);
// The option that gives a Code Update image type: --image-type, or --kind,
// its older name in the commands that have no unit kind (image info,
// codeupdate send). Empty when neither is given; nullopt after a message
// when both are.
std::optional<std::string> ImageTypeOption(const Options& opts);

// "a number 1 to 5 or a name: VardaBox2, ..." for messages and --help.
std::string UnitKindChoices();

// What Printable does with line feeds and tabs.
enum class LineBreaks {
    Escape,  // a field of a line (a TSV column, a value after a label)
    Keep,    // a block of lines (a log, a message): LF and tab stay, CR LF becomes LF
};

// Text from a unit, a workspace file or the command line made safe for the
// plain-text output: every control character (C0, DEL, C1) and every byte
// that starts no well-formed UTF-8 character becomes a visible escape -
// \t, \n, \r, \xHH for a byte, \u0085 for a C1 character - so that no
// escape sequence reaches the terminal and no value splits a line or a
// column. Other text (UTF-8 included) is unchanged. Every plain-text
// printer of the program passes outside text through it; --json output goes
// through JsonString instead.
std::string Printable(std::string_view text, LineBreaks breaks = LineBreaks::Escape);

// Outside text quoted in a message: Printable, and cut after 80 characters
// with "..." so that a pasted screenful stays one line.
std::string Shown(std::string_view text);

// The unit address of a direct command (identify, config, web): a dotted
// IPv4 address as `host add` takes it (core::ParseIpv4Address), so that a
// typo is refused at once instead of going to the resolver and ending as a
// time-out. False after a message naming the text.
bool CheckUnitAddress(const std::string& text);

// A file that a command reads: it must exist and be a regular file. A FIFO,
// a device or a folder would block the read or make no sense, so it is
// refused before anything opens it. False after "the file F does not
// exist" or "F is not a file" (`what` names it, e.g. "password file").
bool CheckRegularFile(const std::string& path, std::string_view what = "file");

// Prints "fleetdesk-cli: " + message to stderr, Printable as lines.
void PrintError(std::string_view message);

}  // namespace fleetdesk::cli
