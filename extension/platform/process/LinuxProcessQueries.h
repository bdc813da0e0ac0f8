#pragma once

#include <string>

#include "platform/process/MountInfo.h"
#include "platform/process/ProcessQueries.h"

namespace varnel {

// Process queries answered from /proc and the cgroup-v2 hierarchy.
class LinuxProcessQueries final : public ProcessQueries {
  public:
    // cgroupRoot is where the cgroup-v2 hierarchy is mounted; nothing when it is not.
    explicit LinuxProcessQueries(std::optional<std::string> cgroupRoot = cgroup2MountPoint());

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
    const std::optional<std::string> cgroupRoot_;
    const std::optional<std::string> ownMountNamespace_;
};

}  // namespace varnel
