/*
 * Builds the extension's reply to an answer. promptReplyFor dispatches on the flow's direction:
 * inbound flows go through inboundRuleFor and serviceNameOf, other flows get an outbound rule
 * built here. verdictText maps allow to kPassText and block to "BLOCK".
 */
#include "app/prompt/PromptAnswer.h"

#include <algorithm>

#include "core/Verdict.h"

namespace varnel::app {

namespace {

constexpr char kBlockText[] = "BLOCK";

std::string verdictText(bool allow) { return allow ? std::string(kPassText) : kBlockText; }

}  // namespace

bool isInboundFlow(const FlowDescriptor& flow) { return flow.direction == "1"; }

std::string serviceNameOf(const std::string& path) {
    const std::string::size_type slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

InboundRuleDictionary inboundRuleFor(const FlowDescriptor& flow, const Answer& answer) {
    InboundRuleDictionary rule{{"serviceName", {serviceNameOf(flow.path)}},
                               {"remoteAddress", {"any"}}};
    if (flow.localPort) {
        rule["localPorts"] = {*flow.localPort};
    }
    if (flow.socketProtocol) {
        rule["socketProtocols"] = {*flow.socketProtocol};
    }
    // A blocking inbound rule carries no action key at all; only an allowing one gets action PASS.
    if (answer.allow) {
        rule["action"] = {std::string(kPassText)};
    }
    return rule;
}

PromptReply promptReplyFor(const FlowDescriptor& flow, const Answer& answer,
                           const std::vector<InboundRuleDictionary>& currentInbound) {
    PromptReply reply;
    if (isInboundFlow(flow)) {
        InboundRuleDictionary rule = inboundRuleFor(flow, answer);
        std::vector<InboundRuleDictionary> rules = currentInbound;
        // The comparison covers the whole dictionary, so a rule for the same port that differs
        // only in its action key is still appended.
        if (std::find(rules.begin(), rules.end(), rule) == rules.end()) {
            rules.push_back(std::move(rule));
        }
        reply.inboundRules = std::move(rules);
        reply.verdict = verdictText(answer.allow);
        return reply;
    }
    OutboundRule rule{{"path", flow.path}, {"action", verdictText(answer.allow)}};
    // onlyThisPort is ignored when the flow has no remote port, such as an ICMP flow; the rule
    // then covers the whole program.
    if (answer.onlyThisPort && flow.remotePort) {
        rule["remotePort"] = *flow.remotePort;
        if (flow.socketProtocol) {
            rule["socketProtocol"] = *flow.socketProtocol;
        }
    }
    reply.outboundRule = std::move(rule);
    return reply;
}

}  // namespace varnel::app
