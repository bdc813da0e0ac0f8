/*
 * Orders sync and async work through one ticket sequence: each submission takes the next ticket
 * under the mutex, runs only when serving_ equals that ticket, and then advances serving_. Async
 * work is queued for a worker thread that the first async call starts. Sync work runs on the
 * caller's thread. A per-thread stack of running queues answers isCurrent.
 */
#include "platform/dispatch/SerialQueue.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace varnel {

namespace {

// The queues whose work the current thread is running, innermost last.
thread_local std::vector<const SerialQueue*> runningQueues;

class RunningScope {
  public:
    explicit RunningScope(const SerialQueue* queue) { runningQueues.push_back(queue); }
    ~RunningScope() { runningQueues.pop_back(); }
    RunningScope(const RunningScope&) = delete;
    RunningScope& operator=(const RunningScope&) = delete;
};

}  // namespace

SerialQueue::SerialQueue(std::string label, QueuePriority priority)
    : label_(std::move(label)), priority_(priority) {}

SerialQueue::~SerialQueue() {
    std::thread worker;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Joined outside the lock, because the worker needs the mutex to finish its remaining work
        // and exit.
        worker = std::move(worker_);
    }
    turn_.notify_all();
    if (worker.joinable()) {
        worker.join();
    }
}

bool SerialQueue::isCurrent() const {
    return std::find(runningQueues.begin(), runningQueues.end(), this) != runningQueues.end();
}

void SerialQueue::runSync(void (*run)(void*), void* work) {
#ifndef NDEBUG
    // A nested sync would wait forever, since its ticket comes after the running work, which
    // cannot finish until the nested call returns.
    if (isCurrent()) {
        std::fprintf(stderr, "SerialQueue: sync onto \"%s\" from work already running on it\n",
                     label_.c_str());
        std::abort();
    }
#endif
    std::unique_lock lock(mutex_);
    const uint64_t ticket = nextTicket_++;
    turn_.wait(lock, [&] { return serving_ == ticket; });
    lock.unlock();

    struct Release {
        SerialQueue* queue;
        // Advances the turn even when the work throws, so later tickets are not stalled.
        ~Release() {
            {
                std::lock_guard lock(queue->mutex_);
                ++queue->serving_;
            }
            queue->turn_.notify_all();
        }
    } release{this};
    RunningScope scope(this);
    run(work);
}

void SerialQueue::async(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        pending_.emplace_back(nextTicket_++, std::move(work));
        if (!worker_.joinable()) {
            worker_ = std::thread([this] { workerLoop(); });
        }
    }
    turn_.notify_all();
}

void SerialQueue::workerLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // While a sync caller holds the turn, the worker waits. For example, async 0, sync 1 and
        // async 2 run 0 on the worker, 1 on the caller, then 2. The worker exits only when it is
        // stopping and nothing is left.
        turn_.wait(lock, [&] {
            return (!pending_.empty() && pending_.front().first == serving_) ||
                   (stopping_ && pending_.empty());
        });
        if (pending_.empty()) {
            return;
        }
        std::function<void()> work = std::move(pending_.front().second);
        pending_.pop_front();
        lock.unlock();
        {
            RunningScope scope(this);
            work();
        }
        lock.lock();
        ++serving_;
        // The sync callers and the worker all wait on turn_, so every one of them must be woken.
        turn_.notify_all();
    }
}

}  // namespace varnel
