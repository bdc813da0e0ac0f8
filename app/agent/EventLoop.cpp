/*
 * Runs posted work one item at a time on the thread that calls run, holding delayed work in timed_
 * by due time; post, postAfter and stop may come from other threads and change state only under
 * mutex_.
 */
#include "app/agent/EventLoop.h"

namespace varnel::app {

void EventLoop::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        ready_.push_back(std::move(work));
    }
    wake_.notify_one();
}

void EventLoop::postAfter(std::chrono::milliseconds delay, std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        timed_.emplace(Clock::now() + delay, std::move(work));
    }
    wake_.notify_one();
}

int EventLoop::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        // After stop, due timers are no longer moved, but ready work still runs before run
        // returns.
        while (!exitStatus_ && !timed_.empty() && timed_.begin()->first <= Clock::now()) {
            ready_.push_back(std::move(timed_.begin()->second));
            timed_.erase(timed_.begin());
        }
        if (ready_.empty()) {
            if (exitStatus_) {
                return *exitStatus_;
            }
            if (timed_.empty()) {
                wake_.wait(lock);
            } else {
                wake_.wait_until(lock, timed_.begin()->first);
            }
            continue;
        }
        std::function<void()> work = std::move(ready_.front());
        ready_.pop_front();
        // Unlocked while work runs, so work can post without deadlock.
        lock.unlock();
        work();
        lock.lock();
    }
}

void EventLoop::stop(int exitStatus) {
    {
        std::lock_guard lock(mutex_);
        // The first status given wins.
        if (!exitStatus_) {
            exitStatus_ = exitStatus;
        }
    }
    wake_.notify_one();
}

}  // namespace varnel::app
