#pragma once

#include <systemd/sd-event.h>

#include <memory>
#include <string>

#include "launcher/Application.h"

namespace varnel::launcher {

// The application's main loop, an sd-event loop on the calling thread.
class EventLoopApplication : public Application {
  public:
    // Null, with `error` set, when no loop can be made.
    static std::unique_ptr<EventLoopApplication> create(std::string* error);
    ~EventLoopApplication() override;

    EventLoopApplication(const EventLoopApplication&) = delete;
    EventLoopApplication& operator=(const EventLoopApplication&) = delete;

    // The loop, for attaching buses and other event sources.
    sd_event* event() const { return event_; }

    // Tells `delegate` that the application has launched, from inside the loop, and runs the
    // loop until terminate; then tells `delegate` that the application ends. Returns the
    // program's exit status.
    int run(ApplicationDelegate& delegate);

    void terminate() override;

  private:
    explicit EventLoopApplication(sd_event* event) : event_(event) {}

    sd_event* const event_;
};

}  // namespace varnel::launcher
