#pragma once

#include <algorithm>
#include <vector>

#include "core/FlowDescriptor.h"
#include "core/Verdict.h"
#include "rules/PatternMatching.h"
#include "rules/RuleTypes.h"
#include "support/TypeExtensions.h"

namespace varnel::testing {

// An outbound TCP flow of a user process to a public address; tests change what they need.
inline FlowDescriptor outboundFlow() {
    return {.path = "/usr/bin/curl",
            .uid = "501",
            .rpath = std::nullopt,
            .direction = "2",
            .remoteAddress = "93.184.216.34",
            .localPort = "50000",
            .remotePort = "443",
            .socketProtocol = "tcp",
            .isLAN = false};
}

// An inbound TCP connection from a LAN peer to local port 22.
inline FlowDescriptor inboundFlow() {
    return {.path = "/usr/sbin/sshd",
            .uid = "0",
            .rpath = std::nullopt,
            .direction = "1",
            .remoteAddress = "192.168.1.7",
            .localPort = "22",
            .remotePort = "53000",
            .socketProtocol = "tcp",
            .isLAN = true};
}

// The rule matchers written as plain walks over the list, one rule at a time, the way the
// matching rules read: the reference that the rulesets' indexes are compared with.

// allow or drop when every condition of the rule holds for the flow, none at the first that
// fails.
inline OptionalVerdict walkOutboundRule(const FlowDescriptor& flow, const OutboundRule& rule) {
    const auto find = [&](const char* key) -> const std::string* {
        auto it = rule.find(key);
        return it == rule.end() ? nullptr : &it->second;
    };
    const auto sameOptionalText = [](const std::string* wanted,
                                     const std::optional<std::string>& actual) {
        return wanted == nullptr || (actual && *actual == *wanted);
    };
    if (const std::string* uid = find("uid"); uid != nullptr && *uid != flow.uid) {
        return std::nullopt;
    }
    if (const std::string* path = find("path"); path != nullptr) {
        const bool ownPath = flow.path.starts_with(*path);
        const bool responsiblePath = flow.rpath && flow.rpath->starts_with(*path);
        if (!ownPath && !responsiblePath) {
            return std::nullopt;
        }
    }
    if (!sameOptionalText(find("remotePort"), flow.remotePort) ||
        !sameOptionalText(find("socketProtocol"), flow.socketProtocol)) {
        return std::nullopt;
    }
    const std::string* action = find("action");
    return action != nullptr ? verdictOfText(*action) : Verdict::drop;
}

inline OptionalVerdict walkOutboundRules(const FlowDescriptor& flow,
                                         const std::vector<OutboundRule>& rules) {
    for (const OutboundRule& rule : rules) {
        if (OptionalVerdict verdict = walkOutboundRule(flow, rule)) {
            return verdict;
        }
    }
    return std::nullopt;
}

// Local port, then protocol, then remote address; a flow without a local port is allowed.
inline OptionalVerdict walkInboundRule(const FlowDescriptor& flow, const InboundRule& rule) {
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

inline OptionalVerdict walkInboundRules(const FlowDescriptor& flow,
                                        const std::vector<InboundRule>& rules) {
    for (const InboundRule& rule : rules) {
        if (OptionalVerdict verdict = walkInboundRule(flow, rule)) {
            return verdict;
        }
    }
    return std::nullopt;
}

}  // namespace varnel::testing
