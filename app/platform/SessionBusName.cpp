/*
 * Claims a well-known name on the user's session bus, opening the connection on the first claim
 * and flushing and closing it on destruction.
 */
#include "app/platform/SessionBusName.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>

namespace varnel::app {

SessionBusName::~SessionBusName() {
    if (bus_ != nullptr) {
        sd_bus_flush_close_unref(bus_);
    }
}

SessionBusName::Result SessionBusName::claim(const std::string& name, std::string* error) {
    if (bus_ == nullptr) {
        const int opened = sd_bus_open_user(&bus_);
        if (opened < 0) {
            bus_ = nullptr;
            *error = std::strerror(-opened);
            return Result::noSessionBus;
        }
    }
    const int requested = sd_bus_request_name(bus_, name.c_str(), 0);
    // A repeated claim reuses the same connection: -EALREADY means this connection already owns
    // the name, and -EEXIST means another connection owns it.
    if (requested == -EEXIST || requested == -EALREADY) {
        return requested == -EALREADY ? Result::owned : Result::takenByAnother;
    }
    if (requested < 0) {
        *error = std::strerror(-requested);
        return Result::noSessionBus;
    }
    return Result::owned;
}

}  // namespace varnel::app
