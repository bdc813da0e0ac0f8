/*
 * Tests the Linux workspace. Running applications are read from the well-known names of a private
 * session bus. Launching must start an executable detached, without a shell and without leaving a
 * child behind. Launch tests run in a temporary working directory, restored in TearDown, so a
 * shell-injected command would leave its file there.
 */
#include "launcher/platform/LinuxWorkspace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "launcher/testing/PrivateSessionBus.h"
#include "launcher/testing/TemporaryDirectory.h"

namespace varnel::launcher {
namespace {

using testing::TemporaryDirectory;

// Drops entries without a bundle identifier, that is, unique names.
std::vector<std::string> identifiers(const std::vector<RunningApplication>& applications) {
    std::vector<std::string> result;
    for (const RunningApplication& application : applications) {
        if (application.bundleIdentifier) {
            result.push_back(*application.bundleIdentifier);
        }
    }
    return result;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(LinuxWorkspaceTest, RunningApplicationsAreWellKnownNamesOnTheBus) {
    testing::PrivateSessionBus bus;
    ASSERT_TRUE(bus.ok()) << bus.error();
    std::string error;
    const BusConnection mainApplication = bus.connect(&error);
    ASSERT_TRUE(mainApplication) << error;
    const BusConnection launcher = bus.connect(&error);
    ASSERT_TRUE(launcher) << error;
    LinuxWorkspace workspace(*launcher);
    ASSERT_GE(sd_bus_request_name(mainApplication.get(), "org.example.Main", 0), 0);

    const std::vector<RunningApplication> running = workspace.runningApplications();
    const std::vector<std::string> named = identifiers(running);
    EXPECT_TRUE(contains(named, "org.example.Main"));
    // Unique names start with a colon and must never show up as identifiers.
    EXPECT_TRUE(std::none_of(named.begin(), named.end(),
                             [](const std::string& name) { return name.starts_with(':'); }));
    // Both test connections are on the bus, each under a unique name only.
    EXPECT_GE(running.size() - named.size(), 2u);

    // Once released, the name must be gone from the next listing.
    ASSERT_GE(sd_bus_release_name(mainApplication.get(), "org.example.Main"), 0);
    EXPECT_FALSE(contains(identifiers(workspace.runningApplications()), "org.example.Main"));
}

// Launching never needs a connection, so these tests give the workspace an unstarted one, and
// the test process has no child of its own that could hide a leftover of the launch.
class LinuxWorkspaceLaunchTest : public ::testing::Test {
  protected:
    // An unstarted bus is enough because launchApplication never touches it.
    void SetUp() override {
        previousDirectory_ = std::filesystem::current_path();
        sd_bus* bus = nullptr;
        ASSERT_GE(sd_bus_new(&bus), 0);
        bus_.reset(bus);
        workspace_ = std::make_unique<LinuxWorkspace>(*bus_);
        ASSERT_FALSE(dir_.path().empty());
        std::filesystem::current_path(dir_.path());
    }

    void TearDown() override { std::filesystem::current_path(previousDirectory_); }

    // waitpid(-1) fails with ECHILD only when the process has no children at all, running or
    // zombie. A true result therefore means the intermediate child was reaped and the grandchild
    // isn't ours.
    static bool hasNoChild() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

    BusConnection bus_;
    std::unique_ptr<LinuxWorkspace> workspace_;
    TemporaryDirectory dir_;
    std::filesystem::path previousDirectory_;
};

TEST_F(LinuxWorkspaceLaunchTest, StartsExecutableDetachedWithoutShell) {
    // A shell would split this path and run the command in it, in the current directory.
    const std::filesystem::path app = dir_.path() / "Varnel App;touch injected;" / "Varnel";
    const std::filesystem::path record = dir_.path() / "record";
    // The script writes to this temporary name and renames it, so the record appears only when
    // complete. The ${stat##*) } expansion drops everything up to the last ") " of /proc stat,
    // making $2 the parent pid and $4 the session id.
    const std::string recordTemp = record.string() + ".tmp";
    // Records argv[0], its pid and, from /proc, its parent and session.
    ASSERT_TRUE(testing::writeFile(app,
                                   "#!/bin/sh\n"
                                   "stat=$(cat /proc/$$/stat)\n"
                                   "set -- ${stat##*) }\n"
                                   "printf '%s\\n' \"$0\" \"$$\" \"$2\" \"$4\" > '" +
                                       recordTemp + "' && mv '" + recordTemp + "' '" +
                                       record.string() + "'\n"));
    // Made executable so execve can run it; the #! line uses /bin/sh to run the script only, not
    // to interpret the path.
    ASSERT_EQ(::chmod(app.c_str(), 0755), 0);

    workspace_->launchApplication(app.string());

    // Checked straight after the call: launchApplication has already reaped the intermediate
    // child, and the grandchild is not the test's child.
    EXPECT_TRUE(hasNoChild());
    // Polled, since the grandchild runs on its own with no one waiting for it.
    ASSERT_TRUE(testing::waitUntil([&] { return std::filesystem::exists(record); }));
    std::ifstream lines(record);
    std::string argv0;
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t session = 0;
    ASSERT_TRUE(std::getline(lines, argv0) && lines >> pid >> parent >> session);
    EXPECT_EQ(argv0, app.string());
    // A different parent shows the grandchild was reparented away from the test process.
    EXPECT_NE(parent, ::getpid());
    EXPECT_NE(session, ::getsid(0));
    // In a session of its own, but not its leader.
    EXPECT_NE(session, pid);
    // No file comes from the ";touch injected;" part of the path, so no shell split it.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "injected"));
}

TEST_F(LinuxWorkspaceLaunchTest, FailedLaunchLeavesNoChild) {
    const std::filesystem::path notExecutable = dir_.path() / "Varnel";
    ASSERT_TRUE(testing::writeFile(notExecutable, "#!/bin/sh\n"));
    // A missing file, a script without the execute bit, and a directory each make execve fail. The
    // grandchild then exits with 127, and nothing must remain.
    const std::filesystem::path paths[] = {dir_.path() / "missing", notExecutable, dir_.path()};
    for (const std::filesystem::path& path : paths) {
        SCOPED_TRACE(path);
        workspace_->launchApplication(path.string());
        EXPECT_TRUE(hasNoChild());
    }
}

}  // namespace
}  // namespace varnel::launcher
