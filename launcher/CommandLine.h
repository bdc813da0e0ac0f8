#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::launcher {

struct CommandLineOptions {
    bool help = false;
    // The launcher's own bundle, when given instead of the one around its executable.
    std::optional<std::string> bundlePath;
    bool logStderr = false;
};

inline constexpr std::string_view kUsage =
    "Usage: VarnelLauncher [--bundle DIR] [--log-stderr]\n"
    "Starts Varnel.app unless it is already running, then quits.\n"
    "\n"
    "  --bundle DIR   take DIR as the launcher's own bundle instead of the bundle\n"
    "                 around its executable\n"
    "  --log-stderr   also write every log entry to standard error\n"
    "  --help         show this help and exit\n";

// Parses the arguments that follow the program name. Absent, with `error` set, when they are
// not understood.
std::optional<CommandLineOptions> parseCommandLine(const std::vector<std::string>& args,
                                                   std::string* error);

}  // namespace varnel::launcher
