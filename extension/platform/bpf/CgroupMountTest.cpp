/*
 * Checks cgroup2MountPoint against a table of mountinfo texts, each row named for what it probes.
 * The rows cover unified and hybrid layouts, optional fields and an escaped space, a last line
 * without a newline, and v1-only input. They also cover a mount path that merely contains
 * "cgroup2", a line cut off after the separator, and empty text, where nothing must be found.
 */
#include "platform/bpf/CgroupMount.h"

#include <gtest/gtest.h>

namespace varnel {
namespace {

// Only the first cgroup2 line counts, and the path must come back unescaped: "\040" becomes a
// space.
TEST(CgroupMountTest, FindsTheFirstCgroup2Mount) {
    struct Case {
        const char* name;
        const char* mountinfo;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"unified layout",
         "22 1 0:21 / /proc rw,nosuid shared:12 - proc proc rw\n"
         "30 24 0:26 / /sys/fs/cgroup rw,nosuid,nodev shared:9 - cgroup2 cgroup2 rw,nsdelegate\n",
         "/sys/fs/cgroup"},
        {"hybrid layout: v1 controllers first, no optional fields",
         "32 24 0:28 / /sys/fs/cgroup ro - tmpfs tmpfs ro,mode=755\n"
         "40 32 0:35 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
         "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n",
         "/sys/fs/cgroup/unified"},
        {"several optional fields and an escaped space",
         "50 1 0:40 / /mnt/my\\040cgroups rw shared:3 master:4 - cgroup2 none rw\n",
         "/mnt/my cgroups"},
        {"a last line without newline", "50 1 0:40 / /c rw - cgroup2 none rw", "/c"},
        {"cgroup v1 only", "40 32 0:35 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
         std::nullopt},
        {"a path named like the type is not the type",
         "51 1 0:41 / /cgroup2 rw - ext4 /dev/sda1 rw\n", std::nullopt},
        {"cut short before the type", "52 1 0:42 / /x rw -\n60 1", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) {
        // The row name is streamed into the failure message, so a failing row can be told apart
        // from the others.
        EXPECT_EQ(cgroup2MountPoint(c.mountinfo), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace varnel
