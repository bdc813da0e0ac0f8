#include "rules/InboundRuleMatching.h"

#include <algorithm>

#include "rules/PatternMatching.h"
#include "support/TypeExtensions.h"

namespace varnel {

OptionalVerdict matchInboundRule(const FlowDescriptor& flow, const InboundRule& rule) {
    if (!flow.localPort) {
        return Verdict::allow;
    }
    const auto port = toInt(*flow.localPort);
    if (!port) {
        return std::nullopt;
    }
    const bool portCovered = std::any_of(
        rule.localPorts.begin(), rule.localPorts.end(),
        [&](const PortRange& range) { return range.lower <= *port && *port <= range.upper; });
    if (!portCovered) {
        return std::nullopt;
    }
    if (rule.socketProtocols) {
        const std::string protocol = flow.socketProtocol.value_or("");
        if (std::find(rule.socketProtocols->begin(), rule.socketProtocols->end(), protocol) ==
            rule.socketProtocols->end()) {
            return std::nullopt;
        }
    }
    const Verdict verdict = rule.action ? Verdict::allow : Verdict::drop;
    if (rule.remoteAddress == "any") {
        return verdict;
    }
    if (rule.remoteAddress == "lan") {
        return flow.isLAN ? OptionalVerdict(verdict) : std::nullopt;
    }
    if (rule.remoteAddress == flow.remoteAddress ||
        matchesLikePattern(flow.remoteAddress, rule.remoteAddress)) {
        return verdict;
    }
    return std::nullopt;
}

OptionalVerdict matchInboundRules(const FlowDescriptor& flow,
                                  const std::vector<InboundRule>& rules) {
    for (const InboundRule& rule : rules) {
        if (OptionalVerdict verdict = matchInboundRule(flow, rule)) {
            return verdict;
        }
    }
    return std::nullopt;
}

}  // namespace varnel
