#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/netfilter/CommandRunner.h"

namespace varnel::testing {

// Creates a network namespace with `ip netns add`, moves the calling thread into it (so
// sockets it opens, threads it starts and programs it spawns live there), brings its loopback
// up, and on destruction moves the thread back and deletes the namespace. Tests must check
// entered() first: when it is false the thread is still in the host's namespace.
class ScopedNetworkNamespace {
  public:
    ScopedNetworkNamespace() {
        static std::atomic<int> counter{0};
        name_ = "varneltest-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        std::optional<std::string> ip = findSystemTool("ip");
        if (!ip) {
            error_ = "ip not found";
            return;
        }
        ip_ = *ip;
        systemCommandRunner().run({ip_, "netns", "delete", name_});
        CommandResult added = systemCommandRunner().run({ip_, "netns", "add", name_});
        if (added.exitStatus != 0) {
            error_ = describeFailure({ip_, "netns", "add", name_}, added);
            return;
        }
        created_ = true;
        original_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int target = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        bool moved = original_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) close(target);
        if (!moved || namespaceInode() == originalInode()) {
            error_ = "cannot enter namespace " + name_;
            return;
        }
        entered_ = true;
        CommandResult up = systemCommandRunner().run({ip_, "link", "set", "lo", "up"});
        if (up.exitStatus != 0) {
            error_ = describeFailure({ip_, "link", "set", "lo", "up"}, up);
            entered_ = false;
        }
    }

    ~ScopedNetworkNamespace() {
        if (original_ >= 0) {
            setns(original_, CLONE_NEWNET);
            close(original_);
        }
        if (created_) systemCommandRunner().run({ip_, "netns", "delete", name_});
    }

    ScopedNetworkNamespace(const ScopedNetworkNamespace&) = delete;
    ScopedNetworkNamespace& operator=(const ScopedNetworkNamespace&) = delete;

    bool entered() const { return entered_; }
    const std::string& error() const { return error_; }

  private:
    static ino_t inodeOf(const char* path) {
        struct stat info {};
        return stat(path, &info) == 0 ? info.st_ino : 0;
    }
    ino_t namespaceInode() const { return inodeOf("/proc/thread-self/ns/net"); }
    ino_t originalInode() const {
        struct stat info {};
        return fstat(original_, &info) == 0 ? info.st_ino : 0;
    }

    std::string name_;
    std::string ip_;
    std::string error_;
    int original_ = -1;
    bool created_ = false;
    bool entered_ = false;
};

}  // namespace varnel::testing
