/*
 * Tests the Linux process queries against real children spawned from sleep or a copy of it. The
 * tests cover executable paths, start times and executable identities, stripping of the deleted
 * suffix, and process names that could confuse reading the stat line. They also cover queries
 * about an exited process and the choice of a unit's oldest process under a fake cgroup root. The
 * cache is tested on its own with a start-time callback backed by a map. The callback counts reads
 * and simulates exits and pid reuse.
 */
#include "platform/process/LinuxProcessQueries.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

// Passed to posix_spawn so the child inherits this process's environment.
extern char** environ;

namespace varnel {
namespace {

namespace fs = std::filesystem;

// A child process that sleeps until the test ends it; it is killed and reaped on destruction.
class Child {
  public:
    explicit Child(const std::string& path) {
        char arg0[] = "sleeper";
        char arg1[] = "30";
        char* argv[] = {arg0, arg1, nullptr};
        // On failure pid_ is set back to -1, which the tests assert against and reap skips.
        if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) {
            pid_ = -1;
        }
    }
    ~Child() { reap(); }
    void reap() {
        if (pid_ > 0) {
            // SIGKILL cannot be caught, and waitpid then collects the child so it leaves the
            // process table.
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

// Canonical because the exe link names the resolved file. Where /bin is a link, the plain text
// would not match.
std::string sleepPath() { return fs::canonical("/bin/sleep").string(); }

TEST(LinuxProcessQueriesTest, OwnExecutablePath) {
    LinuxProcessQueries queries;
    // This process shares its own mount namespace, so the link text comes back unchanged.
    EXPECT_EQ(queries.executablePath(getpid()), fs::canonical("/proc/self/exe").string());
}

TEST(LinuxProcessQueriesTest, ChildPathAndStartTime) {
    LinuxProcessQueries queries;
    Child child(sleepPath());
    ASSERT_GT(child.pid(), 0);
    // The child is exec'ed asynchronously: wait until /proc shows the new image.
    std::optional<std::string> path;
    // Stops as soon as the path matches; after 1000 misses, the expectation below fails.
    for (int attempt = 0; attempt < 1000 && path != sleepPath(); ++attempt) {
        path = queries.executablePath(child.pid());
    }
    EXPECT_EQ(path, sleepPath());
    std::optional<ProcessInstance> childStart = queries.processInstance(child.pid());
    std::optional<ProcessInstance> ownStart = queries.processInstance(getpid());
    ASSERT_TRUE(childStart && ownStart);
    // The child started after this process. Start times count clock ticks, so equal values are
    // allowed.
    EXPECT_GE(childStart->startTime, ownStart->startTime);
    // Compared by device and inode, not by path text.
    EXPECT_EQ(childStart->executable, fileIdentity(sleepPath()));
}

TEST(LinuxProcessQueriesTest, DeletedExecutableKeepsItsPathWithoutSuffix) {
    // The pid in the name keeps concurrent runs of the test apart.
    fs::path copy = fs::temp_directory_path() / ("varnel-deleted-" + std::to_string(getpid()));
    fs::copy_file(sleepPath(), copy, fs::copy_options::overwrite_existing);
    LinuxProcessQueries queries;
    {
        Child child(copy.string());
        ASSERT_GT(child.pid(), 0);
        std::optional<std::string> path;
        for (int attempt = 0; attempt < 1000 && path != copy.string(); ++attempt) {
            path = queries.executablePath(child.pid());
        }
        // Unlinking while the child runs makes the kernel append " (deleted)" to the link target,
        // which the query must strip.
        fs::remove(copy);
        EXPECT_EQ(queries.executablePath(child.pid()), copy.string());
    }
    std::error_code ignored;
    // The error_code form does not throw when the copy is already gone.
    fs::remove(copy, ignored);
}

// The process name is the executable's file name (at most 15 bytes): it may hold a newline and
// parentheses, which the start time must be read past.
class ProcessNameTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ProcessNameTest, AnyNameKeepsItsStartTimeAndPath) {
    fs::path directory = fs::temp_directory_path() / ("varnel-name-" + std::to_string(getpid()));
    fs::create_directories(directory);
    fs::path program = directory / GetParam();
    fs::copy_file(sleepPath(), program, fs::copy_options::overwrite_existing);
    LinuxProcessQueries queries;
    {
        Child child(program.string());
        ASSERT_GT(child.pid(), 0);
        std::optional<std::string> path;
        for (int attempt = 0; attempt < 1000 && path != program.string(); ++attempt) {
            path = queries.executablePath(child.pid());
        }
        // A match also shows the odd name survives byte for byte in the exe link.
        EXPECT_EQ(path, program.string());
        std::optional<ProcessInstance> start = queries.processInstance(child.pid());
        std::optional<ProcessInstance> ownStart = queries.processInstance(getpid());
        ASSERT_TRUE(start && ownStart);
        EXPECT_GE(start->startTime, ownStart->startTime);
    }
    fs::remove_all(directory);
}

// "x\n) S 1 2" imitates the fields that follow the name's closing parenthesis in stat, and ")"
// alone leaves a parenthesis unbalanced.
INSTANTIATE_TEST_SUITE_P(Names, ProcessNameTest,
                         ::testing::Values("ab\ncd", "a) (b", "x\n) S 1 2", "\n", ")"));

TEST(LinuxProcessQueriesTest, ExitedProcessGivesNothing) {
    LinuxProcessQueries queries;
    Child child(sleepPath());
    ASSERT_GT(child.pid(), 0);
    pid_t pid = child.pid();
    // After reaping, nothing should be found. responsiblePid must also say why through error.
    child.reap();
    EXPECT_FALSE(queries.executablePath(pid));
    EXPECT_FALSE(queries.processInstance(pid));
    int error = 0;
    EXPECT_FALSE(queries.responsiblePid(pid, &error));
    EXPECT_NE(error, 0);
}

TEST(LinuxProcessQueriesTest, ResponsibleProcessIsOldestOfTheUnit) {
    // A fake cgroup hierarchy: the unit holds this process and its (younger) child.
    fs::path root = fs::temp_directory_path() / ("varnel-cgroup-" + std::to_string(getpid()));
    std::string ownCgroup;
    {
        std::ifstream membership("/proc/self/cgroup");
        for (std::string line; std::getline(membership, line);) {
            if (line.starts_with("0::")) {
                ownCgroup = line.substr(3);
            }
        }
    }
    // The fake root is a plain temp directory, not a cgroup mount. Only cgroup.procs is read from
    // it; the child's cgroup still comes from the real /proc.
    LinuxProcessQueries queries(root.string());
    Child child(sleepPath());
    ASSERT_GT(child.pid(), 0);
    int error = 0;
    // Mirrors unitOfCgroupPath's test, so the branch taken matches what the queries will decide.
    bool ownUnitIsLeaf =
        (ownCgroup.starts_with("/user.slice/") || ownCgroup.starts_with("/system.slice/")) &&
        (ownCgroup.ends_with(".scope") || ownCgroup.ends_with(".service"));
    if (!ownUnitIsLeaf) {
        // Not in a unit: the process answers for itself.
        EXPECT_EQ(queries.responsiblePid(child.pid(), &error), child.pid());
        return;
    }
    // substr(1) drops the leading slash, since joining an absolute path with / would replace root
    // instead of extending it.
    fs::create_directories(root / ownCgroup.substr(1));
    // The child is listed first, so picking this process shows the choice follows start time, not
    // order.
    std::ofstream(root / ownCgroup.substr(1) / "cgroup.procs") << child.pid() << "\n"
                                                               << getpid() << "\n";
    // The child inherited this process's cgroup, and no table is in use, so the unit comes from
    // its /proc entry.
    EXPECT_EQ(queries.responsiblePid(child.pid(), &error), getpid());
    fs::remove_all(root);
}

TEST(ResponsibleUnitCacheTest, LeaderIsKeptWhileItRunsAsTheSameProcess) {
    std::map<int32_t, uint64_t> running = {{100, 5}, {200, 9}};
    int reads = 0;
    // Capacity 2, and each call of the callback counts as one read.
    ResponsibleUnitCache cache(
        [&](int32_t pid) -> std::optional<uint64_t> {
            ++reads;
            auto found = running.find(pid);
            return found == running.end() ? std::nullopt : std::optional(found->second);
        },
        2);
    EXPECT_FALSE(cache.leader("/user.slice/a.scope"));
    cache.remember("/user.slice/a.scope", 100, 5);
    cache.remember("/system.slice/b.service", 200, 9);
    EXPECT_EQ(cache.leader("/user.slice/a.scope"), 100);
    EXPECT_EQ(cache.leader("/system.slice/b.service"), 200);
    // One start-time read per successful lookup. The miss before remember read nothing.
    EXPECT_EQ(reads, 2);

    running[100] = 7;  // the leader exited and its pid was reused
    // Start time 7 no longer matches the remembered 5, so the entry is dropped.
    EXPECT_FALSE(cache.leader("/user.slice/a.scope"));
    running.erase(200);  // the leader exited
    EXPECT_FALSE(cache.leader("/system.slice/b.service"));
    // Forgotten: asked again, nothing is read until the unit is learnt anew.
    reads = 0;
    EXPECT_FALSE(cache.leader("/user.slice/a.scope"));
    EXPECT_EQ(reads, 0);

    // A full cache starts over rather than growing.
    cache.remember("/user.slice/a.scope", 100, 7);
    // a and c fill the cache; d is new while the cache is full, so the map empties before storing
    // it and a is lost.
    cache.remember("/user.slice/c.scope", 100, 7);
    cache.remember("/user.slice/d.scope", 100, 7);
    EXPECT_FALSE(cache.leader("/user.slice/a.scope"));
    EXPECT_EQ(cache.leader("/user.slice/d.scope"), 100);
}

TEST(ResponsibleUnitCacheTest, KeepsTheUnitOfEachCgroupIdSeen) {
    // The cgroup methods never call the start-time callback.
    ResponsibleUnitCache cache([](int32_t) { return std::nullopt; }, 2);
    EXPECT_FALSE(cache.unitOfCgroup(7));
    cache.rememberCgroup(7, "/user.slice/a.scope");
    // Stored as an empty text.
    cache.rememberCgroup(8, std::nullopt);
    EXPECT_EQ(cache.unitOfCgroup(7), "/user.slice/a.scope");
    EXPECT_EQ(cache.unitOfCgroup(8), "") << "known to be in no unit";
    cache.rememberCgroup(9, std::nullopt);  // full: starts over
    EXPECT_FALSE(cache.unitOfCgroup(7));
    EXPECT_EQ(cache.unitOfCgroup(9), "");
}

}  // namespace
}  // namespace varnel
