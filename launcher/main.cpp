/*
 * Assembles the real services and runs the launcher. Arguments are parsed first. The log is
 * created next, mirrored to standard error when asked or when standard error is a terminal. Then
 * the event loop is created and the session bus is opened and attached to it, so bus traffic such
 * as the quit notification is handled while the loop runs. The delegate is built last and control
 * passes to the loop, whose result becomes the exit status. Bad arguments exit with 2 and failed
 * setup with 1.
 */
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "launcher/AppDelegate.h"
#include "launcher/CommandLine.h"
#include "launcher/platform/Bundle.h"
#include "launcher/platform/BusNotificationCenter.h"
#include "launcher/platform/EventLoopApplication.h"
#include "launcher/platform/LinuxFileManager.h"
#include "launcher/platform/LinuxWorkspace.h"
#include "launcher/platform/SessionBus.h"
#include "launcher/platform/SyslogChannel.h"

namespace {

constexpr char kProgramName[] = "VarnelLauncher";
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

}  // namespace

int main(int argc, char** argv) {
    using namespace varnel::launcher;

    std::string error;
    const std::optional<CommandLineOptions> options =
        parseCommandLine(std::vector<std::string>(argv + 1, argv + argc), &error);
    // Argument errors go straight to standard error, because the system log does not exist yet.
    if (!options) {
        std::cerr << kProgramName << ": " << error << "\nTry '" << kProgramName
                  << " --help' for more information.\n";
        return kExitUsage;
    }
    if (options->help) {
        std::cout << kUsage;
        return 0;
    }

    const bool mirrorToStderr = options->logStderr || isatty(STDERR_FILENO) == 1;
    // A descriptor of -1 turns mirroring off.
    SyslogChannel systemLog(kProgramName, mirrorToStderr ? STDERR_FILENO : -1);

    const std::unique_ptr<EventLoopApplication> application = EventLoopApplication::create(&error);
    if (!application) {
        systemLog.log("ERROR: Can't create the main loop: " + error);
        return kExitFailure;
    }
    const BusConnection bus = openSessionBus(&error);
    if (!bus) {
        systemLog.log("ERROR: Can't connect to the session bus: " + error);
        return kExitFailure;
    }
    // A negative result is a negated errno, hence strerror of its negation.
    const int attached = sd_bus_attach_event(bus.get(), application->event(), 0);
    if (attached < 0) {
        systemLog.log("ERROR: Can't attach the session bus to the main loop: " +
                      std::string(std::strerror(-attached)));
        return kExitFailure;
    }

    // These services hold `*bus`, which is declared earlier and lives until main returns, after
    // the loop has finished.
    LinuxWorkspace workspace(*bus);
    BusNotificationCenter notificationCenter(*bus);
    LinuxFileManager fileManager;
    // The identifier is read for this bundle path, and the compiled-in identifier is the default.
    const std::string bundlePath = mainBundlePath(options->bundlePath);
    AppDelegate delegate({*application, workspace, notificationCenter, fileManager, systemLog},
                         bundlePath,
                         mainBundleIdentifier(bundlePath, VARNEL_MAIN_BUNDLE_IDENTIFIER));
    return application->run(delegate);
}
