#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/dispatch/NSError.h"
#include "platform/transport/ControlSocket.h"
#include "platform/transport/PeerIdentity.h"
#include "platform/transport/XPCMessage.h"

namespace varnel {

using XPCErrorHandler = std::function<void(const NSError& error)>;
// Receives the reply values of a request: always a JSON array.
using XPCReplyHandler = std::function<void(const nlohmann::json& result)>;

// What an exported method says about a call it was given: accepted, or refused with
// "invalid params" (JSON-RPC -32602) because the arguments do not have the expected types.
// A refused request is answered with the error; a refused notification is logged.
class XPCCallStatus {
  public:
    static XPCCallStatus accepted() { return XPCCallStatus(std::nullopt); }
    static XPCCallStatus invalidParams(std::string why) { return XPCCallStatus(std::move(why)); }

    bool isAccepted() const { return !invalidReason_; }
    // Why the params were refused; empty when accepted.
    std::string reason() const { return invalidReason_.value_or(""); }

  private:
    explicit XPCCallStatus(std::optional<std::string> why) : invalidReason_(std::move(why)) {}
    std::optional<std::string> invalidReason_;
};

class NSXPCConnection;

// The reply handle of one incoming call. For a request the first invocation sends the reply
// values (a JSON array) and later ones are ignored; for a notification it does nothing. It may
// be kept and invoked later from any thread; after the connection has ended it does nothing.
class XPCReply {
  public:
    bool expectsReply() const { return state_ != nullptr; }
    void operator()(nlohmann::json::array_t result) const;

  private:
    friend class NSXPCConnection;
    struct State;
    std::shared_ptr<State> state_;
};

// The handler of one exported method: params is the call's JSON array of arguments.
using XPCMethodHandler =
    std::function<XPCCallStatus(const nlohmann::json& params, const XPCReply& reply)>;

// The exported object of a connection: method name (selector) to handler.
class XPCMethodDispatcher {
  public:
    void setHandler(std::string method, XPCMethodHandler handler) {
        handlers_.insert_or_assign(std::move(method), std::move(handler));
    }
    const XPCMethodHandler* handlerFor(std::string_view method) const {
        const auto found = handlers_.find(method);
        return found != handlers_.end() ? &found->second : nullptr;
    }

  private:
    std::map<std::string, XPCMethodHandler, std::less<>> handlers_;
};

// The remote object of a connection, as seen through one error handler. Calls return at once
// (asynchronous proxy) or after the reply or error handler has run (synchronous proxy).
class XPCRemoteObjectProxy {
  public:
    // A one-way call (a JSON-RPC notification). The error handler runs if it cannot be sent.
    void call(const std::string& method, nlohmann::json::array_t params) const;
    // A call with a reply (a JSON-RPC request). Exactly one of reply and the error handler
    // runs, once: on the connection's thread for the asynchronous proxy, on the calling thread
    // before call() returns for the synchronous one.
    void call(const std::string& method, nlohmann::json::array_t params,
              XPCReplyHandler reply) const;

  private:
    friend class NSXPCConnection;
    XPCRemoteObjectProxy(std::shared_ptr<NSXPCConnection> connection, XPCErrorHandler onError,
                         bool synchronous, std::optional<std::chrono::milliseconds> timeLimit)
        : connection_(std::move(connection)),
          onError_(std::move(onError)),
          synchronous_(synchronous),
          timeLimit_(timeLimit) {}

    std::shared_ptr<NSXPCConnection> connection_;
    XPCErrorHandler onError_;
    bool synchronous_;
    std::optional<std::chrono::milliseconds> timeLimit_;
};

// One end of a control-channel connection: JSON-RPC 2.0 over a Unix stream socket, one
// message per line. Either side may send requests and notifications.
//
// Threads: once resumed, an I/O thread reads the socket and writes what was sent, and the
// connection's own thread runs, one at a time in arrival order, the exported object's
// handlers, the asynchronous proxies' reply and error handlers and the invalidation handler.
// Calls and setters are safe from any thread. A resumed connection keeps itself alive until it
// ends.
//
// Sending never blocks: a message is queued for the I/O thread, which writes it as the peer
// reads. On a client connection (connectToMachService) the sending thread first writes what the
// socket takes at once, so that a program that sends and then exits has its message delivered. A
// peer that leaves more than maxUnsentBytes() unread, or whose calls wait to be served beyond
// kMaxWaitingCalls or kMaxWaitingCallBytes, is disconnected with a log line.
class NSXPCConnection : public std::enable_shared_from_this<NSXPCConnection> {
  public:
    // Room for two messages of the longest line.
    static constexpr size_t kDefaultMaxUnsentBytes = 2 * (kMaxControlLineBytes + 1);
    // Calls of the peer that have been read but not yet served.
    static constexpr size_t kMaxWaitingCalls = 256;
    static constexpr size_t kMaxWaitingCallBytes = 64 * 1024 * 1024;
    // How long invalidate() waits for the peer to take what is still queued for it.
    static constexpr std::chrono::seconds kFlushOnInvalidate{1};

    // A client connection to the service's socket (RUNTIME/<serviceName>.sock). When the
    // service cannot be reached the connection is already dead: resume() runs the
    // invalidation handler and every call ends in its error handler.
    static std::shared_ptr<NSXPCConnection> connectToMachService(std::string serviceName);
    // A connection over a connected Unix stream socket, which it then owns (the service's
    // side: every write is made by its I/O thread). serviceName names the service in error
    // texts and log lines.
    static std::shared_ptr<NSXPCConnection> withConnectedSocket(int fd, std::string serviceName);

    ~NSXPCConnection();
    NSXPCConnection(const NSXPCConnection&) = delete;
    NSXPCConnection& operator=(const NSXPCConnection&) = delete;

    const std::string& serviceName() const { return serviceName_; }
    // The peer's credentials, read when the connection was made; absent without a socket.
    const std::optional<PeerCredentials>& peerCredentials() const { return peer_; }

    // The bound on bytes sent but not yet taken by the peer.
    size_t maxUnsentBytes() const { return maxUnsentBytes_; }
    void setMaxUnsentBytes(size_t bytes) { maxUnsentBytes_ = bytes; }

    // Before each call of the peer is served, check(credentials) must hold, or the connection
    // ends without serving it. Set before resume().
    void setPeerCheck(std::function<bool(const PeerCredentials&)> check);
    // Kept until the connection ends, then released (a slot of the listener's count).
    void holdUntilEnd(std::shared_ptr<void> token);

    void setExportedObject(std::shared_ptr<const XPCMethodDispatcher> exported);
    // Runs once, on the connection's thread, when the connection ends.
    void setInvalidationHandler(std::function<void()> handler);
    // Kept for the endpoint's symmetry with other platforms. A socket connection cannot be
    // re-established behind its user's back, so every end is an invalidation and this
    // handler never runs.
    void setInterruptionHandler(std::function<void()> handler);

    // Starts reading. Calls may be sent before; their replies are read from here on.
    void resume();
    // Ends the connection: what is still queued for the peer is written if it takes it within
    // kFlushOnInvalidate, awaited replies end in their error handlers, the invalidation handler
    // runs, the peer sees the socket close.
    void invalidate();

    XPCRemoteObjectProxy remoteObjectProxyWithErrorHandler(XPCErrorHandler onError);
    // timeLimit bounds how long a request waits for its reply; on expiry the error handler runs
    // with an XPCErrorCode::timedOut error, the connection stays, and a late reply is logged
    // and dropped.
    XPCRemoteObjectProxy synchronousRemoteObjectProxyWithErrorHandler(
        XPCErrorHandler onError, std::optional<std::chrono::milliseconds> timeLimit = std::nullopt);

  private:
    friend class XPCRemoteObjectProxy;
    friend class XPCReply;
    class WorkQueue;
    struct Outcome;
    struct Pending {
        std::string method;
        std::function<void(Outcome)> settle;
    };

    NSXPCConnection(int fd, std::string serviceName, std::string connectError, bool writesOnCaller);

    // The queue of the connection's thread, started when needed; null when the thread cannot
    // be started.
    std::shared_ptr<WorkQueue> workQueue();
    // Runs work on the connection's thread; false (work not queued) when there is none.
    bool post(std::function<void()> work);
    void ioLoop();
    // Writes what the socket takes now; false with why when the write failed.
    bool writeQueued(std::string* why);
    // Waits (at most limit) for the peer to take what is queued.
    void flushQueued(std::chrono::milliseconds limit);
    void handleLine(std::string_view line);
    void handleCall(XPCIncomingLine call, size_t lineBytes);
    void handleResponse(const nlohmann::json& message);
    void end(const std::string& why);
    // Ends the connection for the peer's misbehaviour: its calls still waiting are not served.
    void drop(const std::string& why);
    // Queues one message for the I/O thread; false when it cannot be sent (too long, the
    // connection has ended, or the peer has left too much unread, which ends the connection).
    bool sendMessage(const nlohmann::json& message);
    void sendError(const nlohmann::json& id, int code, const std::string& message);
    NSError invalidatedError() const;

    // Registers a request and sends it; settle runs exactly once with its outcome. Returns the
    // request's id, or 0 when it was settled at once (too long, connection ended).
    int64_t sendRequest(const std::string& method, nlohmann::json::array_t params,
                        std::function<void(Outcome)> settle);
    // Withdraws a request whose waiter gave up; false when it has been settled meanwhile.
    bool withdrawRequest(int64_t id);

    const std::string serviceName_;
    const int fd_;  // -1 when the service could not be reached
    const std::string connectError_;
    const std::optional<PeerCredentials> peer_;

    const int wakeFd_;  // eventfd: tells the I/O thread that output was queued
    const bool writesOnCaller_;
    std::atomic<size_t> maxUnsentBytes_{kDefaultMaxUnsentBytes};

    std::mutex outMutex_;  // one writer at a time on fd_
    // Guarded by outMutex_: the bytes queued for the peer; those before outSent_ are written.
    std::string outgoing_;
    size_t outSent_ = 0;

    mutable std::mutex mutex_;
    // Guarded by mutex_.
    bool resumed_ = false;
    bool ended_ = false;
    bool dropped_ = false;
    std::string endReason_;
    int64_t nextRequestId_ = 1;
    std::map<int64_t, Pending> pending_;
    std::shared_ptr<const XPCMethodDispatcher> exported_;
    std::function<void()> invalidationHandler_;
    std::function<void()> interruptionHandler_;
    std::function<bool(const PeerCredentials&)> peerCheck_;
    std::shared_ptr<void> endToken_;
    std::shared_ptr<WorkQueue> queue_;
    std::thread dispatcher_;
    std::thread reader_;
};

}  // namespace varnel
