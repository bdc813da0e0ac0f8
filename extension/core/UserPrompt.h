#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/FlowDescriptor.h"
#include "rules/RuleTypes.h"

namespace varnel {

// The main application's answer to a prompt; each value may be absent. An inbound answer
// carries the whole new inbound ruleset and a verdict text, an outbound answer one rule.
struct PromptReply {
    std::optional<std::vector<InboundRuleDictionary>> inboundRules;
    std::optional<std::string> verdict;
    std::optional<OutboundRule> outboundRule;
    friend bool operator==(const PromptReply&, const PromptReply&) = default;
};

using PromptReplyHandler = std::function<void(const PromptReply&)>;

// The way to the user: the control endpoint in the extension, fakes in tests.
class UserPrompt {
  public:
    virtual ~UserPrompt() = default;
    // Sends the prompt about one flow and waits until onAnswer has run or the prompt failed.
    // False when no main application is connected: the prompt was not sent and onAnswer will
    // never run.
    virtual bool askUser(const FlowDescriptor& flow, const PromptReplyHandler& onAnswer) = 0;
    // Tells the main application about a rule that an outbound answer added. False when no main
    // application is connected.
    virtual bool relayOutboundAnswer(const OutboundRule& rule) = 0;
};

}  // namespace varnel
