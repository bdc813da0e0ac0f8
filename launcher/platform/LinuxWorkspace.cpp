#include "launcher/platform/LinuxWorkspace.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace varnel::launcher {

std::vector<RunningApplication> LinuxWorkspace::runningApplications() {
    char** names = nullptr;
    if (sd_bus_list_names(&bus_, &names, nullptr) < 0) {
        return {};
    }
    std::vector<RunningApplication> applications;
    for (char** name = names; name != nullptr && *name != nullptr; ++name) {
        RunningApplication application;
        if (**name != ':') {
            application.bundleIdentifier = *name;
        }
        applications.push_back(std::move(application));
        free(*name);
    }
    free(names);
    return applications;
}

void LinuxWorkspace::launchApplication(const std::string& path) {
    // Everything the children use is prepared here: after fork only async-signal-safe calls
    // are allowed.
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
    sigset_t noSignals;
    sigemptyset(&noSignals);

    const pid_t child = fork();
    if (child < 0) {
        return;
    }
    if (child == 0) {
        // The child leads a new session and leaves at once; the grandchild, which is not a
        // session leader, can never take a controlling terminal and is reparented away from
        // the launcher.
        setsid();
        const pid_t grandchild = fork();
        if (grandchild == 0) {
            sigprocmask(SIG_SETMASK, &noSignals, nullptr);
            execve(argv[0], argv, environ);
            _exit(127);
        }
        _exit(grandchild < 0 ? 1 : 0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace varnel::launcher
