#pragma once

#include <memory>

#include "core/FilterState.h"
#include "core/FlowDescriptor.h"
#include "core/UserPrompt.h"
#include "platform/flow/FilterDataProviderBase.h"

namespace varnel {

// The work item of one paused flow, run on notificationsQueue: decides the flow again and, if it
// is still undecided, asks the user and waits for the answer. The flow always leaves paused:
// allowed when no main application is connected, and allowed (with one system-log line) when
// the prompt failed or its reply carried nothing usable.
void resolvePausedFlow(const std::shared_ptr<NEFilterDataProvider>& provider,
                       const FlowDescriptor& descriptor, const std::shared_ptr<NEFilterFlow>& flow,
                       UserPrompt& prompt, FilterState& state = FilterState::shared());

// Applies the user's answer about one flow: an inbound answer (verdict text and inbound list)
// resumes the flow and replaces the inbound ruleset; an outbound rule resumes it and is appended
// and relayed. Returns whether the flow was resumed.
bool applyPromptReply(NEFilterDataProvider& provider, const std::shared_ptr<NEFilterFlow>& flow,
                      const PromptReply& reply, UserPrompt& prompt,
                      FilterState& state = FilterState::shared());

// Appends the rule to outboundRules and relays it to the main application. Runs inside
// outboundRulesQueue.
void appendOutboundAnswerRule(const OutboundRule& rule, UserPrompt& prompt, FilterState& state);

}  // namespace varnel
