#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/process/AuditToken.h"
#include "platform/process/ProcFileSystem.h"
#include "platform/process/ProcessRecords.h"
#include "platform/process/SocketDiag.h"
#include "platform/process/SocketOwnerRecords.h"

namespace varnel {

// Finds the process that owns a flow's local socket: the socket by the flow's addresses and
// ports, then its owner as the kernel recorded it by the socket's cookie (when that process is
// still running), else the process holding its inode, from a cache or, on a miss, by a scan of
// the open files of the processes of the socket's uid (owners seen recently first). Safe to
// call from several threads; a scan holds out other callers meanwhile.
class SocketOwner {
  public:
    // `sockets`, `processes`, `records` (none: find every owner through /proc) and
    // `processRecords` (none: tell through /proc whether a recorded owner still runs) must
    // outlive this object.
    SocketOwner(SocketTable& sockets, ProcFileSystem& processes,
                const SocketOwnerRecords* records = nullptr,
                const ProcessRecords* processRecords = nullptr);

    // Nothing when no local socket owns the flow or its process cannot be found.
    std::optional<ProcessCredentials> owner(const FlowEndpoints& flow);
    std::optional<AuditToken> auditToken(const FlowEndpoints& flow);

    // The owner of a socket already found: the kernel's record of it when there is one whose
    // process still runs (then given in `record` too, when asked for), else the process holding
    // it, found through /proc.
    std::optional<ProcessCredentials> ownerOfSocket(
        const SocketEntry& socket, std::optional<SocketOwnerRecord>* record = nullptr);
    // The owner of outbound TCP connection `flow` as the kernel recorded it when its socket
    // connected, when that process still runs (then given in `record` too, when asked for);
    // nothing otherwise, and the socket is then to be found by its addresses.
    std::optional<ProcessCredentials> ownerOfConnection(
        const FlowEndpoints& flow, std::optional<SocketOwnerRecord>* record = nullptr);
    // The process holding socket `inode`, owned by `uid`.
    std::optional<ProcessCredentials> ownerOfInode(uint64_t inode, uint32_t uid);

  private:
    struct CachedOwner {
        int32_t pid;
        uint64_t startTime;
    };

    std::optional<SocketOwnerRecord> recordedOwner(uint64_t cookie);
    // Whether the recorded owner is still the process it was.
    bool stillRuns(const SocketOwnerRecord& record);
    std::optional<ProcessCredentials> cachedOwner(uint64_t inode);
    // Looks for the inode among the process's sockets; when found, caches all of them.
    std::optional<ProcessCredentials> scan(int32_t pid, uint64_t inode);
    void rememberRecentOwner(int32_t pid);

    SocketTable& sockets_;
    ProcFileSystem& processes_;
    const SocketOwnerRecords* records_;
    const ProcessRecords* processRecords_;
    std::mutex mutex_;
    std::unordered_map<uint64_t, CachedOwner> owners_;  // guarded by mutex_
    std::deque<int32_t> recentOwners_;                  // guarded by mutex_; most recent first
};

}  // namespace varnel
