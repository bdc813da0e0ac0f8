#include "platform/transport/XPCListener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/dispatch/Log.h"
#include "platform/transport/ControlSocket.h"

namespace varnel {

namespace {

constexpr mode_t kRuntimeDirectoryMode = 0755;
constexpr mode_t kSocketMode = 0666;

sockaddr_un addressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// True when a process accepts connections on the socket file at path.
bool someoneListens(const std::string& path) {
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return false;
    }
    const sockaddr_un address = addressOf(path);
    const bool live =
        connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(probe);
    return live;
}

// Makes the directory (and missing parents) with mode 0755 whatever the umask.
bool ensureDirectory(const std::string& dir) {
    struct stat info {};
    if (stat(dir.c_str(), &info) == 0) {
        return S_ISDIR(info.st_mode);
    }
    const auto slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !ensureDirectory(dir.substr(0, slash))) {
        return false;
    }
    if (mkdir(dir.c_str(), kRuntimeDirectoryMode) != 0 && errno != EEXIST) {
        return false;
    }
    return chmod(dir.c_str(), kRuntimeDirectoryMode) == 0 || errno == EPERM;
}

}  // namespace

NSXPCListener::NSXPCListener(std::string serviceName) : serviceName_(std::move(serviceName)) {}

NSXPCListener::~NSXPCListener() { invalidate(); }

void NSXPCListener::setDelegate(NSXPCListenerDelegate* delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = delegate;
}

bool NSXPCListener::resume() {
    if (acceptor_.joinable()) {
        return true;
    }
    auto fail = [&](const std::string& what) {
        NSLog("Cannot listen for service " + serviceName_ + ": " + what);
        if (listenFd_ >= 0) {
            close(listenFd_);
            listenFd_ = -1;
        }
        return false;
    };
    const auto path = controlSocketPath(serviceName_);
    if (!path) {
        return fail("the name cannot be a socket file name in " + controlRuntimeDirectory());
    }
    if (!ensureDirectory(controlRuntimeDirectory())) {
        return fail("cannot create " + controlRuntimeDirectory() + ": " + std::strerror(errno));
    }
    struct stat existing {};
    if (lstat(path->c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            return fail(*path + " exists and is not a socket");
        }
        if (someoneListens(*path)) {
            return fail("another process already serves " + *path);
        }
        unlink(path->c_str());
    }
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) {
        return fail(std::strerror(errno));
    }
    const sockaddr_un address = addressOf(*path);
    if (bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return fail("bind " + *path + ": " + std::strerror(errno));
    }
    struct stat bound {};
    if (chmod(path->c_str(), kSocketMode) != 0 || lstat(path->c_str(), &bound) != 0 ||
        listen(listenFd_, SOMAXCONN) != 0) {
        const std::string why = std::strerror(errno);
        unlink(path->c_str());
        return fail(why);
    }
    if (pipe2(wakeFds_, O_CLOEXEC) != 0) {
        const std::string why = std::strerror(errno);
        unlink(path->c_str());
        return fail(why);
    }
    socketPath_ = *path;
    socketDevice_ = bound.st_dev;
    socketInode_ = bound.st_ino;
    acceptor_ = std::thread([this] { acceptLoop(); });
    return true;
}

void NSXPCListener::invalidate() {
    if (!acceptor_.joinable()) {
        return;
    }
    const char stop = 0;
    while (write(wakeFds_[1], &stop, 1) < 0 && errno == EINTR) {
    }
    acceptor_.join();
    struct stat current {};
    if (lstat(socketPath_.c_str(), &current) == 0 && current.st_dev == socketDevice_ &&
        current.st_ino == socketInode_) {
        unlink(socketPath_.c_str());
    }
    close(listenFd_);
    close(wakeFds_[0]);
    close(wakeFds_[1]);
    listenFd_ = wakeFds_[0] = wakeFds_[1] = -1;
}

void NSXPCListener::acceptLoop() {
    for (;;) {
        pollfd watched[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            NSLog("Stopped accepting connections for service " + serviceName_ + ": " +
                  std::strerror(errno));
            return;
        }
        if (watched[1].revents != 0) {
            return;
        }
        if ((watched[0].revents & POLLIN) == 0) {
            continue;
        }
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;  // the peer gave up, or a transient shortage; poll again
        }
        auto connection = NSXPCConnection::withConnectedSocket(fd, serviceName_);
        NSXPCListenerDelegate* delegate = nullptr;
        {
            std::lock_guard lock(mutex_);
            delegate = delegate_;
        }
        // Without a delegate no one can vouch for the peer: the connection is refused.
        if (delegate == nullptr || !delegate->shouldAcceptNewConnection(*this, connection)) {
            connection->invalidate();
        }
    }
}

}  // namespace varnel
