#pragma once

#include <functional>
#include <memory>
#include <string>

namespace varnel::launcher {

// One registration with the notification centre; destroying it ends the observation.
class Observation {
  public:
    virtual ~Observation() = default;
};

// Notifications that any program of the user's session can post. Abstract so it can be faked
// in tests; the real one is BusNotificationCenter.
class DistributedNotificationCenter {
  public:
    virtual ~DistributedNotificationCenter() = default;
    // Runs `action` for every notification posted with exactly this name and this object, for
    // as long as the returned observation lives. Null when the registration failed.
    virtual std::unique_ptr<Observation> addObserver(const std::string& name,
                                                     const std::string& object,
                                                     std::function<void()> action) = 0;
};

}  // namespace varnel::launcher
