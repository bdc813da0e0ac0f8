/*
 * Helpers that tests share for driving the listener and its connections. eventually polls for a
 * condition with a deadline. ScopedRuntimeDir publishes a temporary runtime directory through
 * VARNEL_RUNTIME_DIR for the object's life, so it should be in place before a listener resumes.
 * RecordingDelegate counts what the listener offers and keeps each accepted connection. RawClient
 * looks up the service's socket with controlSocketPath and exchanges raw lines with it, bypassing
 * NSXPCConnection.
 */
#pragma once

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/transport/ControlSocket.h"
#include "platform/transport/XPCListener.h"

namespace varnel::testing {

// Waits until predicate holds or a generous deadline passes; the result says which.
inline bool eventually(const std::function<bool()>& predicate,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The predicate is tested before the deadline on every round, so it still gets one check even
    // with a zero limit; rounds are 2 ms apart.
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A private runtime directory in $VARNEL_RUNTIME_DIR for the life of the object.
class ScopedRuntimeDir {
  public:
    ScopedRuntimeDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "varnel-rt-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, which is why pattern is a mutable string.
        base_ = mkdtemp(pattern.data());
        path_ = base_ / "run";  // not created: the listener makes it
        // Overwrites any existing value, and the destructor unsets it rather than restoring the
        // old one.
        setenv("VARNEL_RUNTIME_DIR", path_.c_str(), 1);
    }
    ~ScopedRuntimeDir() {
        unsetenv("VARNEL_RUNTIME_DIR");
        std::error_code ignored;
        // The error code form keeps the removal from throwing inside a destructor.
        std::filesystem::remove_all(base_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path base_;
    std::filesystem::path path_;
};

// A listener delegate that accepts (or refuses) everyone, exports the given object on each
// accepted connection, resumes it and keeps it.
class RecordingDelegate final : public NSXPCListenerDelegate {
  public:
    explicit RecordingDelegate(std::shared_ptr<const XPCMethodDispatcher> exported,
                               bool accept = true)
        : exported_(std::move(exported)), accept_(accept) {}

    bool shouldAcceptNewConnection(NSXPCListener&,
                                   const std::shared_ptr<NSXPCConnection>& connection) override {
        // One mutex guards the counts and the list, because the listener's thread calls this while
        // the test thread reads them.
        std::lock_guard lock(mutex_);
        ++offered_;
        if (!accept_) {
            // offered_ is raised before refusing, so offered() counts refused connections too.
            return false;
        }
        connection->setExportedObject(exported_);
        // The handler captures this, so the delegate must outlive the connections it accepted.
        connection->setInvalidationHandler([this] {
            std::lock_guard lock(mutex_);
            ++invalidations_;
        });
        // The connection is configured and resumed before true is returned, as the listener's
        // delegate contract asks.
        connection->resume();
        accepted_.push_back(connection);
        return true;
    }

    std::shared_ptr<NSXPCConnection> connection(size_t index) {
        std::lock_guard lock(mutex_);
        // Null for an index not yet accepted, so tests can wait for it with eventually.
        return index < accepted_.size() ? accepted_[index] : nullptr;
    }
    int offered() {
        std::lock_guard lock(mutex_);
        return offered_;
    }
    int invalidations() {
        std::lock_guard lock(mutex_);
        return invalidations_;
    }
    // Invalidates every accepted connection (test teardown).
    void invalidateAll() {
        std::vector<std::shared_ptr<NSXPCConnection>> connections;
        {
            std::lock_guard lock(mutex_);
            // The list is swapped out under the lock and invalidated after releasing it, because
            // each invalidation handler takes the same mutex.
            connections.swap(accepted_);
        }
        for (auto& connection : connections) {
            connection->invalidate();
        }
    }

  private:
    std::mutex mutex_;
    std::shared_ptr<const XPCMethodDispatcher> exported_;
    bool accept_;
    int offered_ = 0;
    int invalidations_ = 0;
    std::vector<std::shared_ptr<NSXPCConnection>> accepted_;
};

// A plain socket client that writes and reads raw lines, for what a well-behaved connection
// would never send.
class RawClient {
  public:
    explicit RawClient(const std::string& service) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = *controlSocketPath(service);
        // size() + 1 copies the terminating NUL too.
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        // A failed connect is kept as a flag, for tests where no listener serves the name.
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { close(fd_); }
    bool connected() const { return connected_; }

    void write(const std::string& data) {
        size_t offset = 0;
        while (offset < data.size()) {
            const ssize_t count =
                send(fd_, data.data() + offset, data.size() - offset, MSG_NOSIGNAL);
            if (count <= 0) {
                return;  // the server closed: the caller checks for that
            }
            offset += static_cast<size_t>(count);
        }
    }
    // The next line, or absent at EOF or after the deadline.
    std::optional<std::string> readLine() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            // A complete line already buffered is returned before reading more. The newline is
            // dropped, and any later bytes stay for the next call.
            const auto newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd watched{fd_, POLLIN, 0};
            // Each poll waits only for the time left until a deadline fixed at the start of the
            // call, so data arriving in small pieces cannot stretch the ten seconds.
            if (left.count() <= 0 || poll(&watched, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            char chunk[4096];
            const ssize_t count = read(fd_, chunk, sizeof chunk);
            // A return of zero means the server closed; a partial line left in buffer_ is not
            // returned.
            if (count <= 0) {
                return std::nullopt;
            }
            buffer_.append(chunk, static_cast<size_t>(count));
        }
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
    std::string buffer_;
};

}  // namespace varnel::testing
