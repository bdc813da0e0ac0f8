#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace varnel {

// The operating system's answers about processes. The real implementation reads /proc; the
// trace flow source answers from its own process table; tests use fakes.
class ProcessQueries {
  public:
    virtual ~ProcessQueries() = default;
    // The executable path of pid as raw bytes (not necessarily valid UTF-8), or nothing.
    virtual std::optional<std::string> executablePath(int32_t pid) = 0;
    // A value that differs between two processes that held the same pid one after the other
    // (the start time), or nothing when pid runs no process.
    virtual std::optional<uint64_t> processInstance(int32_t pid) = 0;
    // The pid of the process held responsible for pid; on failure nothing, with the errno value
    // in *error.
    virtual std::optional<int32_t> responsiblePid(int32_t pid, int* error) = 0;
};

// The queries the process consults: the installed ones, or the Linux ones. The returned object
// forwards every call to whichever queries are installed at the time of the call.
ProcessQueries& processQueries();
// Replaces the queries behind processQueries() (the trace source, tests); nullptr restores the
// Linux ones. The queries must outlive their installation.
void installProcessQueries(ProcessQueries* queries);

}  // namespace varnel
