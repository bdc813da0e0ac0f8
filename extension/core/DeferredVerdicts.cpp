/*
 * Settles flows that handleNewFlow paused. resolvePausedFlow decides a flow again and, if it is
 * still undecided, asks the user with a handler that passes the reply to applyPromptReply.
 * applyPromptReply resumes the flow and changes a ruleset inside changeDecisions. A shared flag
 * tells resolvePausedFlow afterwards whether the reply resumed the flow.
 */
#include "core/DeferredVerdicts.h"

#include <atomic>
#include <utility>

#include "core/FlowDecision.h"
#include "platform/dispatch/Log.h"
#include "rules/InboundRuleModel.h"

namespace varnel {

namespace {

constexpr const char* kUnansweredFlow =
    "The prompt for a paused flow brought no usable answer; allowing the flow";

// Any verdict other than allow becomes a drop.
NEFilterNewFlowVerdict platformVerdict(Verdict verdict) {
    return verdict == Verdict::allow ? NEFilterNewFlowVerdict::allowVerdict()
                                     : NEFilterNewFlowVerdict::dropVerdict();
}

}  // namespace

void resolvePausedFlow(const std::shared_ptr<NEFilterDataProvider>& provider,
                       const FlowDescriptor& descriptor, const std::shared_ptr<NEFilterFlow>& flow,
                       UserPrompt& prompt, FilterState& state) {
    // Rules or switches may have changed since the flow was paused, for example by an earlier
    // answer about the same program, so the flow is decided again first.
    if (OptionalVerdict decision = decideFlow(descriptor, state)) {
        provider->resumeFlow(flow, platformVerdict(*decision));
        return;
    }
    // Shared with the handler: a transport may still hold it after askUser has returned.
    auto resumed = std::make_shared<std::atomic<bool>>(false);
    PromptReplyHandler onAnswer = [provider, flow, resumed, &prompt,
                                   &state](const PromptReply& reply) {
        if (applyPromptReply(*provider, flow, reply, prompt, state)) {
            resumed->store(true);
        }
    };
    if (!prompt.askUser(descriptor, onAnswer)) {
        provider->resumeFlow(flow, NEFilterNewFlowVerdict::allowVerdict());
        return;
    }
    // The flag is read only after askUser returns and is set only by a reply that resumed the
    // flow. A failed prompt or a reply with neither shape therefore ends here.
    if (!resumed->load()) {
        NSLog(kUnansweredFlow);
        provider->resumeFlow(flow, NEFilterNewFlowVerdict::allowVerdict());
    }
}

bool applyPromptReply(NEFilterDataProvider& provider, const std::shared_ptr<NEFilterFlow>& flow,
                      const PromptReply& reply, UserPrompt& prompt, FilterState& state) {
    bool resumed = false;
    // Verdict text and inbound list count only together; either one alone is ignored and leads to
    // the fallback allow.
    if (reply.verdict && reply.inboundRules) {
        provider.resumeFlow(flow, platformVerdict(verdictOfText(*reply.verdict)));
        resumed = true;
        // The ruleset is built before entering the queue. After the swap, rules holds the old
        // ruleset, which is destroyed when this block ends, outside the queue.
        InboundRuleset rules(makeInboundRules(*reply.inboundRules));
        state.changeDecisions(state.inboundRulesQueue(),
                              [&] { std::swap(state.inboundRules(), rules); });
    }
    if (reply.outboundRule) {
        auto action = reply.outboundRule->find("action");
        // A rule without an action key drops the flow, but it is still appended and relayed.
        Verdict verdict =
            action != reply.outboundRule->end() ? verdictOfText(action->second) : Verdict::drop;
        provider.resumeFlow(flow, platformVerdict(verdict));
        resumed = true;
        state.changeDecisions(state.outboundRulesQueue(), [&] {
            appendOutboundAnswerRule(*reply.outboundRule, prompt, state);
        });
    }
    return resumed;
}

void appendOutboundAnswerRule(const OutboundRule& rule, UserPrompt& prompt, FilterState& state) {
    state.outboundRules().append(rule);
    prompt.relayOutboundAnswer(rule);
}

}  // namespace varnel
