#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::app {

enum class Command {
    watch,
    status,
    enable,
    disable,
    options,
    push,
    print,
    clear,
    rules,
    allow,
    block,
    deleteRule,
    pending,
    answer,
};
enum class Direction { inbound, outbound };

// The options subcommand's changes; absent ones stay as saved.
struct OptionChanges {
    std::optional<bool> dns;
    std::optional<bool> root;
    std::optional<bool> lan;
    std::optional<bool> system;
    std::optional<bool> rapportd;
    std::optional<bool> dynports;
    friend bool operator==(const OptionChanges&, const OptionChanges&) = default;
};

// The rule that allow and block add. Texts are in the form the extension compares them in.
struct RuleRequest {
    Direction direction = Direction::outbound;
    std::string path;                              // outbound: the program, absolute
    std::optional<std::string> port;               // remote port (outbound), local port or LOW:HIGH
    std::optional<std::string> protocol;           // "tcp" or "udp"
    std::optional<std::string> uid;                // outbound
    std::optional<std::string> from;               // inbound: "any", "lan", an address or a pattern
    std::optional<std::chrono::seconds> lifetime;  // --for
    bool untilReboot = false;
    friend bool operator==(const RuleRequest&, const RuleRequest&) = default;
};

// The longest --for: a hundred years.
inline constexpr std::chrono::seconds kLongestLifetime{100LL * 365 * 24 * 3600};

// "90s", "10m", "1h30m", "2d": numbers with the units s, m, h, d, adding up to more than
// nothing and at most kLongestLifetime.
std::optional<std::chrono::seconds> parseDuration(std::string_view text);

// answer ID allow|block [--port] [--for-an-hour]
struct PromptAnswerRequest {
    uint64_t id = 0;
    bool allow = false;
    bool onlyThisPort = false;
    bool forAnHour = false;
    friend bool operator==(const PromptAnswerRequest&, const PromptAnswerRequest&) = default;
};

struct Invocation {
    Command command = Command::watch;
    // The help of the command (of the program when no command was named).
    bool help = false;
    bool commandNamed = false;
    std::optional<std::string> bundlePath;
    bool logStderr = false;
    // --answer allow (true) or deny (false): the watch answers every prompt so.
    std::optional<bool> answerPolicy;
    Direction direction = Direction::inbound;  // enable, disable
    OptionChanges optionChanges;               // options
    std::string pushFile;                      // push
    bool forget = false;                       // clear --forget
    bool json = false;                         // rules --json
    RuleRequest rule;                          // allow, block
    size_t ruleNumber = 0;                     // delete: 1-based, as rules numbers them
    bool notify = false;                       // watch --notify
    PromptAnswerRequest promptAnswer;          // answer
    friend bool operator==(const Invocation&, const Invocation&) = default;
};

// Parses the arguments after the program name. Absent, with `error` set to a message for the
// user, when they are not understood. Global options may stand before or after the command.
std::optional<Invocation> parseCommandLine(const std::vector<std::string>& args,
                                           std::string* error);

// The help text of the program, or of one command when commandNamed.
std::string_view usageText(const Invocation& invocation);

}  // namespace varnel::app
