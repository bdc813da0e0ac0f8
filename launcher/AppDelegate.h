#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "launcher/Application.h"

namespace varnel::launcher {

class DistributedNotificationCenter;
class FileManager;
class Observation;
class SystemLog;
class Workspace;

// The platform's window type. The launcher shows no window and never makes one.
class Window;

// Name of the notification with which the main application tells a running launcher to quit.
inline constexpr std::string_view kQuitNotificationName = "killVarnelLauncher";

// The main application's executable, found from the launcher's bundle, which sits two directory
// levels below the main bundle's Contents directory: the last three components of
// `launcherBundlePath` give way to "MacOS" and "Varnel". Absent when the path has fewer than
// three components besides the root.
std::optional<std::string> mainApplicationExecutablePath(std::string_view launcherBundlePath);

// Starts the main application unless it is already running, then quits.
class AppDelegate : public ApplicationDelegate {
  public:
    // The services the delegate works with; each must outlive it.
    struct Services {
        Application& application;
        Workspace& workspace;
        DistributedNotificationCenter& notificationCenter;
        FileManager& fileManager;
        SystemLog& systemLog;
    };

    AppDelegate(Services services, std::string bundlePath, std::string mainBundleIdentifier);
    ~AppDelegate() override;

    const std::shared_ptr<Window>& window() const { return window_; }
    void setWindow(std::shared_ptr<Window> window) { window_ = std::move(window); }

    // Asks the application to end; the action of the quit notification.
    void terminate();

    void applicationDidFinishLaunching() override;
    void applicationWillTerminate() override;

  private:
    bool isMainApplicationRunning();
    void startMainApplication();

    Services services_;
    const std::string bundlePath_;
    const std::string mainBundleIdentifier_;
    std::shared_ptr<Window> window_;
    std::unique_ptr<Observation> quitObservation_;
};

}  // namespace varnel::launcher
