/*
 * Launcher that starts the main application and then quits. On launch it quits at once if an
 * application with the main bundle identifier is running. Otherwise it registers a quit observer,
 * derives the executable path from its own bundle path and launches it if the file exists. It then
 * terminates whether or not the launch happened.
 */
#include "launcher/AppDelegate.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "launcher/DistributedNotificationCenter.h"
#include "launcher/FileManager.h"
#include "launcher/PathComponents.h"
#include "launcher/SystemLog.h"
#include "launcher/Workspace.h"

namespace varnel::launcher {

namespace {

// The number of trailing components cut from the launcher's bundle path to reach the main bundle's
// contents directory.
constexpr size_t kLauncherBundleDepth = 3;

}  // namespace

// Example: components "/", "A", "B", "C", "D" are cut to "/", "A", then "MacOS" and "Varnel" are
// appended. The result joins "/", "A", "MacOS" and "Varnel".
std::optional<std::string> mainApplicationExecutablePath(std::string_view launcherBundlePath) {
    std::vector<std::string> components = pathComponents(launcherBundlePath);
    // The root stays: dropping it would turn the result into a path relative to wherever the
    // launcher happens to run.
    const size_t rootCount = (!components.empty() && components.front() == "/") ? 1 : 0;
    // At least three components beyond the root are needed. "/A/B" has only two and gives nullopt.
    if (components.size() < rootCount + kLauncherBundleDepth) {
        return std::nullopt;
    }
    components.resize(components.size() - kLauncherBundleDepth);
    components.emplace_back("MacOS");
    components.emplace_back("Varnel");
    return pathWithComponents(components);
}

AppDelegate::AppDelegate(Services services, std::string bundlePath,
                         std::string mainBundleIdentifier)
    : services_(services),
      bundlePath_(std::move(bundlePath)),
      mainBundleIdentifier_(std::move(mainBundleIdentifier)) {}

AppDelegate::~AppDelegate() = default;

// All terminations go through the injected application service.
void AppDelegate::terminate() { services_.application.terminate(); }

void AppDelegate::applicationDidFinishLaunching() {
    services_.systemLog.log("Starting Varnel Launcher");
    if (isMainApplicationRunning()) {
        terminate();
        return;
    }
    services_.systemLog.log("Varnel is not running");
    // The returned observation is kept in a member. The quit notification, filtered to the main
    // bundle identifier, terminates the launcher.
    quitObservation_ = services_.notificationCenter.addObserver(
        std::string(kQuitNotificationName), mainBundleIdentifier_, [this] { terminate(); });
    startMainApplication();
    // The launcher terminates right after the launch attempt, even when startMainApplication only
    // logged an error.
    terminate();
}

void AppDelegate::applicationWillTerminate() {}

bool AppDelegate::isMainApplicationRunning() {
    const std::vector<RunningApplication> running = services_.workspace.runningApplications();
    // The main application counts as running when any running application has exactly the main
    // bundle identifier.
    return std::any_of(running.begin(), running.end(), [this](const RunningApplication& app) {
        return app.bundleIdentifier == mainBundleIdentifier_;
    });
}

void AppDelegate::startMainApplication() {
    const std::optional<std::string> path = mainApplicationExecutablePath(bundlePath_);
    if (!path) {
        services_.systemLog.log(
            "ERROR: Can't derive the path of Varnel.app from the launcher's bundle path " +
            bundlePath_);
        return;
    }
    // Launching happens only when the derived file exists; otherwise the missing path is logged.
    if (services_.fileManager.fileExistsAtPath(*path)) {
        services_.systemLog.log("Starting Varnel.app");
        services_.workspace.launchApplication(*path);
    } else {
        services_.systemLog.log("ERROR: Can't start Varnel.app, file not found at " + *path);
    }
}

}  // namespace varnel::launcher
