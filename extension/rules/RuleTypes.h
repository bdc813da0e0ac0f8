#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace varnel {

// The longest key or value, in bytes, that a rule may hold when it is taken in. A longer one
// would make every comparison with it slow; the rule is skipped with one system-log line.
inline constexpr size_t kMaxRuleTextLength = 4096;

// One outbound rule, kept exactly as the main application sent it. The keys read are "uid",
// "path", "remotePort", "socketProtocol" and "action"; others are kept for listings.
using OutboundRule = std::map<std::string, std::string>;

// The wire form of one inbound rule.
using InboundRuleDictionary = std::map<std::string, std::vector<std::string>>;

struct PortRange {
    int64_t lower = 0;
    int64_t upper = 0;
    friend bool operator==(const PortRange&, const PortRange&) = default;
};

// One inbound rule as matching uses it. Built rules hold ranges with 1 <= lower <= upper <= 65535.
struct InboundRule {
    std::string serviceName;
    bool action = false;  // true: the connections it concerns pass
    std::optional<std::vector<std::string>> socketProtocols;  // absent: any protocol
    std::string remoteAddress;  // "any", "lan", an address or a wildcard pattern
    std::vector<PortRange> localPorts;
    friend bool operator==(const InboundRule&, const InboundRule&) = default;
};

}  // namespace varnel
