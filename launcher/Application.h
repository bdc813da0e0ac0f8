#pragma once

namespace varnel::launcher {

// The application's delegate: told when the application has launched and when it is about to end.
class ApplicationDelegate {
  public:
    virtual ~ApplicationDelegate() = default;
    virtual void applicationDidFinishLaunching() = 0;
    virtual void applicationWillTerminate() = 0;
};

// The shared application object. Abstract so it can be faked in tests; the real one is
// EventLoopApplication.
class Application {
  public:
    virtual ~Application() = default;
    // Ends the main loop; the delegate hears applicationWillTerminate before the program exits.
    virtual void terminate() = 0;
};

}  // namespace varnel::launcher
