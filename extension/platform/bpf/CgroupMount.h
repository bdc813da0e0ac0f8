#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnel {

// Where the cgroup v2 hierarchy is mounted, from the text of /proc/self/mountinfo: the first
// cgroup2 mount (/sys/fs/cgroup on a unified layout, /sys/fs/cgroup/unified on a hybrid one).
std::optional<std::string> cgroup2MountPoint(std::string_view mountinfo);

}  // namespace varnel
