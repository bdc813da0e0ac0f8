#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "identity/XPCInfo.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/process/ProcessQueries.h"

namespace varnel {

// The process behind a flow.
struct ProcessIdentity {
    std::string path;
    std::string uid;                   // effective user id, unsigned decimal
    std::optional<std::string> rpath;  // the responsible process's path, when reported
    friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// Executable paths by pid. An entry answers only for the process instance it was found for:
// beside the path it keeps the instance (start time and executable file), compared on every
// hit, so neither a reused pid nor a process that has exec'd another program is answered with
// an earlier program's path. It holds at most `capacity` pids: a new pid beyond that empties it
// first (the paths of the processes still making flows are read again as they come).
class PidPathCache {
  public:
    static constexpr size_t kDefaultCapacity = 4096;

    // queries must outlive the cache.
    explicit PidPathCache(ProcessQueries& queries = processQueries(),
                          size_t capacity = kDefaultCapacity);

    // The path of pid as UTF-8 text (ill-formed sequences replaced by U+FFFD), or nothing.
    std::optional<std::string> pathForPID(int32_t pid);
    size_t size();

  private:
    struct Entry {
        std::string path;
        ProcessInstance instance;
    };

    ProcessQueries& queries_;
    const size_t capacity_;
    SerialQueue queue_{"pidpathcacheQueue", QueuePriority::defaultClass};
    std::unordered_map<int32_t, Entry> entries_;  // read and written only on queue_
};

// The process-wide cache, created on first use.
PidPathCache& pidPathCache();
inline std::optional<std::string> pathForPID(int32_t pid) { return pidPathCache().pathForPID(pid); }

using AuditToken = std::optional<std::vector<uint8_t>>;

// The identity behind a flow's audit token: eight host-order 32-bit words, the effective uid in
// word 1 and the pid in word 5. Nothing for no token, a token whose size / 4 is not 8 (logged
// as "ERROR: malformed audittoken"), or a process whose path cannot be found.
std::optional<ProcessIdentity> identifyProcess(const AuditToken& token, XPCInfo& responsible,
                                               PidPathCache& cache);
inline std::optional<ProcessIdentity> identifyProcess(const AuditToken& token) {
    return identifyProcess(token, responsibleApp(), pidPathCache());
}

}  // namespace varnel
