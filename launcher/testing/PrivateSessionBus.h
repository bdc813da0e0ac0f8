#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "launcher/platform/SessionBus.h"

namespace varnel::launcher::testing {

// A dbus-daemon of its own for one test, stopped by its pid when the object goes, and killed by
// the kernel should the test process die first.
class PrivateSessionBus {
  public:
    PrivateSessionBus();
    ~PrivateSessionBus();

    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    // False, with error() saying why, when the daemon did not come up.
    bool ok() const { return !address_.empty(); }
    const std::string& error() const { return error_; }
    // The value for DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const { return address_; }

    // A new client connection to this bus; null, with `error` set, when that fails.
    BusConnection connect(std::string* error) const;

  private:
    pid_t pid_ = -1;
    std::string address_;
    std::string error_;
};

inline constexpr std::chrono::seconds kTestDeadline{20};

// Processes `bus` until `done` holds; false when kTestDeadline passes first.
bool processBusUntil(sd_bus& bus, const std::function<bool()>& done);

// Polls `done` until it holds; false when kTestDeadline passes first.
bool waitUntil(const std::function<bool()>& done);

}  // namespace varnel::launcher::testing
