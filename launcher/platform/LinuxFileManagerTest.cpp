/*
 * Tests that existence checks follow symbolic links: a link to a file exists, and a dangling link
 * does not.
 */
#include "launcher/platform/LinuxFileManager.h"

#include <gtest/gtest.h>

#include "launcher/testing/TemporaryDirectory.h"

namespace varnel::launcher {
namespace {

TEST(LinuxFileManagerTest, FindsWhatExistsFollowingLinks) {
    testing::TemporaryDirectory dir;
    ASSERT_FALSE(dir.path().empty());
    const std::filesystem::path file = dir.path() / "file";
    ASSERT_TRUE(testing::writeFile(file, "x"));
    std::filesystem::create_symlink(file, dir.path() / "link");
    // Points at a path that is never created.
    std::filesystem::create_symlink(dir.path() / "gone", dir.path() / "dangling");

    struct Case {
        const char* desc;
        std::filesystem::path path;
        bool exists;
    };
    // A path below a regular file fails stat, so it counts as missing.
    const Case cases[] = {
        {"file", file, true},
        {"directory", dir.path(), true},
        {"link to a file", dir.path() / "link", true},
        {"dangling link", dir.path() / "dangling", false},
        {"nothing", dir.path() / "missing", false},
        {"below a file", file / "child", false},
    };
    LinuxFileManager fileManager;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        EXPECT_EQ(fileManager.fileExistsAtPath(c.path.string()), c.exists);
    }
}

}  // namespace
}  // namespace varnel::launcher
