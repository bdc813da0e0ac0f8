/*
 * Sends answers and outgoing calls on a connection's control channel. XPCReply answers a request
 * at most once, through a weak link to the connection, and drops the answer when the connection is
 * gone. XPCRemoteObjectProxy sends notifications and requests. Failures go to onError_, called
 * directly when the proxy is synchronous and otherwise posted to the connection. A synchronous
 * request blocks on a shared slot until its outcome arrives, and with a time limit it withdraws
 * the request once the deadline passes.
 */
#include <chrono>
#include <memory>
#include <mutex>

#include "platform/transport/ControlSocket.h"
#include "platform/transport/XPCConnection.h"
#include "platform/transport/XPCConnectionInternal.h"

namespace varnel {

using nlohmann::json;

void XPCReply::operator()(json::array_t result) const {
    // exchange(true) marks the reply as sent and returns the former flag, so any later call, even
    // from another thread, returns without sending.
    if (state_ == nullptr || state_->sent.exchange(true)) {
        return;
    }
    // If the connection no longer exists, the answer is dropped without error.
    if (auto connection = state_->connection.lock()) {
        connection->sendMessage({{"jsonrpc", "2.0"}, {"id", state_->id}, {"result", result}});
    }
}

void XPCRemoteObjectProxy::call(const std::string& method, json::array_t params) const {
    const json message = {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
    // The serialised line is built only to measure it against kMaxControlLineBytes; sendMessage is
    // handed the JSON value.
    const std::string line = serialiseControlMessage(message);
    // The default error is the connection's invalidation error; only an oversize line replaces it.
    NSError error = connection_->invalidatedError();
    bool sent = false;
    if (line.size() > kMaxControlLineBytes) {
        error = {XPCErrorCode::messageTooLong, "The message " + method + " to service named " +
                                                   connection_->serviceName() +
                                                   " exceeds the line limit"};
    } else {
        bool ended = false;
        {
            std::lock_guard lock(connection_->mutex_);
            // ended_ is read under the connection's mutex, which is released before sending.
            ended = connection_->ended_;
        }
        sent = !ended && connection_->sendMessage(message);
    }
    // A sent notification reports nothing, since no reply is expected.
    if (sent || !onError_) {
        return;
    }
    if (synchronous_) {
        onError_(error);
    } else {
        // onError_ and the error are copied into the posted task, so the task does not refer back
        // to this proxy.
        connection_->post([onError = onError_, error] { onError(error); });
    }
}

void XPCRemoteObjectProxy::call(const std::string& method, json::array_t params,
                                XPCReplyHandler reply) const {
    if (!synchronous_) {
        NSXPCConnection* connection = connection_.get();
        connection->sendRequest(
            method, std::move(params),
            [connection, reply = std::move(reply),
             onError = onError_](NSXPCConnection::Outcome outcome) {
                // Both callbacks are posted to the connection rather than run where the outcome is
                // delivered.
                connection->post([reply, onError, outcome = std::move(outcome)] {
                    if (outcome.result) {
                        if (reply) reply(*outcome.result);
                    } else if (onError) {
                        onError(*outcome.error);
                    }
                });
            });
        return;
    }

    // Shared by the waiting caller and the completion, which captures it by value; the shared_ptr
    // keeps it alive even if the caller has returned after a timeout.
    struct Slot {
        std::mutex mutex;
        std::condition_variable settled;
        std::optional<NSXPCConnection::Outcome> outcome;
    };
    auto slot = std::make_shared<Slot>();
    // The time limit counts from the call, not from when the peer takes the message.
    const auto deadline =
        std::chrono::steady_clock::now() + timeLimit_.value_or(std::chrono::milliseconds(0));
    const int64_t id = connection_->sendRequest(method, std::move(params),
                                                [slot](NSXPCConnection::Outcome outcome) {
                                                    {
                                                        std::lock_guard lock(slot->mutex);
                                                        slot->outcome = std::move(outcome);
                                                    }
                                                    slot->settled.notify_all();
                                                });
    std::unique_lock lock(slot->mutex);
    if (timeLimit_) {
        // With the predicate, wait_until returns false only when the deadline passed with no
        // outcome stored.
        if (!slot->settled.wait_until(lock, deadline, [&] { return slot->outcome.has_value(); })) {
            lock.unlock();
            // When the request can still be withdrawn, the timeout is reported and the call
            // returns. Otherwise the lock is retaken and the untimed wait below collects the
            // outcome instead.
            if (connection_->withdrawRequest(id)) {
                if (onError_) {
                    onError_({XPCErrorCode::timedOut,
                              "The request " + method + " to service named " +
                                  connection_->serviceName() + " timed out after " +
                                  std::to_string(timeLimit_->count()) + " ms"});
                }
                return;
            }
            lock.lock();
        }
    }
    // The predicate also covers an outcome that was stored before waiting began, and spurious
    // wakeups.
    slot->settled.wait(lock, [&] { return slot->outcome.has_value(); });
    NSXPCConnection::Outcome outcome = std::move(*slot->outcome);
    // Callbacks run after unlocking, on the calling thread.
    lock.unlock();
    if (outcome.result) {
        if (reply) reply(*outcome.result);
    } else if (onError_) {
        onError_(*outcome.error);
    }
}

}  // namespace varnel
