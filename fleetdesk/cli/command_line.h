// The command tree of fleetdesk-cli on CLI11: every command and its actions
// are CLI11 subcommands, declared by their cmd_*.cpp file through
// CommandNode. CLI11 recognises the options ("--name VALUE", "--name=VALUE",
// flags, "--" before positionals, -h/--help); each action then reads what
// was given through Options and checks the values itself, so that its
// messages and exit statuses stay its own.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace fleetdesk::cli {

// What one action was given on the command line: the options of the action
// and of its command (an action's unknown options fall through to its
// command, so `host list --workspace F` and `host --workspace F list` mean
// the same), and the action's positionals in order.
class Options {
  public:
    // Reads the results of the parse that ended in `action`; `trailing`
    // (what followed "--") are further positionals.
    static Options Read(const CLI::App& action, const std::vector<std::string>& trailing);

    bool Has(const std::string& name) const { return values_.count(name) != 0; }
    // The first value given for `name`, else `fallback`.
    std::string Get(const std::string& name, const std::string& fallback = {}) const;
    // Every value given for `name`, in the order given.
    std::vector<std::string> GetAll(const std::string& name) const;
    const std::vector<std::string>& Positionals() const { return positionals_; }

  private:
    std::multimap<std::string, std::string> values_;
    std::vector<std::string> positionals_;
};

// Runs an action once the command line has parsed; returns the exit status.
using Action = std::function<int(const Options&)>;

// One node of the command tree: a command (`host`) or one of its actions
// (`host add`). Every node collects any number of positionals; the action
// checks how many it got.
class CommandNode {
  public:
    using ActionTable = std::map<const CLI::App*, Action>;
    CommandNode(CLI::App& app, ActionTable& actions) : app_(&app), actions_(&actions) {}

    // Declares an action of this command.
    CommandNode Sub(const std::string& name, const std::string& summary);
    // An option with a value; given more than once it keeps every value.
    CommandNode& Value(const std::string& name, const std::string& value_name,
                       const std::string& help);
    CommandNode& Flag(const std::string& name, const std::string& help);
    // --master-password-file, --device-password-file and the older
    // --password-file, as the node reads them.
    CommandNode& PasswordFiles(bool master, bool device, bool legacy);
    // What runs when the parse ends at this node. A command with actions
    // and none of its own reports a missing or unknown action.
    CommandNode& Run(Action action);

  private:
    CLI::App* app_;
    ActionTable* actions_;
};

struct Command {
    std::string name;     // first word on the command line
    std::string summary;  // one line for the overview
    std::string usage;    // full text for `fleetdesk-cli NAME --help`
    // Declares the command's options, positionals and actions.
    std::function<void(CommandNode& command)> declare;
};

// Called from a static initialiser of each cmd_*.cpp; returns true.
bool RegisterCommand(Command command);
const std::map<std::string, Command>& Commands();

// Parses `args` (without the program name) against the registered commands
// and runs the chosen action: the program's exit status. Help goes to
// standard output with status 0, a command line that does not parse gets a
// message on standard error and status 2.
int RunCommandLine(const std::vector<std::string>& args);

// The overview of `fleetdesk-cli --help`: under "Commands:", one line per
// action, "  COMMAND ACTION" (or "  COMMAND" for a command without actions),
// two or more blanks, and its summary; commands and actions in
// alphabetical order, the list ended by an empty line.
std::string OverviewText();

}  // namespace fleetdesk::cli
