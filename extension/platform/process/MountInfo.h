#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel {

// One line of /proc/PID/mountinfo, the paths with their octal escapes (\040 for a space, \011,
// \012, \134) decoded.
struct MountEntry {
    std::string root;        // the directory of the file system mounted here
    std::string mountPoint;  // where it is mounted
    std::string fileSystemType;
};

// The lines of a mountinfo text; lines that are not well formed are skipped.
std::vector<MountEntry> parseMountInfo(std::string_view text);

// Where the whole cgroup-v2 hierarchy is mounted ("/sys/fs/cgroup" on a unified host,
// "/sys/fs/cgroup/unified" on a hybrid one), as the mountinfo file at `path` says; nothing when
// it is not mounted.
std::optional<std::string> cgroup2MountPoint(const std::string& path = "/proc/self/mountinfo");

}  // namespace varnel
