#pragma once

#include <systemd/sd-bus.h>

#include <memory>
#include <string>

namespace varnel::launcher {

struct BusCloser {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
// A bus connection; flushed and closed when released.
using BusConnection = std::unique_ptr<sd_bus, BusCloser>;

// Connects to the user's session bus: DBUS_SESSION_BUS_ADDRESS, or $XDG_RUNTIME_DIR/bus. Null,
// with `error` set, when that fails.
BusConnection openSessionBus(std::string* error);

}  // namespace varnel::launcher
