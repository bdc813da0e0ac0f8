#include "platform/transport/XPCConnection.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/transport/ControlSocket.h"
#include "platform/transport/XPCConnectionInternal.h"

namespace varnel {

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
    return std::shared_ptr<NSXPCConnection>(new NSXPCConnection(fd, std::move(serviceName), ""));
}

NSXPCConnection::NSXPCConnection(int fd, std::string serviceName, std::string connectError)
    : serviceName_(std::move(serviceName)),
      fd_(fd),
      connectError_(std::move(connectError)),
      peer_(fd >= 0 ? readPeerCredentials(fd) : std::nullopt) {}

NSXPCConnection::~NSXPCConnection() {
    // No one holds the connection any more, so it is either ended or was never resumed; the
    // reader may be this very thread, dropping its last reference on the way out.
    if (fd_ >= 0) {
        shutdown(fd_, SHUT_RDWR);
    }
    for (std::thread* thread : {&reader_, &dispatcher_}) {
        if (thread == &dispatcher_ && queue_ != nullptr) {
            queue_->stop();
        }
        if (!thread->joinable()) {
            continue;
        }
        if (thread->get_id() == std::this_thread::get_id()) {
            thread->detach();
        } else {
            thread->join();
        }
    }
    if (fd_ >= 0) {
        close(fd_);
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
    end(connectError_.empty() ? "invalidated before it was resumed" : connectError_);
}

void NSXPCConnection::invalidate() { end("invalidated by its owner"); }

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
        pending.swap(pending_);
        onInvalidation = std::move(invalidationHandler_);
        interruptionHandler_ = nullptr;
    }
    if (fd_ >= 0) {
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

}  // namespace varnel
