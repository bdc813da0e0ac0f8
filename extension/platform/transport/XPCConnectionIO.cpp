/*
 * Moves JSON-RPC lines between the socket and the connection. The I/O thread's loop reads and
 * splits lines, classifies each one, sends calls to the connection's work queue and uses replies
 * to settle the pending requests they answer. Outgoing messages are appended to a shared byte
 * queue (outgoing_, outSent_, guarded by outMutex_). The loop writes that queue without blocking,
 * and on a client the sending thread does too. Connection state (ended_, dropped_, pending_) is
 * guarded by mutex_, and this file takes the two locks one at a time. Limits on line length,
 * unsent bytes and waiting calls end the connection.
 */
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/dispatch/Log.h"
#include "platform/transport/ControlSocket.h"
#include "platform/transport/XPCConnection.h"
#include "platform/transport/XPCConnectionInternal.h"
#include "platform/transport/XPCMessage.h"

namespace varnel {

using nlohmann::json;

namespace {

// Renders a reply's id for a log line; callers quote it because it comes from the peer.
std::string describeId(const json& id) {
    return id.is_null() ? "null" : serialiseControlMessage(id);
}

}  // namespace

// Runs on the I/O thread until poll fails, a read or write fails, the peer closes or a line is too
// long. Every exit ends the connection with its reason. Each round polls the socket and the
// eventfd that sendMessage signals, so newly queued output interrupts a poll that did not ask for
// POLLOUT.
void NSXPCConnection::ioLoop() {
    std::string buffer;
    // Lets each newline search start where the last one stopped, so a long line arriving in many
    // chunks is not rescanned from its start each time.
    size_t scanned = 0;  // bytes of buffer known to hold no newline
    char chunk[64 * 1024];
    std::string why;
    for (;;) {
        bool pendingOutput = false;
        {
            std::lock_guard lock(outMutex_);
            pendingOutput = outSent_ < outgoing_.size();
        }
        // POLLOUT is asked for only while bytes wait; a writable socket would otherwise make poll
        // return at once and spin.
        pollfd watched[2] = {{fd_, static_cast<short>(POLLIN | (pendingOutput ? POLLOUT : 0)), 0},
                             {wakeFd_, POLLIN, 0}};
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            why = std::strerror(errno);
            break;
        }
        // Reading the eventfd resets its counter so it stops waking poll; its value is unused,
        // only the fresh poll that follows matters.
        if ((watched[1].revents & POLLIN) != 0) {
            uint64_t wakeups = 0;
            while (read(wakeFd_, &wakeups, sizeof wakeups) < 0 && errno == EINTR) {
            }
        }
        // Output is written before input is read, and a write failure ends the loop even when
        // input is ready.
        if ((watched[0].revents & POLLOUT) != 0 && !writeQueued(&why)) {
            break;
        }
        // POLLHUP and POLLERR also lead to a read, so a closed socket shows as a 0 count or an
        // error.
        if ((watched[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        const ssize_t count = read(fd_, chunk, sizeof chunk);
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (count <= 0) {
            why = count == 0 ? "the peer closed it" : std::strerror(errno);
            break;
        }
        buffer.append(chunk, static_cast<size_t>(count));
        size_t start = 0;
        // Handles each complete line in order and stops at one longer than kMaxControlLineBytes,
        // leaving it in buffer for the check below. Example: buffer "a\nbb\nc" with scanned 0
        // handles "a" (start 2) and "bb" (start 5), keeps "c", and scanned becomes 1.
        for (size_t newline; (newline = buffer.find('\n', scanned)) != std::string::npos;) {
            if (newline - start > kMaxControlLineBytes) {
                break;
            }
            handleLine(std::string_view(buffer).substr(start, newline - start));
            start = newline + 1;
            scanned = start;
        }
        buffer.erase(0, start);
        // Every byte left has been searched, so the next search starts at new data.
        scanned = buffer.size();
        // A partial line already past the limit can never be valid, so the connection ends rather
        // than buffering without bound.
        if (buffer.size() > kMaxControlLineBytes) {
            os_log("Closing the connection to service named " + serviceName_ +
                   ": a message exceeds the line limit");
            why = "a message exceeds the line limit";
            break;
        }
    }
    end(why);
}

// Sends as much queued output as the socket takes without blocking. It holds outMutex_, so the I/O
// thread and a client's sending thread never interleave bytes. MSG_NOSIGNAL turns a closed peer
// into an error instead of SIGPIPE. On EAGAIN it returns true with bytes left, and a later POLLOUT
// finishes them.
bool NSXPCConnection::writeQueued(std::string* why) {
    std::lock_guard lock(outMutex_);
    while (outSent_ < outgoing_.size()) {
        const ssize_t count = send(fd_, outgoing_.data() + outSent_, outgoing_.size() - outSent_,
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        // A zero count from a nonempty send is treated as failure so the loop cannot spin.
        if (count <= 0) {
            *why = count < 0 ? std::strerror(errno) : "a write failed";
            return false;
        }
        outSent_ += static_cast<size_t>(count);
    }
    // A fully sent queue is emptied. A partly sent one drops its written prefix only once that
    // prefix reaches 1 MiB, so small writes do not copy the rest each time. Example: 3 MiB queued
    // with 1.5 MiB sent leaves 1.5 MiB and outSent_ 0.
    if (outSent_ == outgoing_.size()) {
        outgoing_.clear();
        outSent_ = 0;
    } else if (outSent_ >= 1024 * 1024) {
        outgoing_.erase(0, outSent_);
        outSent_ = 0;
    }
    return true;
}

// Writes on the calling thread until the queue is empty, a write fails or the limit passes, using
// poll between attempts to wait for the socket to become writable. Does nothing without a socket
// or after the end. A failed write just returns; its reason is not recorded here.
void NSXPCConnection::flushQueued(std::chrono::milliseconds limit) {
    if (fd_ < 0) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (ended_) {
            return;
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string why;
    for (;;) {
        {
            std::lock_guard lock(outMutex_);
            if (outSent_ == outgoing_.size()) {
                return;
            }
        }
        if (!writeQueued(&why)) {
            return;
        }
        // The remaining time is recomputed each round so several partial writes share one
        // deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd watched{fd_, POLLOUT, 0};
        if (left.count() <= 0 || poll(&watched, 1, static_cast<int>(left.count())) <= 0 ||
            (watched.revents & POLLOUT) == 0) {
            return;
        }
    }
}

// Bad lines are answered as JSON-RPC prescribes: parse errors and invalid requests get an error
// reply. A malformed notification is only logged, because notifications get no reply.
void NSXPCConnection::handleLine(std::string_view line) {
    XPCIncomingLine incoming = classifyControlLine(line);
    switch (incoming.kind) {
        case XPCIncomingLine::Kind::notJSON:
            os_log("Ignored a message that is not JSON on the connection to service named " +
                   serviceName_);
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
            // value() yields null when the message has no id, and null is what the error then
            // carries.
            sendError(incoming.message.value("id", json()), kXPCInvalidRequest, "Invalid Request");
            return;
        case XPCIncomingLine::Kind::malformedCall:
            if (incoming.isRequest) {
                const json& id = incoming.id;
                // Only an integer or string id is echoed; any other type becomes null.
                sendError(id.is_number_integer() || id.is_string() ? id : json(),
                          kXPCInvalidRequest, "Invalid Request: " + incoming.why);
            } else {
                os_log("Ignored a malformed notification on the connection to service named " +
                       serviceName_ + ": " + incoming.why);
            }
            return;
        case XPCIncomingLine::Kind::call:
            // The line length lets the work queue bound the bytes of waiting calls and trim the
            // heap after a long call.
            handleCall(std::move(incoming), line.size());
            return;
        case XPCIncomingLine::Kind::reply:
            handleResponse(incoming.message);
            return;
    }
}

// Wraps the call as work for the connection's thread, so the peer check, exported object and
// dispatch are read when it runs, not when it was read. A request's reply state holds only a weak
// reference to the connection, while the work holds a strong one until it has run.
void NSXPCConnection::handleCall(XPCIncomingLine call, size_t lineBytes) {
    XPCReply reply;
    if (call.isRequest) {
        reply.state_ = std::make_shared<XPCReply::State>();
        reply.state_->connection = weak_from_this();
        reply.state_->id = call.id;
    }
    auto work = [self = shared_from_this(), name = std::move(call.method),
                 params = std::move(call.params), reply] {
        std::shared_ptr<const XPCMethodDispatcher> exported;
        std::function<bool(const PeerCredentials&)> peerCheck;
        {
            std::lock_guard lock(self->mutex_);
            // Calls read before the peer closed are served; those of a dropped peer are not.
            if (self->dropped_) {
                return;
            }
            exported = self->exported_;
            peerCheck = self->peerCheck_;
        }
        // With a check set, a connection that has no credentials fails it.
        if (peerCheck && !(self->peer_ && peerCheck(*self->peer_))) {
            os_log("Closing the connection to service named " + self->serviceName_ +
                   ": its peer no longer passes the check it was accepted by; " +
                   quotePeerText(name) + " was not served");
            self->drop("its peer no longer passes the check it was accepted by");
            return;
        }
        const XPCDispatchOutcome outcome = dispatchControlCall(exported.get(), name, params, reply);
        // Code 0 means the handler accepted the call and sends or keeps the reply itself.
        if (outcome.code == 0) {
            return;
        }
        if (reply.expectsReply()) {
            // Whichever of this error and the handler's own reply first sets sent is the one sent.
            if (!reply.state_->sent.exchange(true)) {
                self->sendError(reply.state_->id, outcome.code, outcome.text);
            }
        } else {
            os_log("Ignored the notification " + quotePeerText(name) +
                   " on the connection to service named " + self->serviceName_ + ": " +
                   quotePeerText(outcome.text));
        }
    };
    auto queue = workQueue();
    if (queue == nullptr) {
        end("its thread cannot be started");
        return;
    }
    // A full queue means the peer outpaces the handlers; drop, unlike end, keeps the calls still
    // waiting from running.
    if (!queue->pushCall(std::move(work), lineBytes, kMaxWaitingCalls, kMaxWaitingCallBytes)) {
        os_log("Closing the connection to service named " + serviceName_ +
               ": it sends calls faster than they are served (" + std::to_string(kMaxWaitingCalls) +
               " calls or " + std::to_string(kMaxWaitingCallBytes) + " bytes wait)");
        drop("it sends calls faster than they are served");
    }
}

// Claims the pending entry under mutex_ and runs settle after releasing it. Only integer ids can
// match, since sendRequest issues integers from 1. A duplicate reply, or one to a withdrawn
// request, finds no entry and is logged.
void NSXPCConnection::handleResponse(const json& message) {
    const json& id = message["id"];
    Pending pending;
    {
        std::lock_guard lock(mutex_);
        const auto found =
            id.is_number_integer() ? pending_.find(id.get<int64_t>()) : pending_.end();
        if (found != pending_.end()) {
            pending = std::move(found->second);
            pending_.erase(found);
        }
    }
    if (!pending.settle) {
        os_log("Ignored a reply to an unknown or expired request (id " +
               quotePeerText(describeId(id)) + ") on the connection to service named " +
               serviceName_);
        return;
    }
    Outcome outcome;
    // An error member wins even when a result is also present; a missing or mistyped code or
    // message becomes a placeholder.
    if (message.contains("error")) {
        const json& error = message["error"];
        const std::string code = error.is_object() && error.contains("code")
                                     ? quotePeerText(serialiseControlMessage(error["code"]))
                                     : "unknown";
        const std::string text = error.is_object() && error.value("message", json()).is_string()
                                     ? quotePeerText(error["message"].get<std::string>())
                                     : "no description";
        outcome.error = NSError{XPCErrorCode::remoteError, "The service named " + serviceName_ +
                                                               " answered " + pending.method +
                                                               " with error " + code + ": " + text};
    } else if (!message["result"].is_array()) {
        outcome.error =
            NSError{XPCErrorCode::replyInvalid, "The service named " + serviceName_ +
                                                    " sent a malformed reply to " + pending.method};
    } else {
        outcome.result = message["result"];
    }
    pending.settle(std::move(outcome));
}

// The length check comes first, so an overlong message is refused without ending the connection.
// Exceeding maxUnsentBytes_, by contrast, drops the connection. On a client the caller writes at
// once, and the eventfd is signalled only if bytes remain.
bool NSXPCConnection::sendMessage(const json& message) {
    std::string line = serialiseControlMessage(message) + '\n';
    if (line.size() - 1 > kMaxControlLineBytes) {
        os_log("Did not send a message that exceeds the line limit to service named " +
               serviceName_);
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        if (ended_) {
            return false;
        }
    }
    // A client whose connect failed has no socket, and its first send ends it.
    if (fd_ < 0) {
        end("a write failed");
        return false;
    }
    bool wake = false;
    bool overflow = false;
    {
        std::lock_guard lock(outMutex_);
        // Example: with the default bound of two longest lines, one full line waiting plus another
        // still fits, but a third does not.
        const size_t unsent = outgoing_.size() - outSent_;
        if (unsent + line.size() > maxUnsentBytes_) {
            overflow = true;
        } else {
            // Only the move from empty to nonempty signals; with bytes already waiting, an earlier
            // append has signalled.
            wake = unsent == 0;
            outgoing_.append(line);
        }
    }
    if (overflow) {
        os_log("Closing the connection to service named " + serviceName_ +
               ": the peer does not read what is sent to it (more than " +
               std::to_string(maxUnsentBytes_) + " bytes wait)");
        drop("the peer does not read what is sent to it");
        return false;
    }
    if (wake && writesOnCaller_) {
        std::string why;
        if (!writeQueued(&why)) {
            end(why);
            return false;
        }
        std::lock_guard lock(outMutex_);
        wake = outSent_ < outgoing_.size();
    }
    if (wake) {
        const uint64_t one = 1;
        while (write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    return true;
}

void NSXPCConnection::sendError(const json& id, int code, const std::string& message) {
    sendMessage(
        {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

// The request is registered before its message is written, so a reply cannot arrive for an id
// missing from pending_. Ids start at 1, leaving 0 to mean settled at once; in those cases settle
// runs on the calling thread.
int64_t NSXPCConnection::sendRequest(const std::string& method, json::array_t params,
                                     std::function<void(Outcome)> settle) {
    // Measured with the longest id, so that the real message cannot be refused by sendMessage
    // after the request has been registered.
    const json probe = {{"jsonrpc", "2.0"},
                        {"id", std::numeric_limits<int64_t>::max()},
                        {"method", method},
                        {"params", params}};
    if (serialiseControlMessage(probe).size() > kMaxControlLineBytes) {
        settle({std::nullopt, NSError{XPCErrorCode::messageTooLong,
                                      "The message " + method + " to service named " +
                                          serviceName_ + " exceeds the line limit"}});
        return 0;
    }
    int64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        if (!ended_) {
            id = nextRequestId_++;
            pending_.emplace(id, Pending{method, std::move(settle)});
        }
    }
    if (id == 0) {
        settle({std::nullopt, invalidatedError()});
        return 0;
    }
    // A failed write ends the connection, which settles the request.
    sendMessage(
        {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
    return id;
}

// Under mutex_, exactly one of this and handleResponse takes the entry.
bool NSXPCConnection::withdrawRequest(int64_t id) {
    std::lock_guard lock(mutex_);
    return pending_.erase(id) > 0;
}

}  // namespace varnel
