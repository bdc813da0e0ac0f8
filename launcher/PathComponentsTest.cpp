/*
 * Checks that splitting and then rejoining normalises slashes. So "//tmp///scratch" comes back as
 * "/tmp/scratch", and the round trip returns the original path only when it had no repeated or
 * trailing slashes.
 */
#include "launcher/PathComponents.h"

#include <gtest/gtest.h>

namespace varnel::launcher {
namespace {

TEST(PathComponentsTest, SplitsAndJoinsPaths) {
    struct Case {
        const char* desc;
        const char* path;
        std::vector<std::string> components;
        const char* joined;
    };
    // Dots are kept as ordinary names: "/a/./../b" keeps five components and rejoins unchanged.
    const Case cases[] = {
        {"absolute path", "/tmp/scratch.tiff", {"/", "tmp", "scratch.tiff"}, "/tmp/scratch.tiff"},
        {"relative path", "tmp/scratch", {"tmp", "scratch"}, "tmp/scratch"},
        {"root alone", "/", {"/"}, "/"},
        {"empty path", "", {}, ""},
        {"repeated slashes", "//tmp///scratch", {"/", "tmp", "scratch"}, "/tmp/scratch"},
        {"trailing slash", "/tmp/scratch/", {"/", "tmp", "scratch"}, "/tmp/scratch"},
        {"dots kept", "/a/./../b", {"/", "a", ".", "..", "b"}, "/a/./../b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        EXPECT_EQ(pathComponents(c.path), c.components);
        EXPECT_EQ(pathWithComponents(c.components), c.joined);
    }
}

}  // namespace
}  // namespace varnel::launcher
