/*
 * Checks the kernel process table against /proc, as root only. The table is loaded once for the
 * suite, so this process and its parent can only have entered it through the task iterator. The
 * tests then spawn `sleep` children and move them between cgroup v2 directories, checking that
 * fork, exec, cgroup moves and exit are followed. The last test hands the table to
 * LinuxProcessQueries and checks `responsiblePid` as unit members come, go and move. The tests
 * that move processes skip when no cgroup v2 hierarchy is mounted.
 */
#include "platform/bpf/ProcessTable.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/process/ExecutableIdentity.h"
#include "platform/process/LinuxProcessQueries.h"
#include "platform/process/MountInfo.h"
#include "platform/process/ProcFileSystem.h"

// posix_spawn takes the environment explicitly; the child gets this process's.
extern char** environ;

namespace varnel {
namespace {

namespace fs = std::filesystem;

// A sleeping child, ended and reaped when it goes (or earlier, by end()).
class Sleeper {
  public:
    Sleeper() {
        char arg0[] = "sleep";
        char arg1[] = "30";
        char* argv[] = {arg0, arg1, nullptr};
        // On failure pid_ stays -1: the tests' ASSERT_GT stops them, and end() does nothing.
        if (posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    }
    ~Sleeper() { end(); }
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;
    void end() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        // Reaping waits until the child has exited, so its exit tracepoint has already run when
        // end() returns; checks made right after end() rely on this.
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

std::string ownCgroup() {
    std::ifstream membership("/proc/self/cgroup");
    for (std::string line; std::getline(membership, line);) {
        // The "0::" line is the cgroup v2 one; what follows is the path from the hierarchy root,
        // e.g. "0::/user.slice/a.scope" gives "/user.slice/a.scope".
        if (line.starts_with("0::")) return line.substr(3);
    }
    return "";
}

uint64_t inodeOf(const std::string& path) {
    struct stat status {};
    // 0 when stat fails.
    return stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// Loads the programs once for the whole suite: this test process and its parent ran before them.
class ProcessTableTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Kept as a raw pointer for the whole suite; deleting it in TearDownTestSuite releases the
        // programs' links.
        if (geteuid() == 0) table_ = openProcessTable(whyNot_).release();
    }
    static void TearDownTestSuite() { delete table_; }
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "loading BPF programs needs root";
        // Root but no table: loading failed, and whyNot_ says why.
        ASSERT_NE(table_, nullptr) << whyNot_;
    }

    static ProcessRecords* table_;
    static std::string whyNot_;
    RealProcFileSystem proc_;
};

ProcessRecords* ProcessTableTest::table_ = nullptr;
std::string ProcessTableTest::whyNot_;

TEST_F(ProcessTableTest, ProcessesThatRanBeforeAreKnownAsProcShowsThem) {
    std::optional<std::string> root = cgroup2MountPoint();
    // Both started before the programs were loaded.
    for (pid_t pid : {getpid(), getppid()}) {
        SCOPED_TRACE(pid);
        std::optional<ProcessRecord> record = table_->lookup(pid);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->startTime, proc_.startTime(pid));
        EXPECT_EQ(record->executable, fileIdentity("/proc/" + std::to_string(pid) + "/exe"));
    }
    if (root) {
        // A cgroup id is the inode of its directory, so it is compared with stat of the mount
        // point joined with this process's cgroup path.
        EXPECT_EQ(table_->lookup(getpid())->cgroupId, inodeOf(*root + ownCgroup()));
    }
    // lookup turns away pids of 0 or below without reading the map.
    EXPECT_FALSE(table_->lookup(0));
    EXPECT_FALSE(table_->lookup(-1));
}

TEST_F(ProcessTableTest, ANewProcessIsKeptWithItsProgramUntilItExits) {
    Sleeper child;
    ASSERT_GT(child.pid(), 0);
    // posix_spawn may return while the child is still inside its exec: the forked copy of this
    // program is recorded first, the new program as the exec completes.
    std::optional<ProcessRecord> record;
    // Polls for about a second (1000 tries, 1 ms apart) until the exec has replaced the forked
    // copy's executable.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        record = table_->lookup(child.pid());
        if (record && record->executable == fileIdentity("/bin/sleep")) break;
        usleep(1000);
    }
    ASSERT_TRUE(record);
    EXPECT_EQ(record->startTime, proc_.startTime(child.pid()));
    EXPECT_EQ(record->executable, fileIdentity("/bin/sleep"));
    // A forked child starts in its parent's cgroup.
    EXPECT_EQ(record->cgroupId, table_->lookup(getpid())->cgroupId);

    pid_t pid = child.pid();
    child.end();
    // No polling is needed here, since end() has already reaped the child.
    EXPECT_FALSE(table_->lookup(pid));
}

TEST_F(ProcessTableTest, AProcessMovedToAnotherCgroupIsKeptWithIt) {
    std::optional<std::string> root = cgroup2MountPoint();
    if (!root) GTEST_SKIP() << "no cgroup v2 hierarchy";
    // substr(1) drops the leading "/": joining an absolute path would replace the root rather than
    // append to it.
    const fs::path original = fs::path(*root) / ownCgroup().substr(1);
    const fs::path moved = fs::path(*root) / ("varnel-table-test-" + std::to_string(getpid()));
    std::error_code error;
    fs::create_directory(moved, error);
    ASSERT_FALSE(error) << error.message();
    {
        Sleeper child;
        ASSERT_GT(child.pid(), 0);
        // Writing a pid to cgroup.procs moves that process; the lookup right after relies on the
        // move being recorded by the time the write returns.
        std::ofstream(moved / "cgroup.procs") << child.pid() << std::endl;
        std::optional<ProcessRecord> record = table_->lookup(child.pid());
        ASSERT_TRUE(record);
        EXPECT_EQ(record->cgroupId, inodeOf(moved));
        // Moved back before it ends, so that `moved` is empty and can be removed at the end.
        std::ofstream(original / "cgroup.procs") << child.pid() << std::endl;
        EXPECT_EQ(table_->lookup(child.pid())->cgroupId, inodeOf(original));
    }
    fs::remove(moved, error);
}

// Queries answered from the table follow a unit's processes as they come, go and move: the
// oldest member answers for the unit, the next one once it has exited, and a process moved out
// of the unit answers for itself.
TEST_F(ProcessTableTest, TheResponsibleProcessFollowsTheUnitThroughTheTable) {
    std::optional<std::string> root = cgroup2MountPoint();
    if (!root) GTEST_SKIP() << "no cgroup v2 hierarchy";
    const fs::path original = fs::path(*root) / ownCgroup().substr(1);
    const fs::path slice = fs::path(*root) / "user.slice";
    const fs::path unit = slice / ("varnel-table-test-" + std::to_string(getpid()) + ".scope");
    // Remembered so that the slice is removed only when this test created it.
    const bool ownSlice = !fs::exists(slice);
    std::error_code error;
    fs::create_directories(unit, error);
    ASSERT_FALSE(error) << error.message();
    {
        LinuxProcessQueries queries(*root);
        queries.useProcessRecords(table_);
        Sleeper older;
        Sleeper younger;
        Sleeper outside;
        ASSERT_GT(older.pid(), 0);
        ASSERT_GT(younger.pid(), 0);
        ASSERT_GT(outside.pid(), 0);
        std::ofstream(unit / "cgroup.procs") << older.pid() << std::endl;
        std::ofstream(unit / "cgroup.procs") << younger.pid() << std::endl;
        int failure = 0;
        EXPECT_EQ(queries.responsiblePid(younger.pid(), &failure), older.pid());
        EXPECT_EQ(queries.responsiblePid(younger.pid(), &failure), older.pid());
        EXPECT_EQ(queries.responsiblePid(outside.pid(), &failure), outside.pid());

        // With older gone, younger is the oldest member left in the unit.
        older.end();
        EXPECT_EQ(queries.responsiblePid(younger.pid(), &failure), younger.pid());
        std::ofstream(unit / "cgroup.procs") << outside.pid() << std::endl;
        // outside was spawned after younger, so younger still answers for the unit.
        EXPECT_EQ(queries.responsiblePid(outside.pid(), &failure), younger.pid());
        std::ofstream(original / "cgroup.procs") << outside.pid() << std::endl;
        EXPECT_EQ(queries.responsiblePid(outside.pid(), &failure), outside.pid());

        std::optional<ProcessInstance> instance = queries.processInstance(younger.pid());
        ASSERT_TRUE(instance);
        EXPECT_EQ(instance->startTime, proc_.startTime(younger.pid()));
        EXPECT_EQ(instance->executable, fileIdentity("/bin/sleep"));
        queries.useProcessRecords(nullptr);
    }
    // Runs after the scope's Sleepers are killed, since a cgroup with members cannot be removed.
    fs::remove(unit, error);
    if (ownSlice) fs::remove(slice, error);
}

}  // namespace
}  // namespace varnel
