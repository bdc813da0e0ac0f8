#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/process/ExecutableIdentity.h"

namespace varnel {

// One program run by one process: a pid held by another process later has another start time,
// and a process that execs another program has another executable.
struct ProcessInstance {
    uint64_t startTime = 0;  // clock ticks after boot
    ExecutableIdentity executable;
    friend bool operator==(const ProcessInstance&, const ProcessInstance&) = default;
};

// The operating system's answers about processes. The real implementation reads /proc; the
// trace flow source answers from its own process table; tests use fakes.
class ProcessQueries {
  public:
    virtual ~ProcessQueries() = default;
    // The executable path of pid as raw bytes (not necessarily valid UTF-8), or nothing.
    virtual std::optional<std::string> executablePath(int32_t pid) = 0;
    // The program pid runs now, or nothing when pid runs no process.
    virtual std::optional<ProcessInstance> processInstance(int32_t pid) = 0;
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
