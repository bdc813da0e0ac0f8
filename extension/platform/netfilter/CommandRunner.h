#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel {

struct CommandResult {
    int exitStatus = -1;      // -1 when the program could not be started or died of a signal
    std::string output;       // its standard output
    std::string errorOutput;  // its standard error, or why it could not be started
};

// Runs a program with a fixed argument vector (argv[0] an absolute path), never through a
// shell, and waits for it. Abstract so that tests can record what would run.
class CommandRunner {
  public:
    virtual ~CommandRunner() = default;
    virtual CommandResult run(const std::vector<std::string>& argv) = 0;
};

// Spawns the program with standard input from /dev/null, a fixed PATH and the C locale; usable
// from any thread.
CommandRunner& systemCommandRunner();

// The absolute path of an administration tool in /usr/sbin or /sbin.
std::optional<std::string> findSystemTool(std::string_view name);

// "'/usr/sbin/iptables -w -N X' exited with status 1: <its standard error>" (or "died" when
// it had no exit status), for error texts.
std::string describeFailure(const std::vector<std::string>& argv, const CommandResult& result);

}  // namespace varnel
