#include "fleetdesk/cli/command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>

#include "build_constants.h"
#include "fleetdesk/cli/cli_common.h"
#include "fleetdesk/cli/workspace_session.h"

namespace fleetdesk::cli {

namespace {

std::map<std::string, Command>& Registry() {
    static std::map<std::string, Command> commands;
    return commands;
}

// The name of every node's positionals; no option is called so.
constexpr const char* kPositionals = "ARGS";

// What every node shares: unknown options are collected (and reported in
// this program's words once the parse is done); at most one action is
// chosen, so that a command's name after it is a positional; and any number
// of positionals is taken, each action checking how many it needs.
void Prepare(CLI::App& app) {
    app.allow_extras();
    app.require_subcommand(0, 1);
    app.add_option(kPositionals, "positional arguments")
        ->expected(0, CLI::detail::expected_max_vector_size)
        ->allow_extra_args()
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

void Declare(CLI::App& root, CommandNode::ActionTable& actions) {
    Prepare(root);
    const std::string version_help = "the program's version";
    root.add_flag("--version", version_help);
    const std::string data_folder_help = "the default data folder";
    root.add_flag("--data-folder", data_folder_help);
    for (const auto& [name, command] : Registry()) {
        CLI::App* app = root.add_subcommand(name, command.summary);
        Prepare(*app);
        CommandNode node(*app, actions);
        command.declare(node);
    }
}

// The node the parse ended at.
const CLI::App* Chosen(const CLI::App& root) {
    const CLI::App* chosen = &root;
    while (!chosen->get_subcommands().empty()) {
        chosen = chosen->get_subcommands().front();
    }
    return chosen;
}

// The first option that no node knows, as "--name" (a value given with
// "=" left off); empty when there is none.
std::string UnknownOption(const CLI::App& root) {
    const auto left = root.remaining(true);
    return left.empty() ? std::string() : left.front().substr(0, left.front().find('='));
}

std::vector<std::string> PositionalsOf(const CLI::App& app) {
    const CLI::Option* option = app.get_option_no_throw(kPositionals);
    return option == nullptr ? std::vector<std::string>() : option->results();
}

// The short forms of the common options; every node that declares one of
// these long options gets its short form too.
std::string WithShortForm(const std::string& name) {
    static const std::map<std::string, std::string> kShort = {
        {"workspace", "-w"}, {"jobs", "-j"}, {"quiet", "-q"}, {"host", "-H"}};
    const auto it = kShort.find(name);
    return it == kShort.end() ? "--" + name : it->second + ",--" + name;
}

// The action or command of `parent` called `name`, else null.
const CLI::App* SubcommandNamed(const CLI::App& parent, const std::string& name) {
    for (const CLI::App* sub : parent.get_subcommands([](const CLI::App*) { return true; })) {
        if (sub->get_name() == name) {
            return sub;
        }
    }
    return nullptr;
}

// The option "--name" of `node` or, for an action, of its command.
const CLI::Option* OptionOf(const CLI::App& node, const std::string& name) {
    for (const CLI::App* app = &node; app != nullptr; app = app->get_parent()) {
        if (const CLI::Option* option = app->get_option_no_throw(name)) {
            return option;
        }
        if (!app->get_fallthrough()) {
            break;
        }
    }
    return nullptr;
}

// For the shell's completion: the options that the command line `words`
// (the words typed so far, without the program name) takes next, one per
// line, "--name" for a flag and "--name VALUE" for an option with a value;
// those of the chosen action first, then those of its command. The words
// choose the node as the parse does: the first plain word names the
// command, the next one an action when the command has it; the values of
// options are passed over.
int ListOptions(const CLI::App& root, const std::vector<std::string>& words) {
    const CLI::App* node = &root;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "--") {
            break;
        }
        if (word.size() > 1 && word[0] == '-') {
            const CLI::Option* option = OptionOf(*node, word.substr(0, word.find('=')));
            if (option != nullptr && option->get_items_expected_max() > 0 &&
                word.find('=') == std::string::npos) {
                ++i;  // its value
            }
            continue;
        }
        if (const CLI::App* sub = SubcommandNamed(*node, word)) {
            node = sub;
        }
    }
    std::vector<std::string> lines;
    for (const CLI::App* app = node; app != nullptr; app = app->get_parent()) {
        for (const CLI::Option* option : app->get_options()) {
            std::vector<std::string> names;
            for (const std::string& name : option->get_lnames()) {
                names.push_back("--" + name);
            }
            for (const std::string& name : option->get_snames()) {
                names.push_back("-" + name);
            }
            for (const std::string& name : names) {
                std::string line = name;
                if (option->get_items_expected_max() > 0) {
                    line += " " + option->get_type_name();
                }
                if (std::find(lines.begin(), lines.end(), line) == lines.end()) {
                    lines.push_back(line);
                }
            }
        }
        // An action takes its command's options, a command not the
        // program's.
        if (!app->get_fallthrough()) {
            break;
        }
    }
    for (const std::string& line : lines) {
        std::cout << line << "\n";
    }
    return kExitOk;
}

// Not in any help: the completion's question, answered by ListOptions.
constexpr const char* kListOptions = "--list-options";

}  // namespace

Options Options::Read(const CLI::App& action, const std::vector<std::string>& trailing) {
    Options opts;
    opts.positionals_ = PositionalsOf(action);
    opts.positionals_.insert(opts.positionals_.end(), trailing.begin(), trailing.end());
    // The action's own options and those of its command; the root's
    // (--version) belong to no action.
    for (const CLI::App* app = &action; app != nullptr && app->get_parent() != nullptr;
         app = app->get_parent()) {
        for (const CLI::Option* option : app->get_options()) {
            if (option->count() == 0 || option->get_positional() || option == app->get_help_ptr()) {
                continue;
            }
            for (const std::string& value : option->results()) {
                opts.values_.emplace(option->get_single_name(), value);
            }
        }
    }
    return opts;
}

std::string Options::Get(const std::string& name, const std::string& fallback) const {
    auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second;
}

std::vector<std::string> Options::GetAll(const std::string& name) const {
    std::vector<std::string> out;
    auto [b, e] = values_.equal_range(name);
    for (auto it = b; it != e; ++it) {
        out.push_back(it->second);
    }
    return out;
}

CommandNode CommandNode::Sub(const std::string& name, const std::string& summary) {
    CLI::App* sub = app_->add_subcommand(name, summary);
    Prepare(*sub);
    // The command's options are the action's too.
    sub->fallthrough();
    return CommandNode(*sub, *actions_);
}

CommandNode& CommandNode::Value(const std::string& name, const std::string& value_name,
                                const std::string& help) {
    // One value per occurrence (a positional after it stays one); every
    // occurrence is kept.
    app_->add_option(WithShortForm(name), help)
        ->type_name(value_name)
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    return *this;
}

CommandNode& CommandNode::Flag(const std::string& name, const std::string& help) {
    app_->add_flag(WithShortForm(name), help);
    return *this;
}

CommandNode& CommandNode::PasswordFiles(bool master, bool device, bool legacy) {
    if (master) {
        Value("master-password-file", "FILE", "the master password: the first line of FILE");
    }
    if (device) {
        Value("device-password-file", "FILE", "the device password: the first line of FILE");
    }
    if (legacy) {
        Value("password-file", "FILE", "deprecated older name of a password file option");
    }
    return *this;
}

CommandNode& CommandNode::Run(Action action) {
    (*actions_)[app_] = std::move(action);
    return *this;
}

bool RegisterCommand(Command command) {
    auto name = command.name;
    Registry().emplace(std::move(name), std::move(command));
    return true;
}

const std::map<std::string, Command>& Commands() {
    return Registry();
}

std::string OverviewText() {
    CLI::App root;
    CommandNode::ActionTable actions;
    Declare(root, actions);
    std::vector<std::pair<std::string, std::string>> lines;
    for (const auto& [name, command] : Registry()) {
        const CLI::App* app = root.get_subcommand(name);
        auto subs = app->get_subcommands([](const CLI::App*) { return true; });
        if (subs.empty()) {
            lines.emplace_back(name, command.summary);
            continue;
        }
        std::sort(subs.begin(), subs.end(), [](const CLI::App* a, const CLI::App* b) {
            return a->get_name() < b->get_name();
        });
        for (const CLI::App* sub : subs) {
            lines.emplace_back(name + " " + sub->get_name(), sub->get_description());
        }
    }
    std::size_t width = 0;
    for (const auto& line : lines) {
        width = std::max(width, line.first.size());
    }
    std::string text = "usage: fleetdesk-cli COMMAND [ACTION] [options]\n\nCommands:\n";
    for (const auto& [path, summary] : lines) {
        text += "  " + path + std::string(width + 2 - path.size(), ' ') + summary + "\n";
    }
    text +=
        "\n'fleetdesk-cli COMMAND --help' describes a command.\n"
        "The master password of a workspace comes from --master-password-file FILE,\n"
        "else FLEETDESK_MASTER_PASSWORD, else a prompt; the device password of a\n"
        "unit from --device-password-file FILE, else FLEETDESK_DEVICE_PASSWORD, else\n"
        "a prompt. Every command that names a workspace takes --workspace FILE.\n"
        "'fleetdesk-cli --version' prints the program's version;\n"
        "'fleetdesk-cli --data-folder' prints the data folder the console and\n"
        "'workspace create' use by default: the user's documents folder\n"
        "(xdg-user-dir DOCUMENTS), then FleetDesk.\n"
        "With --json, every result and every error is one JSON document on\n"
        "standard output.\n\n"
        "Short options: -w FILE is --workspace, -H HOST --host, -j N --jobs, -q --quiet.\n"
        "On a terminal long work shows live progress on standard error; TERM=dumb,\n"
        "NO_COLOR or output that is no terminal give plain lines without escape codes.\n\n";
    text += ExitStatusHelp();
    return text;
}

int RunCommandLine(const std::vector<std::string>& args) {
    CLI::App root;
    CommandNode::ActionTable actions;
    Declare(root, actions);
    if (!args.empty() && args.front() == kListOptions) {
        return ListOptions(root, std::vector<std::string>(args.begin() + 1, args.end()));
    }
    // Everything after "--" is a positional of the chosen action. (The
    // parser itself would hand "--" back from an action to its command once
    // the action's positionals were all optional.)
    const auto mark = std::find(args.begin(), args.end(), "--");
    const std::vector<std::string> trailing(mark == args.end() ? mark : mark + 1, args.end());
    // The parser takes the arguments last first.
    std::vector<std::string> reversed(std::make_reverse_iterator(mark), args.rend());
    try {
        root.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        const auto chosen = root.get_subcommands();
        std::cout << (chosen.empty() ? OverviewText()
                                     : Registry().at(chosen.front()->get_name()).usage + "\n" +
                                           ExitStatusHelp());
        return kExitOk;
    } catch (const CLI::ParseError& e) {
        PrintError(e.what());
        return kExitUsage;
    }

    const CLI::App* chosen = Chosen(root);
    if (chosen == &root) {
        auto words = PositionalsOf(root);
        words.insert(words.end(), trailing.begin(), trailing.end());
        if (!words.empty() && words.front() != "help") {
            PrintError("unknown command '" + words.front() + "' (see fleetdesk-cli --help)");
            return kExitUsage;
        }
        if (const std::string unknown = UnknownOption(root); !unknown.empty()) {
            PrintError("unknown option " + unknown);
            return kExitUsage;
        }
        if (root.get_option("--version")->count() > 0) {
            std::cout << "fleetdesk-cli " << fleetdesk::build::kVersion << "\n";
            return kExitOk;
        }
        if (root.get_option("--data-folder")->count() > 0) {
            const std::string folder = DefaultDataFolder();
            if (folder.empty()) {
                PrintError("no home folder is known (HOME is not set)");
                return kExitFailure;
            }
            std::cout << folder << "\n";
            return kExitOk;
        }
        std::cout << OverviewText();
        return words.empty() ? kExitUsage : kExitOk;
    }
    if (const std::string unknown = UnknownOption(root); !unknown.empty()) {
        PrintError("unknown option " + unknown);
        return kExitUsage;
    }
    if (auto action = actions.find(chosen); action != actions.end()) {
        return action->second(Options::Read(*chosen, trailing));
    }
    // A command whose action is missing or not one of its own.
    const std::string& name = chosen->get_name();
    auto words = PositionalsOf(*chosen);
    words.insert(words.end(), trailing.begin(), trailing.end());
    if (words.empty()) {
        std::cerr << Registry().at(name).usage;
    } else {
        PrintError("unknown " + name + " command '" + words.front() + "' (see fleetdesk-cli " +
                   name + " --help)");
    }
    return kExitUsage;
}

}  // namespace fleetdesk::cli
