#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/transport/XPCConnection.h"

namespace varnel {

class NSXPCListener;

class NSXPCListenerDelegate {
  public:
    virtual ~NSXPCListenerDelegate() = default;
    // Called on the listener's thread for every process that connects. To accept, configure
    // and resume the connection and answer true; a refused connection is closed at once.
    virtual bool shouldAcceptNewConnection(NSXPCListener& listener,
                                           const std::shared_ptr<NSXPCConnection>& connection) = 0;
};

// The listening socket of a service, RUNTIME/<serviceName>.sock. The socket (mode 0660) and
// the runtime directory (0750, when the listener creates it or it is the built-in /run/varnel)
// belong to the process's user and to the access group, so that only they can connect at all;
// the delegate's accept check then decides about each connection.
//
// At most maxConnections() accepted connections are open at once; a connection beyond that is
// closed at once, with a log line. When the process runs out of file descriptors, accepting
// pauses for kAcceptBackoff and then tries again, while the open connections go on.
class NSXPCListener {
  public:
    static constexpr size_t kDefaultMaxConnections = 64;
    static constexpr std::chrono::milliseconds kAcceptBackoff{100};

    explicit NSXPCListener(std::string serviceName);
    // Stops accepting (see invalidate()).
    ~NSXPCListener();
    NSXPCListener(const NSXPCListener&) = delete;
    NSXPCListener& operator=(const NSXPCListener&) = delete;

    const std::string& serviceName() const { return serviceName_; }
    // The delegate must outlive the listener's accepting.
    void setDelegate(NSXPCListenerDelegate* delegate);
    // The group that may connect; without one, the process's own group. Set before resume().
    void setAccessGroup(std::optional<gid_t> group) { accessGroup_ = group; }
    size_t maxConnections() const { return maxConnections_; }
    // Set before resume().
    void setMaxConnections(size_t count) { maxConnections_ = count; }

    // Creates the runtime directory when missing, replaces a stale socket file, binds, and
    // starts accepting on the listener's own thread. False, with a system-log line, when the
    // socket cannot be set up (a live listener already serves the name, permissions, ...).
    bool resume();
    // Stops accepting and removes the socket file. Accepted connections are not touched. Not
    // to be called from the delegate.
    void invalidate();

  private:
    void acceptLoop();
    // Waits for the backoff or invalidate(); false when invalidated.
    bool pause(std::chrono::milliseconds time);
    // A log line about refused or failed accepts, at most once a second.
    void logThrottled(const std::string& text);

    const std::string serviceName_;
    std::mutex mutex_;
    NSXPCListenerDelegate* delegate_ = nullptr;  // guarded by mutex_
    std::optional<gid_t> accessGroup_;
    size_t maxConnections_ = kDefaultMaxConnections;
    // Accepted connections not yet ended; each holds a slot that gives its place back.
    std::shared_ptr<std::atomic<size_t>> openConnections_ =
        std::make_shared<std::atomic<size_t>>(0);
    std::chrono::steady_clock::time_point lastLog_{};  // acceptor thread only
    size_t unloggedEvents_ = 0;                        // acceptor thread only
    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1};  // written by invalidate() to stop the accepting thread
    std::string socketPath_;
    dev_t socketDevice_ = 0;  // identity of the socket file we bound, so we remove only ours
    ino_t socketInode_ = 0;
    std::thread acceptor_;
};

}  // namespace varnel
