/*
 * Checks that SyslogChannel mirrors each logged entry to the given descriptor as "[system]
 * TEXT\n", byte for byte, whatever format directives or newlines the text holds.
 */
#include "launcher/platform/SyslogChannel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "launcher/testing/TemporaryDirectory.h"

namespace varnel::launcher {
namespace {

std::string readAll(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

TEST(SyslogChannelTest, MirrorsEntriesVerbatim) {
    testing::TemporaryDirectory dir;
    ASSERT_FALSE(dir.path().empty());
    const std::filesystem::path mirror = dir.path() / "stderr";
    // O_TRUNC starts the file empty, so the expectation below can compare its whole contents.
    const int fd = ::open(mirror.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    {
        // The inner scope ends the channel before the descriptor is closed, so it never holds a
        // closed fd.
        SyslogChannel channel("VarnelLauncherTest", fd);
        channel.log("Starting Varnel Launcher");
        // Directives such as these, taken as a format, would read stray arguments or, for %n,
        // write through one.
        channel.log("ERROR: Can't start Varnel.app, file not found at /tmp/%s%n%d%%");
        // The newline is passed through unescaped and unsplit, giving one "[system] " prefix for
        // both lines.
        channel.log("two\nlines");
    }
    ::close(fd);

    EXPECT_EQ(readAll(mirror),
              "[system] Starting Varnel Launcher\n"
              "[system] ERROR: Can't start Varnel.app, file not found at /tmp/%s%n%d%%\n"
              "[system] two\nlines\n");
}

}  // namespace
}  // namespace varnel::launcher
