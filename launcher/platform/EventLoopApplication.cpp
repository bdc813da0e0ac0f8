/*
 * Runs the application on an sd-event loop. create makes the loop. run queues a deferred source
 * that calls applicationDidFinishLaunching from inside the loop, and runs until terminate calls
 * sd_event_exit. It then calls applicationWillTerminate whether or not the loop started.
 */
#include "launcher/platform/EventLoopApplication.h"

#include <cstring>

namespace varnel::launcher {

namespace {

int didFinishLaunching(sd_event_source*, void* userdata) {
    static_cast<ApplicationDelegate*>(userdata)->applicationDidFinishLaunching();
    return 0;
}

}  // namespace

std::unique_ptr<EventLoopApplication> EventLoopApplication::create(std::string* error) {
    sd_event* event = nullptr;
    const int result = sd_event_new(&event);
    if (result < 0) {
        *error = std::strerror(-result);
        return nullptr;
    }
    return std::unique_ptr<EventLoopApplication>(new EventLoopApplication(event));
}

EventLoopApplication::~EventLoopApplication() { sd_event_unref(event_); }

int EventLoopApplication::run(ApplicationDelegate& delegate) {
    sd_event_source* launch = nullptr;
    // The deferred source fires from inside the loop, so the delegate sees the loop running. If
    // queuing fails, the loop is skipped but the delegate is still told of termination.
    int result = sd_event_add_defer(event_, &launch, didFinishLaunching, &delegate);
    if (result >= 0) {
        result = sd_event_loop(event_);
    }
    sd_event_source_unref(launch);
    delegate.applicationWillTerminate();
    // Loop errors become status 1; otherwise the code given to sd_event_exit is returned, which is
    // 0 from terminate.
    return result < 0 ? 1 : result;
}

void EventLoopApplication::terminate() { sd_event_exit(event_, 0); }

}  // namespace varnel::launcher
