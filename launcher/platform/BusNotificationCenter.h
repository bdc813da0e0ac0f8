#pragma once

#include <systemd/sd-bus.h>

#include "launcher/DistributedNotificationCenter.h"

namespace varnel::launcher {

// Distributed notifications are the session-bus signal Notification(s name, s object) of
// interface org.varnel.DistributedNotificationCenter at /org/varnel/DistributedNotificationCenter,
// from any sender.
class BusNotificationCenter : public DistributedNotificationCenter {
  public:
    // `bus` must outlive the centre and every observation it hands out. Observers run while
    // the bus is processed, and must not destroy their own observation.
    explicit BusNotificationCenter(sd_bus& bus) : bus_(bus) {}

    std::unique_ptr<Observation> addObserver(const std::string& name, const std::string& object,
                                             std::function<void()> action) override;

  private:
    sd_bus& bus_;
};

inline constexpr char kNotificationCenterPath[] = "/org/varnel/DistributedNotificationCenter";
inline constexpr char kNotificationCenterInterface[] = "org.varnel.DistributedNotificationCenter";
inline constexpr char kNotificationSignal[] = "Notification";

}  // namespace varnel::launcher
