#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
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

// The listening socket of a service, RUNTIME/<serviceName>.sock, connectable by every local
// user: the delegate's accept check is the gate.
class NSXPCListener {
  public:
    explicit NSXPCListener(std::string serviceName);
    // Stops accepting (see invalidate()).
    ~NSXPCListener();
    NSXPCListener(const NSXPCListener&) = delete;
    NSXPCListener& operator=(const NSXPCListener&) = delete;

    const std::string& serviceName() const { return serviceName_; }
    // The delegate must outlive the listener's accepting.
    void setDelegate(NSXPCListenerDelegate* delegate);

    // Creates the runtime directory when missing, replaces a stale socket file, binds, and
    // starts accepting on the listener's own thread. False, with a system-log line, when the
    // socket cannot be set up (a live listener already serves the name, permissions, ...).
    bool resume();
    // Stops accepting and removes the socket file. Accepted connections are not touched. Not
    // to be called from the delegate.
    void invalidate();

  private:
    void acceptLoop();

    const std::string serviceName_;
    std::mutex mutex_;
    NSXPCListenerDelegate* delegate_ = nullptr;  // guarded by mutex_
    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1};  // written by invalidate() to stop the accepting thread
    std::string socketPath_;
    dev_t socketDevice_ = 0;  // identity of the socket file we bound, so we remove only ours
    ino_t socketInode_ = 0;
    std::thread acceptor_;
};

}  // namespace varnel
