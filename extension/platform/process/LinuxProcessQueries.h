#pragma once

#include <string>

#include "platform/process/ProcessQueries.h"

namespace varnel {

// Process queries answered from /proc and the cgroup-v2 hierarchy.
class LinuxProcessQueries final : public ProcessQueries {
  public:
    // cgroupRoot is where the cgroup-v2 hierarchy is mounted.
    explicit LinuxProcessQueries(std::string cgroupRoot = "/sys/fs/cgroup");

    // readlink of /proc/PID/exe, the kernel's " (deleted)" suffix removed.
    std::optional<std::string> executablePath(int32_t pid) override;
    // Field 22 of /proc/PID/stat: the start time in clock ticks after boot.
    std::optional<uint64_t> processInstance(int32_t pid) override;
    // The oldest process of pid's cgroup-v2 unit when that is a ".scope" or ".service" leaf
    // below user.slice or system.slice; otherwise pid itself.
    std::optional<int32_t> responsiblePid(int32_t pid, int* error) override;

  private:
    const std::string cgroupRoot_;
};

}  // namespace varnel
