#pragma once

#include <cstdint>
#include <memory>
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

// A process table asked about each process once per flow: inside a FlowScope on the calling
// thread, a process looked up before is answered from what was found then (a flow's owner,
// path and responsible process are told microseconds apart, each asking about the same
// process); outside one, every lookup asks the table.
class OncePerFlowRecords final : public ProcessRecords {
  public:
    explicit OncePerFlowRecords(std::shared_ptr<const ProcessRecords> table)
        : table_(std::move(table)) {}
    std::optional<ProcessRecord> lookup(int32_t pid) const override;

    // The handling of one flow on the calling thread. Scopes may nest: what was found is
    // forgotten when the outermost one ends.
    class FlowScope {
      public:
        FlowScope();
        ~FlowScope();
        FlowScope(const FlowScope&) = delete;
        FlowScope& operator=(const FlowScope&) = delete;
    };

  private:
    std::shared_ptr<const ProcessRecords> table_;
};

}  // namespace varnel
