/*
 * Opens the user's session bus with sd-bus, reporting failure as the strerror text of the negated
 * return code.
 */
#include "launcher/platform/SessionBus.h"

#include <cstring>

namespace varnel::launcher {

BusConnection openSessionBus(std::string* error) {
    sd_bus* bus = nullptr;
    const int result = sd_bus_open_user(&bus);
    if (result < 0) {
        *error = std::strerror(-result);
        return nullptr;
    }
    return BusConnection(bus);
}

}  // namespace varnel::launcher
