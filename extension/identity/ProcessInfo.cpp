/*
 * Resolves a flow's audit token to the process's executable path, its effective uid and, when it
 * differs, the responsible process's path. pathForPID reads the pid's process instance first and
 * answers from the map, under the serial queue, when the stored instance matches. Otherwise it
 * queries the path, repairs its UTF-8 and stores it if the instance is unchanged. identifyProcess
 * checks the token, asks XPCInfo for the responsible pid, then looks up both pids through the
 * cache.
 */
#include "identity/ProcessInfo.h"

#include <array>
#include <cstring>

#include "identity/Utf8.h"
#include "platform/dispatch/Log.h"
#include "platform/dispatch/StageCounters.h"
#include "support/BuiltinProcessLists.h"

namespace varnel {

PidPathCache::PidPathCache(ProcessQueries& queries, size_t capacity)
    : queries_(queries), capacity_(capacity) {}

std::optional<std::string> PidPathCache::pathForPID(int32_t pid) {
    // The instance is read before anything else: a vanished pid yields nothing without a path
    // query, and this instance is what every hit is compared with.
    std::optional<ProcessInstance> instance = queries_.processInstance(pid);
    if (!instance) {
        return std::nullopt;
    }
    std::optional<std::string> cached = queue_.sync([&]() -> std::optional<std::string> {
        auto found = entries_.find(pid);
        // A different start time or executable means the pid now runs something else, so the
        // stored path is not used.
        if (found == entries_.end() || found->second.instance != *instance) {
            return std::nullopt;
        }
        return found->second.path;
    });
    if (cached) {
        return cached;
    }
    std::optional<std::string> raw = queries_.executablePath(pid);
    if (!raw) {
        return std::nullopt;
    }
    std::string path = repairUtf8(*raw);
    // Stored only when the pid still runs the instance seen before the path query: otherwise the
    // path may belong to a process that took over the pid, or a program exec'd, meanwhile.
    if (queries_.processInstance(pid) == instance) {
        queue_.sync([&] {
            // Room is made by whole clears: with capacity 4 and pids 1 to 4 stored, pid 5 empties
            // the map and is stored alone, while storing again for a pid already present never
            // clears.
            if (entries_.size() >= capacity_ && !entries_.contains(pid)) entries_.clear();
            entries_[pid] = Entry{path, *instance};
        });
    }
    return path;
}

size_t PidPathCache::size() {
    return queue_.sync([&] { return entries_.size(); });
}

PidPathCache& pidPathCache() {
    // The object is never deleted, so it stays alive until the program ends.
    static PidPathCache* cache = new PidPathCache;
    return *cache;
}

std::optional<ProcessIdentity> identifyProcess(const AuditToken& token, XPCInfo& responsible,
                                               PidPathCache& cache) {
    constexpr size_t kWordCount = 8;
    if (!token) {
        return std::nullopt;
    }
    // Integer division lets 32 to 35 bytes through; the copy below reads only the first 32.
    if (token->size() / 4 != kWordCount) {
        NSLog("ERROR: malformed audittoken");
        return std::nullopt;
    }
    std::array<uint32_t, kWordCount> words{};
    std::memcpy(words.data(), token->data(), sizeof(words));
    auto pid = static_cast<int32_t>(words[5]);

    int32_t rpid = 0;
    {
        StageTimer timer(FlowStage::responsible);
        // getResponsiblePID falls back to pid itself when the query fails, which then counts as
        // having no other responsible process.
        rpid = responsible.getResponsiblePID(pid);
    }
    StageTimer timer(FlowStage::path);
    std::optional<std::string> path = cache.pathForPID(pid);
    if (!path) {
        return std::nullopt;
    }
    std::optional<std::string> rpath;
    if (rpid != pid) {
        std::optional<std::string> candidate = cache.pathForPID(rpid);
        // An unknown responsible path gives no rpath, and so does a path found in
        // ignoredResponsiblePaths().
        if (!candidate || !ignoredResponsiblePaths().contains(*candidate)) {
            rpath = candidate;
        }
    }
    // uid is word 1 printed as unsigned decimal, so 0x80000001 becomes "2147483649".
    return ProcessIdentity{*path, std::to_string(words[1]), rpath};
}

}  // namespace varnel
