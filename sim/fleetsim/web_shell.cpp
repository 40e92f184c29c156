/*
 * Interprets a small subset of sh against a file tree held in memory: files_ maps normalized paths
 * to text, sizes_ holds a pretended size for files without text, and directories_ holds the known
 * directories. Run() splits a line into tokens and walks them twice with RunList(), first to check
 * the syntax and then to execute. RunList() handles lists and if/then/else/fi, and hands each
 * plain command to RunSimple(), which takes out redirections, expands patterns and calls Builtin()
 * or a registered program. Paths are normalized before they serve as keys, so the different
 * spellings of a path meet in one entry.
 */
#include "sim/fleetsim/web_shell.h"

#include <cstdio>

namespace fleetdesk::sim {

namespace {

// "/tmp//x/" -> "/tmp/x"; a relative path is taken from "/" (the script's
// working directory).
std::string Normalize(std::string_view path) {
    // Starting with "/" gives relative and absolute input the same form and keeps back() valid on
    // an empty string. For "tmp//x/" the second slash is skipped, giving "/tmp/x/", and the last
    // one is then cut off. "." and ".." are kept as ordinary names. Normalizing a result again
    // changes nothing, so callers may pass on paths that are already normalized.
    std::string out = "/";
    for (char c : path) {
        if (c == '/' && out.back() == '/') {
            continue;
        }
        out.push_back(c);
    }
    // The length check keeps the root itself from becoming an empty string.
    if (out.size() > 1 && out.back() == '/') {
        out.pop_back();
    }
    return out;
}

// Expects a normalized path. "/tmp/x" gives "/tmp"; "/tmp" has its slash at 0 and gives "/", where
// a plain substr would give an empty string.
std::string Parent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// The name of the first level below `dir` of a path inside it, or "".
std::string ChildOf(const std::string& dir, const std::string& path) {
    // The slash at the end of the prefix keeps "/tmpfile" from counting as inside "/tmp". With dir
    // "/var", the path "/var/www/cgi-script" leaves "www/cgi-script" and returns "www". The
    // directory's own path is shorter than the prefix and returns "".
    const std::string prefix = dir == "/" ? "/" : dir + "/";
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) {
        return {};
    }
    const std::string rest = path.substr(prefix.size());
    return rest.substr(0, rest.find('/'));
}

}  // namespace

// These entries must be written in normalized form, since lookups compare them with normalized
// paths. Nothing below adds to or removes from the set, so it decides where touch may create a
// file and what counts as a directory.
WebShell::WebShell()
    : directories_{"/",    "/bin",  "/dev", "/etc", "/flash",   "/flash/user",
                   "/opt", "/proc", "/tmp", "/var", "/var/www", "/var/www/cgi-script"} {}

bool WebShell::IsFile(const std::string& path) const {
    return files_.count(Normalize(path)) != 0;
}

bool WebShell::IsDirectory(const std::string& path) const {
    return directories_.count(Normalize(path)) != 0;
}

// A missing file and an empty one both give "", so a caller that needs the difference asks
// IsFile() first.
std::string WebShell::Read(const std::string& path) const {
    auto it = files_.find(Normalize(path));
    return it == files_.end() ? std::string() : it->second;
}

// Dropping the recorded size makes ls report the length of the new text. The parent directory is
// not checked here; touch does that itself.
void WebShell::Write(const std::string& path, std::string text) {
    const std::string p = Normalize(path);
    sizes_.erase(p);
    files_[p] = std::move(text);
}

// Creates the file if it is missing. A file that had a size from SetSize() starts again from empty
// text, so from then on its size is that of the appended text.
void WebShell::Append(const std::string& path, std::string_view text) {
    const std::string p = Normalize(path);
    sizes_.erase(p);
    files_[p].append(text);
}

void WebShell::Remove(const std::string& path) {
    const std::string p = Normalize(path);
    files_.erase(p);
    sizes_.erase(p);
}

void WebShell::Clear(const std::string& directory) {
    const std::string dir = Normalize(directory);
    const std::string prefix = dir == "/" ? "/" : dir + "/";
    for (auto it = files_.begin(); it != files_.end();) {
        if (it->first.compare(0, prefix.size(), prefix) == 0) {
            // The size entry goes first, because its key is read through the iterator that the
            // next erase invalidates.
            sizes_.erase(it->first);
            it = files_.erase(it);
        } else {
            ++it;
        }
    }
}

// Lets a file appear large without storing its content. Indexing files_ creates the entry, which
// IsFile() needs to find it; any later Write() or Append() ends the pretence.
void WebShell::SetSize(const std::string& path, std::size_t size) {
    const std::string p = Normalize(path);
    files_[p].clear();
    sizes_[p] = size;
}

void WebShell::AddProgram(const std::string& path, Program program) {
    programs_[Normalize(path)] = std::move(program);
}

// Splits at blanks; ";" and newline both become a ";" separator token. in_word is kept apart from
// the word's text so that a quoted empty string still yields a token: [ -z "" ] needs that empty
// argument.
std::vector<WebShell::Token> WebShell::Tokenize(std::string_view line) {
    std::vector<Token> tokens;
    std::string word;
    bool in_word = false;
    auto finish = [&] {
        if (in_word) {
            tokens.push_back(Token{word, false});
            word.clear();
            in_word = false;
        }
    };
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            finish();
        } else if (c == ';' || c == '\n') {
            finish();
            tokens.push_back(Token{";", true});
        } else if (c == '\\' && i + 1 < line.size()) {
            word.push_back(line[++i]);
            in_word = true;
        } else if (c == '\'' || c == '"') {
            // Quoted text joins the current word, so a"b c"d is the one word "ab cd", and a ";"
            // inside quotes separates nothing. Backslashes between quotes stay as they are.
            // Without a closing quote the rest of the line is taken, and setting i to the line's
            // length ends the loop.
            const auto end = line.find(c, i + 1);
            const auto stop = end == std::string_view::npos ? line.size() : end;
            word.append(line.substr(i + 1, stop - i - 1));
            in_word = true;
            i = stop;
        } else {
            word.push_back(c);
            in_word = true;
        }
    }
    finish();
    return tokens;
}

std::string WebShell::Run(std::string_view line) {
    const std::vector<Token> tokens = Tokenize(line);
    // sh reads the whole line before it runs any of it: a syntax error
    // anywhere means nothing runs.
    std::string output;
    // In this pass execute is false, so commands yield 0 and print nothing; a result of 2 can come
    // only from an incomplete if. Tokens left over mean a misplaced word: "echo a; fi" stops at
    // "fi" and is reported without printing "a".
    std::size_t pos = 0;
    if (RunList(tokens, &pos, {}, false, &output) == 2 && !output.empty()) {
        return output;
    }
    if (pos < tokens.size()) {
        return "sh: syntax error: unexpected \"" + tokens[pos].text + "\"\n";
    }
    pos = 0;
    RunList(tokens, &pos, {}, true, &output);
    return output;
}

// Runs commands until the tokens end or a word from stops begins a command, and leaves *pos on
// that word for the caller to check and step over. With execute false it moves through the tokens
// in the same way but has no effects. Returns the status of the last command executed, or 0 if
// there was none.
int WebShell::RunList(const std::vector<Token>& tokens, std::size_t* pos,
                      const std::set<std::string>& stops, bool execute, std::string* output) {
    int status = 0;
    while (*pos < tokens.size()) {
        if (tokens[*pos].separator) {
            ++*pos;
            continue;
        }
        const std::string& first = tokens[*pos].text;
        if (stops.count(first) != 0) {
            return status;
        }
        if (first == "then" || first == "else" || first == "fi") {
            return status;  // out of place: the caller reports it
        }
        if (first == "if") {
            ++*pos;
            // The condition is itself a list, so its last command decides. On a syntax error *pos
            // is moved to the end of the tokens, which makes each enclosing if fail its own check
            // and pass the 2 up to Run().
            const int condition = RunList(tokens, pos, {"then"}, execute, output);
            if (*pos >= tokens.size() || tokens[*pos].text != "then") {
                *output += "sh: syntax error: unexpected end of file (expecting \"then\")\n";
                *pos = tokens.size();
                return 2;
            }
            ++*pos;
            // Both branches are walked even when not taken, since that is how *pos gets past them
            // to "fi". Testing execute as well keeps an if nested in a skipped branch from
            // running, because its skipped condition also returns 0.
            const bool take = execute && condition == 0;
            const int then_status = RunList(tokens, pos, {"else", "fi"}, take, output);
            int else_status = 0;
            const bool has_else = *pos < tokens.size() && tokens[*pos].text == "else";
            if (has_else) {
                ++*pos;
                else_status = RunList(tokens, pos, {"fi"}, execute && condition != 0, output);
            }
            if (*pos >= tokens.size() || tokens[*pos].text != "fi") {
                *output += "sh: syntax error: unexpected end of file (expecting \"fi\")\n";
                *pos = tokens.size();
                return 2;
            }
            ++*pos;
            if (execute) {
                // With a false condition and no else the whole if succeeds, as in sh: "if false;
                // then echo a; fi" gives 0.
                status = condition == 0 ? then_status : has_else ? else_status : 0;
            }
            continue;
        }
        // Keywords count only as the first word of a command, so "echo then" prints "then".
        std::vector<std::string> words;
        while (*pos < tokens.size() && !tokens[*pos].separator) {
            words.push_back(tokens[(*pos)++].text);
        }
        const int s = RunSimple(std::move(words), execute, output);
        if (execute) {
            status = s;
        }
    }
    return status;
}

std::vector<std::string> WebShell::Expand(const std::string& word) const {
    if (word.size() < 2 || word.compare(word.size() - 2, 2, "/*") != 0) {
        return {word};
    }
    const std::string dir = Normalize(word.substr(0, word.size() - 2));
    std::set<std::string> names;
    for (const auto& [path, text] : files_) {
        if (auto c = ChildOf(dir, path); !c.empty()) {
            names.insert(c);
        }
    }
    for (const auto& d : directories_) {
        if (auto c = ChildOf(dir, d); !c.empty()) {
            names.insert(c);
        }
    }
    if (names.empty()) {
        return {word};  // sh leaves an unmatched pattern as it is
    }
    std::vector<std::string> out;
    for (const auto& n : names) {
        out.push_back((dir == "/" ? "/" : dir + "/") + n);
    }
    return out;
}

int WebShell::RunSimple(std::vector<std::string> words, bool execute, std::string* output) {
    if (!execute || words.empty()) {
        return 0;
    }
    Redirect r;
    std::vector<std::string> args;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        // Accepts the target attached (">/tmp/x") or as the next word ("> /tmp/x"). In the second
        // form it advances i, so the loop does not also take the target as an argument.
        auto target = [&](std::size_t skip) {
            if (w.size() > skip) {
                return w.substr(skip);
            }
            return i + 1 < words.size() ? words[++i] : std::string();
        };
        // The order of these tests matters: "2>&1" also begins with "2>", and ">>" with ">", so
        // the longer forms must come first.
        if (w == "2>&1") {
            r.err_to_out = true;
        } else if (w.rfind("&>", 0) == 0) {
            const std::string t = target(2);
            r.out_null = r.err_null = t == "/dev/null";
        } else if (w.rfind("2>", 0) == 0) {
            r.err_null = target(2) == "/dev/null";
        } else if (w.rfind(">>", 0) == 0) {
            r.out_file = target(2);
            r.append = true;
        } else if (w.rfind('>', 0) == 0) {
            r.out_file = target(1);
        } else {
            // The command name is not expanded; the arguments are.
            for (auto& e : i == 0 ? std::vector<std::string>{w} : Expand(w)) {
                args.push_back(std::move(e));
            }
        }
    }
    if (r.out_file == "/dev/null") {
        r.out_null = true;
        r.out_file.clear();
    }
    if (args.empty()) {
        return 0;
    }
    std::string out;
    std::string err;
    bool known = false;
    // Built-ins take precedence over registered programs, and known tells a built-in's own failure
    // from a name that is not one.
    int status = Builtin(args, &out, &err, &known);
    if (!known) {
        auto it = programs_.find(Normalize(args[0]));
        // Registered programs need a slash in the name, as there is no search path. A file without
        // a program gives 126 and an unknown name 127, the statuses sh uses for these cases.
        if (args[0].find('/') != std::string::npos && it != programs_.end()) {
            status = it->second(std::vector<std::string>(args.begin() + 1, args.end()), &out, &err);
        } else if (args[0].find('/') != std::string::npos && IsFile(args[0])) {
            err += "sh: " + args[0] + ": Permission denied\n";
            status = 126;
        } else {
            err += "sh: " + args[0] + ": not found\n";
            status = 127;
        }
    }
    // Output is collected while the command runs and delivered afterwards, so a command sees its
    // target file as it was before. Where both reach the caller, error text follows all normal
    // output.
    if (!r.out_file.empty()) {
        if (r.append) {
            Append(r.out_file, out);
        } else {
            Write(r.out_file, out);
        }
    } else if (!r.out_null) {
        *output += out;
    }
    if (r.err_to_out && r.out_null) {
        // "2>&1" after ">/dev/null" silences both.
    } else if (!r.err_null) {
        *output += err;
    }
    return status;
}

int WebShell::Builtin(const std::vector<std::string>& a, std::string* out, std::string* err,
                      bool* known) {
    *known = true;
    const std::string& cmd = a[0];
    std::vector<std::string> paths;
    std::string flags;
    // Flags may stand anywhere and are merged: "rm -r -f /tmp/x" gives "rf" and one path. echo, [
    // and test are left out because their words starting with "-" are text or operators.
    for (std::size_t i = 1; i < a.size(); ++i) {
        if (a[i].size() > 1 && a[i][0] == '-' && cmd != "echo" && cmd != "[" && cmd != "test") {
            flags += a[i].substr(1);
        } else {
            paths.push_back(a[i]);
        }
    }
    auto has = [&](char f) { return flags.find(f) != std::string::npos; };

    if (cmd == "true" || cmd == ":") {
        return 0;
    }
    if (cmd == "false") {
        return 1;
    }
    if (cmd == "echo") {
        for (std::size_t i = 1; i < a.size(); ++i) {
            *out += (i > 1 ? " " : "") + a[i];
        }
        *out += "\n";
        return 0;
    }
    if (cmd == "[" || cmd == "test") {
        std::vector<std::string> t(a.begin() + 1, a.end());
        if (cmd == "[") {
            if (t.empty() || t.back() != "]") {
                *err += "sh: [: missing ]\n";
                return 2;
            }
            t.pop_back();
        }
        bool negate = false;
        if (!t.empty() && t[0] == "!") {
            negate = true;
            t.erase(t.begin());
        }
        bool result = false;
        // For [ ! -f /tmp/x ] the words left are "-f" and the path. If the file is missing, result
        // is false and negate true; they differ, so the status is 0.
        if (t.size() == 2) {
            const std::string& op = t[0];
            const std::string p = Normalize(t[1]);
            if (op == "-f") {
                result = IsFile(p);
            } else if (op == "-e") {
                result = IsFile(p) || IsDirectory(p);
            } else if (op == "-d") {
                result = IsDirectory(p);
            } else if (op == "-s") {
                // A file made by SetSize() has no text, so its entry in sizes_ counts as content.
                result = IsFile(p) && (!Read(p).empty() || sizes_.count(p) != 0);
            } else if (op == "-n") {
                // Uses the raw word, since Normalize() turns an empty string into "/".
                result = !t[1].empty();
            } else if (op == "-z") {
                result = t[1].empty();
            } else {
                *err += "sh: " + op + ": unknown operand\n";
                return 2;
            }
        } else if (t.size() == 1) {
            result = !t[0].empty();
        }
        return result != negate ? 0 : 1;
    }
    if (cmd == "ls") {
        if (paths.empty()) {
            paths.push_back("/");
        }
        int status = 0;
        // path must be normalized because sizes_ is searched with it directly; name is just what
        // gets printed, which for a file argument is the spelling the caller used.
        auto line = [&](bool dir, const std::string& path, const std::string& name) {
            if (!has('l')) {
                return name + "\n";
            }
            std::size_t size = 0;
            if (!dir) {
                auto s = sizes_.find(path);
                size = s != sizes_.end() ? s->second : Read(path).size();
            }
            char buf[160];
            std::snprintf(buf, sizeof buf, "%s    %d root     root     %9zu Jan  1 00:00 %s\n",
                          dir ? "drwxr-xr-x" : "-rw-r--r--", dir ? 2 : 1, size, name.c_str());
            return std::string(buf);
        };
        for (const auto& raw : paths) {
            const std::string p = Normalize(raw);
            if (IsFile(p)) {
                *out += line(false, p, raw);
            } else if (IsDirectory(p)) {
                std::map<std::string, bool> children;  // name -> is a directory
                for (const auto& d : directories_) {
                    if (auto c = ChildOf(p, d); !c.empty()) {
                        children[c] = true;
                    }
                }
                // A file may lie below a level that directories_ does not list. With "/tmp/a/b",
                // ls /tmp finds the child "a"; the full path differs from "/tmp/a", so "a" is
                // shown as a directory.
                for (const auto& [path, text] : files_) {
                    if (auto c = ChildOf(p, path); !c.empty() && !children.count(c)) {
                        children[c] = path != (p == "/" ? "/" : p + "/") + c;
                    }
                }
                for (const auto& [name, dir] : children) {
                    *out += line(dir, (p == "/" ? "/" : p + "/") + name, name);
                }
            } else {
                *err += "ls: " + raw + ": No such file or directory\n";
                status = 1;
            }
        }
        return status;
    }
    if (cmd == "cat") {
        int status = 0;
        for (const auto& p : paths) {
            // A file made by SetSize() prints nothing here, although ls -l shows its size.
            if (IsFile(p)) {
                *out += Read(p);
            } else if (IsDirectory(p)) {
                *err += "cat: read error: Is a directory\n";
                status = 1;
            } else {
                *err += "cat: can't open '" + p + "': No such file or directory\n";
                status = 1;
            }
        }
        return status;
    }
    if (cmd == "rm") {
        int status = 0;
        for (const auto& p : paths) {
            const std::string n = Normalize(p);
            // A plain file is removed with or without flags. -f silences just the missing-path
            // case; a directory without -r is still an error.
            if (IsFile(n)) {
                Remove(n);
            } else if (IsDirectory(n) && has('r')) {
                Clear(n);  // the standard directories themselves stay
            } else if (IsDirectory(n)) {
                *err += "rm: '" + p + "' is a directory\n";
                status = 1;
            } else if (!has('f')) {
                *err += "rm: can't remove '" + p + "': No such file or directory\n";
                status = 1;
            }
        }
        return status;
    }
    if (cmd == "touch") {
        int status = 0;
        for (const auto& p : paths) {
            const std::string n = Normalize(p);
            if (!IsDirectory(Parent(n))) {
                *err += "touch: " + p + ": No such file or directory\n";
                // An existing file is left alone, because Write() would empty it and drop its
                // recorded size.
                status = 1;
            } else if (!IsFile(n) && !IsDirectory(n)) {
                Write(n, {});
            }
        }
        return status;
    }
    *known = false;
    // The 0 has no meaning here: with known false, RunSimple() goes on to the registered programs
    // and sets the status itself.
    return 0;
}

}  // namespace fleetdesk::sim
