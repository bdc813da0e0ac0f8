/*
 * Checks that captured channels each receive only their own lines, and that mirrored entries reach
 * standard error with their channel prefix, written literally rather than as formats.
 */
#include "platform/dispatch/Log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/dispatch/PlatformTestSupport.h"

namespace varnel {
namespace {

TEST(LogTest, CaptureRecordsEachChannelSeparately) {
    testing::ScopedLogCapture capture;
    NSLog("Starting Varnel SysEx");
    os_log("Cannot prompt user because the app isn't registered");
    printStandardOutput("Error: No such process\n");
    EXPECT_EQ(capture.system.lines(), std::vector<std::string>{"Starting Varnel SysEx"});
    EXPECT_EQ(capture.unified.lines(),
              std::vector<std::string>{"Cannot prompt user because the app isn't registered"});
    EXPECT_EQ(capture.standardOut.lines(), std::vector<std::string>{"Error: No such process\n"});
}

// Runs body with standard error redirected to a file and returns what was written there.
template <class Body>
std::string stderrOf(Body body) {
    char path[] = "/tmp/varnel-log-test-XXXXXX";
    int file = mkstemp(path);
    EXPECT_GE(file, 0);
    // Flushing before and after the redirect keeps earlier buffered output out of the file and
    // keeps the body's output off the real stream.
    std::fflush(stderr);
    // The original descriptor is kept as a duplicate so it can be restored afterwards.
    int saved = dup(STDERR_FILENO);
    dup2(file, STDERR_FILENO);
    body();
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(file);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    unlink(path);
    return text.str();
}

TEST(LogTest, MirroredEntriesCarryTheirChannelAndAreNeverFormats) {
    std::string written = stderrOf([] {
        configureLogging("varnel-log-test", true);
        NSLog("adding rule [\"remoteAddress\": [\"%s%n\"]]");
        os_log("two\nlines");
        configureLogging("varnel-log-test", false);
        // Not mirrored, because the flag is now false and standard error is a file here, not a
        // terminal.
        NSLog("not mirrored");
    });
    EXPECT_EQ(written,
              "[system] adding rule [\"remoteAddress\": [\"%s%n\"]]\n"
              "[unified] two\nlines\n");
}

}  // namespace
}  // namespace varnel
