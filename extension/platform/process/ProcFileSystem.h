#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnel {

// What the audit token of a process holds.
struct ProcessCredentials {
    int32_t pid = 0;
    uint32_t loginUid = 0xFFFFFFFF;  // 0xFFFFFFFF when not set
    uint32_t realUid = 0;
    uint32_t effectiveUid = 0;
    uint32_t realGid = 0;
    uint32_t effectiveGid = 0;
    uint32_t sessionId = 0;
    uint64_t startTime = 0;  // clock ticks after boot; tells apart two processes of one pid
};

// The process queries the socket owner search needs. Abstract so that tests can supply a
// process table of their own.
class ProcFileSystem {
  public:
    virtual ~ProcFileSystem() = default;
    virtual std::vector<int32_t> processes() = 0;
    // The uid owning /proc/PID: the process's effective uid (root for a non-dumpable one).
    virtual std::optional<uint32_t> ownerUid(int32_t pid) = 0;
    // The inodes of the sockets among the process's open files.
    virtual std::vector<uint64_t> socketInodes(int32_t pid) = 0;
    virtual std::optional<ProcessCredentials> credentials(int32_t pid) = 0;
    // The process's start time (as in its credentials); nothing when there is no such process.
    virtual std::optional<uint64_t> startTime(int32_t pid) = 0;
};

// Reads a proc file system mounted at `root` ("/proc"; tests use a directory of their own).
class RealProcFileSystem final : public ProcFileSystem {
  public:
    explicit RealProcFileSystem(std::string root = "/proc") : root_(std::move(root)) {}

    std::vector<int32_t> processes() override;
    std::optional<uint32_t> ownerUid(int32_t pid) override;
    std::vector<uint64_t> socketInodes(int32_t pid) override;
    // All read through one handle of /proc/PID, so a pid reused meanwhile gives nothing
    // rather than a mix of two processes.
    std::optional<ProcessCredentials> credentials(int32_t pid) override;
    std::optional<uint64_t> startTime(int32_t pid) override;

  private:
    std::string processDirectory(int32_t pid) const;

    std::string root_;
};

}  // namespace varnel
