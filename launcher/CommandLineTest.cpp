/*
 * Table-driven tests of parseCommandLine. Accepted lists have each field checked. Rejected lists
 * must produce no options and an error message containing the offending argument.
 */
#include "launcher/CommandLine.h"

#include <gtest/gtest.h>

namespace varnel::launcher {
namespace {

TEST(CommandLineTest, ParsesAcceptedArguments) {
    struct Case {
        const char* desc;
        std::vector<std::string> args;
        bool help;
        std::optional<std::string> bundlePath;
        bool logStderr;
    };
    // "--help" does not stop the parse: in "all together", the options after it are still read. A
    // directory is taken literally, even when it looks like an option.
    const Case cases[] = {
        {"no arguments", {}, false, std::nullopt, false},
        {"help", {"--help"}, true, std::nullopt, false},
        {"bundle as next argument", {"--bundle", "/x/L.app"}, false, "/x/L.app", false},
        {"bundle after equals sign", {"--bundle=/x/L.app"}, false, "/x/L.app", false},
        {"last bundle wins", {"--bundle", "/a", "--bundle=/b"}, false, "/b", false},
        {"all together", {"--log-stderr", "--bundle", "rel", "--help"}, true, "rel", true},
        {"bundle that looks like an option", {"--bundle", "--help"}, false, "--help", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        std::string error;
        const std::optional<CommandLineOptions> options = parseCommandLine(c.args, &error);
        ASSERT_TRUE(options.has_value()) << error;
        EXPECT_EQ(options->help, c.help);
        EXPECT_EQ(options->bundlePath, c.bundlePath);
        EXPECT_EQ(options->logStderr, c.logStderr);
    }
}

TEST(CommandLineTest, RejectsArgumentsItDoesNotKnow) {
    struct Case {
        const char* desc;
        std::vector<std::string> args;
        const char* errorMentions;
    };
    // Because every argument is checked, "-h" fails the parse even after "--help". Both --bundle
    // failures report "option --bundle needs a directory", which contains "--bundle".
    const Case cases[] = {
        {"unknown option", {"--verbose"}, "--verbose"},
        {"positional argument", {"/x/L.app"}, "/x/L.app"},
        {"bundle without directory", {"--log-stderr", "--bundle"}, "--bundle"},
        {"bundle with empty directory", {"--bundle="}, "--bundle"},
        {"unknown option next to help", {"--help", "-h"}, "-h"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        std::string error;
        EXPECT_FALSE(parseCommandLine(c.args, &error).has_value());
        EXPECT_NE(error.find(c.errorMentions), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace varnel::launcher
