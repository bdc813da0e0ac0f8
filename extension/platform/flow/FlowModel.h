#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/process/SocketOwnerRecords.h"

namespace varnel {

// An endpoint given by host name and port, both as text.
struct NWHostEndpoint {
    std::string hostname;
    std::string port;
    friend bool operator==(const NWHostEndpoint&, const NWHostEndpoint&) = default;
};

// An endpoint of any other kind: it has no host name the filter could judge.
struct NWOtherEndpoint {
    friend bool operator==(const NWOtherEndpoint&, const NWOtherEndpoint&) = default;
};

using NWEndpoint = std::variant<NWHostEndpoint, NWOtherEndpoint>;

// The platform's traffic direction values.
inline constexpr int64_t kNETrafficDirectionAny = 0;
inline constexpr int64_t kNETrafficDirectionInbound = 1;
inline constexpr int64_t kNETrafficDirectionOutbound = 2;

// A new flow as a flow source hands it to the filter. Held by shared pointer: the source and a
// paused flow's work item both keep it until the flow is resumed.
class NEFilterFlow {
  public:
    virtual ~NEFilterFlow() = default;

    std::optional<std::vector<uint8_t>> sourceAppAuditToken;  // absent: the flow has none
    int64_t direction = kNETrafficDirectionAny;
    std::string identifier;  // the source's name for the flow, for its own answers
};

class NEFilterSocketFlow final : public NEFilterFlow {
  public:
    std::optional<NWEndpoint> remoteEndpoint;
    std::optional<NWEndpoint> localEndpoint;
    int32_t socketProtocol = 0;
    // The kernel's record of the socket's owner made as it connected the socket, when that
    // process is the flow's: the kernel's verdict cache keys the flow's decision by it.
    std::optional<SocketOwnerRecord> connectRecord;
};

// The answer to a new flow, and the verdict a paused flow is resumed with (allow or drop).
class NEFilterNewFlowVerdict {
  public:
    enum class Kind { allow, drop, pause };

    static NEFilterNewFlowVerdict allowVerdict() { return NEFilterNewFlowVerdict(Kind::allow); }
    static NEFilterNewFlowVerdict dropVerdict() { return NEFilterNewFlowVerdict(Kind::drop); }
    static NEFilterNewFlowVerdict pauseVerdict() { return NEFilterNewFlowVerdict(Kind::pause); }

    Kind kind() const { return kind_; }
    friend bool operator==(const NEFilterNewFlowVerdict&, const NEFilterNewFlowVerdict&) = default;

  private:
    explicit NEFilterNewFlowVerdict(Kind kind) : kind_(kind) {}
    Kind kind_;
};

// "allow", "drop" or "pause".
const char* verdictName(NEFilterNewFlowVerdict verdict);

}  // namespace varnel
