/*
 * Checks the mountinfo parser on optional fields, escapes and malformed lines, and
 * cgroup2MountPoint on several mount layouts written to a temporary file.
 */
#include "platform/process/MountInfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace varnel {
namespace {

namespace fs = std::filesystem;

// A hybrid layout: cgroup v1 controllers under a tmpfs at /sys/fs/cgroup, cgroup2 beside them.
constexpr const char* kHybrid =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "32 23 0:29 / /sys/fs/cgroup ro,nosuid shared:9 - tmpfs tmpfs ro,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/unified rw,nosuid shared:10 - cgroup2 cgroup2 rw\n"
    "34 32 0:31 / /sys/fs/cgroup/systemd rw,nosuid shared:11 - cgroup cgroup rw,name=systemd\n";

TEST(MountInfoTest, ParsesOptionalFieldsAndEscapes) {
    // Only five of these eight lines are well formed. "cut short - " has too few fields, the next
    // line lacks the "-" separator, and the empty line has no fields.
    std::vector<MountEntry> entries = parseMountInfo(
        "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw\n"
        "37 35 98:0 / /a\\040b\\011c\\012d\\134e rw - tmpfs x\\040y rw\n"
        "38 35 0:40 / /many rw shared:2 master:3 propagate_from:4 unbindable - cgroup2 c rw\n"
        "39 35 0:41 / /none rw - xfs /dev/sdb rw\n"
        "40 35 0:42 / /dash\\040-\\040in\\040name rw - proc proc rw\n"
        "cut short - \n"
        "41 35 0:43 / /no-separator rw shared:5 ext4 /dev/sdc rw\n"
        "\n");
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].root, "/mnt1");
    EXPECT_EQ(entries[0].mountPoint, "/mnt/parent");
    EXPECT_EQ(entries[0].fileSystemType, "ext3");
    // \011, \012 and \134 decode to a tab, a newline and a backslash.
    EXPECT_EQ(entries[1].mountPoint, "/a b\tc\nd\\e");
    EXPECT_EQ(entries[1].fileSystemType, "tmpfs");
    EXPECT_EQ(entries[2].mountPoint, "/many");
    EXPECT_EQ(entries[2].fileSystemType, "cgroup2");
    EXPECT_EQ(entries[3].fileSystemType, "xfs");
    // The escaped " - " stays inside one field, so it is not taken for the separator.
    EXPECT_EQ(entries[4].mountPoint, "/dash - in name");
    EXPECT_EQ(entries[4].fileSystemType, "proc");
}

// One layout: its test name, the mountinfo text, and the expected mount point, nullopt when there
// is none.
struct LayoutCase {
    const char* name;
    std::string mountInfo;
    std::optional<std::string> cgroup2;
};

class Cgroup2MountPointTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(Cgroup2MountPointTest, FindsTheWholeHierarchy) {
    // The pid in the name keeps test processes running at the same time from sharing one file.
    fs::path file = fs::temp_directory_path() / ("varnel-mountinfo-" + std::to_string(getpid()));
    // The temporary stream is flushed and closed at the end of this statement, before the file is
    // read.
    std::ofstream(file) << GetParam().mountInfo;
    EXPECT_EQ(cgroup2MountPoint(file.string()), GetParam().cgroup2);
    fs::remove(file);
}

// SubtreeBindMountSkipped puts a cgroup2 mount with root /user.slice first, which must be passed
// over. VersionOneOnly has cgroup mounts but none of type cgroup2. The lambda names each case
// after its name field.
INSTANTIATE_TEST_SUITE_P(
    Layouts, Cgroup2MountPointTest,
    ::testing::Values(
        LayoutCase{"Unified",
                   "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                   "30 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw\n",
                   "/sys/fs/cgroup"},
        LayoutCase{"Hybrid", kHybrid, "/sys/fs/cgroup/unified"},
        LayoutCase{"EscapedMountPoint", "30 23 0:26 / /run/my\\040cgroups rw - cgroup2 none rw\n",
                   "/run/my cgroups"},
        LayoutCase{"SubtreeBindMountSkipped",
                   "30 23 0:26 /user.slice /srv/cg rw - cgroup2 cgroup2 rw\n"
                   "31 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
                   "/sys/fs/cgroup"},
        LayoutCase{"VersionOneOnly",
                   "32 23 0:29 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"
                   "33 32 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
                   std::nullopt},
        LayoutCase{"Empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnel
