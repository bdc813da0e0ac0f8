/*
 * Runs the built launcher as a child process against a private session bus. Each case builds a
 * temporary tree with the launcher copied into the login-item position, an optional Info.plist
 * naming the main identifier, and an optional executable script that records its run. A second
 * connection to the same bus owns the case's names, so the main application appears to run. Each
 * case then checks the exit status, the log lines mirrored to standard error, and whether the
 * script ran.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>

#include "launcher/testing/PrivateSessionBus.h"
#include "launcher/testing/TemporaryDirectory.h"

extern char** environ;

namespace varnel::launcher {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryDirectory;

// This is the identifier compiled into the launcher. It is used when the bundle's Info.plist names
// none, as in the first case.
constexpr char kDefaultIdentifier[] = VARNEL_MAIN_BUNDLE_IDENTIFIER;

// A main application bundle in a temporary directory, with a copy of the launcher installed as
// its login item, so that the launcher finds its bundle from its own executable.
struct Installation {
    // `root` comes first because every other member is built from its path, and members are
    // initialised in declaration order.
    TemporaryDirectory root;
    fs::path mainBundle = root.path() / "Varnel.app";
    fs::path launcherBundle = mainBundle / "Contents/Library/LoginItems/VarnelLauncher.app";
    fs::path launcher = launcherBundle / "Contents/MacOS/VarnelLauncher";
    fs::path mainExecutable = mainBundle / "Contents/MacOS/Varnel";
    fs::path launched = root.path() / "launched";
    fs::path log = root.path() / "stderr";

    bool install() {
        std::error_code error;
        fs::create_directories(launcher.parent_path(), error);
        // An empty root path means the temporary directory could not be made, so installation
        // fails before anything is copied.
        return !root.path().empty() && !error &&
               fs::copy_file(VARNEL_LAUNCHER_EXECUTABLE, launcher, error) && !error;
    }

    // A stand-in for the main application that records that it ran.
    bool installMainExecutable() {
        // The script writes its `$0` to a ".tmp" file and renames it onto `launched`, so the file
        // appears complete. A test that polls for its existence never reads half a record. Mode
        // 0755 lets the launcher execute the script.
        const std::string record = launched.string();
        return testing::writeFile(mainExecutable, "#!/bin/sh\nprintf '%s' \"$0\" > '" + record +
                                                      ".tmp'\nmv '" + record + ".tmp' '" + record +
                                                      "'\n") &&
               ::chmod(mainExecutable.c_str(), 0755) == 0;
    }

    // The launcher reads the main identifier from this key in its own bundle's Info.plist. The
    // identifier is written into the XML as given.
    bool setMainBundleIdentifier(const std::string& identifier) {
        return testing::writeFile(
            launcherBundle / "Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
            "<key>VarnelMainBundleIdentifier</key><string>" +
                identifier + "</string>\n</dict>\n</plist>\n");
    }
};

// Both fields keep these values when the spawn fails or the child has to be killed.
struct LauncherRun {
    bool exited = false;
    int status = -1;
};

// Runs the launcher on `busAddress` with its log entries on standard error, in `log`; kills it
// should it not end by itself in time.
LauncherRun runLauncher(const Installation& installation, const std::vector<std::string>& args,
                        const std::string& busAddress) {
    // "--log-stderr" is always passed, because standard error is a file here and not a terminal.
    // Without it, no entries would be mirrored.
    std::vector<std::string> arguments = {installation.launcher.string(), "--log-stderr"};
    arguments.insert(arguments.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers point into the strings of `arguments`, which must stay alive and unchanged
    // until posix_spawn returns.
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    // The private bus address is put first, and any inherited address is dropped, so the launcher
    // talks only to the test's bus.
    std::vector<std::string> environment = {"DBUS_SESSION_BUS_ADDRESS=" + busAddress};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!std::string_view(*entry).starts_with("DBUS_SESSION_BUS_ADDRESS=")) {
            environment.emplace_back(*entry);
        }
    }
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, installation.log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // posix_spawn returns its error number rather than setting errno, so strerror is given
    // `spawned`.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    LauncherRun run;
    if (spawned != 0) {
        ADD_FAILURE() << "posix_spawn: " << std::strerror(spawned);
        return run;
    }
    // Polling with WNOHANG reaps the child once it has exited and fills `run.status`. On timeout,
    // the child is killed and reaped, so no process outlives the case.
    run.exited = testing::waitUntil([&] { return ::waitpid(pid, &run.status, WNOHANG) == pid; });
    if (!run.exited) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return run;
}

std::vector<std::string> lines(const fs::path& path) {
    std::ifstream file(path);
    std::vector<std::string> result;
    // getline strips each newline. A missing log file yields no lines.
    for (std::string line; std::getline(file, line);) {
        result.push_back(line);
    }
    return result;
}

std::string contents(const fs::path& path) {
    std::ifstream file(path);
    // The script writes with printf '%s' and no newline, so the contents equal the invoked path
    // exactly.
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

TEST(VarnelLauncherTest, StartsMainApplicationOnlyWhenItIsNotRunning) {
    constexpr char kMain[] = "$MAIN";
    struct Case {
        const char* desc;
        std::vector<std::string> ownedNames;
        std::optional<std::string> infoPlistIdentifier;
        bool mainExecutablePresent;
        std::vector<std::string> args;
        std::vector<std::string> expectedLog;  // kMain stands for the main executable's path
        bool launches;
    };
    // In the case-difference case, names that differ in case do not count. When Info.plist names
    // an identifier, the compiled-in default no longer counts. The trailing slash of the --bundle
    // directory adds no component, so the derived path lies under /opt and is missing even though
    // the script exists. "/opt/L.app" has only two components below the root.
    const Case cases[] = {
        {"running under the default identifier",
         {kDefaultIdentifier},
         std::nullopt,
         true,
         {},
         {"Starting Varnel Launcher"},
         false},
        {"running under the identifier of the Info.plist",
         {"org.example.Varnel"},
         "org.example.Varnel",
         true,
         {},
         {"Starting Varnel Launcher"},
         false},
        {"only a name differing in case",
         {"org.example.varnel", "ORG.EXAMPLE.VARNEL"},
         "org.example.Varnel",
         true,
         {},
         {"Starting Varnel Launcher", "Varnel is not running", "Starting Varnel.app"},
         true},
        {"Info.plist identifier replaces the default",
         {kDefaultIdentifier},
         "org.example.Varnel",
         true,
         {},
         {"Starting Varnel Launcher", "Varnel is not running", "Starting Varnel.app"},
         true},
        {"executable missing",
         {},
         std::nullopt,
         false,
         {},
         {"Starting Varnel Launcher", "Varnel is not running",
          std::string("ERROR: Can't start Varnel.app, file not found at ") + kMain},
         false},
        {"bundle given on the command line",
         {},
         std::nullopt,
         true,
         {"--bundle", "/opt/Other.app/Contents/Library/LoginItems/VarnelLauncher.app/"},
         {"Starting Varnel Launcher", "Varnel is not running",
          "ERROR: Can't start Varnel.app, file not found at /opt/Other.app/Contents/MacOS/Varnel"},
         false},
        {"bundle path too short",
         {},
         std::nullopt,
         true,
         {"--bundle=/opt/L.app"},
         {"Starting Varnel Launcher", "Varnel is not running",
          "ERROR: Can't derive the path of Varnel.app from the launcher's bundle path "
          "/opt/L.app"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        // Each case gets its own bus, so names owned in one case cannot make the main application
        // seem to run in the next.
        testing::PrivateSessionBus bus;
        ASSERT_TRUE(bus.ok()) << bus.error();
        std::string error;
        const BusConnection mainApplication = bus.connect(&error);
        ASSERT_TRUE(mainApplication) << error;
        for (const std::string& name : c.ownedNames) {
            ASSERT_GE(sd_bus_request_name(mainApplication.get(), name.c_str(), 0), 0) << name;
        }
        Installation installation;
        ASSERT_TRUE(installation.install());
        if (c.infoPlistIdentifier) {
            ASSERT_TRUE(installation.setMainBundleIdentifier(*c.infoPlistIdentifier));
        }
        if (c.mainExecutablePresent) {
            ASSERT_TRUE(installation.installMainExecutable());
        }

        const LauncherRun run = runLauncher(installation, c.args, bus.address());

        ASSERT_TRUE(run.exited) << "the launcher did not quit";
        // Every case expects exit status 0, error branches included, because each branch ends by
        // terminating the application normally.
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
        std::vector<std::string> expected;
        for (std::string line : c.expectedLog) {
            if (const size_t at = line.find(kMain); at != std::string::npos) {
                line.replace(at, std::string_view(kMain).size(), installation.mainExecutable);
            }
            // Each mirrored entry is expected to start with "[system] ".
            expected.push_back("[system] " + line);
        }
        EXPECT_EQ(lines(installation.log), expected);
        if (c.launches) {
            // The main executable starts detached, so it may write its record after the launcher
            // has exited; the test therefore waits for the file.
            ASSERT_TRUE(testing::waitUntil([&] { return fs::exists(installation.launched); }));
            EXPECT_EQ(contents(installation.launched), installation.mainExecutable.string());
        } else {
            EXPECT_FALSE(fs::exists(installation.launched));
        }
    }
}

}  // namespace
}  // namespace varnel::launcher
