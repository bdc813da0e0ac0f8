#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "app/agent/Scheduler.h"

namespace varnel::app {

// The agent's main loop: runs posted work, in order, on the thread that calls run().
class EventLoop final : public Scheduler {
  public:
    void post(std::function<void()> work) override;
    void postAfter(std::chrono::milliseconds delay, std::function<void()> work) override;

    // Runs work until stop() and returns the exit status given to it. Work posted before the
    // stop still runs (so that a stopped agent can still reply to the prompts it holds); delayed
    // work that is not yet due is dropped.
    int run();
    // May be called from any thread, also from work on the loop.
    void stop(int exitStatus);

  private:
    using Clock = std::chrono::steady_clock;

    std::mutex mutex_;
    std::condition_variable wake_;
    // Guarded by mutex_.
    std::deque<std::function<void()>> ready_;
    std::multimap<Clock::time_point, std::function<void()>> timed_;
    std::optional<int> exitStatus_;
};

}  // namespace varnel::app
