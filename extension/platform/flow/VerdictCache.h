#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/flow/FlowModel.h"
#include "platform/process/SocketOwnerRecords.h"

namespace varnel {

// The socket mark bits of a cached verdict, set by the kernel as the socket connects: the
// packets of an allowed connection skip the queue, those of a blocked one are rejected at once.
inline constexpr uint32_t kCachedAllowMark = 0x00800000;
inline constexpr uint32_t kCachedBlockMark = 0x00200000;

// One outbound TCP connection's decision, as the kernel keys its verdict cache: the connecting
// process (`subject`, as the kernel described it at connect), the remote address (IPv6; IPv4
// mapped as ::ffff:a.b.c.d), the remote port, the protocol, and the generation of the rules,
// switches and options the decision was made under.
struct VerdictCacheKey {
    uint64_t generation = 0;
    ConnectSubject subject;
    std::array<uint8_t, 16> remoteAddress{};
    uint16_t remotePort = 0;
    uint8_t protocol = 0;
    friend bool operator==(const VerdictCacheKey&, const VerdictCacheKey&) = default;
};

// The key of a socket flow whose decision the kernel can repeat by itself, else nothing: an
// outbound TCP flow whose socket's owner was recorded as it connected (`connectRecord`), with
// the effective uid `uid` that the flow was judged with, to a numeric address without a scope
// (a scoped IPv6 address is named by the packet's interface, which the connect does not know).
std::optional<VerdictCacheKey> makeVerdictCacheKey(const NEFilterSocketFlow& flow,
                                                   const std::string& uid, uint64_t generation);

// The kernel's cache of decisions, consulted as outbound connections are made. An entry is
// found only under the generation it was recorded with; the generation moves on as a change of
// what decides flows begins and again as it ends, and as a responsible process that an entry
// was decided with exits or runs another program.
class VerdictCache {
  public:
    virtual ~VerdictCache() = default;

    // The generation to record a decision under, taken before deciding; nothing while a change
    // is under way (such a decision is never recorded).
    virtual std::optional<uint64_t> generation() = 0;
    // Bracket every change of rules, switches or options, the change in between: from
    // beginChange on, no entry made before is found, and until endChange none is recorded.
    virtual void beginChange() = 0;
    virtual void endChange() = 0;
    // Has the generation move on when `pid` exits or runs another program; false when it
    // cannot be watched.
    virtual bool watchResponsible(int32_t pid) = 0;
    // Stores the verdict when the generation is still `key.generation`, no change is under way,
    // and `key.subject` still describes the process `pid` started at `startTime`; false when
    // nothing was stored.
    virtual bool record(const VerdictCacheKey& key, int32_t pid, uint64_t startTime,
                        bool allow) = 0;
};

}  // namespace varnel
