/*
 * Maps a flow to the process that owns its local socket. It first finds the socket in the
 * SocketTable. When the kernel recorded an owner under the socket's cookie and that process still
 * has the recorded start time, that owner is used. Otherwise the process holding the socket's
 * inode is found through /proc. Inode lookups share, under mutex_, a cache from inode to pid and
 * start time and a short most-recent-first list of pids. A miss scans the recent pids first, then
 * the processes of the socket's uid, and a successful scan caches every socket inode of the
 * process it found.
 */
#include "platform/process/SocketOwner.h"

#include <algorithm>

namespace varnel {
namespace {

// Sockets come and go; rather than track closes, the cache starts over when it grows this big.
constexpr size_t kMaxCachedSockets = 16384;
// Caps recentOwners_; when a new pid pushes the count past this, the least recent pid is dropped.
constexpr size_t kMaxRecentOwners = 16;

}  // namespace

SocketOwner::SocketOwner(SocketTable& sockets, ProcFileSystem& processes,
                         const SocketOwnerRecords* records, const ProcessRecords* processRecords)
    : sockets_(sockets),
      processes_(processes),
      records_(records),
      processRecords_(processRecords) {}

std::optional<AuditToken> SocketOwner::auditToken(const FlowEndpoints& flow) {
    std::optional<ProcessCredentials> credentials = owner(flow);
    if (!credentials) return std::nullopt;
    return makeAuditToken(*credentials);
}

std::optional<ProcessCredentials> SocketOwner::owner(const FlowEndpoints& flow) {
    std::optional<SocketEntry> socket = sockets_.find(flow);
    if (!socket) return std::nullopt;
    return ownerOfSocket(*socket);
}

std::optional<ProcessCredentials> SocketOwner::ownerOfSocket(
    const SocketEntry& socket, std::optional<SocketOwnerRecord>* record) {
    // recordedOwner gives nothing when there are no records, the cookie is 0, there is no record,
    // or the recorded process no longer runs; each of these falls through to the /proc search by
    // inode.
    if (std::optional<SocketOwnerRecord> recorded = recordedOwner(socket.cookie)) {
        ProcessCredentials credentials = recorded->credentials;
        if (record != nullptr) *record = std::move(recorded);
        return credentials;
    }
    return ownerOfInode(socket.inode, socket.uid);
}

std::optional<ProcessCredentials> SocketOwner::ownerOfConnection(
    const FlowEndpoints& flow, std::optional<SocketOwnerRecord>* record) {
    // Unlike ownerOfSocket this never falls back to /proc: nothing tells the caller to look the
    // socket up by its addresses instead.
    if (records_ == nullptr) return std::nullopt;
    std::optional<RecordedConnection> connection = records_->connection(flow);
    if (!connection || !stillRuns(connection->owner)) return std::nullopt;
    ProcessCredentials credentials = connection->owner.credentials;
    if (record != nullptr) *record = std::move(connection->owner);
    return credentials;
}

std::optional<SocketOwnerRecord> SocketOwner::recordedOwner(uint64_t cookie) {
    // A cookie of 0 is never looked up, so a socket table that gives no cookie goes straight to
    // /proc.
    if (records_ == nullptr || cookie == 0) return std::nullopt;
    std::optional<SocketOwnerRecord> record = records_->lookup(cookie);
    if (!record || !stillRuns(*record)) return std::nullopt;
    return record;
}

bool SocketOwner::stillRuns(const SocketOwnerRecord& record) {
    // A recorded owner that has exited handed the socket on (fork, SCM_RIGHTS) before it went;
    // its pid may even belong to another process by now. The holder is then found through /proc.
    std::optional<uint64_t> running;
    if (processRecords_ != nullptr) {
        if (std::optional<ProcessRecord> process =
                processRecords_->lookup(record.credentials.pid)) {
            running = process->startTime;
        }
    }
    // /proc is read only when there is no process table or it does not know the pid; when neither
    // knows it, running stays empty, and an empty optional never equals the recorded start time,
    // so the owner counts as gone.
    if (!running) running = processes_.startTime(record.credentials.pid);
    return running == record.credentials.startTime;
}

std::optional<ProcessCredentials> SocketOwner::ownerOfInode(uint64_t inode, uint32_t uid) {
    // The lock is held across the whole scan so that the cache and recent list stay consistent;
    // other callers wait meanwhile.
    std::lock_guard lock(mutex_);
    if (std::optional<ProcessCredentials> cached = cachedOwner(inode)) return cached;

    std::vector<int32_t> tried;
    // Iterates over a copy because a successful scan calls rememberRecentOwner, which erases from
    // and pushes onto recentOwners_ and would invalidate iterators into it. Recent pids are
    // scanned without the uid check.
    for (int32_t pid : std::deque<int32_t>(recentOwners_)) {
        tried.push_back(pid);
        if (std::optional<ProcessCredentials> found = scan(pid, inode)) return found;
    }
    for (int32_t pid : processes_.processes()) {
        if (std::find(tried.begin(), tried.end(), pid) != tried.end()) continue;
        // A pid whose uid cannot be read compares unequal and is skipped, as is any process of
        // another uid.
        if (processes_.ownerUid(pid) != uid) continue;
        if (std::optional<ProcessCredentials> found = scan(pid, inode)) return found;
    }
    return std::nullopt;
}

std::optional<ProcessCredentials> SocketOwner::cachedOwner(uint64_t inode) {
    auto entry = owners_.find(inode);
    if (entry == owners_.end()) return std::nullopt;
    // A pid that now belongs to another process instance no longer holds the socket.
    std::optional<ProcessCredentials> credentials = processes_.credentials(entry->second.pid);
    // A stale entry is erased so that the next lookup scans instead of checking it again.
    if (!credentials || credentials->startTime != entry->second.startTime) {
        owners_.erase(entry);
        return std::nullopt;
    }
    rememberRecentOwner(credentials->pid);
    return credentials;
}

std::optional<ProcessCredentials> SocketOwner::scan(int32_t pid, uint64_t inode) {
    std::vector<uint64_t> inodes = processes_.socketInodes(pid);
    if (std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) return std::nullopt;
    std::optional<ProcessCredentials> credentials = processes_.credentials(pid);
    if (!credentials) return std::nullopt;
    // The whole cache is dropped rather than evicted entry by entry: with 16380 entries cached, a
    // process holding 10 sockets gives 16390, which is over 16384, so the cache is cleared and
    // then holds just those 10.
    if (owners_.size() + inodes.size() > kMaxCachedSockets) owners_.clear();
    // Entries for the same inodes are overwritten, so the latest process found holding an inode
    // wins.
    for (uint64_t each : inodes) owners_[each] = {pid, credentials->startTime};
    rememberRecentOwner(pid);
    return credentials;
}

void SocketOwner::rememberRecentOwner(int32_t pid) {
    // Moves an existing pid to the front instead of adding a duplicate.
    std::erase(recentOwners_, pid);
    recentOwners_.push_front(pid);
    if (recentOwners_.size() > kMaxRecentOwners) recentOwners_.pop_back();
}

}  // namespace varnel
