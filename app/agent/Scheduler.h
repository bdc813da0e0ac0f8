#pragma once

#include <chrono>
#include <functional>

namespace varnel::app {

// Runs work one item at a time on one thread of its own choosing (the agent's main thread).
class Scheduler {
  public:
    virtual ~Scheduler() = default;
    // May be called from any thread.
    virtual void post(std::function<void()> work) = 0;
    virtual void postAfter(std::chrono::milliseconds delay, std::function<void()> work) = 0;
};

}  // namespace varnel::app
