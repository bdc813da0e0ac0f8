#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::app {

enum class Command { watch, status, enable, disable, options, push, print, clear };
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
    friend bool operator==(const Invocation&, const Invocation&) = default;
};

// Parses the arguments after the program name. Absent, with `error` set to a message for the
// user, when they are not understood. Global options may stand before or after the command.
std::optional<Invocation> parseCommandLine(const std::vector<std::string>& args,
                                           std::string* error);

// The help text of the program, or of one command when commandNamed.
std::string_view usageText(const Invocation& invocation);

}  // namespace varnel::app
