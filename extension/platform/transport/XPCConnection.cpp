/*
 * Runs one connection over a Unix stream socket, either opened to a service's control socket or
 * wrapped around an accepted one. Both ways go through the private constructor, which reads the
 * peer's credentials and creates an eventfd. resume starts an I/O thread that holds a shared
 * reference for as long as it runs. end is the one way the connection finishes, and it runs once:
 * it shuts the socket, fails the pending requests and hands the invalidation handler to the
 * dispatcher thread from workQueue. Handlers and state are guarded by mutex_.
 */
#include "platform/transport/XPCConnection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/dispatch/Log.h"
#include "platform/transport/ControlSocket.h"
#include "platform/transport/XPCConnectionInternal.h"

namespace varnel {

std::shared_ptr<NSXPCConnection> NSXPCConnection::connectToMachService(std::string serviceName) {
    const auto path = controlSocketPath(serviceName);
    if (!path) {
        // Failures still return a connection, with fd -1 and the reason in connectError_; resume
        // then ends it with that reason, so callers see invalidation rather than null.
        return std::shared_ptr<NSXPCConnection>(new NSXPCConnection(
            -1, std::move(serviceName), "the service name is not usable", true));
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::shared_ptr<NSXPCConnection>(
            new NSXPCConnection(-1, std::move(serviceName), std::strerror(errno), true));
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy includes the terminating NUL, which controlSocketPath has already ensured fits in
    // sun_path.
    std::memcpy(address.sun_path, path->c_str(), path->size() + 1);
    int result = 0;
    do {
        result = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // The error text is captured before close, which could change errno.
        const std::string why = std::strerror(errno);
        close(fd);
        return std::shared_ptr<NSXPCConnection>(
            new NSXPCConnection(-1, std::move(serviceName), why, true));
    }
    return std::shared_ptr<NSXPCConnection>(
        new NSXPCConnection(fd, std::move(serviceName), "", true));
}

std::shared_ptr<NSXPCConnection> NSXPCConnection::withConnectedSocket(int fd,
                                                                      std::string serviceName) {
    return std::shared_ptr<NSXPCConnection>(
        new NSXPCConnection(fd, std::move(serviceName), "", false));
}

NSXPCConnection::NSXPCConnection(int fd, std::string serviceName, std::string connectError,
                                 bool writesOnCaller)
    : serviceName_(std::move(serviceName)),
      fd_(fd),
      connectError_(std::move(connectError)),
      peer_(fd >= 0 ? readPeerCredentials(fd) : std::nullopt),
      wakeFd_(fd >= 0 ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1),
      writesOnCaller_(writesOnCaller) {}

NSXPCConnection::~NSXPCConnection() {
    // No one holds the connection any more, so it is either ended or was never resumed; the
    // reader may be this very thread, dropping its last reference on the way out.
    if (fd_ >= 0) {
        // Shutting down first wakes any thread blocked on the socket with end of file, so the
        // joins below can return.
        shutdown(fd_, SHUT_RDWR);
    }
    for (std::thread* thread : {&reader_, &dispatcher_}) {
        // The queue is stopped just before its thread is joined; the reader is handled first.
        if (thread == &dispatcher_ && queue_ != nullptr) {
            queue_->stop();
        }
        if (!thread->joinable()) {
            continue;
        }
        // A thread cannot join itself (std::thread::join throws), so when the last reference drops
        // on that thread it is detached instead.
        if (thread->get_id() == std::this_thread::get_id()) {
            thread->detach();
        } else {
            thread->join();
        }
    }
    // The descriptors are closed only after both threads are done with them.
    if (fd_ >= 0) {
        close(fd_);
    }
    if (wakeFd_ >= 0) {
        close(wakeFd_);
    }
}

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

void NSXPCConnection::setPeerCheck(std::function<bool(const PeerCredentials&)> check) {
    std::lock_guard lock(mutex_);
    peerCheck_ = std::move(check);
}

void NSXPCConnection::holdUntilEnd(std::shared_ptr<void> token) {
    std::lock_guard lock(mutex_);
    // After end the token is not kept; it is released as this call returns, just as end would have
    // released it.
    if (!ended_) {
        endToken_ = std::move(token);
    }
}

// The dispatcher thread is created on first use and captures the queue by shared_ptr. If the
// thread cannot start, this returns null and queue_ stays null, so a later call tries again.
std::shared_ptr<NSXPCConnection::WorkQueue> NSXPCConnection::workQueue() {
    std::lock_guard lock(mutex_);
    if (queue_ == nullptr) {
        auto queue = std::make_shared<WorkQueue>();
        try {
            dispatcher_ = std::thread([queue] {
                while (queue->runNext()) {
                }
            });
        } catch (const std::system_error& error) {
            os_log("Cannot start the thread of the connection to service named " + serviceName_ +
                   ": " + error.what());
            return nullptr;
        }
        queue_ = std::move(queue);
    }
    return queue_;
}

bool NSXPCConnection::post(std::function<void()> work) {
    // Returning false lets the caller run the work itself, as end does.
    auto queue = workQueue();
    if (queue == nullptr) {
        return false;
    }
    queue->push(std::move(work));
    return true;
}

void NSXPCConnection::resume() {
    std::string why;
    {
        std::lock_guard lock(mutex_);
        // A second resume does nothing.
        if (resumed_) {
            return;
        }
        resumed_ = true;
        if (fd_ >= 0 && wakeFd_ < 0) {
            why = "cannot create its wake-up descriptor";
        } else if (fd_ >= 0 && !ended_) {
            try {
                // The thread holds a shared reference, so the connection lives while ioLoop runs.
                // The reset then drops it on this thread, where the destructor may run, which is
                // the detach case above.
                reader_ = std::thread([self = shared_from_this()]() mutable {
                    self->ioLoop();
                    self.reset();
                });
                // On success the lock is released and end is skipped; the I/O thread now owns the
                // connection's lifetime.
                return;
            } catch (const std::system_error& error) {
                why = std::string("cannot start its I/O thread: ") + error.what();
            }
        }
    }
    if (!why.empty()) {
        os_log("Closing the connection to service named " + serviceName_ + ": " + why);
    }
    // The reason is chosen in order: a failed start, then the connect error, then the plain text.
    // For example, a refused connect ends with strerror's text. A connection already ended makes
    // end return at once.
    end(!why.empty()            ? why
        : connectError_.empty() ? "invalidated before it was resumed"
                                : connectError_);
}

void NSXPCConnection::invalidate() {
    flushQueued(kFlushOnInvalidate);
    end("invalidated by its owner");
}

XPCRemoteObjectProxy NSXPCConnection::remoteObjectProxyWithErrorHandler(XPCErrorHandler onError) {
    return XPCRemoteObjectProxy(shared_from_this(), std::move(onError), false, std::nullopt);
}

XPCRemoteObjectProxy NSXPCConnection::synchronousRemoteObjectProxyWithErrorHandler(
    XPCErrorHandler onError, std::optional<std::chrono::milliseconds> timeLimit) {
    return XPCRemoteObjectProxy(shared_from_this(), std::move(onError), true, timeLimit);
}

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

void NSXPCConnection::drop(const std::string& why) {
    {
        std::lock_guard lock(mutex_);
        // dropped_ is set under the lock before end, so it holds even when end has already run.
        dropped_ = true;
    }
    end(why);
}

void NSXPCConnection::end(const std::string& why) {
    // State is moved out under the lock so that requests are settled and the handler runs without
    // mutex_ held.
    std::map<int64_t, Pending> pending;
    std::function<void()> onInvalidation;
    std::shared_ptr<void> token;
    {
        std::lock_guard lock(mutex_);
        if (ended_) {
            return;
        }
        ended_ = true;
        endReason_ = why;
        pending.swap(pending_);
        onInvalidation = std::move(invalidationHandler_);
        // The interruption handler is cleared so it cannot run once the connection has ended.
        interruptionHandler_ = nullptr;
        // The token is released when this function returns, after the pending requests are
        // settled.
        token = std::move(endToken_);
    }
    if (fd_ >= 0) {
        shutdown(fd_, SHUT_RDWR);
    }
    // invalidatedError takes mutex_ itself, so it is called only after the lock scope above.
    const NSError error = invalidatedError();
    for (auto& [id, request] : pending) {
        // Each pending request receives no result and the invalidation error.
        request.settle({std::nullopt, error});
    }
    // Without a thread of its own the handler runs here rather than never.
    if (onInvalidation && !post(onInvalidation)) {
        onInvalidation();
    }
}

}  // namespace varnel
