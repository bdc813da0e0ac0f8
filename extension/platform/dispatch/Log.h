#pragma once

#include <string>
#include <string_view>

namespace varnel {

// One output channel of the system's log lines. Texts are data: a line composed from values is
// written as it is, never used as a format.
class LogChannel {
  public:
    virtual ~LogChannel() = default;
    virtual void write(std::string_view text) = 0;
};

// The formatted system-log channel: one line per event.
LogChannel& systemLog();
// The unified log at default level: the control endpoint's warnings about the channel.
LogChannel& unifiedLog();
// Standard output: the few lines the system prints there, written as they are.
LogChannel& standardOutput();

// The real standard-error stream as a channel. In trace mode standard output carries the
// replay's answers, so the program installs this channel in place of standardOutput().
LogChannel& standardErrorOutput();

inline void NSLog(std::string_view text) { systemLog().write(text); }
inline void os_log(std::string_view text) { unifiedLog().write(text); }
inline void printStandardOutput(std::string_view text) { standardOutput().write(text); }

// Writes text to the system log and to standard error, then ends the process with a failure
// status. Reserved for invariants that depend on how a bundle was built, never on input.
[[noreturn]] void fatalError(std::string_view text);

// Sets the syslog identity of the program and whether each system-log and unified-log entry is
// also written to standard error ("[system] TEXT", "[unified] TEXT"). Entries are mirrored
// when mirrorToStderr is set or standard error is a terminal.
void configureLogging(const std::string& programName, bool mirrorToStderr);

// Replaces the channels behind the three accessors (tests); nullptr restores the real ones.
// The channels must outlive their installation.
void installLogChannels(LogChannel* system, LogChannel* unified, LogChannel* standardOut);

}  // namespace varnel
