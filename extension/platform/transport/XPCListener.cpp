/*
 * Implements the listening side of a named service on a Unix domain socket. resume prepares the
 * runtime directory and refuses a path that is not a socket or that a live process still serves.
 * It then removes a stale socket file, binds with owner-only access before opening the socket to
 * the access group, and starts an accepting thread. That thread polls the listening socket and a
 * wake pipe; each accepted socket becomes an NSXPCConnection that counts toward maxConnections_
 * until it ends, and is offered to the delegate, which must accept it or it is invalidated.
 * invalidate writes to the pipe, joins the thread, and removes the socket file only if it is still
 * the one this listener bound.
 */
#include "platform/transport/XPCListener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/dispatch/Log.h"
#include "platform/transport/ControlSocket.h"

namespace varnel {

namespace {

// Mode for parent directories that ensureDirectory has to create on the way.
constexpr mode_t kParentDirectoryMode = 0755;
// Owner has full access, the group may enter and list, others get nothing.
constexpr mode_t kRuntimeDirectoryMode = 0750;
// Read and write for owner and group, used only when an access group is set.
constexpr mode_t kSocketMode = 0660;
// This directory is restricted even when it already existed; any other directory is restricted
// only when it is created here.
constexpr const char* kBuiltInRuntimeDirectory = "/run/varnel";

// Copies the path with its terminating NUL, so the path must fit in sun_path.
sockaddr_un addressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// True when a process accepts connections on the socket file at path.
bool someoneListens(const std::string& path) {
    // If no probe socket can be made, the path is treated as not served.
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return false;
    }
    const sockaddr_un address = addressOf(path);
    // A socket file left by a process that has ended refuses the connection, so connect fails and
    // the path counts as stale.
    const bool live =
        connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(probe);
    return live;
}

// Makes the directory (and missing parents, mode 0755) with the given mode whatever the umask.
// created tells whether the directory itself was made here.
bool ensureDirectory(const std::string& dir, mode_t mode, bool* created) {
    *created = false;
    struct stat info {};
    // An existing path counts only if it is a directory; its mode is left as it is.
    if (stat(dir.c_str(), &info) == 0) {
        return S_ISDIR(info.st_mode);
    }
    // slash > 0 stops the recursion at the root: /run/varnel recurses into /run and no further.
    const auto slash = dir.find_last_of('/');
    bool parentCreated = false;
    if (slash != std::string::npos && slash > 0 &&
        !ensureDirectory(dir.substr(0, slash), kParentDirectoryMode, &parentCreated)) {
        return false;
    }
    if (mkdir(dir.c_str(), mode) != 0) {
        // Another process may have made it in the meantime; EEXIST counts as success, but created
        // stays false.
        return errno == EEXIST;
    }
    *created = true;
    // mkdir's mode is reduced by the umask, so chmod sets it again; EPERM is tolerated.
    return chmod(dir.c_str(), mode) == 0 || errno == EPERM;
}

// Gives path the mode and, when there is one, the group; the text says what failed.
std::optional<std::string> restrict(const std::string& path, mode_t mode,
                                    std::optional<gid_t> group) {
    // A uid of -1 leaves the owner unchanged. The group is set before the mode, so a group-wide
    // mode applies only once the group is right.
    if (group && chown(path.c_str(), static_cast<uid_t>(-1), *group) != 0) {
        return "cannot give " + path + " the group " + std::to_string(*group) + ": " +
               std::strerror(errno);
    }
    if (chmod(path.c_str(), mode) != 0) {
        return "cannot set the mode of " + path + ": " + std::strerror(errno);
    }
    return std::nullopt;
}

}  // namespace

NSXPCListener::NSXPCListener(std::string serviceName) : serviceName_(std::move(serviceName)) {}

// Stops the accepting thread and removes the socket file, as invalidate does.
NSXPCListener::~NSXPCListener() { invalidate(); }

void NSXPCListener::setDelegate(NSXPCListenerDelegate* delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = delegate;
}

// Calling resume again while the thread runs does nothing and reports success.
bool NSXPCListener::resume() {
    if (acceptor_.joinable()) {
        return true;
    }
    // Logs the reason, closes any listening socket made so far, and returns false.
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
    const std::string directory = controlRuntimeDirectory();
    bool created = false;
    if (!ensureDirectory(directory, kRuntimeDirectoryMode, &created)) {
        return fail("cannot create " + directory + ": " + std::strerror(errno));
    }
    // A directory named by the environment that existed before is its owner's to keep.
    if (created || directory == kBuiltInRuntimeDirectory) {
        // Failing to restrict the directory is logged but does not stop the listener.
        if (auto problem = restrict(directory, kRuntimeDirectoryMode, accessGroup_)) {
            NSLog("Control socket of service " + serviceName_ + ": " + *problem);
        }
    }
    struct stat existing {};
    // lstat does not follow a symbolic link, so a link at the path is refused as not a socket.
    if (lstat(path->c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            return fail(*path + " exists and is not a socket");
        }
        if (someoneListens(*path)) {
            return fail("another process already serves " + *path);
        }
        // The stale file must go, or bind would fail with the address in use.
        unlink(path->c_str());
    }
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) {
        return fail(std::strerror(errno));
    }
    // The socket file is born reachable by its owner alone; the group is let in once it is
    // the right one.
    const sockaddr_un address = addressOf(*path);
    if (fchmod(listenFd_, 0600) != 0 ||
        bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return fail("bind " + *path + ": " + std::strerror(errno));
    }
    // With an access group the socket is opened to it (0660); otherwise it stays 0600.
    if (auto problem = restrict(*path, accessGroup_ ? kSocketMode : 0600, accessGroup_)) {
        // Without its group the socket stays its owner's alone.
        NSLog("Control socket of service " + serviceName_ + ": " + *problem +
              "; only its owner can connect");
    }
    struct stat bound {};
    if (lstat(path->c_str(), &bound) != 0 || listen(listenFd_, SOMAXCONN) != 0) {
        const std::string why = std::strerror(errno);
        unlink(path->c_str());
        return fail(why);
    }
    // The read end is polled next to the listening socket, so invalidate can wake the thread.
    if (pipe2(wakeFds_, O_CLOEXEC) != 0) {
        const std::string why = std::strerror(errno);
        unlink(path->c_str());
        return fail(why);
    }
    socketPath_ = *path;
    // The device and inode let invalidate tell this socket file from one that replaced it.
    socketDevice_ = bound.st_dev;
    socketInode_ = bound.st_ino;
    try {
        // Starting a thread can throw system_error; the path, pipe and socket are then released.
        acceptor_ = std::thread([this] { acceptLoop(); });
    } catch (const std::system_error& error) {
        unlink(path->c_str());
        close(wakeFds_[0]);
        close(wakeFds_[1]);
        wakeFds_[0] = wakeFds_[1] = -1;
        return fail(std::string("cannot start the accepting thread: ") + error.what());
    }
    return true;
}

void NSXPCListener::invalidate() {
    // Does nothing if resume never started the thread.
    if (!acceptor_.joinable()) {
        return;
    }
    // One byte wakes the poll; the write is retried when a signal interrupts it.
    const char stop = 0;
    while (write(wakeFds_[1], &stop, 1) < 0 && errno == EINTR) {
    }
    acceptor_.join();
    struct stat current {};
    // If the path now names a different file, it is left alone.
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
        // Rebuilt on every turn so that revents start clear.
        pollfd watched[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            NSLog("Stopped accepting connections for service " + serviceName_ + ": " +
                  std::strerror(errno));
            return;
        }
        // Any event on the pipe, hangup included, ends the loop.
        if (watched[1].revents != 0) {
            return;
        }
        if ((watched[0].revents & POLLIN) == 0) {
            continue;
        }
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Resource shortages leave the connection queued, so the thread waits before it polls
            // again.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The connection stays in the backlog; polling again at once would spin.
                logThrottled("Cannot accept connections for service " + serviceName_ + ": " +
                             std::strerror(errno) + "; trying again in " +
                             std::to_string(kAcceptBackoff.count()) + " ms");
                // pause returns false when invalidate wakes it, which ends the loop.
                if (!pause(kAcceptBackoff)) {
                    return;
                }
            }
            continue;  // the peer gave up, or a transient shortage; poll again
        }
        // Checked before any connection object exists, so a refused socket is simply closed and
        // the delegate never sees it; with a cap of 3 and 3 open, a fourth is closed.
        if (openConnections_->load() >= maxConnections_) {
            logThrottled("Refused a connection to service " + serviceName_ + ": " +
                         std::to_string(maxConnections_) + " connections are open");
            close(fd);
            continue;
        }
        auto connection = NSXPCConnection::withConnectedSocket(fd, serviceName_);
        // The count rises here and falls in the deleter of a null pointer held until the
        // connection ends; the deleter holds its own copy of the shared counter.
        openConnections_->fetch_add(1);
        connection->holdUntilEnd(std::shared_ptr<void>(
            nullptr, [open = openConnections_](void*) { open->fetch_sub(1); }));
        NSXPCListenerDelegate* delegate = nullptr;
        {
            // Read under the mutex because setDelegate may run on another thread.
            std::lock_guard lock(mutex_);
            delegate = delegate_;
        }
        // Without a delegate no one can vouch for the peer: the connection is refused.
        if (delegate == nullptr || !delegate->shouldAcceptNewConnection(*this, connection)) {
            connection->invalidate();
        }
    }
}

// Waits up to time on the wake pipe. Returns true when the whole time passed without a stop.
bool NSXPCListener::pause(std::chrono::milliseconds time) {
    pollfd wake{wakeFds_[0], POLLIN, 0};
    while (poll(&wake, 1, static_cast<int>(time.count())) < 0 && errno == EINTR) {
    }
    return wake.revents == 0;
}

// Logs at most one line per second. Suppressed events are counted and reported on the next line,
// for example "(and 4 more in the last second)".
void NSXPCListener::logThrottled(const std::string& text) {
    const auto now = std::chrono::steady_clock::now();
    // A default time_point means nothing has been logged yet, so the first line always goes out.
    if (lastLog_ != std::chrono::steady_clock::time_point{} &&
        now - lastLog_ < std::chrono::seconds(1)) {
        ++unloggedEvents_;
        return;
    }
    NSLog(text + (unloggedEvents_ > 0
                      ? " (and " + std::to_string(unloggedEvents_) + " more in the last second)"
                      : ""));
    lastLog_ = now;
    unloggedEvents_ = 0;
}

}  // namespace varnel
