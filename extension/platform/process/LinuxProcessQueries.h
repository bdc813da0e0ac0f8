#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/process/MountInfo.h"
#include "platform/process/ProcessQueries.h"
#include "platform/process/ProcessRecords.h"

namespace varnel {

// The responsible process of each cgroup unit seen lately: its oldest process, kept as long as
// that process lives (checked by its start time on every use), so that a flow of a unit already
// seen costs one start time instead of reading the unit's members. A unit's oldest process
// stays its oldest while it lives, as processes that join later are younger. It also keeps the
// unit of each cgroup directory seen lately, by the directory's id: a cgroup v2 directory
// cannot be renamed, so what its id names never changes.
class ResponsibleUnitCache {
  public:
    using StartTimeOf = std::function<std::optional<uint64_t>(int32_t pid)>;
    explicit ResponsibleUnitCache(StartTimeOf startTimeOf, size_t capacity = 4096)
        : startTimeOf_(std::move(startTimeOf)), capacity_(capacity) {}

    // The unit's cached leader when it still runs as the same process.
    std::optional<int32_t> leader(const std::string& unit);
    void remember(const std::string& unit, int32_t pid, uint64_t startTime);

    // The unit of the cgroup directory with this id: known and a unit, known and no unit
    // (an empty text), or not known (nothing).
    std::optional<std::string> unitOfCgroup(uint64_t cgroupId);
    void rememberCgroup(uint64_t cgroupId, const std::optional<std::string>& unit);

  private:
    struct Leader {
        int32_t pid;
        uint64_t startTime;
    };
    const StartTimeOf startTimeOf_;
    const size_t capacity_;
    std::mutex mutex_;
    std::unordered_map<std::string, Leader> leaders_;    // guarded by mutex_
    std::unordered_map<uint64_t, std::string> cgroups_;  // guarded by mutex_
};

// Process queries answered from the kernel's process table when it knows the process, else
// from /proc, and the cgroup-v2 hierarchy.
class LinuxProcessQueries final : public ProcessQueries {
  public:
    // cgroupRoot is where the cgroup-v2 hierarchy is mounted; nothing when it is not.
    explicit LinuxProcessQueries(std::optional<std::string> cgroupRoot = cgroup2MountPoint());

    // Answers from `records` from now on (nullptr: from /proc only); they must stay alive until
    // they are replaced.
    void useProcessRecords(const ProcessRecords* records);

    // readlink of /proc/PID/exe, the kernel's " (deleted)" suffix removed. A process of another
    // mount namespace names a file of its own tree: its path is given as such only when that
    // path is the same file in this namespace; otherwise it is given behind the namespace's
    // name, as in "mnt:[4026532301]/usr/bin/curl", which no absolute path begins with.
    std::optional<std::string> executablePath(int32_t pid) override;
    // The start time (field 22 of /proc/PID/stat) and the identity of /proc/PID/exe.
    std::optional<ProcessInstance> processInstance(int32_t pid) override;
    // The oldest process of pid's cgroup-v2 unit when that is a ".scope" or ".service" leaf
    // below user.slice or system.slice; otherwise pid itself.
    std::optional<int32_t> responsiblePid(int32_t pid, int* error) override;

  private:
    // The process table's record of pid, when a table is in use and knows it.
    std::optional<ProcessRecord> tableRecord(int32_t pid) const;
    std::optional<uint64_t> startTime(int32_t pid) const;
    // The unit of pid's cgroup (an empty text when it is in none), from the cgroup's id when
    // that was seen before, else from /proc/PID/cgroup.
    std::optional<std::string> unitOf(int32_t pid, const std::optional<ProcessRecord>& record,
                                      int* error);

    const std::optional<std::string> cgroupRoot_;
    const std::optional<std::string> ownMountNamespace_;
    std::atomic<const ProcessRecords*> records_{nullptr};
    ResponsibleUnitCache units_;
};

// The Linux queries behind processQueries() (unless others are installed).
LinuxProcessQueries& linuxProcessQueries();

}  // namespace varnel
