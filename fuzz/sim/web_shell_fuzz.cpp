// Any command line for the shell behind a simulated unit's command script.
//
// Guarantees: the same line on the same files gives the same output and the
// same files; a line with a syntax error runs nothing (no program is
// started, no file changes); a file in a folder the line names in no way
// stays as it was; and afterwards an echo of a plain word prints that word,
// and a word written into a file reads back from it.
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/common/fuzz_support.h"
#include "sim/fleetsim/web_shell.h"

using namespace fleetdesk;
using fleetdesk::fuzz::Require;

namespace {

struct Shell {
    sim::WebShell shell;
    int started = 0;

    Shell() {
        shell.Write("/tmp/firmware.bin", {});
        shell.SetSize("/tmp/firmware.bin", 4096);
        shell.Write("/tmp/upgrade.log", "Upgrade started\n");
        shell.Write("/flash/user/upgrade.log", "Upgrade completed successfully\n");
        shell.Write("/data/keep", "kept\n");
        for (const char* program : {"/bin/probe", "/var/www/cgi-script/upgrade.cgi"}) {
            shell.AddProgram(program, [this](const std::vector<std::string>& args, std::string* out,
                                             std::string*) {
                ++started;
                for (const auto& a : args) {
                    *out += a + "\n";
                }
                return args.empty() ? 1 : 0;
            });
        }
    }
};

// The paths a line may reach: every word that starts with "/".
std::vector<std::string> PathWords(const std::string& line) {
    std::vector<std::string> out;
    std::string word;
    for (char c : line + " ") {
        if (std::isspace(static_cast<unsigned char>(c)) || c == ';' || c == '>' || c == '<' ||
            c == '&' || c == '|' || c == '"' || c == '\'') {
            if (!word.empty() && word[0] == '/') {
                out.push_back(word);
            }
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) {
        return 0;
    }
    const std::string line(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> paths = PathWords(line);
    Shell a, b;
    std::vector<std::string> before;
    for (const auto& p : paths) {
        before.push_back(a.shell.Read(p));
    }
    const std::string out = a.shell.Run(line);
    Require(b.shell.Run(line) == out && a.started == b.started);
    for (const auto& p : paths) {
        Require(a.shell.Read(p) == b.shell.Read(p) && a.shell.IsFile(p) == b.shell.IsFile(p));
    }
    if (out.rfind("sh: syntax error", 0) == 0) {
        Require(a.started == 0);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            Require(a.shell.Read(paths[i]) == before[i]);
        }
        Require(a.shell.Read("/data/keep") == "kept\n");
    }
    // Globs, quotes and escapes can spell any path; otherwise the folder must
    // be named, or a path above it.
    bool names_data = line.find_first_of("*?[\"'\\") != std::string::npos ||
                      line.find("data") != std::string::npos;
    for (const auto& p : paths) {
        names_data =
            names_data || std::string("/data/keep").rfind(p, 0) == 0 || p.rfind("/data", 0) == 0;
    }
    if (!names_data) {
        Require(a.shell.IsFile("/data/keep") && a.shell.Read("/data/keep") == "kept\n");
    }

    // The shell still works after whatever the line did.
    std::string word;
    for (char c : line) {
        if (std::isalnum(static_cast<unsigned char>(c)) && word.size() < 16) {
            word.push_back(c);
        }
    }
    if (word.empty()) {
        word = "x";
    }
    Require(a.shell.Run("echo " + word) == word + "\n");
    if (a.shell.IsDirectory("/tmp")) {
        Require(a.shell.Run("echo " + word + " >/tmp/echoed").empty());
        Require(a.shell.Read("/tmp/echoed") == word + "\n");
        Require(a.shell.Run("cat /tmp/echoed") == word + "\n");
    }
    return 0;
}
