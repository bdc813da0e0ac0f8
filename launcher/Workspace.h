#pragma once

#include <optional>
#include <string>
#include <vector>

namespace varnel::launcher {

struct RunningApplication {
    // Absent for applications that have none.
    std::optional<std::string> bundleIdentifier;
};

// The user's workspace: which applications run, and starting new ones. Abstract so it can be
// faked in tests; the real one is LinuxWorkspace.
class Workspace {
  public:
    virtual ~Workspace() = default;
    // Empty when the workspace can't be asked.
    virtual std::vector<RunningApplication> runningApplications() = 0;
    // Starts the executable at `path` on its own, detached from this process. Whether it
    // actually started is not reported.
    virtual void launchApplication(const std::string& path) = 0;
};

}  // namespace varnel::launcher
