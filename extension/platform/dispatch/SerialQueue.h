#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace varnel {

// The priority class a queue was created with. It names the queue's role in diagnostics only:
// work submitted with sync() runs on the caller's thread at the caller's priority, so a flow
// that waits on a rules queue is never held up by the queue's low class.
enum class QueuePriority { background, defaultClass };

// A serial queue: every piece of work submitted to it runs alone with respect to all other work
// of the same queue, in submission order. async() work runs on the queue's own worker thread;
// sync() work runs on the calling thread once everything submitted before it has run.
class SerialQueue {
  public:
    SerialQueue(std::string label, QueuePriority priority);
    // Waits for the work already submitted, then stops the worker.
    ~SerialQueue();

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }
    QueuePriority priority() const { return priority_; }

    // True while the calling thread runs work of this queue.
    bool isCurrent() const;

    // Runs f exclusively and returns its result; the caller waits. Calling sync() from work
    // already running on the same queue is a programming error, caught in debug builds.
    template <class F>
    std::invoke_result_t<F&> sync(F&& f) {
        using Result = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<Result>) {
            runSync([](void* work) { (*static_cast<std::remove_reference_t<F>*>(work))(); }, &f);
        } else {
            std::optional<Result> result;
            auto call = [&] { result.emplace(f()); };
            runSync([](void* work) { (*static_cast<decltype(call)*>(work))(); }, &call);
            return std::move(*result);
        }
    }

    // Submits work to run later on the queue's worker, after all work submitted before it.
    void async(std::function<void()> work);

  private:
    void runSync(void (*run)(void*), void* work);
    void workerLoop();

    const std::string label_;
    const QueuePriority priority_;

    std::mutex mutex_;
    std::condition_variable turn_;
    // Tickets give every submission its place in the order; serving_ is the ticket whose work
    // may run now. Guarded by mutex_.
    uint64_t nextTicket_ = 0;
    uint64_t serving_ = 0;
    std::deque<std::pair<uint64_t, std::function<void()>>> pending_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace varnel
