/*
 * Carries newline-delimited JSON-RPC 2.0 over a Unix stream socket, one compact JSON message per
 * line. A reader thread started by resume() splits incoming bytes into lines, hands calls to a
 * lazily started dispatcher thread, and matches replies to pending requests by integer id.
 * XPCRemoteObjectProxy sends notifications and requests, and when synchronous it waits on the
 * caller's thread. end() alone sets ended_: it records the reason, settles each pending request
 * with the invalidation error and posts the invalidation handler. mutex_ guards handlers, the
 * pending map and the flags, while writeMutex_ only serialises socket writes.
 */
#include "platform/XPCConnection.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>

#include "platform/ControlSocket.h"
#include "platform/Log.h"
#include "platform/XPCMessage.h"

namespace varnel {

using nlohmann::json;

namespace {

// Indent -1 gives compact output, and control characters inside strings are escaped, so a
// serialised message never holds a newline and one newline can frame it.
std::string serialise(const json& message) {
    // Invalid UTF-8 in a text is replaced rather than refused: the line stays well-formed.
    return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A string id shows with its quotes, so the id abc is logged as "abc".
std::string describeId(const json& id) { return id.is_null() ? "null" : serialise(id); }

}  // namespace

// The connection's own thread: runs posted work one item at a time, in order. It outlives
// the connection's destruction long enough to drain what was posted.
class NSXPCConnection::WorkQueue {
  public:
    // Notifies after the lock is released, so the woken dispatcher does not immediately block on
    // mutex_.
    void push(std::function<void()> work) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(work));
        }
        ready_.notify_one();
    }
    // The next item; empty once stopped and drained.
    std::function<void()> pop() {
        std::unique_lock lock(mutex_);
        // Waits until work arrives or stop() is called; items pushed before stop are still handed
        // out one by one, so stopping drains rather than discards.
        ready_.wait(lock, [&] { return stopped_ || !items_.empty(); });
        if (items_.empty()) {
            return {};
        }
        auto work = std::move(items_.front());
        items_.pop_front();
        return work;
    }
    // After this, pop hands out the remaining items and then an empty function, which ends the
    // dispatcher loop started in post().
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        ready_.notify_one();
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> items_;  // guarded by mutex_
    bool stopped_ = false;                     // guarded by mutex_
};

// Each producer in this file sets exactly one of the two members.
struct NSXPCConnection::Outcome {
    std::optional<json> result;  // set on success: the reply's array
    std::optional<NSError> error;
};

// Shared by every copy of an XPCReply, so whichever reply or error claims sent first is the only
// one written. The weak pointer lets a kept reply outlive the connection without holding it open.
struct XPCReply::State {
    std::weak_ptr<NSXPCConnection> connection;
    json id;
    std::atomic<bool> sent{false};
};

void XPCReply::operator()(json::array_t result) const {
    // A reply without state belongs to a notification and is dropped; exchange makes concurrent
    // calls send at most once.
    if (state_ == nullptr || state_->sent.exchange(true)) {
        return;
    }
    if (auto connection = state_->connection.lock()) {
        connection->sendMessage({{"jsonrpc", "2.0"}, {"id", state_->id}, {"result", result}});
    }
}

// Sends a notification, which gets no answer; a failure is reported only through onError_.
void XPCRemoteObjectProxy::call(const std::string& method, json::array_t params) const {
    const json message = {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
    const std::string line = serialise(message);
    // The error reported if the message is not sent, unless it is replaced below for a message
    // that is too long.
    NSError error = connection_->invalidatedError();
    bool sent = false;
    if (line.size() > kMaxControlLineBytes) {
        error = {XPCErrorCode::messageTooLong, "The message " + method + " to service named " +
                                                   connection_->serviceName() +
                                                   " exceeds the line limit"};
    } else {
        bool ended = false;
        {
            // ended_ is read under mutex_ so an ended connection is not written to; sendMessage
            // itself ends the connection when a write fails.
            std::lock_guard lock(connection_->mutex_);
            ended = connection_->ended_;
        }
        sent = !ended && connection_->sendMessage(message);
    }
    if (sent || !onError_) {
        return;
    }
    // Synchronous proxies report on the caller's thread; others post the handler so it runs on the
    // dispatcher thread, in order with other posted work.
    if (synchronous_) {
        onError_(error);
    } else {
        connection_->post([onError = onError_, error] { onError(error); });
    }
}

// Sends a request and delivers its array result to reply, or its error to onError_.
void XPCRemoteObjectProxy::call(const std::string& method, json::array_t params,
                                XPCReplyHandler reply) const {
    if (!synchronous_) {
        NSXPCConnection* connection = connection_.get();
        // settle may run on the reader thread, inside end(), or at once inside sendRequest;
        // posting moves reply and onError onto the dispatcher thread in each of these cases.
        connection->sendRequest(
            method, std::move(params),
            [connection, reply = std::move(reply),
             onError = onError_](NSXPCConnection::Outcome outcome) {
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

    // Where the settle callback leaves the outcome for the waiting caller; it is shared so it
    // stays valid if the callback runs after this call has returned.
    struct Slot {
        std::mutex mutex;
        std::condition_variable settled;
        std::optional<NSXPCConnection::Outcome> outcome;
    };
    auto slot = std::make_shared<Slot>();
    const int64_t id = connection_->sendRequest(method, std::move(params),
                                                [slot](NSXPCConnection::Outcome outcome) {
                                                    {
                                                        std::lock_guard lock(slot->mutex);
                                                        slot->outcome = std::move(outcome);
                                                    }
                                                    slot->settled.notify_all();
                                                });
    std::unique_lock lock(slot->mutex);
    // A timed-out wait withdraws the request; if it was still pending, no settle callback will
    // come, so the timeout error is reported and the call returns.
    if (timeLimit_) {
        const auto deadline = std::chrono::steady_clock::now() + *timeLimit_;
        if (!slot->settled.wait_until(lock, deadline, [&] { return slot->outcome.has_value(); })) {
            lock.unlock();
            if (connection_->withdrawRequest(id)) {
                if (onError_) {
                    onError_({XPCErrorCode::timedOut,
                              "The request " + method + " to service named " +
                                  connection_->serviceName() + " timed out after " +
                                  std::to_string(timeLimit_->count()) + " ms"});
                }
                return;
            }
            // Withdrawal failed because a reply or end() has already taken the request and its
            // settle callback is due, so the wait goes on without a deadline.
            lock.lock();
        }
    }
    // A request refused inside sendRequest has already been settled, so this wait ends at once.
    slot->settled.wait(lock, [&] { return slot->outcome.has_value(); });
    NSXPCConnection::Outcome outcome = std::move(*slot->outcome);
    lock.unlock();
    if (outcome.result) {
        if (reply) reply(*outcome.result);
    } else if (onError_) {
        onError_(*outcome.error);
    }
}

// Each failure returns a connection with fd -1 and the reason in connectError_; the caller learns
// of it through the invalidation path once it calls resume().
std::shared_ptr<NSXPCConnection> NSXPCConnection::connectToMachService(std::string serviceName) {
    const auto path = controlSocketPath(serviceName);
    if (!path) {
        return std::shared_ptr<NSXPCConnection>(
            new NSXPCConnection(-1, std::move(serviceName), "the service name is not usable"));
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::shared_ptr<NSXPCConnection>(
            new NSXPCConnection(-1, std::move(serviceName), std::strerror(errno)));
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path->c_str(), path->size() + 1);
    int result = 0;
    // A connect interrupted by a signal is retried.
    do {
        result = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        const std::string why = std::strerror(errno);
        close(fd);
        return std::shared_ptr<NSXPCConnection>(
            new NSXPCConnection(-1, std::move(serviceName), why));
    }
    return withConnectedSocket(fd, std::move(serviceName));
}

std::shared_ptr<NSXPCConnection> NSXPCConnection::withConnectedSocket(int fd,
                                                                      std::string serviceName) {
    // An empty connectError marks a usable socket; the connection closes fd when it is destroyed.
    return std::shared_ptr<NSXPCConnection>(new NSXPCConnection(fd, std::move(serviceName), ""));
}

// Peer credentials are read once, at construction, and only when there is a socket.
NSXPCConnection::NSXPCConnection(int fd, std::string serviceName, std::string connectError)
    : serviceName_(std::move(serviceName)),
      fd_(fd),
      connectError_(std::move(connectError)),
      peer_(fd >= 0 ? readPeerCredentials(fd) : std::nullopt) {}

NSXPCConnection::~NSXPCConnection() {
    // No one holds the connection any more, so it is either ended or was never resumed; the
    // reader may be this very thread, dropping its last reference on the way out.
    if (fd_ >= 0) {
        // Shutting the socket down wakes a reader blocked in read(), so its join below can finish.
        shutdown(fd_, SHUT_RDWR);
    }
    // The reader is handled first; the dispatcher's queue is stopped just before its join, so it
    // first runs what was posted, such as an invalidation handler, and then exits.
    for (std::thread* thread : {&reader_, &dispatcher_}) {
        if (thread == &dispatcher_ && queue_ != nullptr) {
            queue_->stop();
        }
        if (!thread->joinable()) {
            continue;
        }
        // Joining the current thread would throw std::system_error, so the thread dropping the
        // last reference detaches itself instead.
        if (thread->get_id() == std::this_thread::get_id()) {
            thread->detach();
        } else {
            thread->join();
        }
    }
    // Closed only after both threads are finished, so no read or send runs on a descriptor number
    // that could have been reused.
    if (fd_ >= 0) {
        close(fd_);
    }
}

// Each posted call reads this under mutex_ when it runs, so a change also applies to calls already
// queued.
void NSXPCConnection::setExportedObject(std::shared_ptr<const XPCMethodDispatcher> exported) {
    std::lock_guard lock(mutex_);
    exported_ = std::move(exported);
}

void NSXPCConnection::setInvalidationHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    invalidationHandler_ = std::move(handler);
}

void NSXPCConnection::setInterruptionHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    interruptionHandler_ = std::move(handler);
}

// Starts the dispatcher thread on first use; creation and push both happen under mutex_, so
// concurrent posts cannot start two threads and work runs in the order it was posted.
void NSXPCConnection::post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    if (queue_ == nullptr) {
        queue_ = std::make_shared<WorkQueue>();
        dispatcher_ = std::thread([queue = queue_] {
            while (auto work = queue->pop()) {
                work();
            }
        });
    }
    queue_->push(std::move(work));
}

// Only the first call has effect. The reader thread keeps a shared pointer until readLoop returns
// and drops it there, which may run the destructor on the reader thread.
void NSXPCConnection::resume() {
    {
        std::lock_guard lock(mutex_);
        if (resumed_) {
            return;
        }
        resumed_ = true;
        if (fd_ >= 0 && !ended_) {
            reader_ = std::thread([self = shared_from_this()]() mutable {
                self->readLoop();
                self.reset();
            });
            return;
        }
    }
    // Without a socket, or after invalidate(), resuming ends the connection at once, giving
    // connectError_ as the reason when connecting had failed.
    end(connectError_.empty() ? "invalidated before it was resumed" : connectError_);
}

void NSXPCConnection::invalidate() { end("invalidated by its owner"); }

XPCRemoteObjectProxy NSXPCConnection::remoteObjectProxyWithErrorHandler(XPCErrorHandler onError) {
    return XPCRemoteObjectProxy(shared_from_this(), std::move(onError), false, std::nullopt);
}

// timeLimit applies only to requests that expect a reply; notifications are never waited for.
XPCRemoteObjectProxy NSXPCConnection::synchronousRemoteObjectProxyWithErrorHandler(
    XPCErrorHandler onError, std::optional<std::chrono::milliseconds> timeLimit) {
    return XPCRemoteObjectProxy(shared_from_this(), std::move(onError), true, timeLimit);
}

// For service svc ended with "the peer closed it" this gives "The connection to service named svc
// was invalidated: the peer closed it"; an empty reason ends the text at "invalidated".
NSError NSXPCConnection::invalidatedError() const {
    std::string why;
    {
        std::lock_guard lock(mutex_);
        why = endReason_;
    }
    return {XPCErrorCode::connectionInvalid, "The connection to service named " + serviceName_ +
                                                 " was invalidated" +
                                                 (why.empty() ? "" : ": " + why)};
}

void NSXPCConnection::readLoop() {
    std::string buffer;
    size_t scanned = 0;  // bytes of buffer known to hold no newline
    char chunk[64 * 1024];
    std::string why;
    for (;;) {
        // EINTR is retried; end of stream or any other error stops the loop with a reason for
        // end().
        const ssize_t count = read(fd_, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            why = count == 0 ? "the peer closed it" : std::strerror(errno);
            break;
        }
        buffer.append(chunk, static_cast<size_t>(count));
        size_t start = 0;
        // The search resumes at scanned, so bytes already searched are not searched again when a
        // line arrives over several reads.
        for (size_t newline; (newline = buffer.find('\n', scanned)) != std::string::npos;) {
            // A complete line longer than kMaxControlLineBytes stops the handling: it stays in
            // buffer, which then exceeds the limit and closes the connection below.
            if (newline - start > kMaxControlLineBytes) {
                break;
            }
            handleLine(std::string_view(buffer).substr(start, newline - start));
            start = newline + 1;
            scanned = start;
        }
        // Drops the handled lines; what remains holds no newline unless an over-long line stopped
        // the loop.
        buffer.erase(0, start);
        scanned = buffer.size();
        // A partial line also closes the connection once it exceeds the limit, e.g. limit + 1
        // bytes with no newline yet.
        if (buffer.size() > kMaxControlLineBytes) {
            os_log("Closing the connection to service named " + serviceName_ +
                   ": a message exceeds the line limit");
            why = "a message exceeds the line limit";
            break;
        }
    }
    // Leaving the loop always ends the connection, which settles every pending request.
    end(why);
}

void NSXPCConnection::handleLine(std::string_view line) {
    // Only calls and replies reach the handlers below; other kinds are answered with a JSON-RPC
    // error, except malformed notifications, which are only logged.
    XPCIncomingLine incoming = classifyControlLine(line);
    switch (incoming.kind) {
        case XPCIncomingLine::Kind::notJSON:
            os_log("Ignored a message that is not JSON on the connection to service named " +
                   serviceName_);
            // A line that is not JSON has no readable id, so the error goes out with a null id.
            sendError(nullptr, kXPCParseError, "Parse error");
            return;
        case XPCIncomingLine::Kind::notJSONRPC:
            os_log(
                "Ignored a message that is not JSON-RPC 2.0 on the connection to service named " +
                serviceName_);
            sendError(nullptr, kXPCInvalidRequest, "Invalid Request");
            return;
        case XPCIncomingLine::Kind::neitherCallNorReply:
            os_log(
                "Ignored a JSON-RPC message that is neither a call nor a reply on the connection "
                "to service named " +
                serviceName_);
            sendError(incoming.message.value("id", json()), kXPCInvalidRequest, "Invalid Request");
            return;
        case XPCIncomingLine::Kind::malformedCall:
            if (incoming.isRequest) {
                const json& id = incoming.id;
                // Only an integer or string id is echoed back; any other id is replaced by null.
                sendError(id.is_number_integer() || id.is_string() ? id : json(),
                          kXPCInvalidRequest, "Invalid Request: " + incoming.why);
            } else {
                os_log("Ignored a malformed notification on the connection to service named " +
                       serviceName_ + ": " + incoming.why);
            }
            return;
        case XPCIncomingLine::Kind::call:
            handleCall(std::move(incoming));
            return;
        case XPCIncomingLine::Kind::reply:
            handleResponse(incoming.message);
            return;
    }
}

// Runs on the reader thread and only posts the call, so the dispatcher runs calls in arrival order
// while reading goes on.
void NSXPCConnection::handleCall(XPCIncomingLine call) {
    XPCReply reply;
    if (call.isRequest) {
        // Only requests get reply state; a notification's reply stays empty, so calling it does
        // nothing.
        reply.state_ = std::make_shared<XPCReply::State>();
        reply.state_->connection = weak_from_this();
        reply.state_->id = call.id;
    }
    post([self = shared_from_this(), name = std::move(call.method), params = std::move(call.params),
          reply] {
        std::shared_ptr<const XPCMethodDispatcher> exported;
        {
            std::lock_guard lock(self->mutex_);
            exported = self->exported_;
        }
        const XPCDispatchOutcome outcome = dispatchControlCall(exported.get(), name, params, reply);
        // Code 0 means dispatchControlCall handled the call; any other code is an error to report.
        if (outcome.code == 0) {
            return;
        }
        if (reply.expectsReply()) {
            // The sent flag is shared with the reply handed to the method, so no error goes out
            // after, or alongside, the method's own reply.
            if (!reply.state_->sent.exchange(true)) {
                self->sendError(reply.state_->id, outcome.code, outcome.text);
            }
        } else {
            os_log("Ignored the notification " + name + " on the connection to service named " +
                   self->serviceName_ + ": " + outcome.text);
        }
    });
}

// Runs on the reader thread. The pending entry is removed under mutex_ before settling, so a
// reply, a withdrawal and end() can each take a request at most once between them.
void NSXPCConnection::handleResponse(const json& message) {
    const json& id = message["id"];
    Pending pending;
    {
        std::lock_guard lock(mutex_);
        // Request ids are int64 integers, so a reply whose id has any other type matches nothing.
        const auto found =
            id.is_number_integer() ? pending_.find(id.get<int64_t>()) : pending_.end();
        if (found != pending_.end()) {
            pending = std::move(found->second);
            pending_.erase(found);
        }
    }
    if (!pending.settle) {
        os_log("Ignored a reply to an unknown or expired request (id " + describeId(id) +
               ") on the connection to service named " + serviceName_);
        return;
    }
    Outcome outcome;
    // An error member wins over result: error {"code":5,"message":"busy"} for method m from
    // service s gives "The service named s answered m with error 5: busy"; a missing code gives
    // "unknown", a non-string message "no description".
    if (message.contains("error")) {
        const json& error = message["error"];
        const std::string code =
            error.is_object() && error.contains("code") ? serialise(error["code"]) : "unknown";
        const std::string text = error.is_object() && error.value("message", json()).is_string()
                                     ? error["message"].get<std::string>()
                                     : "no description";
        outcome.error = NSError{XPCErrorCode::remoteError, "The service named " + serviceName_ +
                                                               " answered " + pending.method +
                                                               " with error " + code + ": " + text};
    } else if (!message["result"].is_array()) {
        // A success must carry an array, the shape reply handlers receive.
        outcome.error =
            NSError{XPCErrorCode::replyInvalid, "The service named " + serviceName_ +
                                                    " sent a malformed reply to " + pending.method};
    } else {
        outcome.result = message["result"];
    }
    // Settled outside mutex_, since the callback may lock the caller's slot or post work.
    pending.settle(std::move(outcome));
}

// Only the first call has effect; later ones, such as readLoop's after invalidate(), return at
// once.
void NSXPCConnection::end(const std::string& why) {
    std::map<int64_t, Pending> pending;
    std::function<void()> onInvalidation;
    {
        std::lock_guard lock(mutex_);
        if (ended_) {
            return;
        }
        ended_ = true;
        endReason_ = why;
        // Pending requests are taken out under the lock and settled after it is released, each
        // with the same invalidation error.
        pending.swap(pending_);
        onInvalidation = std::move(invalidationHandler_);
        // The interruption handler is dropped without running; only the invalidation handler is
        // posted.
        interruptionHandler_ = nullptr;
    }
    if (fd_ >= 0) {
        // Shutdown wakes the reader, whose read then fails and whose own call to end() returns at
        // once.
        shutdown(fd_, SHUT_RDWR);
    }
    const NSError error = invalidatedError();
    for (auto& [id, request] : pending) {
        request.settle({std::nullopt, error});
    }
    if (onInvalidation) {
        post(std::move(onInvalidation));
    }
}

// Returns whether the whole line was written. An over-long message is refused with a log line and
// leaves the connection up; a failed write, or a connection without a socket, ends it.
bool NSXPCConnection::sendMessage(const json& message) {
    const std::string line = serialise(message) + '\n';
    if (line.size() - 1 > kMaxControlLineBytes) {
        os_log("Did not send a message that exceeds the line limit to service named " +
               serviceName_);
        return false;
    }
    bool written = fd_ >= 0;
    if (written) {
        // writeMutex_ keeps lines from concurrent senders from interleaving when send writes only
        // part of a line.
        std::lock_guard lock(writeMutex_);
        size_t offset = 0;
        while (offset < line.size()) {
            // MSG_NOSIGNAL makes writing to a closed peer fail with an error instead of raising
            // SIGPIPE.
            const ssize_t count =
                send(fd_, line.data() + offset, line.size() - offset, MSG_NOSIGNAL);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            // Zero bytes written counts as failure, so the loop cannot spin.
            if (count <= 0) {
                written = false;
                break;
            }
            offset += static_cast<size_t>(count);
        }
    }
    if (!written) {
        end("a write failed");
    }
    return written;
}

void NSXPCConnection::sendError(const json& id, int code, const std::string& message) {
    sendMessage(
        {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

// Registers settle under a new id and writes the request; settle runs at most once, from
// handleResponse, from end() or here at once on refusal, and not at all after withdrawRequest.
// Returns 0 when refused.
int64_t NSXPCConnection::sendRequest(const std::string& method, json::array_t params,
                                     std::function<void(Outcome)> settle) {
    // Measured with the longest id, so that the real message cannot be refused by sendMessage
    // after the request has been registered.
    const json probe = {{"jsonrpc", "2.0"},
                        {"id", std::numeric_limits<int64_t>::max()},
                        {"method", method},
                        {"params", params}};
    if (serialise(probe).size() > kMaxControlLineBytes) {
        settle({std::nullopt, NSError{XPCErrorCode::messageTooLong,
                                      "The message " + method + " to service named " +
                                          serviceName_ + " exceeds the line limit"}});
        return 0;
    }
    int64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        // After end() nothing is registered, because end() has already emptied the pending map and
        // would never settle a new entry.
        if (!ended_) {
            id = nextRequestId_++;
            pending_.emplace(id, Pending{method, std::move(settle)});
        }
    }
    // An id of 0 is taken to mean nothing was registered, so the request fails at once with the
    // invalidation error.
    if (id == 0) {
        settle({std::nullopt, invalidatedError()});
        return 0;
    }
    // A failed write ends the connection, which settles the request.
    sendMessage(
        {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
    return id;
}

// True when the request was still pending, after which it is never settled; false when a reply or
// end() has already taken it.
bool NSXPCConnection::withdrawRequest(int64_t id) {
    std::lock_guard lock(mutex_);
    return pending_.erase(id) > 0;
}

}  // namespace varnel
