/*
 * Turns the argument words into an Invocation and picks help texts. Parser walks the words once. A
 * word starting with '-' (but not '-' alone) is handled as an option, possibly taking the next
 * word as its value; the rest are collected as operands, so global options may sit before or after
 * the command. After the walk the first operand selects the command, the remaining operands are
 * checked against it, and then the options are; the first failure sets the error and ends parsing.
 * The tables tie each command to its name and its help text.
 */
#include "app/CommandLine.h"

#include <array>
#include <utility>

namespace varnel::app {

namespace {

constexpr std::string_view kProgramUsage =
    "Usage: Varnel [OPTIONS] [COMMAND]\n"
    "The main application of the Varnel firewall (also installed as varnelctl).\n"
    "\n"
    "Commands:\n"
    "  watch                     run as the agent: push the saved rules and settings to\n"
    "                            VarnelExtension and answer its prompts (the default)\n"
    "  status                    show whether inbound and outbound filtering are on\n"
    "  enable inbound|outbound   turn filtering of one direction on (saved)\n"
    "  disable inbound|outbound  turn filtering of one direction off (saved)\n"
    "  options --NAME on|off...  change exemptions: dns, root, lan, system, rapportd,\n"
    "                            dynports (saved)\n"
    "  push FILE                 check a rules file, make it your rules and send them\n"
    "  print                     ask VarnelExtension to write its rules to its log\n"
    "  clear [--forget]          remove all rules from VarnelExtension\n"
    "\n"
    "Options:\n"
    "  --bundle DIR         VarnelExtension's bundle (default: $VARNEL_EXTENSION_BUNDLE,\n"
    "                       else PREFIX/lib/varnel/VarnelExtension.systemextension)\n"
    "  --answer allow|deny  watch: answer every prompt so instead of asking\n"
    "  --log-stderr         also write every log entry to standard error\n"
    "  --help               show this help, or a command's help after the command\n"
    "\n"
    "Rules: $XDG_CONFIG_HOME/varnel/rules.json; switches and options: settings.json beside it.\n"
    "Exit status: 0 success, 1 failure, 2 usage error.\n";

// One help text per Command, looked up by usageText; its eight entries match the eight
// enumerators.
constexpr std::array<std::pair<Command, std::string_view>, 8> kCommandUsages = {{
    {Command::watch,
     "Usage: Varnel watch [--answer allow|deny] [--bundle DIR] [--log-stderr]\n"
     "Runs the agent: owns the application's name on the session bus, connects to\n"
     "VarnelExtension, pushes the saved rules, options and switches on every (re)connection\n"
     "and answers prompts on this terminal, or with --answer without asking. Each answer is\n"
     "added to the rules file.\n"},
    {Command::status,
     "Usage: Varnel status\n"
     "Shows whether VarnelExtension filters inbound and outbound connections.\n"},
    {Command::enable,
     "Usage: Varnel enable inbound|outbound\n"
     "Turns filtering of one direction on, in settings.json and in VarnelExtension.\n"},
    {Command::disable,
     "Usage: Varnel disable inbound|outbound\n"
     "Turns filtering of one direction off, in settings.json and in VarnelExtension.\n"},
    {Command::options,
     "Usage: Varnel options [--dns on|off] [--root on|off] [--lan on|off] [--system on|off]\n"
     "                      [--rapportd on|off] [--dynports on|off]\n"
     "Changes the given exemptions, saves them in settings.json and sends them:\n"
     "  dns       outbound connections to ports 53, 5353, 67 and 68 pass\n"
     "  root      outbound connections of user 0 pass\n"
     "  lan       outbound connections to the local network pass\n"
     "  system    outbound connections of the built-in system daemons pass\n"
     "  rapportd  inbound connections of rapportd pass\n"
     "  dynports  inbound connections to local ports 49152 and above pass\n"},
    {Command::push,
     "Usage: Varnel push FILE\n"
     "Checks FILE as a rules file, makes it your rules file and sends the rules.\n"},
    {Command::print,
     "Usage: Varnel print\n"
     "Asks VarnelExtension to write both rulesets to its log\n"
     "(read them with: journalctl -t VarnelExtension).\n"},
    {Command::clear,
     "Usage: Varnel clear [--forget]\n"
     "Removes all rules from VarnelExtension until the agent next connects and pushes your\n"
     "rules file again. With --forget your rules file is emptied too.\n"},
}};

// Serves both directions: command() looks up a word here, and commandWord() turns the parsed
// Command back into its name for error messages.
constexpr std::array<std::pair<std::string_view, Command>, 8> kCommandNames = {{
    {"watch", Command::watch},
    {"status", Command::status},
    {"enable", Command::enable},
    {"disable", Command::disable},
    {"options", Command::options},
    {"push", Command::push},
    {"print", Command::print},
    {"clear", Command::clear},
}};

// Returns the field of changes that an exemption option sets, or null for any other name, which
// lets option() treat all six alike.
std::optional<bool>* optionChange(OptionChanges& changes, std::string_view name) {
    if (name == "--dns") return &changes.dns;
    if (name == "--root") return &changes.root;
    if (name == "--lan") return &changes.lan;
    if (name == "--system") return &changes.system;
    if (name == "--rapportd") return &changes.rapportd;
    if (name == "--dynports") return &changes.dynports;
    return nullptr;
}

// Only the exact lowercase words count; 'yes' or 'ON' give nullopt, which option() reports as an
// error.
std::optional<bool> onOff(std::string_view text) {
    if (text == "on") return true;
    if (text == "off") return false;
    return std::nullopt;
}

// Splits "--name=value" into its parts; other words have no inline value.
std::pair<std::string, std::optional<std::string>> splitInline(const std::string& word) {
    // Only a word that starts with '--' is split, at the first '='. '--bundle=/b' gives
    // ('--bundle', '/b'); '--bundle=' gives an empty value that noEmpty rejects; '-h=x' and 'a=b'
    // stay whole.
    const auto equals = word.find('=');
    if (!word.starts_with("--") || equals == std::string::npos) {
        return {word, std::nullopt};
    }
    return {word.substr(0, equals), word.substr(equals + 1)};
}

class Parser {
  public:
    explicit Parser(const std::vector<std::string>& args) : args_(args) {}

    std::optional<Invocation> parse(std::string* error) {
        std::vector<std::string> operands;
        // index_ is a member so that value() can consume the next word, and the loop's increment
        // then skips past it.
        for (index_ = 0; index_ < args_.size(); ++index_) {
            const auto [name, inlineValue] = splitInline(args_[index_]);
            // Reset for every word, so an inline value belongs only to the option it was written
            // on.
            inlineValue_ = inlineValue;
            // A lone '-' is kept as an operand rather than parsed as an option.
            if (!name.starts_with("-") || name == "-") {
                operands.push_back(name);
                continue;
            }
            if (!option(name, error)) {
                return std::nullopt;
            }
        }
        // Help without operands is the program's help; no later rule is checked, so '--help' alone
        // cannot fail on them.
        if (invocation_.help && operands.empty()) {
            return invocation_;
        }
        // The command word is still checked under --help, so '--help start' reports the unknown
        // command.
        if (!operands.empty() && !command(operands.front(), error)) {
            return std::nullopt;
        }
        // Help for a named command skips the operand and option checks: 'enable --help' succeeds
        // without a direction.
        if (invocation_.help) {
            return invocation_;
        }
        // The command word is dropped before operandsFit; with no operands, the default watch
        // command is checked against an empty list.
        if (!operandsFit(std::vector<std::string>(operands.begin() + (operands.empty() ? 0 : 1),
                                                  operands.end()),
                         error) ||
            !optionsFit(error)) {
            return std::nullopt;
        }
        return invocation_;
    }

  private:
    // An inline value wins; otherwise the next word is taken whatever it looks like, so '--bundle
    // --help' makes '--help' the bundle.
    std::optional<std::string> value(const std::string& name, std::string* error) {
        if (inlineValue_) {
            return inlineValue_;
        }
        if (index_ + 1 >= args_.size()) {
            *error = "option '" + name + "' needs a value";
            return std::nullopt;
        }
        return args_[++index_];
    }

    bool option(const std::string& name, std::string* error) {
        if (name == "--help" || name == "-h") {
            invocation_.help = true;
        } else if (name == "--log-stderr") {
            invocation_.logStderr = true;
        } else if (name == "--forget") {
            forgetGiven_ = true;
            invocation_.forget = true;
        } else if (name == "--bundle") {
            // An absent value leaves bundlePath empty and returns false with value()'s error; an
            // empty one, as in '--bundle=', fails through noEmpty.
            invocation_.bundlePath = value(name, error);
            return invocation_.bundlePath.has_value() &&
                   noEmpty(name, *invocation_.bundlePath, error);
        } else if (name == "--answer") {
            const std::optional<std::string> policy = value(name, error);
            if (!policy) {
                return false;
            }
            if (*policy != "allow" && *policy != "deny") {
                *error = "--answer takes 'allow' or 'deny', not '" + *policy + "'";
                return false;
            }
            // Stored as true for allow and false for deny; nullopt means no --answer was given,
            // which optionsFit relies on.
            invocation_.answerPolicy = *policy == "allow";
        } else if (std::optional<bool>* change = optionChange(invocation_.optionChanges, name)) {
            const std::optional<std::string> text = value(name, error);
            if (!text) {
                return false;
            }
            *change = onOff(*text);
            if (!*change) {
                *error = name + " takes 'on' or 'off', not '" + *text + "'";
                return false;
            }
            // Remembered so that optionsFit can require an exemption for the options command and
            // forbid one elsewhere.
            optionChangeGiven_ = true;
        } else {
            *error = "unknown option '" + name + "'";
            return false;
        }
        return true;
    }

    static bool noEmpty(const std::string& name, const std::string& text, std::string* error) {
        if (text.empty()) {
            *error = "option '" + name + "' needs a value";
            return false;
        }
        return true;
    }

    bool command(const std::string& word, std::string* error) {
        for (const auto& [name, command] : kCommandNames) {
            if (word == name) {
                invocation_.command = command;
                invocation_.commandNamed = true;
                return true;
            }
        }
        *error = "unknown command '" + word + "'";
        return false;
    }

    bool operandsFit(const std::vector<std::string>& rest, std::string* error) {
        const std::string commandName = commandWord();
        switch (invocation_.command) {
            case Command::enable:
            case Command::disable:
                // Exactly one operand, spelled inbound or outbound, is accepted; 'enable inbound
                // outbound' fails on the count.
                if (rest.size() != 1 || (rest[0] != "inbound" && rest[0] != "outbound")) {
                    *error = commandName + " needs one direction: inbound or outbound";
                    return false;
                }
                invocation_.direction =
                    rest[0] == "inbound" ? Direction::inbound : Direction::outbound;
                return true;
            case Command::push:
                // Any non-empty word is taken as the file name, spaces included; whether the file
                // exists is left to the push command.
                if (rest.size() != 1 || rest[0].empty()) {
                    *error = "push needs one rules file";
                    return false;
                }
                invocation_.pushFile = rest[0];
                return true;
            // Every other command takes no operands beyond its name.
            default:
                if (!rest.empty()) {
                    *error = "unexpected argument '" + rest[0] + "'";
                    return false;
                }
                return true;
        }
    }

    bool optionsFit(std::string* error) {
        const std::string commandName = commandWord();
        // The checks run in this order, so 'status --dns on' reports the misplaced exemption
        // before anything else.
        if (optionChangeGiven_ && invocation_.command != Command::options) {
            *error = "the exemption options only go with the options command";
            return false;
        }
        if (invocation_.command == Command::options && !optionChangeGiven_) {
            *error =
                "options needs at least one of --dns, --root, --lan, --system, --rapportd, "
                "--dynports";
            return false;
        }
        // With no command named, the command is watch, so '--answer allow' alone passes.
        if (invocation_.answerPolicy && invocation_.command != Command::watch) {
            *error = "--answer only goes with watch, not " + commandName;
            return false;
        }
        if (forgetGiven_ && invocation_.command != Command::clear) {
            *error = "--forget only goes with clear, not " + commandName;
            return false;
        }
        return true;
    }

    // Falls back to an empty string only if a Command is missing from kCommandNames, which holds
    // all eight.
    std::string commandWord() const {
        for (const auto& [name, command] : kCommandNames) {
            if (command == invocation_.command) {
                return std::string(name);
            }
        }
        return {};
    }

    const std::vector<std::string>& args_;
    size_t index_ = 0;
    std::optional<std::string> inlineValue_;
    Invocation invocation_;
    bool optionChangeGiven_ = false;
    bool forgetGiven_ = false;
};

}  // namespace

std::optional<Invocation> parseCommandLine(const std::vector<std::string>& args,
                                           std::string* error) {
    return Parser(args).parse(error);
}

std::string_view usageText(const Invocation& invocation) {
    // Only a named command picks its own text; '--help' alone leaves the default watch unnamed and
    // gets the program's text.
    if (invocation.commandNamed) {
        for (const auto& [command, text] : kCommandUsages) {
            if (command == invocation.command) {
                return text;
            }
        }
    }
    return kProgramUsage;
}

}  // namespace varnel::app
