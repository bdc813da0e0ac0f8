#pragma once

#include <systemd/sd-bus.h>

#include "launcher/Workspace.h"

namespace varnel::launcher {

// The running applications are the well-known names on the session bus: an application owns
// the name equal to its bundle identifier. Unique names (":1.42") carry no bundle identifier.
// Launching spawns the executable in a session of its own, as nobody's child.
class LinuxWorkspace : public Workspace {
  public:
    // `bus` must outlive the workspace.
    explicit LinuxWorkspace(sd_bus& bus) : bus_(bus) {}

    std::vector<RunningApplication> runningApplications() override;
    void launchApplication(const std::string& path) override;

  private:
    sd_bus& bus_;
};

}  // namespace varnel::launcher
