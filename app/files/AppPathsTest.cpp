/*
 * Table-driven checks of the two path resolvers. Each case carries a name that is streamed into
 * the assertion, so a failure shows which rule broke.
 */
#include <gtest/gtest.h>

#include "app/files/AppPaths.h"

namespace varnel::app {
namespace {

// The cases follow the source order: an absolute XDG value wins, while null, empty and relative
// ones fall back to HOME. With no XDG value and an empty HOME there is no directory.
TEST(AppPathsTest, ConfigDirectoryFollowsXdgRules) {
    const struct {
        const char* name;
        const char* xdg;
        const char* home;
        std::optional<std::string> expected;
    } kCases[] = {
        {"XDG_CONFIG_HOME wins", "/x/cfg", "/home/u", "/x/cfg/varnel"},
        {"unset falls back to HOME", nullptr, "/home/u", "/home/u/.config/varnel"},
        {"empty falls back to HOME", "", "/home/u", "/home/u/.config/varnel"},
        {"relative is ignored", "cfg", "/home/u", "/home/u/.config/varnel"},
        {"nothing usable", nullptr, "", std::nullopt},
    };
    for (const auto& testCase : kCases) {
        EXPECT_EQ(configDirectory(testCase.xdg, testCase.home), testCase.expected) << testCase.name;
    }
}

TEST(AppPathsTest, ExtensionBundleChoice) {
    // A bundle layout given where --bundle or the environment should win, so a path beside the
    // bundle could be built here but must be ignored.
    const std::string installed = "/usr/lib/varnel/Varnel.app/Contents/MacOS/Varnel";
    // The third case passes an empty environment and the fourth a null one, so both unset forms
    // are tested; the fourth executable lies outside any Varnel.app, so the prefix decides.
    const struct {
        const char* name;
        std::optional<std::string> option;
        const char* environment;
        std::string executable;
        std::string expected;
    } kCases[] = {
        {"--bundle first", "/b/E.systemextension", "/env/E", installed, "/b/E.systemextension"},
        {"then the environment", std::nullopt, "/env/E", installed, "/env/E"},
        {"then next to our own bundle", std::nullopt, "",
         "/opt/v/lib/varnel/Varnel.app/Contents/MacOS/Varnel",
         "/opt/v/lib/varnel/VarnelExtension.systemextension"},
        {"then the install prefix", std::nullopt, nullptr, "/src/build/app/Varnel",
         "/usr/local/lib/varnel/VarnelExtension.systemextension"},
    };
    for (const auto& testCase : kCases) {
        EXPECT_EQ(extensionBundlePath(testCase.option, testCase.environment, testCase.executable,
                                      "/usr/local"),
                  testCase.expected)
            << testCase.name;
    }
}

}  // namespace
}  // namespace varnel::app
