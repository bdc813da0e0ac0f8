/*
 * Tests AppDelegate against fakes of every service it is given. Each fake appends one line per
 * call to a shared journal, so a test compares the whole ordered sequence of calls across
 * services. One table runs each start-up branch through launch and termination. One test fires the
 * stored quit action. One table checks how the main executable's path is derived from the launcher
 * bundle's path.
 */
#include "launcher/AppDelegate.h"

#include <gtest/gtest.h>

#include <set>

#include "launcher/DistributedNotificationCenter.h"
#include "launcher/FileManager.h"
#include "launcher/SystemLog.h"
#include "launcher/Workspace.h"

namespace varnel::launcher {
namespace {

using Journal = std::vector<std::string>;

// Every fake writes what it was asked to do into one journal, so that a test sees the order of
// all calls across services.
class FakeApplication : public Application {
  public:
    explicit FakeApplication(Journal& journal) : journal_(journal) {}
    void terminate() override { journal_.push_back("terminate"); }

  private:
    Journal& journal_;
};

class FakeWorkspace : public Workspace {
  public:
    explicit FakeWorkspace(Journal& journal) : journal_(journal) {}
    // The call is recorded before `running` is returned, so the journal shows the query even when
    // the list is empty.
    std::vector<RunningApplication> runningApplications() override {
        journal_.push_back("runningApplications");
        return running;
    }
    void launchApplication(const std::string& path) override {
        journal_.push_back("launchApplication " + path);
    }

    std::vector<RunningApplication> running;

  private:
    Journal& journal_;
};

class FakeNotificationCenter : public DistributedNotificationCenter {
  public:
    explicit FakeNotificationCenter(Journal& journal) : journal_(journal) {}
    std::unique_ptr<Observation> addObserver(const std::string& name, const std::string& object,
                                             std::function<void()> action) override {
        // Name and object are joined by a space, for example "addObserver killVarnelLauncher
        // com.example.Varnel", so a test sees both the notification and the identifier it filters
        // on. The stored action lets a test fire the notification later. The returned object is
        // non-null, so the registration always looks successful.
        journal_.push_back("addObserver " + name + " " + object);
        actions.push_back(std::move(action));
        return std::make_unique<Observation>();
    }

    std::vector<std::function<void()>> actions;

  private:
    Journal& journal_;
};

class FakeFileManager : public FileManager {
  public:
    explicit FakeFileManager(Journal& journal) : journal_(journal) {}
    bool fileExistsAtPath(const std::string& path) override {
        journal_.push_back("fileExistsAtPath " + path);
        // Membership is exact string equality, so the relative "MacOS/Varnel" never matches an
        // absolute path.
        return existing.contains(path);
    }

    std::set<std::string> existing;

  private:
    Journal& journal_;
};

class FakeSystemLog : public SystemLog {
  public:
    explicit FakeSystemLog(Journal& journal) : journal_(journal) {}
    void log(std::string_view text) override { journal_.push_back("log " + std::string(text)); }

  private:
    Journal& journal_;
};

// `journal` is declared first, so it is constructed before the fakes that keep references to it. A
// delegate from makeDelegate refers to these fakes and must not outlive its Launcher.
struct Launcher {
    Journal journal;
    FakeApplication application{journal};
    FakeWorkspace workspace{journal};
    FakeNotificationCenter notificationCenter{journal};
    FakeFileManager fileManager{journal};
    FakeSystemLog systemLog{journal};

    AppDelegate makeDelegate(std::string bundlePath, std::string mainBundleIdentifier) {
        return AppDelegate({application, workspace, notificationCenter, fileManager, systemLog},
                           std::move(bundlePath), std::move(mainBundleIdentifier));
    }
};

RunningApplication app(std::optional<std::string> bundleIdentifier) {
    return RunningApplication{std::move(bundleIdentifier)};
}

constexpr char kLauncherBundle[] =
    "/Applications/Varnel.app/Contents/Library/LoginItems/VarnelLauncher.app";
constexpr char kMainExecutable[] = "/Applications/Varnel.app/Contents/MacOS/Varnel";
// Not the build's default, so that a default written into the logic shows.
constexpr char kMainIdentifier[] = "com.example.Varnel";

TEST(AppDelegateTest, StartUpRunsTheStepsOfItsBranchInOrder) {
    // These four entries are shared by every case where the main application is not found: the
    // start log, the query, the not-running log, and the observer registration with the main
    // identifier as object.
    const Journal notRunningPrelude = {
        "log Starting Varnel Launcher",
        "runningApplications",
        "log Varnel is not running",
        "addObserver killVarnelLauncher com.example.Varnel",
    };
    auto notRunning = [&](std::vector<std::string> rest) {
        Journal journal = notRunningPrelude;
        journal.insert(journal.end(), rest.begin(), rest.end());
        return journal;
    };
    struct Case {
        const char* desc;
        std::vector<RunningApplication> running;
        std::string bundlePath;
        std::set<std::string> existing;
        Journal expected;
    };
    // In the first case, the entry without an identifier and the unrelated identifier are passed
    // over, and the exact match stops the run before any observer or file check. In the third
    // case, only exact equality counts. In the last case, "/Varnel.app/VarnelLauncher.app" has two
    // components below the root, so derivation fails before the file manager is asked, although
    // "/MacOS/Varnel" exists.
    const Case cases[] = {
        {"main application running among others",
         {app(std::nullopt), app("org.freedesktop.DBus"), app(kMainIdentifier)},
         kLauncherBundle,
         {kMainExecutable},
         {"log Starting Varnel Launcher", "runningApplications", "terminate"}},
        {"not running, executable present",
         {app(std::nullopt), app("org.freedesktop.DBus")},
         kLauncherBundle,
         {kMainExecutable},
         notRunning({"fileExistsAtPath /Applications/Varnel.app/Contents/MacOS/Varnel",
                     "log Starting Varnel.app",
                     "launchApplication /Applications/Varnel.app/Contents/MacOS/Varnel",
                     "terminate"})},
        {"identifiers differing in case, by prefix, or the build default do not count",
         {app("com.example.varnel"), app("COM.EXAMPLE.VARNEL"), app("com.example.Varnel.Helper"),
          app("com.example"), app("org.varnel.Varnel")},
         kLauncherBundle,
         {kMainExecutable},
         notRunning({"fileExistsAtPath /Applications/Varnel.app/Contents/MacOS/Varnel",
                     "log Starting Varnel.app",
                     "launchApplication /Applications/Varnel.app/Contents/MacOS/Varnel",
                     "terminate"})},
        {"executable missing",
         {},
         kLauncherBundle,
         {},
         notRunning({"fileExistsAtPath /Applications/Varnel.app/Contents/MacOS/Varnel",
                     "log ERROR: Can't start Varnel.app, file not found at "
                     "/Applications/Varnel.app/Contents/MacOS/Varnel",
                     "terminate"})},
        {"bundle path too short to derive from",
         {},
         "/Varnel.app/VarnelLauncher.app",
         {"/MacOS/Varnel", "MacOS/Varnel"},
         notRunning({"log ERROR: Can't derive the path of Varnel.app from the launcher's "
                     "bundle path /Varnel.app/VarnelLauncher.app",
                     "terminate"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        // Each case gets a fresh Launcher, so neither journal entries nor fake state carry over.
        Launcher launcher;
        launcher.workspace.running = c.running;
        launcher.fileManager.existing = c.existing;
        AppDelegate delegate = launcher.makeDelegate(c.bundlePath, kMainIdentifier);

        // FakeApplication only records "terminate" and never calls back, so the test calls
        // applicationWillTerminate itself. Every expected journal ends at "terminate", which shows
        // that it makes no service calls.
        delegate.applicationDidFinishLaunching();
        delegate.applicationWillTerminate();

        EXPECT_EQ(launcher.journal, c.expected);
        EXPECT_EQ(delegate.window(), nullptr);
    }
}

TEST(AppDelegateTest, QuitNotificationTerminates) {
    Launcher launcher;
    AppDelegate delegate = launcher.makeDelegate(kLauncherBundle, kMainIdentifier);
    delegate.applicationDidFinishLaunching();
    // Nothing runs and no executable exists here, so start-up takes the missing-file branch, which
    // still registered one observer. Clearing the journal leaves only what the action does.
    ASSERT_EQ(launcher.notificationCenter.actions.size(), 1u);
    launcher.journal.clear();

    launcher.notificationCenter.actions.front()();

    EXPECT_EQ(launcher.journal, Journal{"terminate"});
}

TEST(AppDelegateTest, DerivesMainExecutableFromLauncherBundle) {
    struct Case {
        const char* desc;
        const char* bundlePath;
        std::optional<std::string> expected;
    };
    // The launcher bundle splits into "/", Applications, Varnel.app, Contents, Library, LoginItems
    // and VarnelLauncher.app. Dropping the last three and adding MacOS and Varnel gives
    // kMainExecutable. "/a/b/c" keeps only the root, giving "/MacOS/Varnel". "/a/b" has too few
    // components and yields nothing. Repeated and trailing slashes add no components.
    const Case cases[] = {
        {"installed as a login item", kLauncherBundle, kMainExecutable},
        {"under a Linux prefix",
         "/usr/lib/varnel/Varnel.app/Contents/Library/LoginItems/VarnelLauncher.app",
         "/usr/lib/varnel/Varnel.app/Contents/MacOS/Varnel"},
        {"any two levels below Contents", "/x/Varnel.app/Contents/A/B/VarnelLauncher.app",
         "/x/Varnel.app/Contents/MacOS/Varnel"},
        {"trailing and repeated slashes",
         "//Applications/Varnel.app/Contents/Library//LoginItems/VarnelLauncher.app/",
         kMainExecutable},
        {"relative path", "Varnel.app/Contents/Library/LoginItems/VarnelLauncher.app",
         "Varnel.app/Contents/MacOS/Varnel"},
        {"exactly three below the root", "/a/b/c", "/MacOS/Varnel"},
        {"two below the root", "/a/b", std::nullopt},
        {"root alone", "/", std::nullopt},
        {"two relative components", "a/b", std::nullopt},
        {"empty path", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        EXPECT_EQ(mainApplicationExecutablePath(c.bundlePath), c.expected);
    }
}

}  // namespace
}  // namespace varnel::launcher
