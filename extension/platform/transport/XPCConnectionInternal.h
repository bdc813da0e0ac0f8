// Pieces of the connection shared by its source files: the message serialiser, the
// connection's work queue, and the state behind replies and requests.
#pragma once

#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/transport/XPCConnection.h"

namespace varnel {

// Invalid UTF-8 in a text is replaced rather than refused: the line stays well-formed.
inline std::string serialiseControlMessage(const nlohmann::json& message) {
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The connection's own thread: runs posted work one item at a time, in order. It outlives
// the connection's destruction long enough to drain what was posted. Calls of the peer are
// counted, with the length of their lines, until they have run. After a call of a long line
// (a pushed ruleset), whose parsed form, decoded values and replaced state are gone by then,
// the free pages of the heap are given back to the system.
class NSXPCConnection::WorkQueue {
  public:
    static constexpr size_t kTrimAfterLineBytes = 16 * 1024;

    void push(std::function<void()> work) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back({std::move(work), 0, false});
        }
        ready_.notify_one();
    }
    // Queues a call of the peer unless maxCalls calls or maxBytes of their lines already wait.
    bool pushCall(std::function<void()> work, size_t lineBytes, size_t maxCalls, size_t maxBytes) {
        {
            std::lock_guard lock(mutex_);
            if (waitingCalls_ >= maxCalls || waitingCallBytes_ + lineBytes > maxBytes) {
                return false;
            }
            ++waitingCalls_;
            waitingCallBytes_ += lineBytes;
            items_.push_back({std::move(work), lineBytes, true});
        }
        ready_.notify_one();
        return true;
    }
    // Runs the next item; false once stopped and drained.
    bool runNext() {
        Item item;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return stopped_ || !items_.empty(); });
            if (items_.empty()) {
                return false;
            }
            item = std::move(items_.front());
            items_.pop_front();
        }
        item.work();
        item.work = nullptr;
        if (item.isCall) {
            std::lock_guard lock(mutex_);
            --waitingCalls_;
            waitingCallBytes_ -= item.lineBytes;
        }
        if (item.lineBytes >= kTrimAfterLineBytes) malloc_trim(0);
        return true;
    }
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        ready_.notify_one();
    }

  private:
    struct Item {
        std::function<void()> work;
        size_t lineBytes = 0;
        bool isCall = false;
    };
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Item> items_;       // guarded by mutex_
    size_t waitingCalls_ = 0;      // guarded by mutex_
    size_t waitingCallBytes_ = 0;  // guarded by mutex_
    bool stopped_ = false;         // guarded by mutex_
};

struct NSXPCConnection::Outcome {
    std::optional<nlohmann::json> result;  // set on success: the reply's array
    std::optional<NSError> error;
};

struct XPCReply::State {
    std::weak_ptr<NSXPCConnection> connection;
    nlohmann::json id;
    std::atomic<bool> sent{false};
};

}  // namespace varnel
