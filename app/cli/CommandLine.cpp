/*
 * Turns the program's argument list into an Invocation, or into one message for the user saying
 * what is wrong. A Parser first looks ahead for the command word, because that decides whether
 * --port takes a value. One pass then sorts each argument into an operand or an option, and
 * options store their values and record that they were given. The first operand is looked up as
 * the command, the rest are checked against it, and a last pass rejects options that belong to
 * other commands. Checks run in a fixed order, so the first failing one picks the message.
 */
#include "app/cli/CommandLine.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

namespace varnel::app {

namespace {

// Maps each command word to its Command; every Command value appears once, so commandWord can also
// go the other way to name the command in error messages.
constexpr std::array<std::pair<std::string_view, Command>, 14> kCommandNames = {{
    {"watch", Command::watch},
    {"status", Command::status},
    {"enable", Command::enable},
    {"disable", Command::disable},
    {"options", Command::options},
    {"push", Command::push},
    {"print", Command::print},
    {"clear", Command::clear},
    {"rules", Command::rules},
    {"allow", Command::allow},
    {"block", Command::block},
    {"delete", Command::deleteRule},
    {"pending", Command::pending},
    {"answer", Command::answer},
}};

// Points at the field in `changes` for an exemption option's name, or null for any other name;
// commandWordIs passes a scratch OptionChanges only to ask whether a name is one of these.
std::optional<bool>* optionChange(OptionChanges& changes, std::string_view name) {
    if (name == "--dns") return &changes.dns;
    if (name == "--root") return &changes.root;
    if (name == "--lan") return &changes.lan;
    if (name == "--system") return &changes.system;
    if (name == "--rapportd") return &changes.rapportd;
    if (name == "--dynports") return &changes.dynports;
    return nullptr;
}

// Only the exact words on and off count; anything else, such as yes or 1, gives no value and the
// caller reports it.
std::optional<bool> onOff(std::string_view text) {
    if (text == "on") return true;
    if (text == "off") return false;
    return std::nullopt;
}

// A decimal number of digits only, within [low, high], in its shortest form.
std::optional<uint64_t> decimal(std::string_view text, uint64_t low, uint64_t high) {
    // from_chars accepts leading zeros, so 0025 reads as 25, and callers rebuild the text with
    // to_string to get the shortest form. A minus sign, a value past uint64, an empty text and
    // trailing characters such as the x in 80x all fail; the end check catches the last.
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || text.front() == '+' || error != std::errc() ||
        end != text.data() + text.size() || value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> portText(std::string_view text) {
    // Example: 0025 becomes 25; 0 and 65536 fail the range, and 1:2 fails because from_chars stops
    // at the colon.
    const std::optional<uint64_t> port = decimal(text, 1, 65535);
    return port ? std::optional(std::to_string(*port)) : std::nullopt;
}

// LOW:HIGH with LOW below HIGH, both ports.
std::optional<std::string> portRangeText(std::string_view text) {
    // Splits at the first colon, so a second colon ends up in the high part and fails decimal.
    // Example: 0080:090 becomes 80:90, while 90:80 and 80:80 fail because LOW must be strictly
    // below HIGH.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const std::optional<uint64_t> low = decimal(text.substr(0, colon), 1, 65535);
    const std::optional<uint64_t> high = decimal(text.substr(colon + 1), 1, 65535);
    if (!low || !high || *low >= *high) {
        return std::nullopt;
    }
    return std::to_string(*low) + ":" + std::to_string(*high);
}

// Rules travel as JSON, which holds UTF-8 text only.
bool validUtf8(const std::string& text) {
    try {
        // Building a JSON string and dumping it makes nlohmann check the bytes; dump throws
        // type_error on invalid UTF-8, such as a lone 0xff byte.
        nlohmann::json(text).dump();
        return true;
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
}

// Splits "--name=value" into its parts; other words have no inline value.
std::pair<std::string, std::optional<std::string>> splitInline(const std::string& word) {
    // Only the first = splits, so --from=a=b gives the value a=b. Words with a single dash, such
    // as -h, are left whole, and --bundle= gives an empty value rather than none.
    const auto equals = word.find('=');
    if (!word.starts_with("--") || equals == std::string::npos) {
        return {word, std::nullopt};
    }
    return {word.substr(0, equals), word.substr(equals + 1)};
}

// Used once: parse reads args_ in one pass, filling invocation_ and the *Given_ flags, then checks
// them. It holds a reference to the arguments, which must outlive it.
class Parser {
  public:
    explicit Parser(const std::vector<std::string>& args) : args_(args) {}

    std::optional<Invocation> parse(std::string* error) {
        // Decided before the main pass because under answer --port is a flag. The main pass must
        // know this by the time it reaches --port, or it would take the next word as its value.
        answering_ = commandWordIs("answer");
        std::vector<std::string> operands;
        // index_ is a member so that value() can move it past an option's value, which this loop
        // then skips.
        for (index_ = 0; index_ < args_.size(); ++index_) {
            const auto [name, inlineValue] = splitInline(args_[index_]);
            // Reset for every argument, so a value written with = belongs only to the option it
            // was attached to.
            inlineValue_ = inlineValue;
            // A lone dash counts as an operand; any other word starting with a dash must be an
            // exact option name, or the parse ends as unknown.
            if (!name.starts_with("-") || name == "-") {
                operands.push_back(name);
                continue;
            }
            if (!option(name, error)) {
                return std::nullopt;
            }
        }
        // Program help returns before any cross-check, so options given with it, such as --json,
        // are not checked against a command.
        if (invocation_.help && operands.empty()) {
            return invocation_;
        }
        // An unknown command word fails even when --help was given.
        if (!operands.empty() && !command(operands.front(), error)) {
            return std::nullopt;
        }
        // Command help needs only a known command so usageText can pick its text; operand counts
        // and option combinations are skipped, so enable --help passes without a direction.
        if (invocation_.help) {
            return invocation_;
        }
        // The command word is dropped from the operands. With no operands the command stays watch
        // with commandNamed false, and the empty rest passes the default case.
        if (!operandsFit(std::vector<std::string>(operands.begin() + (operands.empty() ? 0 : 1),
                                                  operands.end()),
                         error) ||
            !optionsFit(error)) {
            return std::nullopt;
        }
        return invocation_;
    }

  private:
    // Whether the command word (the first argument that is neither an option nor an option's
    // value) is `word`: answer's --port takes no value, unlike allow's.
    bool commandWordIs(std::string_view word) const {
        // Scratch object, only so optionChange can say whether a name is an exemption option.
        OptionChanges changes;
        for (size_t i = 0; i < args_.size(); ++i) {
            const auto [name, inlineValue] = splitInline(args_[i]);
            if (!name.starts_with("-") || name == "-") {
                return name == word;
            }
            // Must list the same value-taking options as option(); otherwise the /b in --bundle /b
            // answer would be taken for the command word.
            const bool takesValue = name == "--bundle" || name == "--answer" || name == "--port" ||
                                    name == "--protocol" || name == "--uid" || name == "--from" ||
                                    name == "--for" || optionChange(changes, name) != nullptr;
            // With name=value the value is inside the word, so no following argument is skipped.
            if (takesValue && !inlineValue) {
                ++i;
            }
        }
        return false;
    }

    // Takes the =value when there is one, else the next argument whatever it looks like, so --for
    // -1h hands -1h to the duration check.
    std::optional<std::string> value(const std::string& name, std::string* error) {
        if (inlineValue_) {
            return inlineValue_;
        }
        if (index_ + 1 >= args_.size()) {
            *error = "option '" + name + "' needs a value";
            return std::nullopt;
        }
        // Pre-increment moves index_ onto the value, so the loop's own ++index_ steps past it.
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
            invocation_.bundlePath = value(name, error);
            // value() sets its own message when the value is missing; noEmpty then rejects
            // --bundle= with the same wording.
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
            invocation_.answerPolicy = *policy == "allow";
        } else if (name == "--notify") {
            notifyGiven_ = true;
            invocation_.notify = true;
        } else if (answering_ && (name == "--port" || name == "--for-an-hour")) {
            (name == "--port" ? invocation_.promptAnswer.onlyThisPort
                              : invocation_.promptAnswer.forAnHour) = true;
        } else if (name == "--json") {
            jsonGiven_ = true;
            invocation_.json = true;
        } else if (name == "--inbound") {
            // Only the name is kept, that of the last rule option given, so optionsFit can name it
            // in its error.
            ruleOptionGiven_ = name;
            invocation_.rule.direction = Direction::inbound;
        } else if (name == "--until-reboot") {
            ruleOptionGiven_ = name;
            invocation_.rule.untilReboot = true;
        } else if (name == "--port" || name == "--protocol" || name == "--uid" ||
                   name == "--from" || name == "--for") {
            ruleOptionGiven_ = name;
            const std::optional<std::string> text = value(name, error);
            // text is checked first because value() has already set the error when the value is
            // missing.
            return text && ruleValue(name, *text, error);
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
            optionChangeGiven_ = true;
        } else {
            *error = "unknown option '" + name + "'";
            return false;
        }
        return true;
    }

    // The values of allow's and block's options; ports are checked once the direction is known.
    bool ruleValue(const std::string& name, const std::string& text, std::string* error) {
        RuleRequest& rule = invocation_.rule;
        if (name == "--port") {
            // Kept raw because --inbound may still follow, and an inbound port may be a range
            // while an outbound one may not; ruleFits parses it.
            portGiven_ = text;
        } else if (name == "--protocol") {
            if (text != "tcp" && text != "udp") {
                *error = "--protocol takes 'tcp' or 'udp', not '" + text + "'";
                return false;
            }
            rule.protocol = text;
        } else if (name == "--uid") {
            // Example: 01000 becomes the text 1000; -1 and anything above 4294967294 fail.
            const std::optional<uint64_t> uid = decimal(text, 0, 4294967294);
            if (!uid) {
                *error = "--uid takes a user id (a number), not '" + text + "'";
                return false;
            }
            rule.uid = std::to_string(*uid);
        } else if (name == "--from") {
            const bool blank = text.find_first_of(" \t\r\n") != std::string::npos;
            if (text.empty() || blank || !validUtf8(text)) {
                *error = "--from takes any, lan, an address or a pattern, not '" + text + "'";
                return false;
            }
            rule.from = text;
        } else {
            // Only --for reaches this branch, since option() sends just five names to ruleValue.
            rule.lifetime = parseDuration(text);
            if (!rule.lifetime) {
                *error =
                    "--for takes a duration such as 90s, 10m, 1h, 2d or 1h30m (at most "
                    "100 years), not '" +
                    text + "'";
                return false;
            }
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

    // Sets commandNamed, which tells an explicit watch apart from no command at all, since both
    // leave command as watch.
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

    // rest holds the operands after the command word. Each command takes its own count and form,
    // and the first problem found sets the error.
    bool operandsFit(const std::vector<std::string>& rest, std::string* error) {
        const std::string commandName = commandWord();
        switch (invocation_.command) {
            case Command::enable:
            case Command::disable:
                if (rest.size() != 1 || (rest[0] != "inbound" && rest[0] != "outbound")) {
                    *error = commandName + " needs one direction: inbound or outbound";
                    return false;
                }
                invocation_.direction =
                    rest[0] == "inbound" ? Direction::inbound : Direction::outbound;
                return true;
            case Command::allow:
            case Command::block:
                return ruleFits(rest, error);
            case Command::deleteRule: {
                const std::optional<uint64_t> number =
                    rest.size() == 1 ? decimal(rest[0], 1, SIZE_MAX) : std::nullopt;
                if (!number) {
                    *error = "delete needs one rule number, as 'rules' shows it";
                    return false;
                }
                invocation_.ruleNumber = *number;
                return true;
            }
            case Command::answer: {
                const std::optional<uint64_t> id =
                    rest.size() == 2 ? decimal(rest[0], 1, UINT64_MAX) : std::nullopt;
                if (!id || (rest[1] != "allow" && rest[1] != "block")) {
                    *error = "answer needs a prompt id, as 'pending' shows it, and allow or block";
                    return false;
                }
                invocation_.promptAnswer.id = *id;
                invocation_.promptAnswer.allow = rest[1] == "allow";
                return true;
            }
            case Command::push:
                // Beyond being present and non-empty the path is not checked; a name with spaces
                // arrives as one argument.
                if (rest.size() != 1 || rest[0].empty()) {
                    *error = "push needs one rules file";
                    return false;
                }
                invocation_.pushFile = rest[0];
                return true;
            // watch (also with no command), status, options, print, clear, rules and pending take
            // no operands.
            default:
                if (!rest.empty()) {
                    *error = "unexpected argument '" + rest[0] + "'";
                    return false;
                }
                return true;
        }
    }

    bool ruleFits(const std::vector<std::string>& rest, std::string* error) {
        const std::string commandName = commandWord();
        RuleRequest& rule = invocation_.rule;
        // Checked before the direction split so the conflict is reported for inbound and outbound
        // rules alike.
        if (rule.lifetime && rule.untilReboot) {
            *error = "--for and --until-reboot do not go together";
            return false;
        }
        if (rule.direction == Direction::inbound) {
            if (!rest.empty()) {
                *error = "inbound rules name a local port, not a program: unexpected argument '" +
                         rest[0] + "'";
                return false;
            }
            if (rule.uid) {
                *error = "--uid only goes with outbound rules";
                return false;
            }
            if (!portGiven_) {
                *error = commandName + " --inbound needs --port N";
                return false;
            }
            // A single port is tried first. A range such as 6000:6010 fails portText because
            // from_chars stops at the colon, and portRangeText then accepts it.
            rule.port = portText(*portGiven_);
            if (!rule.port) {
                rule.port = portRangeText(*portGiven_);
            }
            if (!rule.port) {
                *error = "--port takes a port from 1 to 65535 or a range LOW:HIGH, not '" +
                         *portGiven_ + "'";
                return false;
            }
            return true;
        }
        // The outbound checks run in order: count, absolute, UTF-8, then --from, so allow curl
        // --from lan reports the relative path first.
        if (rest.size() != 1) {
            *error = commandName + " needs one program path (or --inbound --port N)";
            return false;
        }
        if (!rest[0].starts_with("/")) {
            *error = "the program path must be absolute, not '" + rest[0] + "'";
            return false;
        }
        if (!validUtf8(rest[0])) {
            *error = "the program path is not valid UTF-8, which rules cannot hold";
            return false;
        }
        if (rule.from) {
            *error =
                "--from only goes with --inbound: outbound rules do not look at the "
                "remote address";
            return false;
        }
        rule.path = rest[0];
        if (portGiven_) {
            // Outbound takes only a single port, so 1:2 fails here although an inbound rule would
            // accept it.
            rule.port = portText(*portGiven_);
            if (!rule.port) {
                *error = "--port takes a port from 1 to 65535, not '" + *portGiven_ + "'";
                return false;
            }
        }
        return true;
    }

    // Runs once the command is known and rejects each option given to a command that does not use
    // it. With no command word the command is watch, and messages name it so.
    bool optionsFit(std::string* error) {
        const std::string commandName = commandWord();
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
        // answerPolicy is tested for presence, so --answer deny counts as well as allow.
        if (invocation_.answerPolicy && invocation_.command != Command::watch) {
            *error = "--answer only goes with watch, not " + commandName;
            return false;
        }
        if (notifyGiven_ && invocation_.command != Command::watch) {
            *error = "--notify only goes with watch, not " + commandName;
            return false;
        }
        if (notifyGiven_ && invocation_.answerPolicy) {
            *error = "--notify and --answer do not go together: --answer asks nobody";
            return false;
        }
        const bool adds =
            invocation_.command == Command::allow || invocation_.command == Command::block;
        // Example: status --port 22 reaches here, because --port took 22 as its value, and the
        // message names --port.
        if (ruleOptionGiven_ && !adds) {
            *error = *ruleOptionGiven_ + " only goes with allow and block, not " + commandName;
            return false;
        }
        if (jsonGiven_ && invocation_.command != Command::rules) {
            *error = "--json only goes with rules, not " + commandName;
            return false;
        }
        if (forgetGiven_ && invocation_.command != Command::clear) {
            *error = "--forget only goes with clear, not " + commandName;
            return false;
        }
        return true;
    }

    // Reverse lookup in kCommandNames, so deleteRule appears as delete in messages; every Command
    // value is in the table, so each gets its word.
    std::string commandWord() const {
        for (const auto& [name, command] : kCommandNames) {
            if (command == invocation_.command) {
                return std::string(name);
            }
        }
        return {};
    }

    // Referenced, not copied: parseCommandLine keeps the Parser only for the length of its call.
    const std::vector<std::string>& args_;
    // Shared by parse's loop and value(), which moves it past consumed values.
    size_t index_ = 0;
    std::optional<std::string> inlineValue_;
    Invocation invocation_;
    // The *Given_ flags record that an option appeared; optionsFit uses them to reject options
    // given with the wrong command.
    bool optionChangeGiven_ = false;
    bool forgetGiven_ = false;
    bool jsonGiven_ = false;
    bool notifyGiven_ = false;
    bool answering_ = false;
    std::optional<std::string> ruleOptionGiven_;
    // Raw --port text, parsed by ruleFits once the direction is known.
    std::optional<std::string> portGiven_;
};

}  // namespace

// Builds a fresh Parser for each call, so no state carries over between calls.
std::optional<Invocation> parseCommandLine(const std::vector<std::string>& args,
                                           std::string* error) {
    return Parser(args).parse(error);
}

// Reads number-and-unit pairs from left to right and adds them up. Units may repeat and come in
// any order, so 1h1h is two hours. Example: 1d1h1m1s is 86400 + 3600 + 60 + 1 = 90061 seconds.
std::optional<std::chrono::seconds> parseDuration(std::string_view text) {
    std::chrono::seconds total{0};
    while (!text.empty()) {
        // find_first_not_of gives npos when the rest is all digits; min turns that into the
        // length, so the check below sees a number without a unit.
        const size_t digits = std::min(text.find_first_not_of("0123456789"), text.size());
        // Nine digits of days are past the longest lifetime already; no sum can overflow.
        const std::optional<uint64_t> number =
            digits <= 9 ? decimal(text.substr(0, digits), 0, 999999999) : std::nullopt;
        // An empty run of digits fails decimal, which rejects h, -1h and the space in 1h 30m.
        // Digits that run to the end mean a missing unit, which rejects 1.
        if (!number || digits == text.size()) {
            return std::nullopt;
        }
        const auto count = static_cast<int64_t>(*number);
        switch (text[digits]) {
            case 's':
                total += std::chrono::seconds(count);
                break;
            case 'm':
                total += std::chrono::minutes(count);
                break;
            case 'h':
                total += std::chrono::hours(count);
                break;
            case 'd':
                // A day counts as 24 hours.
                total += std::chrono::hours(24 * count);
                break;
            default:
                return std::nullopt;
        }
        // Drops the number and its one-letter unit; the next pair starts right after it.
        text.remove_prefix(digits + 1);
    }
    // Zero totals fail, which covers the empty text and 0s. 36500d equals kLongestLifetime exactly
    // and passes; 36501d does not.
    if (total.count() <= 0 || total > kLongestLifetime) {
        return std::nullopt;
    }
    return total;
}

}  // namespace varnel::app
