// The small shell behind a Linux unit's command script
// (cgi-bin/command-firmware.cgi): command lines are interpreted against a
// simulated file system held in memory, never run on the host. It knows what
// the console sends and what a person pokes at by hand:
//
//   ls [-l] PATH...      cat PATH...      rm [-r] [-f] PATH...   (PATH/* globs)
//   touch PATH...        echo WORDS...    [ -f|-e|-d|-s PATH ]   test ...
//   true  false          if LIST ; then LIST ; [else LIST ;] fi
//   statements separated by ";" or newlines; redirections 2>/dev/null,
//   &>/dev/null, >/dev/null, 2>&1, >FILE, >>FILE
//
// Programs of the unit (its install script, its watchdog) are hooks that the
// owner registers. Output is standard output and standard error in the order
// written, as the command script answers them (it runs "sh -c ... 2>&1").
// Messages follow BusyBox wording ("ls: /tmp/x: No such file or directory").
//
// Not thread-safe: the owning WebUnit serialises every call.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace fleetdesk::sim {

class WebShell {
  public:
    // A program's run: arguments after its path; returns its exit status and
    // appends to *out (standard output) and *err (standard error).
    using Program = std::function<int(const std::vector<std::string>& args, std::string* out,
                                      std::string* err)>;

    WebShell();

    // --- the file system (absolute paths) -----------------------------------
    bool IsFile(const std::string& path) const;
    bool IsDirectory(const std::string& path) const;
    std::string Read(const std::string& path) const;  // "" when missing
    void Write(const std::string& path, std::string text);
    void Append(const std::string& path, std::string_view text);
    void Remove(const std::string& path);
    // Removes every file below `directory` (a tmpfs emptied by a reboot).
    void Clear(const std::string& directory);
    // Size recorded for a file whose contents are not kept (an uploaded
    // firmware image); shown by ls -l.
    void SetSize(const std::string& path, std::size_t size);

    void AddProgram(const std::string& path, Program program);

    // Runs one command line; returns the combined output.
    std::string Run(std::string_view line);

  private:
    struct Redirect {
        bool out_null = false;
        bool err_null = false;
        bool err_to_out = false;
        std::string out_file;
        bool append = false;
    };
    struct Token {
        std::string text;
        bool separator = false;  // ";" or newline
    };
    static std::vector<Token> Tokenize(std::string_view line);
    // Runs statements from tokens[*pos] until one of `stops` is the first
    // word of a statement (left unconsumed) or the tokens end.
    int RunList(const std::vector<Token>& tokens, std::size_t* pos,
                const std::set<std::string>& stops, bool execute, std::string* output);
    int RunSimple(std::vector<std::string> words, bool execute, std::string* output);
    int Builtin(const std::vector<std::string>& words, std::string* out, std::string* err,
                bool* known);
    std::vector<std::string> Expand(const std::string& word) const;

    std::map<std::string, std::string> files_;
    std::map<std::string, std::size_t> sizes_;
    std::set<std::string> directories_;
    std::map<std::string, Program> programs_;
};

}  // namespace fleetdesk::sim
