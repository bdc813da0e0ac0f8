#pragma once

#include <string>

struct sd_bus;

namespace varnel::app {

// The application's well-known name on the user's session bus, held while the object lives.
class SessionBusName {
  public:
    enum class Result { owned, takenByAnother, noSessionBus };

    SessionBusName() = default;
    ~SessionBusName();
    SessionBusName(const SessionBusName&) = delete;
    SessionBusName& operator=(const SessionBusName&) = delete;

    // Connects to the session bus and asks for name without queueing or replacing its owner.
    // `error` describes noSessionBus.
    Result claim(const std::string& name, std::string* error);
    // The connection that holds the name; null without a session bus.
    sd_bus* bus() const { return bus_; }

  private:
    sd_bus* bus_ = nullptr;
};

}  // namespace varnel::app
