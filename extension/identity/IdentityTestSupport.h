#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/ProcessQueries.h"

namespace varnel::testing {

// A process table the test controls; it counts the path queries it answers.
class FakeProcessQueries final : public ProcessQueries {
  public:
    struct Process {
        std::string path;
        uint64_t instance = 1;  // the start time
        ExecutableIdentity executable;
        std::optional<int32_t> responsible;  // absent: the process itself
        int responsibleError = 0;            // non-zero: the responsible query fails with it
    };

    void set(int32_t pid, std::string path, uint64_t instance = 1,
             std::optional<int32_t> responsible = std::nullopt, int responsibleError = 0) {
        std::lock_guard lock(mutex_);
        processes_[pid] =
            Process{std::move(path), instance, newExecutable(), responsible, responsibleError};
    }
    // pid, keeping its start time, now runs the program at path.
    void exec(int32_t pid, std::string path) {
        std::lock_guard lock(mutex_);
        processes_.at(pid).path = std::move(path);
        processes_.at(pid).executable = newExecutable();
    }
    void remove(int32_t pid) {
        std::lock_guard lock(mutex_);
        processes_.erase(pid);
    }
    int pathQueries() const { return pathQueries_.load(); }

    std::optional<std::string> executablePath(int32_t pid) override {
        ++pathQueries_;
        std::lock_guard lock(mutex_);
        auto found = processes_.find(pid);
        return found == processes_.end() ? std::nullopt : std::optional(found->second.path);
    }
    std::optional<ProcessInstance> processInstance(int32_t pid) override {
        std::lock_guard lock(mutex_);
        auto found = processes_.find(pid);
        if (found == processes_.end()) {
            return std::nullopt;
        }
        return ProcessInstance{found->second.instance, found->second.executable};
    }
    std::optional<int32_t> responsiblePid(int32_t pid, int* error) override {
        std::lock_guard lock(mutex_);
        auto found = processes_.find(pid);
        if (found != processes_.end() && found->second.responsibleError != 0) {
            *error = found->second.responsibleError;
            return std::nullopt;
        }
        return found != processes_.end() ? found->second.responsible.value_or(pid) : pid;
    }

  private:
    // Every program file the table has seen is a file of its own.
    ExecutableIdentity newExecutable() { return ExecutableIdentity{1, ++lastInode_}; }

    std::mutex mutex_;
    std::map<int32_t, Process> processes_;
    uint64_t lastInode_ = 0;
    std::atomic<int> pathQueries_{0};
};

// An audit token of `size` bytes: word 1 the effective uid, word 5 the pid, bytes beyond the
// eighth word 0xFF.
inline std::vector<uint8_t> auditToken(uint32_t euid, int32_t pid, size_t size = 32) {
    std::vector<uint8_t> bytes(size, 0xFF);
    uint32_t words[8] = {0, euid, 0, 0, 0, static_cast<uint32_t>(pid), 0, 0};
    if (size > 0) {
        std::memcpy(bytes.data(), words, std::min(size, sizeof(words)));
    }
    return bytes;
}

}  // namespace varnel::testing
