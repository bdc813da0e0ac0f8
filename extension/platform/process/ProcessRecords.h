#pragma once

#include <cstdint>
#include <optional>

#include "platform/process/ExecutableIdentity.h"

namespace varnel {

// A running process as the kernel keeps it in its table.
struct ProcessRecord {
    uint64_t startTime = 0;  // clock ticks after boot, as in /proc/PID/stat
    ExecutableIdentity executable;
    uint64_t cgroupId = 0;  // the inode number of its cgroup v2 directory; 0 when unknown
};

// The processes of the machine kept by the kernel as they fork, exec, move between cgroups and
// exit, keyed by process id. Abstract so that tests can supply their own.
class ProcessRecords {
  public:
    virtual ~ProcessRecords() = default;
    // Nothing for a process the table does not know: one that has exited, or one it missed or
    // had no room for. Only the first is gone; ask /proc to tell.
    virtual std::optional<ProcessRecord> lookup(int32_t pid) const = 0;
};

}  // namespace varnel
