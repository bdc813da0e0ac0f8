/*
 * Tests FileWatcher in a real temporary directory: atomic replacement, in-place writes and removal
 * of the watched file each produce a call, writes to a sibling file do not, and a parent path that
 * is a regular file makes start() fail.
 */
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "app/files/ConfigFile.h"
#include "app/platform/FileWatcher.h"
#include "app/testing/AppTestSupport.h"

namespace varnel::app {
namespace {

using testing::TemporaryDirectory;

// Counts the watcher's calls; waits at most 10 s for a count.
class Calls {
  public:
    void add() {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    // Returns as soon as the count reaches `count`, or after 10 s with whatever was reached, so a
    // missing event fails the expectation instead of hanging the test.
    int waitFor(int count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ >= count; });
        return count_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

TEST(FileWatcherTest, ReplacedWrittenAndRemovedFileIsReportedOtherFilesAreNot) {
    TemporaryDirectory directory;
    const std::string path = directory.path("varnel/rules.json");
    Calls calls;
    FileWatcher watcher(path, [&] { calls.add(); });
    std::string error;
    ASSERT_TRUE(watcher.start(&error)) << error;
    EXPECT_TRUE(std::filesystem::is_directory(directory.path("varnel")));

    ASSERT_TRUE(writeFileAtomically(directory.path("varnel/settings.json"), "{}", &error));
    ASSERT_TRUE(writeFileAtomically(path, "{}", &error)) << error;
    EXPECT_EQ(calls.waitFor(1), 1) << "the settings file and the temporary file do not count";

    testing::writeFile(path, "{\"outbound\": []}");
    EXPECT_GE(calls.waitFor(2), 2) << "written in place, as an editor may";
    // An in-place write may produce more than one wakeup, so the baseline for the removal check is
    // read back rather than assumed to be 2.
    const int before = calls.waitFor(2);
    std::filesystem::remove(path);
    EXPECT_GT(calls.waitFor(before + 1), before);
}

TEST(FileWatcherTest, UnwatchableDirectoryIsAnError) {
    TemporaryDirectory directory;
    testing::writeFile(directory.path("file"), "");
    // The parent path is a regular file, so creating the directory and watching it both fail.
    FileWatcher watcher(directory.path("file/rules.json"), [] {});
    std::string error;
    EXPECT_FALSE(watcher.start(&error));
    EXPECT_TRUE(error.starts_with(directory.path("file") + ": cannot watch: ")) << error;
}

}  // namespace
}  // namespace varnel::app
